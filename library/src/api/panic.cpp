/*
 * Builds the defect error carrying the fixed panic text `kPanicked`.
 */
#include "api/panic.hpp"

namespace corvantis::api::panic {

error::Error panicked() { return error::Error::defect(kPanicked); }

}  // namespace corvantis::api::panic
