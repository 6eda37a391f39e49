/*
 * Writes text to descriptor 2 in a loop, advancing past each partial write.
 */
#include "core/stderr.hpp"

#include <unistd.h>

#include <cerrno>

namespace corvantis::core {

void write_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    // Zero bytes or a real error ends the loop silently.
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace corvantis::core
