// The relate call's values: the entities a caller hands in and the relation edges it gets back,
// and the row event that reports a relate call's edges.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.hpp"
#include "api/options.hpp"
#include "api/recognize.hpp"
#include "api/results/call.hpp"
#include "core/json.hpp"
#include "core/relate_file.hpp"
#include "core/relation.hpp"
#include "engine/cancel.hpp"
#include "engine/facade/facade.hpp"
#include "engine/facade/relate.hpp"

namespace corvantis::api::relate {

// The fixed texts of the relate call.
namespace messages {
inline constexpr std::string_view kBlankEntity = "a relation entity has a nonblank name and kind";
// Filled with the failed count, then the number of relation questions.
inline constexpr std::string_view kFailedQuestions = "the backend failed {} of {} relation questions";
inline constexpr std::string_view kFields =
    "a library relate reads each entity's name and kind, so `fields` keeps /name and /kind";
// A defect's text.
inline constexpr std::string_view kUnwritable = "a relate request could not be written";
// What a relate file is called in the reader's errors.
inline constexpr std::string_view kFileWord = "relate file";
// The verb word of the shared-context refusal.
inline constexpr std::string_view kVerb = "relate";
}  // namespace messages

// The most entities `relate_with` looks at: one more than a call takes, so that a longer list is
// refused rather than cut short.
inline constexpr std::size_t kEntitiesSeen = core::relate_file::kMaxEntities + 1;

// One relate input entity, and each end of a relate edge; both texts kept as given.
struct Entity {
  std::string name;
  std::string kind;

  // The usage error `kBlankEntity` when the name or the kind is blank after trimming.
  static std::expected<Entity, error::Error> make(std::string name, std::string kind);
  static Entity of(const core::relation::RelationEntity& entity);

  friend bool operator==(const Entity&, const Entity&) = default;
};

// One relation found by a relate call, with its one-line JSON.
struct Edge {
  std::string relation;
  Entity source;
  Entity target;
  std::string json;
  double probability = 0.0;
  bool either = false;

  // The edge with both ends copied; the defect "a result could not be written as JSON" when its
  // JSON cannot be written.
  static std::expected<Edge, error::Error> of(const core::relation::RelationEdge<core::relation::RelationEntity>& edge);

  friend bool operator==(const Edge&, const Edge&) = default;
};

// A relate spec: the core spec, read from JSON text or a file, or built by `RelateBuilder`. A
// library relate takes its entities as (name, kind) pairs, so its `fields` are the defaults.
struct Relate : core::relate_file::RelateSpec {
  // The core reader's refusal text as a usage error; other entity fields are `kFields`.
  static std::expected<Relate, error::Error> from_json(std::string_view text);
  // The file's text (at most 1 MiB of UTF-8) read as `from_json` reads it; a refused text is a
  // local error with the same message.
  static std::expected<Relate, error::Error> load(std::filesystem::path path);
};

// A rule list in its JSON form: {"relations":[...]}.
struct Rules {
  std::span<const recognize::RelationRule> rules;

  void write_json(core::json::Writer& out) const;
};

// A relate spec being assembled; each operation consumes it and hands it back, a failure drops
// it.
struct RelateBuilder {
  std::optional<double> cut;
  std::vector<recognize::RelationRule> rules;
  std::optional<std::string> model;

  // `add_rule`: a repeated name is "each relation has its own name".
  std::expected<RelateBuilder, error::Error> relation(recognize::RelationRule rule) &&;
  // The threshold, after the cut check of the value.
  std::expected<RelateBuilder, error::Error> threshold(double value) &&;
  // Writes the relate file of the rules, the threshold and the model (those set) and reads it
  // back with the core reader; its refusal is a usage error with the refusal's own text.
  std::expected<Relate, error::Error> build() &&;
};

// The edges of the facade's order, converted one by one; the first that cannot be written stops
// the conversion with its defect.
std::expected<std::vector<Edge>, error::Error> edges_of(
    const std::vector<core::relation::RelationEdge<core::relation::RelationEntity>>& edges);

// The relate call's body over admitted entities: runs the prepared questions with each answered
// one observed under its stage, refuses the whole call when any relation question failed, and
// reports the converted edges as one row event before returning them.
std::expected<std::vector<Edge>, error::Error> body(const corvantis::engine::facade::Engine& engine,
                                                    corvantis::engine::facade::relate::PreparedRelations prepared,
                                                    std::span<const core::relation::RelationEntity> entities,
                                                    double threshold, const options::Stop& stop,
                                                    const corvantis::engine::Cancel& cancel);

// The relate call over no entity on a begun call: nothing is asked; one empty edges row event is
// reported, the call ends with zero finished records, and its facts go with the empty list or
// onto the error.
std::expected<results::call::Call<std::vector<Edge>>, error::Error> nothing_to_relate(const options::Stop& stop);

}  // namespace corvantis::api::relate

namespace corvantis::api::relate::observation {

// Reports the relate call's edges as one row event of index 0.
void observe_row(const options::Stop& stop, const std::vector<Edge>& edges);

}  // namespace corvantis::api::relate::observation
