// Foreign Arrow structures moved out of a producer, owned until the value is dropped.
//
// Dropping an `Imported` calls the producer's release callbacks: the chunks in order, then the
// schema, then the stream. A gated value (a column import) is dropped through the release hook
// that the Python module installs, which runs the callbacks with the GIL held and never once the
// interpreter has begun to exit; without a hook (programs without the module) and for values
// that are not gated (frame imports), the callbacks run directly on the dropping thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/abi.hpp"

namespace corvantis::binding::arrow {

namespace ffi {
namespace text {
inline constexpr std::string_view kNoSchema = "the Arrow stream would not name its schema";
inline constexpr std::string_view kStopped = "the Arrow stream stopped mid-column";
}  // namespace text
}  // namespace ffi

class Imported {
 public:
  Imported() = default;
  explicit Imported(bool gated_import) : gated(gated_import) {}
  Imported(Imported&& other) noexcept;
  Imported& operator=(Imported&& other) noexcept;
  Imported(const Imported&) = delete;
  Imported& operator=(const Imported&) = delete;
  ~Imported();

  // Takes over a stream the caller copied out of its producer (the producer's copy must already
  // have its release callback cleared), names its schema and drains every batch. A failure gives
  // the stream's own error text or the fixed message; what was taken over stays owned, so
  // dropping the value releases it. Running out of memory throws std::bad_alloc, after releasing
  // what this value could not keep (the stream itself, when it never got a block of its own).
  std::expected<void, std::string> drain(const ArrowArrayStream& stream);

  // The arrays, in order: the array of an array import, or each batch a stream yielded.
  std::vector<ArrowArray> chunks;
  // The stream of a stream import, in its own block so that its address stays put for the
  // callbacks.
  std::unique_ptr<ArrowArrayStream> stream;
  // The schema; all zero until a stream has named it.
  ArrowSchema schema{};
  // Column imports are gated; frame imports are released directly.
  bool gated = false;
};

// Calls the release callback of everything the value owns that is still set: the chunks in
// order, then the schema, then the stream. Each callback runs at diagnostics depth 0.
void release_all(Imported& imported) noexcept;

// The hook a gated value's drop goes through; null (the default) releases directly.
using ReleaseHook = void (*)(Imported&) noexcept;
void set_release_hook(ReleaseHook hook) noexcept;

namespace ffi {
// The text the stream's `get_last_error` gives, when it is readable, ends within 64 KiB and is
// UTF-8; else the fallback.
std::string last_error(ArrowArrayStream& stream, std::string_view fallback);
}  // namespace ffi

}  // namespace corvantis::binding::arrow
