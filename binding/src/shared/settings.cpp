#include "shared/settings.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "api/error.hpp"
#include "core/failure.hpp"
#include "core/unicode.hpp"
#include "diagnostics.hpp"
#include "errors.hpp"
#include "input.hpp"

namespace corvantis::binding::handle::settings {

namespace {

using api::settings::Built;
using api::settings::EngineBuilder;

// The Python errors of a path that cannot be a path; the callers word the refusal themselves.
constexpr std::string_view kPathNotStr = "a file-system path is a str";
constexpr std::string_view kPathNul = "a file-system path holds no NUL character";

// The timeout in seconds handed to the builder: a larger count would not fit its duration, and
// every count past the longest timeout is refused alike.
constexpr std::uint64_t kTimeoutCap =
    std::chrono::duration_cast<std::chrono::seconds>(api::settings::kLongestTimeout).count() + 1;

bool given(PyObject* value) { return value != nullptr && value != Py_None; }

// An `int` (or subclass) that is not a `bool`, read as unsigned 64 bits; none for anything else
// (a negative or too large number included), its conversion error dropped.
std::optional<std::uint64_t> whole_unsigned(PyObject* value) {
  if (!PyLong_Check(value) || PyBool_Check(value)) return std::nullopt;
  py::Result<std::uint64_t> number = py::as_u64(value);
  if (!number) {
    {
      const py::Exc dropped = std::move(number.error());
    }
    return std::nullopt;
  }
  return *number;
}

// The file-system bytes of a path value: `os.fspath`, which must give a str, encoded with the
// file-system encoding and its error handler. A failure is a Python error.
py::Result<std::string> path_bytes(PyObject* value) {
  py::Result<py::Ref> path = py::fspath(value);
  if (!path) return core::failure(std::move(path));
  if (!PyUnicode_Check(path->get())) return std::unexpected(py::Exc::make(PyExc_TypeError, kPathNotStr));
  py::Result<py::Ref> encoded = py::hosted([&] { return py::checked(PyUnicode_EncodeFSDefault(path->get())); });
  if (!encoded) return core::failure(std::move(encoded));
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (!py::hosted([&] { return PyBytes_AsStringAndSize(encoded->get(), &data, &size) == 0; })) return py::fail();
  std::string bytes(data, static_cast<std::size_t>(size));
  if (bytes.find('\0') != std::string::npos) return std::unexpected(py::Exc::make(PyExc_ValueError, kPathNul));
  return bytes;
}

// A check whose refusal is the setting's message.
template <class T>
py::Result<T> or_refused(std::optional<T> value, std::string_view message) {
  if (!value) return input::refused(message);
  return std::move(*value);
}

// A non-negative whole number in signed 64 bits, as unsigned.
py::Result<std::optional<std::uint64_t>> not_negative(PyObject* value, std::string_view message) {
  if (!given(value)) return std::nullopt;
  py::Result<std::int64_t> number = input::whole(value, message);
  if (!number) return core::failure(std::move(number));
  if (*number < 0) return input::refused(message);
  return static_cast<std::uint64_t>(*number);
}

py::Result<std::optional<std::uint8_t>> read_throttle(PyObject* value) {
  if (!given(value)) return std::nullopt;
  py::Result<std::int64_t> number = input::whole(value, text::kThrottle);
  if (!number) return core::failure(std::move(number));
  if (*number < 1 || *number > api::settings::kMostThrottle) return input::refused(text::kThrottle);
  return static_cast<std::uint8_t>(*number);
}

// Threads one builder through the steps: each step takes it and gives it back, or the public
// error that ends the build.
class Steps {
 public:
  explicit Steps(EngineBuilder builder) : builder_(std::move(builder)) {}

  // Applies a setter when the value is given.
  template <class T, class Setter>
  void apply(const std::optional<T>& value, Setter&& setter) {
    if (!failed_ && value) take(setter(std::move(*builder_), *value));
  }
  void take(Built built) {
    if (built) {
      builder_ = std::move(*built);
    } else {
      failed_.emplace(std::move(built).error());
    }
  }
  void take(EngineBuilder builder) { builder_ = std::move(builder); }

  bool failed() const { return failed_.has_value(); }
  EngineBuilder& builder() { return *builder_; }
  // The public error that ended the build, as the exception of its kind.
  py::Exc raised() const { return binding::raised(*failed_); }

