/*
 * Writes canonical questions, recognition results and annotated records as JSON, and turns each
 * into one text line through `detail::line`. A canonical question is written as its verb and text,
 * then the members of its shape, then an optional threshold and profile. Labels are written as an
 * object from each name to its description, or null when it has none.
 */
#include "core/render.hpp"

#include <new>

namespace corvantis::core::render {
namespace {

// Keys follow label order; a label without a description is written as null.
void write_described(json::Writer& out, std::string_view member, const question::Labels& labels) {
  out.key(member).begin_object();
  for (const question::Label& label : labels) {
    out.key(label.name);
    if (label.description) {
      out.value(label.description->json());
    } else {
      out.null();
    }
  }
  out.end_object();
}

// Levels are written as an object only when every level has a description; otherwise they are an
// array of names, and any descriptions are dropped. An empty list counts as all described and
// gives an empty object.
void write_levels(json::Writer& out, const question::Labels& levels) {
  bool all_described = true;
  for (const question::Label& level : levels) all_described = all_described && level.description;
  if (all_described) {
    write_described(out, "levels", levels);
    return;
  }
  out.key("levels").begin_array();
  for (const question::Label& level : levels) out.string(level.name);
  out.end_array();
}

}  // namespace

void write_json(json::Writer& out, const Canonical& canonical) {
  using question::Question;
  const Question& q = canonical.question;
  out.begin_object().key("verb").string(q.verb()).key("text").value(q.text().json());
  // The "true" and "false" members appear only when their meanings are set; the final branch takes
  // the question to be a score.
  if (const auto* decide = std::get_if<Question::Decide>(&q.v)) {
    if (decide->yes) out.key("true").value(decide->yes->json());
    if (decide->no) out.key("false").value(decide->no->json());
  } else if (const auto* choose = std::get_if<Question::Choose>(&q.v)) {
    write_described(out, "options", choose->options);
  } else if (const auto* tag = std::get_if<Question::Tag>(&q.v)) {
    write_described(out, "labels", tag->labels);
  } else {
    write_levels(out, std::get<Question::Score>(q.v).levels);
  }
  // A null threshold pointer leaves the member out.
  if (canonical.threshold != nullptr) {
    out.key("threshold");
    threshold::write_json(out, *canonical.threshold);
  }
  if (canonical.profile) out.key("profile").string(*canonical.profile);
  out.end_object();
}

void write_json(json::Writer& out, const Recognition& recognition) {
  out.begin_object().key("entities").begin_array();
  for (const recognize::RecognizedName& name : recognition.entities) {
    recognize::write_json(out, name);
  }
  out.end_array();
  // A null relations pointer omits the member; an empty list writes an empty array.
  if (recognition.relations != nullptr) {
    out.key("relations").begin_array();
    for (const auto& edge : *recognition.relations) relation::write_json(out, edge);
    out.end_array();
  }
  out.end_object();
}

// Members are written in record order, with duplicate names kept as given.
void write_json(json::Writer& out, std::span<const Annotated> record) {
  out.begin_object();
  for (const auto& [name, value] : record) {
    out.key(name);
    result::write_json(out, value);
  }
  out.end_object();
}

std::optional<std::string> json_line(const json::Json& value) {
  return detail::line([&](json::Writer& out) { out.value(value); });
}

std::optional<std::string> json_line(const Canonical& canonical) {
  return detail::line([&](json::Writer& out) { write_json(out, canonical); });
}

std::optional<std::string> json_line(const Recognition& recognition) {
  return detail::line([&](json::Writer& out) { write_json(out, recognition); });
}

std::optional<std::string> json_line(std::span<const Annotated> record) {
  return detail::line([&](json::Writer& out) { write_json(out, record); });
}

}  // namespace corvantis::core::render
