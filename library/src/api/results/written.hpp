// A result already written as JSON text (an annotated record's line), and the defect of a
// result that could not be written.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "api/error.hpp"

namespace corvantis::api::results {

// The fixed texts of written results.
namespace messages {
inline constexpr std::string_view kResultUnwritable = "a result could not be written as JSON";
}  // namespace messages

class Written {
 public:
  explicit Written(std::string text) : text_(std::move(text)) {}

  // An owned copy of the text.
  std::string text() const { return text_; }

  friend bool operator==(const Written&, const Written&) = default;

 private:
  std::string text_;
};

// The defect "defect: a result could not be written as JSON".
error::Error written();

}  // namespace corvantis::api::results
