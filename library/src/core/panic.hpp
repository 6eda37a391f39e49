// Panics: internal faults that unwind to the nearest boundary that catches them (the public
// door, a thread entry, the binding guard), where they become the named defect.
//
// Every panic raised through `panic` first passes the process's panic hook, which reports it
// (the default hook writes it to standard error). The hook can be replaced process-wide; the
// engine installs one that stays silent inside engine code.
#pragma once

#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvantis::core {

class Panic : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// What a panic hook is told about one panic.
struct PanicInfo {
  std::string_view message;
  std::source_location location;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Raises a Panic with the given message, after the process's panic hook has seen it.
[[noreturn]] void panic(const std::string& message,
                        std::source_location location = std::source_location::current());

// Replaces the process's panic hook. An empty hook stands for the default one. A hook once
// installed stays in memory until the process ends (so does what it captured): a panicking
// thread may still be running it after it was replaced, and the slot takes no lock.
void set_panic_hook(PanicHook hook);

// Takes the process's panic hook out and returns it, leaving the default hook in its place.
PanicHook take_panic_hook();

// The default hook: writes "panicked at FILE:LINE: MESSAGE" and a line feed to standard error.
void default_panic_hook(const PanicInfo& info);

}  // namespace corvantis::core
