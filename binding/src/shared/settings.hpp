// The settings of `_Engine(...)`: the readers that turn its keyword values into numbers, paths
// and batch settings, and the build that lays them over what the configuration file and the
// environment give. `batch` and `context` also read the call methods' arguments of those names.
//
// A reader takes the Python value of one argument, null or None when it was not given, and
// refuses anything it does not accept with a `UsageError` of its own message. "Whole number"
// means an `int` or `int` subclass that is not a `bool`; a failed conversion's Python error is
// dropped, never chained.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/engine.hpp"
#include "api/settings.hpp"
#include "core/batch.hpp"
#include "py.hpp"

namespace corvantis::binding::handle::settings {

// The refusals of the keyword checks, in the order they are checked.
namespace text {
inline constexpr std::string_view kThrottle = api::settings::messages::kThrottle;
inline constexpr std::string_view kBatch = "batch is 'max' or a whole number of 1 or more";
inline constexpr std::string_view kRequestLimit = api::settings::messages::kRequestLimit;
inline constexpr std::string_view kTotal = "max_requests_total is a whole number of 0 or more";
inline constexpr std::string_view kRequestBytes = "max_request_bytes is a whole number";
inline constexpr std::string_view kTimeout = "a timeout is a whole number of seconds above zero";
inline constexpr std::string_view kRetries = "max_retries is a whole number";
inline constexpr std::string_view kRecord = "record is a folder path";
inline constexpr std::string_view kReplay = "replay is a folder path";
inline constexpr std::string_view kProfile = "profile is a file path";
inline constexpr std::string_view kContext = "context is nonblank text";
}  // namespace text

// Absent; the str "max"; a whole number of 1 or more. A str that cannot be UTF-8 (a lone
// surrogate) raises the interpreter's own error.
py::Result<std::optional<core::batch::Setting>> batch(PyObject* value);

// The call options' records per request of a batch setting: 0 for "max", none when absent.
std::optional<std::size_t> batch_size(const std::optional<core::batch::Setting>& setting);

// Absent; a whole number from 0 to 2^64 - 1.
py::Result<std::optional<std::uint64_t>> total(PyObject* value);

// Absent; a whole number from 0 to 2^32 - 1.
py::Result<std::optional<std::uint32_t>> setting(PyObject* value, std::string_view message);

// Absent; a str, or a path-like object whose file-system path is a str, as the bytes of the
// file-system encoding (a name that is not UTF-8 keeps its bytes). A path holding NUL is refused:
// the operating system would read it cut short, as another path.
py::Result<std::optional<std::string>> folder_path(PyObject* value, std::string_view message);

// Absent; a str that is not blank (Unicode white space only), kept untrimmed.
py::Result<std::optional<std::string>> context(PyObject* value);

// The constructor's keywords as given. `base_url` and `model` are already text (their type is
// checked with the arguments); every other value is null or None when not given.
struct Keywords {
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  PyObject* throttle = nullptr;
  PyObject* batch = nullptr;
  PyObject* max_requests = nullptr;
  PyObject* max_requests_total = nullptr;
  PyObject* max_request_bytes = nullptr;
  PyObject* cache = nullptr;
  PyObject* timeout = nullptr;
  PyObject* max_retries = nullptr;
  PyObject* record = nullptr;
  PyObject* replay = nullptr;
  PyObject* profile = nullptr;
};

// The keywords after their checks; each absent when not given.
struct Settings {
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::uint64_t> max_requests;
  std::optional<std::uint64_t> max_requests_total;
  std::optional<std::uint64_t> max_request_bytes;
  std::optional<std::uint64_t> timeout;  // whole seconds
  std::optional<std::uint32_t> max_retries;
  std::optional<std::string> record;   // file-system bytes
  std::optional<std::string> replay;   // file-system bytes
  std::optional<std::string> profile;  // file-system bytes
  std::optional<std::uint8_t> throttle;
  std::optional<core::batch::Setting> batch;

  // Checks the keywords in their fixed order (`throttle`, `batch`, `max_requests`,
  // `max_requests_total`, `max_request_bytes`, `timeout`, `max_retries`, `record`, `replay`,
  // `profile`); the first refusal is the result. `cache` is left to the build. Values the builder
  // refuses itself (a request limit of 0, a timeout of 0 or past its longest) pass here.
  static py::Result<Settings> read(Keywords keywords);

  // The engine of these settings over the configuration file and the environment, with `cache`
  // (null or None when not given: True, False or a path) applied as given. A failure of the file
  // or the environment wins over every keyword; a builder's refusal is raised with its kind.
  py::Result<api::engine::Engine> build(PyObject* cache) &&;
};

}  // namespace corvantis::binding::handle::settings
