// One answer column as the pair the package hands to pandas: a list with one value per row and
// the name of a pandas dtype. Runs on the Python thread with the GIL held.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "arrow/write.hpp"
#include "py.hpp"

namespace corvantis::binding::arrow::pandas {

namespace text {
// The dtype names, by kind of cells: pandas' nullable extension dtypes and its object dtype.
inline constexpr std::string_view kBoolean = "boolean";
inline constexpr std::string_view kFloat = "Float64";
inline constexpr std::string_view kInteger = "Int64";
inline constexpr std::string_view kString = "string";
inline constexpr std::string_view kObject = "object";
// The members of a failure entry.
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kKind = "kind";
inline constexpr const char* kCause = "cause";
}  // namespace text

// `(values, dtype)`: booleans as True/False, floats as float, integers as int, texts as str,
// lists of texts as lists of str (a null cell None), failures as `failure_dict` per row. A value
// that cannot be made is the error; nothing built so far is kept.
py::Result<py::Ref> pandas(const write::Cells& cells) noexcept;

// `{question: {"failed": {"kind": kind, "cause": cause}}}` for each question with a marker, in
// set order; None when no question has one.
py::Result<py::Ref> failure_dict(std::span<const std::string> questions,
                                 std::span<const std::optional<write::FailureMarker>> markers) noexcept;

}  // namespace corvantis::binding::arrow::pandas
