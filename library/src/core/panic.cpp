#include "core/panic.hpp"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace corvantis::core {

namespace {

using Slot = std::atomic<std::shared_ptr<const PanicHook>>;

// The process's hook; empty means the default one. Immortal, so that a panic raised while the
// process exits still finds it.
Slot& hook_slot() {
  static Slot* const slot = new Slot();
  return *slot;
}

}  // namespace

void default_panic_hook(const PanicInfo& info) {
  const std::string line = fmt::format("panicked at {}:{}: {}\n", info.location.file_name(),
                                       info.location.line(), info.message);
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

void set_panic_hook(PanicHook hook) {
  std::shared_ptr<const PanicHook> next;
  if (hook) next = std::make_shared<const PanicHook>(std::move(hook));
  hook_slot().store(std::move(next));
}

PanicHook take_panic_hook() {
  const std::shared_ptr<const PanicHook> taken = hook_slot().exchange(nullptr);
  if (taken) return *taken;
  return PanicHook(default_panic_hook);
}

void panic(const std::string& message, std::source_location location) {
  const PanicInfo info{message, location};
  try {
    const std::shared_ptr<const PanicHook> hook = hook_slot().load();
    if (hook) {
      (*hook)(info);
    } else {
      default_panic_hook(info);
    }
  } catch (...) {
    // A failing hook must not replace the panic it reports.
  }
  throw Panic(message);
}

}  // namespace corvantis::core
