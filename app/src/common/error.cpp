#include "common/error.hpp"

#include <ostream>

namespace common {

std::ostream& operator<<(std::ostream& out, const Error& e) {
  return out << error_kind_name(e.kind()) << ": " << e.message();
}

}  // namespace common
