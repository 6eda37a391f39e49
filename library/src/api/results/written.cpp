/*
 * Builds the defect for a result that could not be written as JSON.
 */
#include "api/results/written.hpp"

namespace corvantis::api::results {

error::Error written() { return error::Error::defect(messages::kResultUnwritable); }

}  // namespace corvantis::api::results
