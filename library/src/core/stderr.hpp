// Lines for people on standard error, written straight to descriptor 2.
#pragma once

#include <string_view>

namespace corvantis::core {

// Writes the whole text to descriptor 2, repeating short and interrupted writes; gives up quietly
// when the descriptor refuses more.
void write_stderr(std::string_view text) noexcept;

}  // namespace corvantis::core
