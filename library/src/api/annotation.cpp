/*
 * Turns each record into backend asks for a question set, and each row of answers back into named
 * values, a JSON line and observer events. Annotating groups the set's members by the pointers
 * they read, prepares one quoting per group when built, and asks() builds each group's evidence
 * and joins their asks in group order. row() consumes the answers in that same order, a fixed
 * width per member, and rebuilds the values in set order. annotated_row() renders a row with
 * rendered(), reports it through reported_row() and returns the public record; begin() sets up an
 * Annotating and a RowStep for one call.
 */
#include "api/annotation.hpp"

#include <span>
#include <type_traits>

#include "api/asking.hpp"
#include "api/engine.hpp"
#include "core/adapters/ostrivel/response.hpp"
#include "core/batch.hpp"
#include "core/digest.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/records.hpp"
#include "core/scratch.hpp"
#include "core/text.hpp"
#include "engine/pipeline/receipt.hpp"

namespace corvantis::api::bulk::annotation {

namespace engine_error = corvantis::engine::error;
namespace records = core::records;

namespace {

// A member reads the whole record only when its one pointer has empty text; an empty list or
// several pointers do not count.
bool whole_record(const std::vector<core::pointer::Pointer>& on) { return on.size() == 1 && on.front().text().empty(); }

// A record read as a document: its JSON value, or the text line when it is not JSON at all.
using Document = std::variant<core::json::Json, std::string>;

// Size and UTF-8 are checked before parsing. A JSON syntax error means the record is plain text
// and is kept as the string; any other JSON error refuses the record.
std::expected<Document, error::Error> document(const std::string& text) {
  // If Reading::make(true, {}) fails, every record fails with the kNoPointer defect before any
  // size check.
  if (!records::Reading::make(true, {})) return std::unexpected(error::Error::defect(messages::kNoPointer));
  if (text.size() > records::kMaxRecordBytes)
    return std::unexpected(error::Error::refused(records::RecordError::TooLarge{}));
  if (!records::is_utf8(text)) return std::unexpected(error::Error::refused(records::RecordError::Utf8{}));
  auto parsed = core::json::Json::parse(text);
  if (parsed) return Document(std::move(*parsed));
  if (parsed.error().kind() == core::json::JsonError::Kind::Syntax) return Document(text);
  return std::unexpected(error::Error::refused(records::RecordError::Json{std::move(parsed.error())}));
}

// The evidence one group is asked about, and that evidence as the JSON its questions quote.
struct GroupEvidence {
  core::text::Evidence evidence;
  // The evidence as a JSON value: a text line becomes a JSON string, a document is its own value.
  core::json::Json quoted;
};

// The quoted value is built before the evidence is moved into the result, since it reads from that
// evidence.
GroupEvidence quoting(core::text::Evidence evidence) {
  core::json::Json quoted =
      evidence.if_text() != nullptr ? core::json::Json(*evidence.if_text()) : *evidence.if_document();
  return GroupEvidence{std::move(evidence), std::move(quoted)};
}

// Members of one group share equal pointer lists, so the first member's pointers decide the
// evidence for the whole group.
std::expected<GroupEvidence, error::Error> group_evidence(const core::question_set::NamedQuestion& first,
                                                          const Document& record) {
  if (whole_record(first.on)) {
    if (const auto* value = std::get_if<core::json::Json>(&record)) {
      return GroupEvidence{core::text::Evidence::document(*value), *value};
    }
    auto line = core::text::Evidence::text(std::get<std::string>(record));
    if (!line) return std::unexpected(error::Error::refused(std::move(line.error())));
    return quoting(std::move(*line));
  }
  // Pointers into parts need an object or an array; a text record or a scalar JSON value is
  // refused, naming the first member.
  const auto* value = std::get_if<core::json::Json>(&record);
  if (value == nullptr || !(value->is_object() || value->is_array())) {
    return std::unexpected(error::Error::refused(records::RecordError::OnText{first.name}));
  }
  auto chosen = records::Reading::chosen(first.on, *value);
  if (!chosen) {
    // A Reading-kind error here is reported as an engine defect, not a bad record; every other
    // error refuses the record.
    if (chosen.error().kind() == records::RecordError::Kind::Reading) {
      return std::unexpected(error::Error::defect(messages::kPartsUnread));
    }
    return std::unexpected(error::Error::refused(std::move(chosen.error())));
  }
  auto evidence = std::move(*chosen).evidence();
  if (!evidence) return std::unexpected(error::Error::refused(std::move(evidence.error())));
  return quoting(std::move(*evidence));
}

}  // namespace

Annotating::Annotating(const facade::Engine& engine, core::question_set::QuestionSet set)
    : profile_(engine.profile),
      set_(std::move(set)),
      url_(engine.backend.url.text()),
      model_(engine.backend.model.text()),
      local_(engine.backend.local) {
  // limits_ is set only when the engine has a profile; otherwise it keeps its default.
  if (profile_) limits_ = core::batch::ProfileLimits{profile_->name.text(), profile_->max_evidence_bytes};
  // The first member that does not read the whole record clears every_whole_.
  for (const auto& member : set_.questions) every_whole_ = every_whole_ && whole_record(member.on);
  // Members with equal pointer lists share a group, and groups keep the order of their first
  // member; members on a, b, a give groups {0, 2} and {1}.
  for (std::size_t i = 0; i < set_.questions.size(); ++i) {
    const auto& on = set_.questions[i].on;
    bool joined = false;
    for (auto& group : groups_) {
      if (set_.questions[group.front()].on == on) {
        group.push_back(i);
        joined = true;
        break;
      }
    }
    if (!joined) groups_.push_back({i});
  }
  // in_order_ holds when walking the groups visits positions 0, 1, 2, and so on in turn; for
  // groups {0, 2} and {1} the walk is 0, 2, 1 and fails at the second step.
  std::size_t at = 0;
  for (const auto& group : groups_) {
    for (const std::size_t position : group) in_order_ = in_order_ && position == at++;
  }
  // The final count also requires the walk to have covered every member.
  in_order_ = in_order_ && at == set_.questions.size();
  quotings_.reserve(groups_.size());
  // There is one quoting slot per group, in group order; a group that set_.group refuses leaves an
  // empty slot, which asks() reports as the kGroupOutside defect.
  for (const auto& group : groups_) {
    auto questions = set_.group(group);
    if (!questions) {
      quotings_.emplace_back();
      continue;
    }
    quotings_.emplace_back(std::in_place, url_, model_, local_, std::nullopt, std::move(*questions), limits_);
  }
}

// The record text is checked first and parsed as a document only when some member reads part of
// it. Each group's asks are then joined in group order, the order in which row() expects the
// answers.
std::expected<std::vector<core::pack::Ask>, Annotating::Miss> Annotating::asks(const Text& record) const {
  auto checked = api::engine::evidence(record.text);
  if (!checked) return core::failure(std::move(checked));

  std::optional<Document> read;
  if (!every_whole_) {
    auto doc = document(record.text);
    if (!doc) return core::failure(std::move(doc));
    read.emplace(std::move(*doc));
  }

  std::vector<core::pack::Ask> asks;
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    const auto& group = groups_[g];
    if (!quotings_[g]) return std::unexpected(error::Error::defect(core::question_set::messages::kGroupOutside));
    std::optional<GroupEvidence> evidence;
    // The checked evidence is moved only when there is a single group, since a later pass would
    // read it again; otherwise each group gets a copy, quoted as the record text in a JSON string.
    if (every_whole_) {
      // The members that read the whole record make one group: its evidence is the record's own.
      evidence.emplace(
          GroupEvidence{groups_.size() == 1 ? std::move(*checked) : *checked, core::json::Json(record.text)});
    } else {
      auto got = group_evidence(set_.questions[group.front()], *read);
      if (!got) return core::failure(std::move(got));
      evidence.emplace(std::move(*got));
    }
    auto group_asks = quotings_[g]->asks(std::move(evidence->evidence), evidence->quoted);
    // A non-batch error means the request could not be written; a profile-limit batch error is the
    // caller's usage error; any other batch error is a defect.
    if (!group_asks) {
      const auto* refused = std::get_if<core::batch::BatchError>(&group_asks.error());
      if (refused == nullptr) return std::unexpected(error::Error::defect(messages::kRequestUnwritable));
      if (refused->get_if<core::batch::BatchError::ProfileLimit>() != nullptr) {
        return std::unexpected(error::Error::usage(std::string(messages::kProfileLimit)));
      }
      return std::unexpected(error::Error::defect(messages::kAsksNothing));
    }
    // The first group's asks are taken whole; later groups are appended one by one.
    if (asks.empty()) {
      asks = std::move(*group_asks);
    } else {
      for (auto& ask : *group_asks) asks.push_back(std::move(ask));
    }
  }
  return asks;
}

