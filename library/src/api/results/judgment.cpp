/*
 * Converts core answer values into the public `Judgment` and a `Judgment` into JSON, using two
 * visitors with `std::visit`. `FromValue` moves labels out of the consumed value, and `ToJson`
 * gives each alternative its JSON form.
 */
#include "api/results/judgment.hpp"

namespace corvantis::api::results {

namespace {

struct FromValue {
  Judgment operator()(core::answer::Value::Decision&& d) const {
    // A decision with no yes value is undecided.
    if (!d.yes) return Judgment::Decide{Judgment::Verdict::Undecided};
    return Judgment::Decide{*d.yes ? Judgment::Verdict::Yes : Judgment::Verdict::No};
  }
  Judgment operator()(core::answer::Value::Choice&& c) const { return Judgment::Choice{std::move(c.label)}; }
  Judgment operator()(core::answer::Value::Tags&& t) const { return Judgment::Tag{std::move(t.labels)}; }
  Judgment operator()(core::answer::Value::Score&& s) const { return Judgment::Score{s.level}; }
};

struct ToJson {
  core::json::Json operator()(const Judgment::Decide& d) const {
    switch (d.verdict) {
      case Judgment::Verdict::Yes:
        return true;
      case Judgment::Verdict::No:
        return false;
      case Judgment::Verdict::Undecided:
        break;
    }
    // Undecided is written as null.
    return nullptr;
  }
  core::json::Json operator()(const Judgment::Choice& c) const {
    // A choice with no option chosen is written as null.
    if (!c.label) return nullptr;
    return *c.label;
  }
  core::json::Json operator()(const Judgment::Tag& t) const {
    core::json::Json::Array labels;
    labels.reserve(t.labels.size());
    for (const std::string& label : t.labels) labels.emplace_back(label);
    return labels;
  }
  core::json::Json operator()(const Judgment::Score& s) const { return s.score; }
};

}  // namespace

// The variant is moved, so labels are moved rather than copied into the judgment.
Judgment Judgment::of(core::answer::Value value) { return std::visit(FromValue{}, std::move(value.v)); }

core::json::Json Judgment::to_json() const { return std::visit(ToJson{}, v); }

}  // namespace corvantis::api::results
