#include "arrow/imported.hpp"

#include <atomic>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "arrow/read.hpp"
#include "core/panic.hpp"
#include "core/unicode.hpp"

namespace corvantis::binding::arrow {

namespace {

std::atomic<ReleaseHook> release_hook{nullptr};

using core::with_host_diagnostics;

// Runs `keep`, which stores `taken`, a structure taken over from its producer. When that runs out
// of memory, `taken` is released here and the exception goes on: nothing else holds it any more.
// The producer's release may run Python code: it runs once the handler is left.
template <class Structure, class Keep>
void kept_or_released(Structure& taken, Keep keep) {
  std::exception_ptr exhausted;
  try {
    keep();
  } catch (const std::bad_alloc&) {
    exhausted = std::current_exception();
  }
  if (exhausted) {
    if (taken.release != nullptr) with_host_diagnostics([&] { taken.release(&taken); });
    std::rethrow_exception(exhausted);
  }
}

}  // namespace

Imported::Imported(Imported&& other) noexcept
    : chunks(std::move(other.chunks)),
      stream(std::move(other.stream)),
      schema(std::exchange(other.schema, ArrowSchema{})),
      gated(other.gated) {
  other.chunks.clear();
}

Imported& Imported::operator=(Imported&& other) noexcept {
  if (this != &other) {
    Imported dropped(std::move(*this));
    chunks = std::move(other.chunks);
    other.chunks.clear();
    stream = std::move(other.stream);
    schema = std::exchange(other.schema, ArrowSchema{});
    gated = other.gated;
  }
  return *this;
}

Imported::~Imported() {
  if (chunks.empty() && !stream && schema.release == nullptr) return;
  const ReleaseHook hook = release_hook.load(std::memory_order_acquire);
  if (gated && hook != nullptr) {
    hook(*this);
  } else {
    release_all(*this);
  }
}

void release_all(Imported& imported) noexcept {
  with_host_diagnostics([&] {
    for (ArrowArray& chunk : imported.chunks) {
      if (chunk.release != nullptr) chunk.release(&chunk);
    }
    if (imported.schema.release != nullptr) imported.schema.release(&imported.schema);
    if (imported.stream && imported.stream->release != nullptr) imported.stream->release(imported.stream.get());
  });
}

void set_release_hook(ReleaseHook hook) noexcept { release_hook.store(hook, std::memory_order_release); }

std::expected<void, std::string> Imported::drain(const ArrowArrayStream& copied) {
  ArrowArrayStream taken = copied;
  kept_or_released(taken, [&] { stream = std::make_unique<ArrowArrayStream>(taken); });
  ArrowArrayStream* const own = stream.get();
  // The schema and the arrays are written into this value's own zeroed memory.
  schema = ArrowSchema{};
  const bool named = own->get_schema != nullptr &&
                     with_host_diagnostics([&] { return own->get_schema(own, &schema); }) == 0 &&
                     schema.release != nullptr;
  if (!named) return std::unexpected(ffi::last_error(*own, ffi::text::kNoSchema));
  for (;;) {
    ArrowArray next{};
    if (own->get_next == nullptr || with_host_diagnostics([&] { return own->get_next(own, &next); }) != 0) {
      // A producer may have filled the array before it failed.
      if (next.release != nullptr) with_host_diagnostics([&] { next.release(&next); });
      return std::unexpected(ffi::last_error(*own, ffi::text::kStopped));
    }
    if (next.release == nullptr) return {};
    kept_or_released(next, [&] { chunks.push_back(next); });
  }
}

namespace ffi {

std::string last_error(ArrowArrayStream& stream, std::string_view fallback) {
  if (stream.get_last_error == nullptr) return std::string(fallback);
  const char* const error = with_host_diagnostics([&] { return stream.get_last_error(&stream); });
  auto readable = memory::Readable::snapshot();
  if (!readable) return std::string(fallback);
  auto got = read::c_text(*readable, error);
  if (!got || !got->has_value() || !core::unicode::is_utf8(**got)) return std::string(fallback);
  return std::move(**got);
}

}  // namespace ffi

}  // namespace corvantis::binding::arrow