 private:
  std::optional<EngineBuilder> builder_;
  std::optional<api::error::Error> failed_;
};

}  // namespace

py::Result<std::optional<core::batch::Setting>> batch(PyObject* value) {
  if (!given(value)) return std::nullopt;
  if (PyUnicode_Check(value)) {
    // A str that is not UTF-8 raises the interpreter's own error.
    py::Result<std::string_view> utf8 = py::utf8(value);
    if (!utf8) return core::failure(std::move(utf8));
    if (*utf8 == "max") return core::batch::Setting::max();
    return input::refused(text::kBatch);
  }
  const std::optional<std::uint64_t> count = whole_unsigned(value);
  if (!count) return input::refused(text::kBatch);
  return or_refused(core::batch::Setting::records(*count), text::kBatch);
}

std::optional<std::size_t> batch_size(const std::optional<core::batch::Setting>& setting) {
  if (!setting) return std::nullopt;
  return static_cast<std::size_t>(setting->count().value_or(0));
}

py::Result<std::optional<std::uint64_t>> total(PyObject* value) {
  if (!given(value)) return std::nullopt;
  return or_refused(whole_unsigned(value), text::kTotal);
}

py::Result<std::optional<std::uint32_t>> setting(PyObject* value, std::string_view message) {
  if (!given(value)) return std::nullopt;
  const std::optional<std::uint64_t> number = whole_unsigned(value);
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return input::refused(message);
  return static_cast<std::uint32_t>(*number);
}

py::Result<std::optional<std::string>> folder_path(PyObject* value, std::string_view message) {
  if (!given(value)) return std::nullopt;
  py::Result<std::string> bytes = path_bytes(value);
  if (!bytes) {
    {
      const py::Exc dropped = std::move(bytes.error());
    }
    return input::refused(message);
  }
  return std::move(*bytes);
}

py::Result<std::optional<std::string>> context(PyObject* value) {
  if (!given(value)) return std::nullopt;
  py::Result<std::optional<std::string>> text = input::string(value, "context");
  if (!text) {
    // A lone surrogate gets the context's own message.
    { const py::Exc dropped = std::move(text.error()); }
    return input::refused(text::kContext);
  }
  if (!*text || core::unicode::is_blank(**text)) return input::refused(text::kContext);
  return std::move(*text);
}

py::Result<Settings> Settings::read(Keywords keywords) {
  Settings out;
  out.base_url = std::move(keywords.base_url);
  out.model = std::move(keywords.model);
  std::optional<py::Exc> refusal;
  // Keeps a check's value, or its refusal; no check runs after the first refusal.
  auto check = [&refusal](auto& field, auto&& read) {
    if (refusal) return;
    auto value = read();
    if (value) {
      field = std::move(*value);
    } else {
      refusal.emplace(std::move(value.error()));
    }
  };
  check(out.throttle, [&] { return read_throttle(keywords.throttle); });
  check(out.batch, [&] { return settings::batch(keywords.batch); });
  check(out.max_requests, [&] { return not_negative(keywords.max_requests, text::kRequestLimit); });
  check(out.max_requests_total, [&] { return total(keywords.max_requests_total); });
  check(out.max_request_bytes, [&] { return not_negative(keywords.max_request_bytes, text::kRequestBytes); });
  check(out.timeout, [&] { return not_negative(keywords.timeout, text::kTimeout); });
  check(out.max_retries, [&] { return setting(keywords.max_retries, text::kRetries); });
  check(out.record, [&] { return folder_path(keywords.record, text::kRecord); });
  check(out.replay, [&] { return folder_path(keywords.replay, text::kReplay); });
  check(out.profile, [&] { return folder_path(keywords.profile, text::kProfile); });
  if (refusal) return std::unexpected(std::move(*refusal));
  return out;
}

py::Result<api::engine::Engine> Settings::build(PyObject* cache) && {
  Built started = EngineBuilder::from_env();
  if (!started) return std::unexpected(binding::raised(started.error()));
  Steps steps(std::move(*started));
  steps.apply(base_url, [](EngineBuilder b, const std::string& v) { return std::move(b).base_url(v); });
  steps.apply(model, [](EngineBuilder b, const std::string& v) { return std::move(b).model(v); });
  steps.apply(max_requests, [](EngineBuilder b, std::uint64_t v) { return std::move(b).max_requests(v); });
  steps.apply(max_requests_total, [](EngineBuilder b, std::uint64_t v) -> EngineBuilder {
    b.fields.max_requests_total = v;
    return b;
  });
  steps.apply(max_request_bytes, [](EngineBuilder b, std::uint64_t v) { return std::move(b).max_request_bytes(v); });
  steps.apply(timeout, [](EngineBuilder b, std::uint64_t seconds) {
    return std::move(b).timeout(std::chrono::seconds(std::min(seconds, kTimeoutCap)));
  });
  steps.apply(max_retries, [](EngineBuilder b, std::uint32_t v) -> EngineBuilder {
    b.fields.max_retries = v;
    return b;
  });
  steps.apply(record, [](EngineBuilder b, const std::string& v) { return std::move(b).record(v); });
  steps.apply(replay, [](EngineBuilder b, const std::string& v) { return std::move(b).replay(v); });
  steps.apply(profile, [](EngineBuilder b, const std::string& v) { return std::move(b).profile(v); });
  if (steps.failed()) return std::unexpected(steps.raised());

  if (given(cache)) {
    if (Py_IS_TYPE(cache, &PyBool_Type)) {
      steps.take(cache == Py_True ? std::move(steps.builder()).default_cache() : std::move(steps.builder()).no_cache());
    } else {
      py::Result<std::string> folder = diagnostics::host_error(path_bytes(cache));
      if (!folder) return core::failure(std::move(folder));
      steps.take(std::move(steps.builder()).cache_at(*folder));
    }
  }
  steps.apply(throttle, [](EngineBuilder b, std::uint8_t v) { return std::move(b).throttle(v); });
  steps.apply(batch, [](EngineBuilder b, core::batch::Setting v) { return std::move(b).batch(v); });
  if (steps.failed()) return std::unexpected(steps.raised());

  std::expected<api::engine::Engine, api::error::Error> built = std::move(steps.builder()).build();
  if (!built) return std::unexpected(binding::raised(built.error()));
  return std::move(*built);
}

}  // namespace corvantis::binding::handle::settings
