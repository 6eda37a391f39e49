/*
 * Builds a profile warning only when two profile names differ, and writes it as a two-member JSON
 * object.
 */
#include "core/result/profile_warning.hpp"

namespace corvantis::core::result::profile_warning {

std::optional<ProfileWarning> ProfileWarning::between(std::optional<std::string_view> question,
                                                      std::optional<std::string_view> running) {
  // An absent name on either side gives no warning, and so do equal names. The names are copied
  // into owned strings, so the warning outlives the views it was given.
  if (!question || !running || *question == *running) return std::nullopt;
  return ProfileWarning{std::string(*question), std::string(*running)};
}

void write_json(json::Writer& out, const ProfileWarning& warning) {
  out.begin_object().key("tuned_for").string(warning.tuned_for).key("running").string(warning.running).end_object();
}

}  // namespace corvantis::core::result::profile_warning
