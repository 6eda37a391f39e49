/*
 * Tests how a raw record line becomes a Record and then evidence. A Reading knows whether lines
 * are JSON documents and which pointers select members. Its `record` checks the size limit first,
 * then the encoding, then parses the JSON when pointers or document mode call for it. `chosen`
 * selects from a parsed record, and the resulting Selected turns into Evidence, text or a
 * document. The remaining tests pin the refusal of clashing pointers, the message of each
 * RecordError, and how a Record is written as JSON.
 */
#include "core/records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvantis::core::records {
namespace {

using json::Json;
using pointer::Pointer;

// Dereferences `Pointer::make` unchecked, so every text passed must be a valid pointer.
std::vector<Pointer> pointers(std::initializer_list<std::string_view> texts) {
  std::vector<Pointer> out;
  for (std::string_view t : texts) out.push_back(*Pointer::make(t));
  return out;
}

// Expects `Reading::make` to succeed, so callers pass only pointer sets whose last names differ.
Reading reading(bool document, std::initializer_list<std::string_view> texts = {}) {
  auto r = Reading::make(document, pointers(texts));
  EXPECT_TRUE(r);
  return *std::move(r);
}

// A JSON string document of exactly `size` bytes.
std::string json_string_of(std::size_t size) { return "\"" + std::string(size - 2, 'a') + "\""; }

TEST(Records, SizeBoundaryAndLineEnds) {
  const Reading text = reading(false);
  const Reading document = reading(true);
  // Exactly kMaxRecordBytes bytes is accepted, and one more is refused.
  const std::string limit(kMaxRecordBytes, 'a');

  EXPECT_TRUE(text.record(limit));
  EXPECT_EQ(text.record(limit + "a").error().message(),
            "the record is over 16 MiB, which is far past what a backend reads in one request");
  // A text reading keeps its line end, which counts.
  EXPECT_EQ(text.record(limit + "\n").error(), RecordError(RecordError::TooLarge{}));

  // A document reading drops one LF or CR LF first, and only one.
  const std::string doc = json_string_of(kMaxRecordBytes);
  EXPECT_TRUE(document.record(doc));
  EXPECT_TRUE(document.record(doc + "\n"));
  EXPECT_TRUE(document.record(doc + "\r\n"));
  // Only one line end is dropped, so a second LF still counts; a lone CR is not a line end and
  // stays.
  EXPECT_EQ(document.record(doc + "\n\n").error(), RecordError(RecordError::TooLarge{}));
  EXPECT_EQ(document.record(doc + "\r").error(), RecordError(RecordError::TooLarge{}));
  EXPECT_EQ(document.record(json_string_of(kMaxRecordBytes + 1)).error(), RecordError(RecordError::TooLarge{}));

  // The size is checked before the encoding.
  EXPECT_EQ(text.record(std::string(kMaxRecordBytes + 1, '\xff')).error(), RecordError(RecordError::TooLarge{}));
}

TEST(Records, TextAndJsonReadings) {
  struct Case {
    bool document;
    bool with_pointer;
    std::string_view bytes;
    std::optional<Record> record;
    std::string_view message;
  };
  // `with_pointer` adds "/a". A text reading without pointers keeps the bytes verbatim, CR LF
  // included, but still refuses bad UTF-8: truncated, surrogate and overlong forms. JSON errors
  // read differently by path. A pointer reading names the line and column, while a document
  // reading gives a short message. Repeated member names and non-finite numbers are refused either
  // way.
  const Case cases[] = {
      // A text reading without pointers keeps any UTF-8 text as it is.
      {false, false, "{\"a\":1}\r\n", Record::text("{\"a\":1}\r\n"), ""},
      {false, false, "caf\xc3\xa9", Record::text("caf\xc3\xa9"), ""},
      {false, false, "", Record::text(""), ""},
      {false, false, "bad \xc3", std::nullopt, "the record is not valid UTF-8"},
      {false, false, "\xed\xa0\x80", std::nullopt, "the record is not valid UTF-8"},
      {false, false, "\xc0\xaf", std::nullopt, "the record is not valid UTF-8"},
      // With pointers, or as documents, the text is read as JSON.
      {false, true, "{\"a\":1}\n", Record::document(*Json::parse("{\"a\":1}")), ""},
      {true, false, "[1,2]\n", Record::document(*Json::parse("[1,2]")), ""},
      {true, false, "\"\xff\"", std::nullopt, "the record is not valid UTF-8"},
      {false, true, "{\"a\":", std::nullopt, "the input is not valid JSON: the JSON at line 1 column 5 is not one"},
      {false, true, "plain words", std::nullopt, "the input is not valid JSON: the JSON at line 1 column 1 is not one"},
      {true, false, "{\"a\":", std::nullopt, "the record is not valid JSON"},
      {true, false, "{\"a\":1,\"a\":2}", std::nullopt,
       "a JSON record holds each member name once, and one name arrived twice"},
      {false, true, "{\"a\":1,\"a\":2}", std::nullopt,
       "a JSON record holds each member name once, and one name arrived twice"},
      {false, true, "[1e999]", std::nullopt, "a JSON number is finite, so `NaN` and `Infinity` are refused"},
  };
  for (const Case& c : cases) {
    const Reading r = c.with_pointer ? reading(c.document, {"/a"}) : reading(c.document);
    auto got = r.record(c.bytes);
    if (c.record) {
      ASSERT_TRUE(got) << c.bytes << ": " << got.error().message();
      EXPECT_EQ(*got, *c.record) << c.bytes;
    } else {
      ASSERT_FALSE(got) << c.bytes;
      EXPECT_EQ(got.error().message(), c.message) << c.bytes;
    }
  }
}

TEST(Records, SelectionAndEvidence) {
  const Json record =
      *Json::parse(R"({"name":"Ann","age":12,"tags":["a"],"info":{"x":1},"blank":" ","nil":null,"t":true,"":"e"})");
  struct Case {
    std::vector<Pointer> on;
    std::optional<text::Evidence> evidence;
    std::string_view message;
  };
  const auto text = [](std::string_view t) { return *text::Evidence::text(std::string(t)); };
  const auto doc = [](std::string_view t) { return text::Evidence::document(*Json::parse(t)); };
  // With no pointers the whole record is its compact JSON text. One pointer to an object or array
  // gives a document. One pointer to a scalar gives text: a string gives its contents, and any
  // other scalar its JSON form, such as "12", "null" or "true". A blank string is refused. The
  // first missing pointer is named in the error. Several pointers build an object keyed by each
  // pointer's last name: "/info/x" becomes "x", and "/" becomes "".
  const Case cases[] = {
      {{}, text(R"({"name":"Ann","age":12,"tags":["a"],"info":{"x":1},"blank":" ","nil":null,"t":true,"":"e"})"), ""},
      {pointers({"/info"}), doc(R"({"x":1})"), ""},
      {pointers({"/tags"}), doc(R"(["a"])"), ""},
      {pointers({"/age"}), text("12"), ""},
      {pointers({"/name"}), text("Ann"), ""},
      {pointers({"/nil"}), text("null"), ""},
      {pointers({"/t"}), text("true"), ""},
      {pointers({"/blank"}), std::nullopt, "the evidence is empty or blank"},
      {pointers({"/missing"}), std::nullopt, "the record holds nothing at `/missing`"},
      {pointers({"/tags/1"}), std::nullopt, "the record holds nothing at `/tags/1`"},
      {pointers({"/name", "/age"}), doc(R"({"name":"Ann","age":12})"), ""},
      {pointers({"/age", "/info/x", "/"}), doc(R"({"age":12,"x":1,"":"e"})"), ""},
      {pointers({"/name", "/nope", "/gone"}), std::nullopt, "the record holds nothing at `/nope`"},
  };
  for (const Case& c : cases) {
    auto selected = Reading::chosen(c.on, record);
    std::expected<text::Evidence, RecordError> evidence =
        selected ? std::move(*selected).evidence() : std::unexpected(selected.error());
    if (c.evidence) {
      ASSERT_TRUE(evidence) << c.on.size() << ": " << evidence.error().message();
      EXPECT_EQ(*evidence, *c.evidence);
    } else {
      ASSERT_FALSE(evidence);
      EXPECT_EQ(evidence.error().message(), c.message);
    }
  }

  // The whole record: a string is its text and must not be blank.
  EXPECT_EQ(Reading::chosen({}, Json(" "))->evidence().error().message(), "the evidence is empty or blank");
  EXPECT_EQ(*Reading::chosen({}, Json("hi"))->evidence(), text("hi"));
  EXPECT_EQ(*Reading::chosen({}, Json(7))->evidence(), text("7"));
  // A text record.
  EXPECT_EQ(*Selected{Selected::Text{"a line"}}.evidence(), text("a line"));
  EXPECT_EQ(Selected{Selected::Text{"\t\n"}}.evidence().error(),
            RecordError(RecordError::Blank{text::BlankTextError::Evidence}));
}

TEST(Records, ReadingRefusesClashingPointers) {
  struct Case {
    std::vector<Pointer> on;
    std::string_view message;
  };
  // The evidence object keys members by each pointer's last name, so two pointers ending alike are
  // refused when the Reading is made. The whole-document pointer "" counts as ending in the empty
  // name, the same as "/a/". With both y and x repeated, y is reported, the repeat met first in
  // list order.
  const Case cases[] = {
      {pointers({"/a", "/b"}), ""},
      {pointers({"/a/x", "/b"}), ""},
      {pointers({"/a/x", "/b", "/c/x"}),
       "--field: two pointers end in `x`, and one evidence object holds each name once"},
      {pointers({"", "/a/"}), "--field: two pointers end in ``, and one evidence object holds each name once"},
      {pointers({"/b/y", "/a/x", "/y", "/x"}),
       "--field: two pointers end in `y`, and one evidence object holds each name once"},
  };
  for (const Case& c : cases) {
    auto r = Reading::make(false, c.on);
    EXPECT_EQ(r ? "" : r.error().message(), c.message);
  }
}

TEST(Records, MessagesOfOtherCallers) {
  struct Case {
    RecordError error;
    std::string_view message;
  };
  // These errors come from callers outside Reading; each message is pinned here.
  const Case cases[] = {
      {RecordError::EntityNotText{"/e"}, "the entity value at `/e` is not a string"},
      {RecordError::EntityDocument{}, "the entity document is one JSON array"},
      {RecordError::Reading{}, "--field: a text line has no members, so --lines takes no pointer"},
      {RecordError::OnText{"urgent"},
       "question `urgent` reads `on`, and this record's evidence is text with no members"},
      {RecordError::NotStructured{}, "the structured evidence is not an object or a list"},
      {RecordError::Unwritable{}, "the document could not be written as JSON"},
      {RecordError::Options{"/opts"},
       "the options at `/opts` are a list of labels or a map from each label to its description"},
      {RecordError::Labels{question::LabelsError::OptionCount}, "`choose` takes 2 to 255 options"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(Records, WrittenAsJson) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  write_json(w, Record::document(*Json::parse(R"({"a":[1,"x"]})")));
  write_json(w, Record::text("say \"hi\"\n"));
  w.end_array();
  // A document is written as its JSON, and a text record as a JSON string with its quotes and line
  // end escaped.
  EXPECT_EQ(out, R"([{"a":[1,"x"]},"say \"hi\"\n"])");
}

}  // namespace
}  // namespace corvantis::core::records
