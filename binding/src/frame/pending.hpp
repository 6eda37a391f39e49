// Stand-ins for the frame stop and the column answers until they are built.
#pragma once

#include "api/error.hpp"

namespace corvantis::binding::frame {
using Stop = api::error::Error;
struct Answers {};
}  // namespace corvantis::binding::frame
