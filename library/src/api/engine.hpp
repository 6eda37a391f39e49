// The public engine: the handle every public call takes. It is built once from an engine
// settings builder (or, for the process default, from the environment and the configuration
// file alone), checking every setting in a fixed order before anything is sent, and never
// changes afterwards. Copies are cheap and share everything: the record limit, the default
// batch, the price, the backend profile and the facade engine with its per-process state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "api/asking.hpp"
#include "api/error.hpp"
#include "api/gate.hpp"
#include "api/options.hpp"
#include "api/question.hpp"
#include "api/results/call.hpp"
#include "api/settings.hpp"
#include "core/backend_profile.hpp"
#include "core/batch.hpp"
#include "core/text.hpp"
#include "engine/facade/facade.hpp"
#include "engine/roots.hpp"
#include "engine/usage/counts.hpp"

namespace corvantis::api::recognize {
struct Recognize;
struct Recognized;
}  // namespace corvantis::api::recognize
namespace corvantis::api::relate {
struct Relate;
struct Entity;
struct Edge;
}  // namespace corvantis::api::relate

namespace corvantis::api::engine {

namespace facade = corvantis::engine::facade;

// The fixed texts of building an engine and of its handle operations.
namespace messages {
inline constexpr std::string_view kBatch = "CORVANTIS_BATCH takes max or a whole number of at least 1";
inline constexpr std::string_view kProfileUnreadable = "the profile file could not be read";
// Followed by the profile error's text.
inline constexpr std::string_view kProfilePrefix = "the profile file ";
inline constexpr std::string_view kTwoFolders =
    "record and replay name two different folders, and one engine keeps one";
inline constexpr std::string_view kCacheBeside =
    "a cache folder is record and replay on one folder, so it stands beside neither";
inline constexpr std::string_view kNoDefaultCache =
    "no default cache folder is available; set CORVANTIS_CACHE or use no_cache";
inline constexpr std::string_view kKeyInAddress =
    "the backend address contains the API key; keep the key out of the address";
inline constexpr std::string_view kEvidence = "evidence is text, not white space";
// A defect: the engine's own address refused with another model.
inline constexpr std::string_view kResolvedAgain = "a resolved address was refused again";
// The verb word of the single-document call in the shared-context refusal.
inline constexpr std::string_view kSingleDocument = "a single-document call";
}  // namespace messages

// The largest profile file read, in bytes.
inline constexpr std::size_t kMostProfileBytes = 1'048'576;

// The process-wide send limits an engine attaches to its facade engine.
struct SendLimits {
  std::optional<std::uint64_t> requests_total;         // requests this process may send
  std::optional<std::uint64_t> estimated_input_total;  // estimated input tokens it may send
};

class Engine {
 public:
  // Builds the facade engine and this process's state for it (a configuration fault such as
  // another active throttle is reported here), then attaches the send limits. A panic below
  // is the defect "defect: the engine panicked below the public door".
  static std::expected<Engine, error::Error> from_settings(facade::Settings settings,
                                                           std::optional<std::uint64_t> record_limit, SendLimits limits,
                                                           std::optional<core::backend_profile::BackendProfile> profile,
                                                           std::shared_ptr<const corvantis::engine::roots::Roots> roots,
                                                           std::optional<core::batch::Setting> batch,
                                                           std::optional<results::call::Price> price);

  // The facade engine that asks with `model`: the engine's own for none or the backend's own
  // model, else a new one that differs only in its model and shares the key source and the
  // per-process state. Nothing is cached.
  std::expected<std::shared_ptr<const facade::Engine>, error::Error> for_model(
      std::optional<std::string_view> model) const;

  // The facade engine that asks the question: `for_model` with the model the question names, or
  // with none.
  std::expected<std::shared_ptr<const facade::Engine>, error::Error> asking(const question::Question& question) const;

  // The single-document call: asks the question about the text and gives the decided question
  // with its request digests, and the call's facts. Refused before the call begins (no facts): a
  // shared context, a blank text, a model that cannot be resolved, the errors of `Stop::begin`.
  // Once it has begun, every error carries the call's facts. An observer's exception is rethrown
  // when the call ends.
  std::expected<results::call::Call<asking::Member>, error::Error> keyed(const question::Question& question,
                                                                         std::string_view text,
                                                                         const options::CallOptions& options) const;

  // The recognize call (declared with its values in "api/recognize.hpp", which its callers
  // include): the names the spec's kinds find in the text with their relations when the spec has
  // relation rules. Refused before the call begins (no facts): a shared context, a model that
  // cannot be resolved, the errors of `Stop::begin`. Once it has begun, every error carries the
  // call's facts; the result is reported once to the observer as a row event.
  std::expected<results::call::Call<recognize::Recognized>, error::Error> recognize_with(
      const recognize::Recognize& spec, std::string_view text, const options::CallOptions& options) const;

  // The relate call (its values in "api/relate.hpp"): the relation edges the spec's rules find
  // between the entities, in the order the questions were planned. The first 256 entities are
  // looked at and admitted by the spec (255 at most); an empty list asks nothing and resolves no
  // model. Refused before the call begins (no facts): a shared context, a refused entity set, a
  // model that cannot be resolved, a plan that cannot be packed, the errors of `Stop::begin`.
  std::expected<results::call::Call<std::vector<relate::Edge>>, error::Error> relate_with(
      const relate::Relate& spec, std::vector<relate::Entity> entities, const options::CallOptions& options) const;

  // This process's usage totals of the engine; zeros when its state cannot be had.
  corvantis::engine::usage::counts::Counts usage() const;

  // The most records one call answers; none for no limit.
  const std::optional<std::uint64_t>& record_limit() const;
  // The engine's default records per request.
  const std::optional<core::batch::Setting>& batch() const;
  // Millionths of a US dollar per million input and output tokens.
  const std::optional<results::call::Price>& price() const;
  const std::optional<core::backend_profile::BackendProfile>& profile() const;
  const std::shared_ptr<const facade::Engine>& facade() const;

 private:
  struct Held;
  explicit Engine(std::shared_ptr<const Held> held) : held_(std::move(held)) {}
  std::shared_ptr<const Held> held_;
};

// The process's engine made from the environment and the configuration file alone. Built on
// the first call that succeeds and kept for the life of the process; a failure keeps nothing.
std::expected<Engine, error::Error> default_engine();

// A record or shared-context text that is not blank, kept whole and untrimmed; blank text is
// the usage error "evidence is text, not white space".
std::expected<core::text::Evidence, error::Error> evidence(std::string_view text);

}  // namespace corvantis::api::engine