// Answers arrive in the order asks() made them: group by group, and for each member a run of
// core::pack::width(member.question) answers. Each run is read into one outcome and a receipt, and
// its requests, token usage and cache state are folded into the row.
std::expected<Annotating::Row, Annotating::Miss> Annotating::row(Text /*record*/,
                                                                 std::vector<pipeline::Answered> answers) const {
  const std::size_t members = set_.questions.size();
  // With the groups in set order each member's value and entry go straight into the row;
  // otherwise they wait in place until every group is read.
  std::vector<std::optional<core::result::AnnotatedValue>> values;
  std::vector<std::optional<facade::annotate::Entry>> entries;
  Row annotation;
  annotation.values.reserve(members);
  annotation.entries.reserve(members);
  // When the groups are out of set order, values and entries fill slots by set position and are
  // emitted after the loop.
  if (!in_order_) {
    values.resize(members);
    entries.resize(members);
  }
  std::optional<std::string> live;
  std::optional<std::string> first_cached;
  std::uint64_t requests = 0;
  // Usage starts at zero and stays absent once any member's receipt lacks usage.
  std::optional<core::reply::Usage> usage = core::reply::Usage{};
  // The row is cached only if every member's receipt was cached; an empty set leaves it true.
  bool cached = true;
  const std::span<const pipeline::Answered> all(answers);
  std::size_t next = 0;
  // The raw answers of one member at a time, in a scratch of the thread that keeps the room of up
  // to `kKeptRaws` answers from row to row.
  constexpr std::size_t kKeptRaws = 1024;
  thread_local core::scratch::Scratch<std::vector<core::pack::RawAnswer>, kKeptRaws> kept_raws;

  for (const auto& group : groups_) {
    for (const std::size_t position : group) {
      if (position >= members) return std::unexpected(error::Error::defect(messages::kGroupOutside));
      const auto& member = set_.questions[position];
      const std::size_t width = core::pack::width(member.question);
      // next never exceeds all.size(), so the subtraction cannot wrap; with 5 answers, next at 3
      // and a width of 3, only 2 remain and the row fails with kLostAnswers.
      if (all.size() - next < width) return std::unexpected(error::Error::defect(messages::kLostAnswers));
      const std::span<const pipeline::Answered> own = all.subspan(next, width);
      next += width;

      const auto raws = kept_raws.use();
      for (const auto& answered : own) raws->push_back(pipeline::raw_answer(answered));
      // The model name comes from the member's first answer; no answers or a null model gives an
      // empty view.
      const std::string_view model =
          own.empty() || own.front().model == nullptr ? std::string_view() : *own.front().model;
      // Only this member's question is read, against its own run of raw answers.
      auto outcomes = core::pack::read(std::span<const core::question::Question>(&member.question, 1), *raws, model);
      if (!outcomes) {
        return std::unexpected(
            error::Error(engine_error::Error(engine_error::ReplyRefused{std::move(outcomes.error())})));
      }
      auto receipt = corvantis::engine::pipeline::receipt::receipt(own, std::move(*outcomes));
      if (!receipt) return std::unexpected(error::Error(std::move(receipt.error())));
      // One question was read, so exactly one outcome must come back.
      if (receipt->reply.outcomes.size() != 1) return std::unexpected(error::Error::defect(messages::kWrongCount));

      // The sum is checked before adding, so requests never wraps: with requests at UINT64_MAX -
      // 1, a receipt of 2 requests fails.
      if (requests > UINT64_MAX - receipt->requests)
        return std::unexpected(error::Error::defect(messages::kCountOverflow));
      requests += receipt->requests;
      if (!receipt->reply.usage) {
        usage.reset();
      } else if (usage) {
        const core::reply::Usage& own_usage = *receipt->reply.usage;
        // Both token counts are checked before either is added, so a failing row leaves neither
        // partly added.
        if (usage->input_tokens > UINT64_MAX - own_usage.input_tokens ||
            usage->output_tokens > UINT64_MAX - own_usage.output_tokens) {
          return std::unexpected(error::Error(engine_error::Error(engine_error::TokenCountOverflow{})));
        }
        usage->input_tokens += own_usage.input_tokens;
        usage->output_tokens += own_usage.output_tokens;
      }
      // The first cached receipt's model is kept as a fallback; each live receipt's model goes to
      // check_model with live and model_, and any error from it ends the row.
      if (receipt->cached) {
        if (!first_cached) first_cached = receipt->reply.model;
      } else {
        cached = false;
        auto checked = facade::annotate::check_model(live, receipt->reply.model, model_);
        if (!checked) return std::unexpected(error::Error(std::move(checked.error())));
      }

      core::reply::AnswerOutcome outcome = std::move(receipt->reply.outcomes.front());
      // Emptied with its room let go here, on the thread that made it, not where the row ends.
      std::vector<core::reply::AnswerOutcome>().swap(receipt->reply.outcomes);
      // An answer is read under the member's threshold; otherwise the failed outcome becomes the
      // value.
      core::result::AnnotatedValue value =
          outcome.if_answer() != nullptr
              ? core::result::AnnotatedValue(outcome.if_answer()->read(member.threshold).first)
              : core::result::AnnotatedValue(*outcome.if_failed());
      facade::annotate::Entry entry{std::move(outcome), std::move(*receipt)};
      if (in_order_) {
        annotation.values.emplace_back(member.name, std::move(value));
        annotation.entries.emplace_back(member.name, std::move(entry));
      } else {
        values[position].emplace(std::move(value));
        entries[position].emplace(std::move(entry));
      }
    }
  }

  if (!in_order_) {
    for (std::size_t i = 0; i < members; ++i) {
      // Every slot must have been filled by some group; an empty one is a defect.
      if (!values[i]) return std::unexpected(error::Error::defect(messages::kNoValue));
      if (!entries[i]) return std::unexpected(error::Error::defect(messages::kNoDetail));
      annotation.values.emplace_back(set_.questions[i].name, std::move(*values[i]));
      annotation.entries.emplace_back(set_.questions[i].name, std::move(*entries[i]));
    }
  }
  annotation.usage = usage;
  annotation.requests = requests;
  annotation.cached = cached;
  // The model reported is live when it is set, else the first cached model, else empty.
  annotation.model = live ? std::move(*live) : first_cached.value_or(std::string());
  return annotation;
}

