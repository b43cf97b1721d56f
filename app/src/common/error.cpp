#include "common/error.hpp"

#include <ostream>

namespace error {

std::ostream& operator<<(std::ostream& out, const Error& e) {
  return out << kind_name(e.kind()) << ": " << e.message();
}

}  // namespace error
