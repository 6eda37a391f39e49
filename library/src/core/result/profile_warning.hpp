// The remark of a result whose question was written for another backend profile than the
// one the engine runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace corvantis::core::result::profile_warning {

struct ProfileWarning {
  std::string tuned_for;  // the profile the question was written for
  std::string running;    // the profile the engine runs

  // A warning when both names are present and differ byte for byte; none otherwise.
  static std::optional<ProfileWarning> between(std::optional<std::string_view> question,
                                               std::optional<std::string_view> running);

  friend bool operator==(const ProfileWarning&, const ProfileWarning&) = default;
};

// {"tuned_for":Q,"running":R}
void write_json(json::Writer& out, const ProfileWarning& warning);

}  // namespace corvantis::core::result::profile_warning
