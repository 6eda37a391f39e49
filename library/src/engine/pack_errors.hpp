// The engine errors of the request packer's failures (core/pack/packer.hpp): a profile's refusal
// is the usage error "profile {} allows at most {} {}; this request has {}", a size past 64 bits
// the defect "a request size overflowed".
#pragma once

#include <string>

#include "core/pack/packer.hpp"
#include "engine/error.hpp"

namespace corvantis::engine::pack_errors {

inline error::Error of(const core::pack::packer::PackRefusal::Profile& refusal) {
  return error::ProfileLimit{refusal.profile, refusal.limit, refusal.has, refusal.unit};
}

inline error::Error of(core::pack::packer::SizeOverflow) {
  return error::Defect{core::pack::packer::messages::kSizeOverflow};
}

}  // namespace corvantis::engine::pack_errors
