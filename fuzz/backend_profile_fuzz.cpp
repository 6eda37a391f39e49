// Feeds arbitrary text to the backend-profile reader: it must answer with a profile or a
// refusal, and an accepted profile must hold what the format promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/backend_profile.hpp"

namespace bp = corvantis::core::backend_profile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto profile = bp::BackendProfile::parse(text);
  if (!profile) {
    if (profile.error().message().empty()) std::abort();
    return 0;
  }
  if (!bp::ProfileName::make(profile->name.text())) std::abort();
  bool any = false;
  for (const auto& limit :
       {profile->max_evidence_bytes, profile->max_request_bytes, profile->max_questions, profile->max_options}) {
    if (limit && *limit == 0) std::abort();
    any = any || limit.has_value();
  }
  if (!any) std::abort();
  return 0;
}
