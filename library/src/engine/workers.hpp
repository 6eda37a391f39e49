// The scoped worker pool of one engine call, the worker signal mask, and the per-thread
// diagnostics depth that keeps engine panics silent.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

namespace corvantis::engine::workers {

// Blocks, for the calling thread, every signal except SIGXFSZ, SIGPIPE, SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP and SIGSYS, which keep the state they had. Used by every worker thread and by
// the usage writer thread. A failure to change the mask is ignored.
void enter() noexcept;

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

}  // namespace corvantis::engine::workers
