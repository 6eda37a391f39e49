// Panics: internal faults that unwind to the nearest boundary that catches them (the public
// door, a thread entry, the binding guard), where they become the named defect.
//
// Every panic raised through `panic` first passes the process's panic hook, which reports it
// (the default hook writes it to standard error). The hook can be replaced process-wide; the
// engine installs the diagnostic hook, which stays silent on a thread whose diagnostics depth
// says it runs engine code.
#pragma once

#include <cstdint>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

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
[[noreturn]] void panic(const std::string& message, std::source_location location = std::source_location::current());

// Replaces the process's panic hook. An empty hook stands for the default one. A hook once
// installed stays in memory until the process ends (so does what it captured): a panicking
// thread may still be running it after it was replaced, and the slot takes no lock.
void set_panic_hook(PanicHook hook);

// Takes the process's panic hook out and returns it, leaving the default hook in its place.
PanicHook take_panic_hook();

// The default hook: writes "panicked at FILE:LINE: MESSAGE" and a line feed to standard error.
void default_panic_hook(const PanicInfo& info);

// The calling thread's diagnostics depth: 0 outside engine code, above 0 inside it.
std::uint64_t diagnostic_depth() noexcept;

// Sets the calling thread's diagnostics depth for its lifetime and writes the saved depth back
// when it ends, also when the guarded code unwinds.
class DiagnosticDepth {
 public:
  // One level deeper than the current depth (saturating).
  [[nodiscard]] static DiagnosticDepth deeper() noexcept;
  // Depth 0: code that calls into the host runtime from inside engine code.
  [[nodiscard]] static DiagnosticDepth zero() noexcept;

  DiagnosticDepth(const DiagnosticDepth&) = delete;
  DiagnosticDepth& operator=(const DiagnosticDepth&) = delete;
  ~DiagnosticDepth();

 private:
  explicit DiagnosticDepth(std::uint64_t depth) noexcept;
  std::uint64_t saved_;
};

// Installs the diagnostic panic hook, once per process: it keeps the hook it replaces, stays
// silent for a panic on a thread whose depth is above 0, and hands every other panic to the
// replaced hook.
void install_diagnostic_hook();

// Runs the body one diagnostics level deeper (installing the diagnostic hook first).
template <class Body>
decltype(auto) with_engine_diagnostics(Body&& body) {
  install_diagnostic_hook();
  const DiagnosticDepth depth = DiagnosticDepth::deeper();
  return std::invoke(std::forward<Body>(body));
}

// Runs the body at diagnostics depth 0.
template <class Body>
decltype(auto) with_host_diagnostics(Body&& body) {
  const DiagnosticDepth depth = DiagnosticDepth::zero();
  return std::invoke(std::forward<Body>(body));
}

}  // namespace corvantis::core