// A miss carries its own error, a refusal is packed through asking::packed, and anything else is
// the engine error.
error::Error failure(const pipeline::Failed<Annotating::Miss>& failed) {
  if (const auto* miss = failed.if_miss()) return miss->miss;
  if (const auto* refused = failed.if_refused()) return asking::packed(refused->refusal);
  return error::Error(*failed.engine_error());
}

// One digest per member in set order. If any digest cannot be made the list is empty, and
// rendered() then builds each observed question from its member instead.
std::vector<std::string> digests(const core::question_set::QuestionSet& set) {
  const std::optional<std::string_view> profile =
      set.profile ? std::optional<std::string_view>(*set.profile) : std::nullopt;
  std::vector<std::string> out;
  out.reserve(set.questions.size());
  for (const auto& member : set.questions) {
    auto digest = core::digest::question_sha256_with_profile(member.question, member.threshold, profile);
    if (!digest) return {};
    out.push_back(std::move(*digest));
  }
  return out;
}

// Observed questions are built only when an observer is present, reusing the vectors of the
// previous row in `room`; the values are always written as one JSON line.
std::expected<Rendered, error::Error> rendered(const core::question_set::QuestionSet& set, std::string_view url,
                                               facade::annotate::Annotation annotation, bool observed,
                                               std::span<const std::string> digests,
                                               std::vector<results::observation::ObservedQuestion> room) {
  Rendered out;
  if (observed) {
    using results::observation::ObservedQuestion;
    // Each question is written over the one kept at its place, else added.
    out.observed = std::move(room);
    out.observed.reserve(annotation.entries.size());
    const auto put = [&](std::size_t i, ObservedQuestion question) {
      if (i < out.observed.size()) {
        out.observed[i] = std::move(question);
      } else {
        out.observed.push_back(std::move(question));
      }
    };
    const std::optional<std::string_view> profile =
        set.profile ? std::optional<std::string_view>(*set.profile) : std::nullopt;
    for (std::size_t i = 0; i < annotation.entries.size(); ++i) {
      if (i >= set.questions.size()) return std::unexpected(error::Error::defect(messages::kAnswerOutside));
      const auto& member = set.questions[i];
      const auto& entry = annotation.entries[i].second;
      // A kept slot with a digest is overwritten in place so its strings keep their room; a digest
      // without a slot adds a new question; without a digest the question is built from the
      // member, which can fail.
      if (i < digests.size() && i < out.observed.size()) {
        out.observed[i].write_with_digest(digests[i], member.threshold, url, entry.outcome, entry.receipt);
        continue;
      }
      if (i < digests.size()) {
        put(i, ObservedQuestion::with_digest(digests[i], member.threshold, url, entry.outcome, entry.receipt));
        continue;
      }
      auto question = ObservedQuestion::from_annotated(member.question, member.threshold, profile, url, entry);
      if (!question) return core::failure(std::move(question));
      put(i, std::move(*question));
    }
    // This drops questions left over from a longer previous row.
    out.observed.resize(annotation.entries.size());
  }
  // The line is written from the values before they are moved into the result.
  std::optional<std::string> line =
      core::render::json_line(std::span<const core::render::Annotated>(annotation.values));
  if (!line) return std::unexpected(error::Error::defect(messages::kLineUnwritable));
  out.line = std::move(*line);
  out.values = std::move(annotation.values);
  return out;
}

