#include "core/adapters/ostrivel/request.hpp"

#include <charconv>

#include "core/failure.hpp"
#include "core/question.hpp"
#include "core/unicode.hpp"

namespace corvantis::core::adapters::ostrivel::request {

namespace {

using question::Label;
using question::Question;

// Text fixed by the tag expansion's text form.
constexpr std::string_view kLabelPrompt = "\n\nDetermine whether the label ";
constexpr std::string_view kLabelPromptEnd = " applies to this item.";

// The expanded tag question's instructions in its text form: the question's text, two line
// feeds, and a sentence naming the label as a JSON string.
Json label_instructions(const std::string& question, const std::string& label) {
  std::string text;
  text.reserve(question.size() + label.size() + 64);
  text += question;
  text += kLabelPrompt;
  text += '"';
  json::append_escaped(text, label);
  text += '"';
  text += kLabelPromptEnd;
  return Json(std::move(text));
}

// The array form: [T, {"label":NAME[,"description":D]}].
Json labelled_instructions(const Json& question, const Label& label, const std::optional<Json>& description) {
  Json::Object object;
  object.push_back({"label", Json(label.name)});
  if (description) object.push_back({"description", *description});
  return Json(Json::Array{question, Json(std::move(object))});
}

const Json* present(const std::optional<Json>& value) { return value ? &*value : nullptr; }

const text::Description* present(const std::optional<text::Description>& value) { return value ? &*value : nullptr; }

// Appends the wire questions of one tag question, one yes/no question per label.
std::expected<void, std::string> expand_tag(const Question::Tag& tag, bool plain, std::vector<RequestQuestion>& out) {
  std::vector<std::optional<Json>> descriptions;
  descriptions.reserve(tag.labels.size());
  bool text_form = tag.text.json().is_string();
  for (const Label& label : tag.labels) {
    auto description = sent(present(label.description), plain);
    if (!description) return core::failure(std::move(description));
    if (*description && !(*description)->is_string()) text_form = false;
    descriptions.push_back(std::move(*description));
  }
  for (std::size_t i = 0; i < tag.labels.size(); ++i) {
    const Label& label = tag.labels[i];
    Json instructions = text_form ? label_instructions(*tag.text.json().if_string(), label.name)
                                  : labelled_instructions(tag.text.json(), label, descriptions[i]);
    out.push_back(
        RequestQuestion::Noul{std::move(instructions), NoulCriteria::described(present(descriptions[i]), nullptr)});
  }
  return {};
}

std::expected<void, std::string> wire_questions(const Question& question, bool plain,
                                                std::vector<RequestQuestion>& out) {
  if (const auto* decide = std::get_if<Question::Decide>(&question.v)) {
    auto yes = sent(present(decide->yes), plain);
    if (!yes) return core::failure(std::move(yes));
    auto no = sent(present(decide->no), plain);
    if (!no) return core::failure(std::move(no));
    out.push_back(RequestQuestion::Noul{decide->text.json(), NoulCriteria::described(present(*yes), present(*no))});
    return {};
  }
  if (const auto* choose = std::get_if<Question::Choose>(&question.v)) {
    Criteria criteria;
    criteria.reserve(choose->options.size());
    for (const Label& option : choose->options) {
      auto description = sent(present(option.description), plain);
      if (!description) return core::failure(std::move(description));
      criteria.push_back({option.name, std::move(*description)});
    }
    out.push_back(RequestQuestion::Choice{choose->text.json(), std::move(criteria)});
    return {};
  }
  if (const auto* score = std::get_if<Question::Score>(&question.v)) {
    std::vector<Json> criteria;
    criteria.reserve(score->levels.size());
    for (const Label& level : score->levels) {
      auto description = sent(present(level.description), plain);
      if (!description) return core::failure(std::move(description));
      if (!*description) {
        criteria.emplace_back(level.name);
      } else if ((*description)->is_null()) {
        criteria.emplace_back(Json::Object{});
      } else {
        criteria.push_back(std::move(**description));
      }
    }
    out.push_back(RequestQuestion::Score{score->text.json(), std::move(criteria)});
    return {};
  }
  return expand_tag(std::get<Question::Tag>(question.v), plain, out);
}

}  // namespace

std::optional<NoulCriteria> NoulCriteria::described(const Json* yes, const Json* no) {
  if (yes != nullptr && yes->is_null()) yes = nullptr;
  if (no != nullptr && no->is_null()) no = nullptr;
  if (yes == nullptr && no == nullptr) return std::nullopt;
  NoulCriteria criteria;
  if (yes != nullptr) criteria.yes = *yes;
  if (no != nullptr) criteria.no = *no;
  return criteria;
}

void write_json(json::Writer& out, const RequestQuestion& question) {
  struct Visitor {
    json::Writer& out;
    void operator()(const RequestQuestion::Noul& q) const {
      out.begin_object().key("type").string("noul").key("instructions").value(q.instructions);
      if (q.criteria) {
        out.key("criteria").begin_object();
        if (q.criteria->yes) out.key("true").value(*q.criteria->yes);
        if (q.criteria->no) out.key("false").value(*q.criteria->no);
        out.end_object();
      }
      out.end_object();
    }
    void operator()(const RequestQuestion::Choice& q) const {
      out.begin_object().key("type").string("choice").key("instructions").value(q.instructions);
      out.key("criteria").begin_object();
      for (const Criterion& c : q.criteria) {
        out.key(c.option);
        if (c.description) {
          out.value(*c.description);
        } else {
          out.null();
        }
      }
      out.end_object().end_object();
    }
    void operator()(const RequestQuestion::Score& q) const {
      out.begin_object().key("type").string("score").key("instructions").value(q.instructions);
      out.key("criteria").begin_array();
      for (const Json& level : q.criteria) out.value(level);
      out.end_array().end_object();
    }
  };
  std::visit(Visitor{out}, question.v);
}

std::expected<std::string, std::string> written(const RequestQuestion& question) {
  return json::write_text([&](json::Writer& out) { write_json(out, question); });
}

std::expected<std::string, std::string> written(const Json& value) {
  return json::write_text([&](json::Writer& out) { out.value(value); });
}

std::expected<std::optional<Json>, std::string> sent(const text::Description* description, bool plain_descriptions) {
  if (description == nullptr) return std::nullopt;
  const Json& value = description->json();
  if (!plain_descriptions) return value;
  switch (value.kind()) {
    case Json::Kind::Null:
      return std::nullopt;
    case Json::Kind::String:
      return value;
    case Json::Kind::Object: {
      if (value.if_object()->empty()) return std::nullopt;
      const Json* what = value.member("what");
      if (what != nullptr && what->is_string() && !unicode::is_blank(*what->if_string())) return *what;
      break;
    }
    default:
      break;
  }
  auto text = written(value);
  if (!text) return core::failure(std::move(text));
  return Json(std::move(*text));
}

std::expected<Parts, std::string> parts(const plan::Plan& plan) try {
  Parts result;
  auto state_text = plan.evidence.if_text() != nullptr ? written(Json(*plan.evidence.if_text()))
                                                       : written(*plan.evidence.if_document());
  if (!state_text) return core::failure(std::move(state_text));
  result.state = std::move(*state_text);

  json::Writer(result.model).string(plan.model);

  std::vector<RequestQuestion> wire;
  wire.reserve(plan.questions.size());
  for (const Question& question : plan.questions) {
    if (auto ok = wire_questions(question, plan.plain_descriptions, wire); !ok) {
      return core::failure(std::move(ok));
    }
  }
  result.questions.reserve(wire.size());
  for (const RequestQuestion& question : wire) {
    auto text = written(question);
    if (!text) return core::failure(std::move(text));
    result.questions.push_back(std::move(*text));
  }
  return result;
} catch (const std::bad_alloc& e) {
  // Memory ran out outside the writer (the texts' lists): the same failure as the writer's.
  return std::unexpected(std::string(e.what()));
}

namespace detail {

void open_body(std::string& body, std::string_view state, std::string_view model) {
  body.reserve(state.size() + model.size() + 64);
  body += R"({"state":)";
  body += state;
  body += R"(,"model":)";
  body += model;
  body += R"(,"questions":{)";
}

void append_question(std::string& body, std::uint64_t position, std::string_view question) {
  if (position > 0) body += ',';
  // The wire name "q" + (position + 1), formatted straight into the body.
  char number[24];
  auto [end, ec] = std::to_chars(number, number + sizeof number, position + 1);
  body += "\"q";
  body.append(number, end);
  body += "\":";
  body += question;
}

void close_body(std::string& body) { body += "}}"; }

}  // namespace detail

}  // namespace corvantis::core::adapters::ostrivel::request
