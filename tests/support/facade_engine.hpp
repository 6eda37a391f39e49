// A facade engine over a test backend: the backend at a base address with the model
// "ozm-1.13.0", the key "test-key", fresh usage counters without a folder, and no store unless
// one is given.
#pragma once

#include <string>

#include "engine/facade/facade.hpp"

namespace corvantis::testing {

inline constexpr const char* kFacadeModel = "ozm-1.13.0";

// Aborts when the engine cannot be built (a test fixture that cannot be made).
engine::facade::Engine facade_engine(const std::string& base, engine::facade::Storage storage = {});

}  // namespace corvantis::testing