namespace {

// The annotated record of a rendered row, its questions and the record reported to the observer;
// a row whose every question failed is reported by its questions and is the backend error.
std::expected<annotated::AnnotatedRecord, error::Error> reported_row(const core::question_set::QuestionSet& set,
                                                                     const options::Stop& stop, std::uint64_t index,
                                                                     Rendered& shaped) {
  // An empty row counts as all failed, since all_failed starts true.
  bool all_failed = true;
  for (const auto& value : shaped.values) {
    all_failed = all_failed && std::holds_alternative<core::reply::FailedValue>(value.second);
  }
  if (all_failed) {
    // Only question events are sent, no row event, and the row then becomes
    // asking::backend_failed().
    auto reported = annotate_observation::observe_annotated_questions(stop, set, index, shaped.observed);
    if (!reported) return core::failure(std::move(reported));
    return std::unexpected(asking::backend_failed());
  }

  annotated::AnnotatedRecord result;
  result.annotations.reserve(shaped.values.size());
  for (auto& value : shaped.values) result.annotations.push_back(annotated::NamedAnnotation::of(std::move(value)));
  result.line = std::move(shaped.line);
  auto reported = annotate_observation::observe_annotated(stop, set, index, shaped.observed, result);
  if (!reported) return core::failure(std::move(reported));
  return result;
}

}  // namespace

