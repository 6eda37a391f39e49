/*
 * Turns a failed SQLite result into an error: a read-only rollback means an unfinished replay,
 * anything else means unwritable.
 */
#include "engine/store/busy.hpp"

#include "engine/store/files.hpp"

namespace corvantis::engine::store::busy {

error::Error failure(int code) {
  if (code == SQLITE_READONLY_ROLLBACK) return error::ReplayUnfinished{};
  return files::unwritable();
}

}  // namespace corvantis::engine::store::busy
