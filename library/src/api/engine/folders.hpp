// Where a new engine keeps answers: a record folder, a replay folder, or an answer cache (the
// default folder, an explicit one, or none), turned into the facade engine's storage.
#pragma once

#include <expected>
#include <filesystem>

#include "api/error.hpp"
#include "api/settings.hpp"
#include "engine/facade/facade.hpp"

namespace corvantis::api::engine::folders {

// Whether two paths name one folder by their components: repeated separators, a trailing
// separator and "." components other than a leading one do not count; ".." is compared as it
// stands. Nothing on disk is looked at.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// The storage of the builder's folders, or the usage error of a combination no engine keeps.
std::expected<corvantis::engine::facade::Storage, error::Error> storage(const settings::Fields& fields);

}  // namespace corvantis::api::engine::folders
