/*
 * Writes the result document and its meta object as compact JSON, member by member in a fixed
 * order. Optional meta members are left out when absent. The document writer hands each nested
 * value to its own module's writer and writes meta last, so meta closes the document.
 */
#include "core/result/document.hpp"

namespace corvantis::core::result::document {

void write_json(json::Writer& out, const Meta& meta) {
  out.begin_object();
  out.key("tool").string(meta.tool);
  out.key("question_sha256").string(meta.question_sha256);
  out.key("url").string(meta.url);
  out.key("model").string(meta.model);
  // Usage is written as a nested object only when one was reported; when there is none, the key is
  // absent rather than null.
  if (meta.usage) {
    out.key("usage").begin_object();
    out.key("input_tokens").unsigned_integer(meta.usage->input_tokens);
    out.key("output_tokens").unsigned_integer(meta.usage->output_tokens);
    out.end_object();
  }
  out.key("requests_sent").unsigned_integer(meta.requests_sent);
  out.key("cached").boolean(meta.cached);
  out.key("requests").begin_array();
  for (const std::string& digest : meta.requests) out.string(digest);
  out.end_array();
  out.key("failed_questions").unsigned_integer(meta.failed_questions);
  if (meta.profile_warning) {
    out.key("profile_warning");
    profile_warning::write_json(out, *meta.profile_warning);
  }
  if (meta.batch_setting) {
    out.key("batch_setting");
    batch::write_json(out, *meta.batch_setting);
  }
  // The batch warning has no writer of its own, so its two settings are written here under
  // `tuned_for` and `running`, the same keys the profile warning uses.
  if (meta.batch_warning) {
    out.key("batch_warning").begin_object();
    out.key("tuned_for");
    batch::write_json(out, meta.batch_warning->tuned_for);
    out.key("running");
    batch::write_json(out, meta.batch_warning->running);
    out.end_object();
  }
  if (meta.context_sha256) out.key("context_sha256").string(*meta.context_sha256);
  out.end_object();
}

void write_json(json::Writer& out, const DecisionResult& result) {
  out.begin_object();
  out.key("schema").string(kSchema);
  out.key("value");
  answer::write_json(out, result.value);
  // A null input pointer leaves the `input` member out entirely, while a missing threshold below
  // is still written, as null.
  if (result.input != nullptr) {
    out.key("input");
    records::write_json(out, *result.input);
  }
  out.key("question");
  question::write_json(out, result.question);
  out.key("answer");
  answer::write_json(out, result.answer);
  out.key("threshold");
  if (result.threshold) {
    threshold::write_json(out, *result.threshold);
  } else {
    out.null();
  }
  out.key("meta");
  write_json(out, result.meta);
  out.end_object();
}

}  // namespace corvantis::core::result::document
