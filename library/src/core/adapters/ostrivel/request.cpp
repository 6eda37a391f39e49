#include "core/adapters/ostrivel/request.hpp"

#include <charconv>
#include <new>
#include <type_traits>
#include <variant>

#include "core/failure.hpp"
#include "core/question.hpp"
#include "core/unicode.hpp"

namespace corvantis::core::adapters::ostrivel::request {

namespace {

using question::Label;
using question::Question;

// One option of a choice on the wire, with its description when one is sent.
struct Criterion {
  std::string option;
  std::optional<Json> description;
};
using Criteria = std::vector<Criterion>;

// A wire question's instructions: the question's text alone, or followed inside its string by a
// sentence naming a label (the tag expansion's text form), or beside a label object (its array
// form). The text is the question's own, which outlives this.
struct Instructions {
  const Json* text;
  // The text form's string: the question's text, then the sentence.
  std::optional<std::string> with_sentence;
  // The array form's {"label":NAME[,"description":D]}.
  std::optional<Json> label;
};

// The question's text alone.
Instructions alone(const text::QuestionText& text) { return Instructions{&text.json(), std::nullopt, std::nullopt}; }

// One wire question.
struct RequestQuestion {
  struct Noul {
    Instructions instructions;
    std::optional<NoulCriteria> criteria;
  };
  struct Choice {
    Instructions instructions;
    Criteria criteria;  // in option order
  };
  struct Score {
    Instructions instructions;
    std::vector<Json> criteria;  // one per level, lowest first
  };

  std::variant<Noul, Choice, Score> v;

  RequestQuestion(Noul q) : v(std::move(q)) {}
  RequestQuestion(Choice q) : v(std::move(q)) {}
  RequestQuestion(Score q) : v(std::move(q)) {}
};

// The expanded tag question's instructions in its text form: the question's text, two line
// feeds, and a sentence naming the label as a JSON string.
std::string label_instructions(const std::string& question, const std::string& label) {
  std::string text;
  text.reserve(question.size() + label.size() + 64);
  text += question;
  text += messages::kLabelPrompt;
  text += '"';
  json::append_escaped(text, label);
  text += '"';
  text += messages::kLabelPromptEnd;
  return text;
}

// The array form's label object: {"label":NAME[,"description":D]}.
Json label_object(const Label& label, const std::optional<Json>& description) {
  Json::Object object;
  object.push_back({"label", Json(label.name)});
  if (description) object.push_back({"description", *description});
  return Json(std::move(object));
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
    Instructions instructions{&tag.text.json(), std::nullopt, std::nullopt};
    if (text_form) {
      instructions.with_sentence = label_instructions(*tag.text.json().if_string(), label.name);
    } else {
      instructions.label = label_object(label, descriptions[i]);
    }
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
    out.push_back(RequestQuestion::Noul{alone(decide->text), NoulCriteria::described(present(*yes), present(*no))});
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
    out.push_back(RequestQuestion::Choice{alone(choose->text), std::move(criteria)});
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
    out.push_back(RequestQuestion::Score{alone(score->text), std::move(criteria)});
    return {};
  }
  return expand_tag(std::get<Question::Tag>(question.v), plain, out);
}

// Writes "instructions" and its value. When the question's text is a string, `text` writes the
// string that holds it (first in the string) as `own_text` or `cut_text` does.
template <class Text>
void write_instructions(json::Writer& out, const Instructions& in, const Text& text) {
  out.key("instructions");
  if (in.label) out.begin_array();
  if (const std::string* own = in.text->if_string()) {
    text(out, *own, in.with_sentence ? *in.with_sentence : *own);
  } else {
    out.value(*in.text);
  }
  if (in.label) out.value(*in.label).end_array();
}

// Writes one wire question, its text written by `text` as `write_instructions` takes it.
template <class Text>
void write_question(json::Writer& out, const RequestQuestion& question, const Text& text) {
  std::visit(
      [&](const auto& q) {
        using Q = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<Q, RequestQuestion::Noul>) {
          out.begin_object().key("type").string("noul");
          write_instructions(out, q.instructions, text);
          if (q.criteria) {
            out.key("criteria").begin_object();
            if (q.criteria->yes) out.key("true").value(*q.criteria->yes);
            if (q.criteria->no) out.key("false").value(*q.criteria->no);
            out.end_object();
          }
          out.end_object();
        } else if constexpr (std::is_same_v<Q, RequestQuestion::Choice>) {
          out.begin_object().key("type").string("choice");
          write_instructions(out, q.instructions, text);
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
        } else {
          static_assert(std::is_same_v<Q, RequestQuestion::Score>);
          out.begin_object().key("type").string("score");
          write_instructions(out, q.instructions, text);
          out.key("criteria").begin_array();
          for (const Json& level : q.criteria) out.value(level);
          out.end_array().end_object();
        }
      },
      question.v);
}

// The string holding the question's text as the wire carries it: `whole`, which starts with the
// text `own`.
void own_text(json::Writer& out, const std::string& /*own*/, const std::string& whole) { out.string(whole); }

// The same string with the text `own` left out; `cut` is where it goes in the output.
void cut_text(json::Writer& out, const std::string& own, const std::string& whole, std::size_t& cut) {
  std::string rest = "\"";
  json::append_escaped(rest, std::string_view(whole).substr(own.size()));
  rest += '"';
  out.raw(rest);
  cut = out.out().size() - rest.size() + 1;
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
    auto text = json::write_text([&](json::Writer& out) { write_question(out, question, own_text); });
    if (!text) return core::failure(std::move(text));
    result.questions.push_back(std::move(*text));
  }
  return result;
} catch (const std::bad_alloc& e) {
  // Memory ran out outside the writer (the texts' lists): the same failure as the writer's.
  return std::unexpected(std::string(e.what()));
}

std::expected<std::vector<Frame>, std::string> frames(const Question& question, bool plain_descriptions) try {
  if (question.text().if_string() == nullptr) return std::unexpected(std::string(messages::kUnframed));
  std::vector<RequestQuestion> wire;
  if (auto ok = wire_questions(question, plain_descriptions, wire); !ok) return core::failure(std::move(ok));
  std::vector<Frame> out;
  out.reserve(wire.size());
  for (const RequestQuestion& q : wire) {
    // The writer comes to the text once, first in its string: the frame is cut there.
    std::size_t cut = 0;
    auto text = json::write_text([&](json::Writer& w) {
      write_question(w, q, [&](json::Writer& at, const std::string& own, const std::string& whole) {
        cut_text(at, own, whole, cut);
      });
    });
    if (!text) return core::failure(std::move(text));
    out.push_back(Frame{text->substr(0, cut), text->substr(cut)});
  }
  return out;
} catch (const std::bad_alloc& e) {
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