std::expected<annotated::AnnotatedRecord, error::Error> annotated_row(const core::question_set::QuestionSet& set,
                                                                      std::string_view url, const options::Stop& stop,
                                                                      std::uint64_t index,
                                                                      pipeline::Row<Annotating> row,
                                                                      std::span<const std::string> digests) {
  // A failed row maps to its error at once, before the scratch is touched.
  if (!row) return std::unexpected(failure(row.error()));
  // The observed questions of this thread's last row (of up to `kKeptQuestions` questions): this
  // row's are written over them, so that their strings keep their room. A row made inside an
  // observer of this one starts from none.
  constexpr std::size_t kKeptQuestions = 4096;
  thread_local core::scratch::Scratch<std::vector<results::observation::ObservedQuestion>, kKeptQuestions,
                                      core::scratch::Leaves::Contents>
      kept_questions;
  // The kept questions are taken out of the scratch while this row renders and is reported; if
  // rendered() fails, the scratch stays empty.
  const auto room = kept_questions.use();
  auto shaped = rendered(set, url, std::move(*row), stop.has_observer(), digests, std::exchange(*room, {}));
  if (!shaped) return core::failure(std::move(shaped));
  std::expected<annotated::AnnotatedRecord, error::Error> made = reported_row(set, stop, index, *shaped);
  *room = std::move(shaped->observed);
  return made;
}

