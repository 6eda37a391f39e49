#include "core/panic.hpp"

#include <atomic>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/stderr.hpp"

namespace corvantis::core {

namespace {

// One installed hook. Hooks are never freed: a thread may still be running one after another
// thread replaced it, and no lock may guard the slot (a child forked while a parent thread held
// that lock would wait for it for ever at its first panic).
struct Installed {
  PanicHook hook;
  const Installed* earlier = nullptr;  // the hook installed before this one, kept reachable
};

// The process's hook; null means the default one.
constinit std::atomic<const Installed*> current{nullptr};
// Every hook ever installed, newest first.
constinit std::atomic<const Installed*> every{nullptr};

thread_local std::uint64_t diagnostic_depth_value = 0;

// A new immortal hook; none for an empty one.
const Installed* install(PanicHook hook) {
  if (!hook) return nullptr;
  auto* fresh = new Installed{std::move(hook)};
  const Installed* head = every.load(std::memory_order_relaxed);
  do {
    fresh->earlier = head;
  } while (!every.compare_exchange_weak(head, fresh, std::memory_order_release, std::memory_order_relaxed));
  return fresh;
}

}  // namespace

void default_panic_hook(const PanicInfo& info) {
  const std::string line =
      fmt::format("panicked at {}:{}: {}\n", info.location.file_name(), info.location.line(), info.message);
  write_stderr(line);
}

void set_panic_hook(PanicHook hook) { current.store(install(std::move(hook)), std::memory_order_release); }

PanicHook take_panic_hook() {
  const Installed* taken = current.exchange(nullptr, std::memory_order_acq_rel);
  if (taken != nullptr) return taken->hook;
  return PanicHook(default_panic_hook);
}

void panic(const std::string& message, std::source_location location) {
  const PanicInfo info{message, location};
  try {
    if (const Installed* installed = current.load(std::memory_order_acquire)) {
      installed->hook(info);
    } else {
      default_panic_hook(info);
    }
  } catch (...) {
    // A failing hook must not replace the panic it reports.
  }
  throw Panic(message);
}

std::uint64_t diagnostic_depth() noexcept { return diagnostic_depth_value; }

DiagnosticDepth::DiagnosticDepth(std::uint64_t depth) noexcept : saved_(diagnostic_depth_value) {
  diagnostic_depth_value = depth;
}

DiagnosticDepth DiagnosticDepth::deeper() noexcept {
  const std::uint64_t now = diagnostic_depth_value;
  return DiagnosticDepth(now == std::numeric_limits<std::uint64_t>::max() ? now : now + 1);
}

DiagnosticDepth DiagnosticDepth::zero() noexcept { return DiagnosticDepth(0); }

DiagnosticDepth::~DiagnosticDepth() { diagnostic_depth_value = saved_; }

void install_diagnostic_hook() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    set_panic_hook([previous = take_panic_hook()](const PanicInfo& info) {
      if (diagnostic_depth_value != 0) return;
      previous(info);
    });
  });
}

}  // namespace corvantis::core
