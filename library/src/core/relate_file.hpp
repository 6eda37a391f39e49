// The relate question file's faults.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvantis::core::relate_file {

// A fault of the relate settings; its text is a fixed sentence.
enum class RelateConfigError : std::uint8_t {
  NotClosedObject,
  NoRules,
  BadRule,
  BadFields,
  BadThreshold,
  OtherCommand,
  SingleEither,
};

std::string_view message(RelateConfigError error);

}  // namespace corvantis::core::relate_file
