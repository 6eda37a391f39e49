/*
 * Holds the checks behind the engine builder's setters, the environment-variable reader and the
 * path check they share. Each setter moves the builder into a local, checks its argument, then
 * returns either the updated builder or only the error, so a refused setter leaves no builder to
 * go on with. The path setters go through `with_folder`, which refuses an empty text with the
 * setter's own message before any field is written.
 */
#include "api/settings.hpp"

#include <cstdlib>

#include "config.hpp"
#include "core/failure.hpp"
#include "core/unicode.hpp"

namespace corvantis::api::settings {

namespace {

// Every refusal in this file is a usage error; the `std::unexpected` converts into `Built` as well
// as into the path result of `folder`.
std::unexpected<error::Error> refuse(std::string_view message) {
  return std::unexpected(error::Error::usage(std::string(message)));
}

// Sets one path field of the builder, or ends the builder with the path's refusal.
template <class Apply>
Built with_folder(EngineBuilder self, std::string_view text, std::string_view message, Apply apply) {
  // A refused path becomes the whole result, and `apply` never runs, so the field keeps its
  // earlier value only in a builder that is already gone.
  auto path = folder(text, message);
  if (!path) return core::failure(std::move(path));
  apply(self.fields, std::move(*path));
  return self;
}

}  // namespace

std::expected<std::optional<std::string>, error::Error> variable(std::string_view name) {
  const std::string key(name);
  // Read with a copied, NUL-terminated key, since a `string_view` need not end in one.
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // UTF-8 is checked before blankness, so `is_blank` only ever sees valid text, and a set variable
  // of bad bytes is an error rather than being treated as unset.
  if (!core::unicode::is_utf8(text)) {
    return std::unexpected(error::Error::usage(fmt::format(fmt::runtime(messages::kNotUtf8), name)));
  }
  // A set but blank value such as "  " counts as not set.
  if (core::unicode::is_blank(text)) return std::nullopt;
  return text;
}

std::expected<std::filesystem::path, error::Error> folder(std::string_view text, std::string_view message) {
  if (text.empty()) return refuse(message);
  return std::filesystem::path(std::string(text));
}

Built EngineBuilder::max_requests(std::optional<std::uint64_t> limit) && {
  // The move comes first, so the builder is consumed even when the check below refuses.
  EngineBuilder self = std::move(*this);
  // An optional compares equal to 0 only when it holds 0; an empty limit passes and clears any
  // earlier one.
  if (limit == 0u) return refuse(messages::kRequestLimit);
  self.fields.max_requests = limit;
  return self;
}

Built EngineBuilder::max_request_bytes(std::uint64_t bytes) && {
  EngineBuilder self = std::move(*this);
  if (bytes == 0) return refuse(messages::kMaxRequestBytes);
  self.fields.max_request_bytes = bytes;
  return self;
}

Built EngineBuilder::timeout(Duration timeout) && {
  EngineBuilder self = std::move(*this);
  // Zero and negative durations are refused; exactly 86400 seconds is accepted.
  if (timeout <= Duration::zero()) return refuse(messages::kTimeoutZero);
  if (timeout > kLongestTimeout) return refuse(messages::kTimeoutLong);
  self.fields.timeout = timeout;
  return self;
}

Built EngineBuilder::throttle(std::uint8_t width) && {
  EngineBuilder self = std::move(*this);
  // 0 and anything from 33 up are refused.
  if (width < 1 || width > kMostThrottle) return refuse(messages::kThrottle);
  self.fields.throttle = width;
  return self;
}

EngineBuilder EngineBuilder::batch(core::batch::Setting setting) && {
  EngineBuilder self = std::move(*this);
  self.fields.batch = setting;
  // The explicit setting replaces the CORVANTIS_BATCH text, so the build cannot fall back to the
  // variable.
  self.fields.batch_text.reset();
  return self;
}

Built EngineBuilder::model(std::string_view text) && {
  EngineBuilder self = std::move(*this);
  auto model = core::text::ModelName::make(text);
  // A bad model name is a refused error, not a usage error.
  if (!model) return std::unexpected(error::Error::refused(model.error()));
  self.fields.model = std::move(*model);
  return self;
}

Built EngineBuilder::base_url(std::string text) && {
  EngineBuilder self = std::move(*this);
  // Resolved only as a check, with no model; the resolved backend is discarded and the text is
  // stored exactly as given.
  auto resolved = core::backend::Backend::resolve(text, std::nullopt, config::kCheckModel);
  if (!resolved) return std::unexpected(error::Error::refused(std::move(resolved.error())));
  self.fields.base_url = std::move(text);
  return self;
}

Built EngineBuilder::record(std::string_view path) && {
  // Record and replay share one refusal message.
  return with_folder(std::move(*this), path, messages::kRecordingFolder,
                     [](Fields& fields, std::filesystem::path folder) { fields.record = std::move(folder); });
}

Built EngineBuilder::replay(std::string_view path) && {
  return with_folder(std::move(*this), path, messages::kRecordingFolder,
                     [](Fields& fields, std::filesystem::path folder) { fields.replay = std::move(folder); });
}

Built EngineBuilder::profile(std::string_view path) && {
  return with_folder(std::move(*this), path, messages::kProfileFile, [](Fields& fields, std::filesystem::path file) {
    fields.profile = Profile::file(std::move(file));
  });
}

Built EngineBuilder::cache_at(std::string_view path) && {
  return with_folder(std::move(*this), path, messages::kCacheFolder, [](Fields& fields, std::filesystem::path folder) {
    fields.cache = CacheChoice::at(std::move(folder));
  });
}

EngineBuilder EngineBuilder::no_cache() && {
  EngineBuilder self = std::move(*this);
  // Cannot fail; a later cache choice replaces an earlier one, including a folder given to
  // `cache_at`.
  self.fields.cache = CacheChoice::off();
  return self;
}

EngineBuilder EngineBuilder::default_cache() && {
  EngineBuilder self = std::move(*this);
  self.fields.cache = CacheChoice::by_default();
  return self;
}

}  // namespace corvantis::api::settings
