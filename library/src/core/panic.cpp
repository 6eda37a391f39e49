#include "core/panic.hpp"

namespace corvantis::core {

void panic(const std::string& message) { throw Panic(message); }

}  // namespace corvantis::core