// url_ reads engine_ and digests_ reads set_, so both must be declared, and therefore initialised,
// before the members that read them.
RowStep::RowStep(core::question_set::QuestionSet set, engine::Engine engine)
    : set_(std::move(set)),
      engine_(std::move(engine)),
      url_(engine_.facade()->backend.url.text()),
      digests_(annotation::digests(set_)) {}

// The context check, batch selection, stop start, pricing and facade lookup run in turn, and the
// first to fail returns its error.
std::expected<Begun, error::Error> begin(const engine::Engine& engine, const set::QuestionSet& set,
                                         const options::CallOptions& options) {
  if (auto alone = options.without_context(kVerb); !alone) return core::failure(std::move(alone));
  auto batch = selected_set_batch(set, options, engine.batch());
  if (!batch) return core::failure(std::move(batch));
  auto stop = options::Stop::begin(options);
  if (!stop) return core::failure(std::move(stop));
  stop->price(engine.price());
  // A set names no model per member: the engine's own facade engine answers every question.
  auto facade = engine.for_model(std::nullopt);
  if (!facade) return core::failure(std::move(facade));
  Annotating asker(**facade, set.core());
  RowStep step(set.core(), engine);
  const facade::AskOptions ask_options{.batch = *batch, .questions = std::nullopt, .cap = true};
  pull::Call call{std::move(*stop), ask_options, engine.record_limit(), std::move(*facade)};
  return Begun{std::move(call), std::move(asker), std::move(step)};
}

}  // namespace corvantis::api::bulk::annotation

namespace corvantis::api::bulk::annotate_observation {

namespace observation = results::observation;
namespace messages = annotation::messages;

// One question event goes out per observed question, up to the shorter of the observed list and
// the set; an observer panic stops the loop at once with a defect.
std::expected<void, error::Error> observe_annotated_questions(
    const options::Stop& stop, const core::question_set::QuestionSet& set, std::uint64_t index,
    const std::vector<observation::ObservedQuestion>& observed) {
  if (!stop.has_observer()) return {};
  for (std::size_t i = 0; i < observed.size() && i < set.questions.size(); ++i) {
    stop.observe(observation::Observation(
        observation::QuestionEvent{observed[i], index, std::string_view(set.questions[i].name), std::nullopt, i}));
    if (stop.observer_panicked()) return std::unexpected(error::Error::defect(messages::kObserverPanicked));
  }
  return {};
}

std::expected<void, error::Error> observe_annotated(const options::Stop& stop,
                                                    const core::question_set::QuestionSet& set, std::uint64_t index,
                                                    const std::vector<observation::ObservedQuestion>& observed,
                                                    const annotated::AnnotatedRecord& record) {
  // The row event is sent only after every question event went through without a panic.
  if (!stop.has_observer()) return {};
  auto questions = observe_annotated_questions(stop, set, index, observed);
  if (!questions) return questions;
  stop.observe(observation::Observation(observation::RowEvent{.payload = &record, .index = index}));
  if (stop.observer_panicked()) return std::unexpected(error::Error::defect(messages::kObserverPanicked));
  return {};
}

}  // namespace corvantis::api::bulk::annotate_observation
