#pragma once
// The one exception type for internal failures. It is caught at thread, job and node
// boundaries and turned into the operation's message text.
#include <stdexcept>
#include <string>

namespace common {

class InternalError : public std::runtime_error {
 public:
  explicit InternalError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace common
