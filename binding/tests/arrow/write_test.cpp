/*
 * Tests for the write side of the Arrow binding, which turns answer cells (booleans, floats,
 * integers, texts, text lists and failure markers) into owned Arrow arrays and schemas. They check
 * the exact buffers of each kind, window clamping and rebasing, the 2 GiB offset limit, and that
 * text cells given up are handed over rather than copied. Further tests check how kept input
 * columns are vetted (name clashes, nesting depth, metadata bounds, a missing format) and how a
 * frame becomes a stream of one struct per input batch, with input columns aliasing the imported
 * buffers. Expected arrays are written as `Flat` values and compared with defaulted equality. The
 * support `Builder` makes raw `ArrowSchema`/`ArrowArray` inputs, and a `memory::Readable` snapshot
 * is passed to every call that reads foreign pointers.
 */
#include "arrow/write.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/arrow_builder.hpp"

namespace corvantis::binding::arrow::write {

// The representation of text cells, which the tests of write.* look at and set by hand.
struct TextsInside {
  // Each accessor returns a reference, so a test can both read the private storage and overwrite
  // it, as the offsets and carries edits below do.
  static auto& data(auto& cells) { return cells.data_; }
  static auto& offsets(auto& cells) { return cells.offsets_; }
  static auto& present(auto& cells) { return cells.present_; }
  static auto& carries(auto& cells) { return cells.carries_; }
};

namespace {

using testing::arrow::Builder;
using Bytes = std::vector<std::byte>;

// An owned array as plain values, for comparison.
struct Flat {
  // Defaulted equality compares buffers, length, null count and children in turn, the children
  // recursively, so any one differing byte or count fails the comparison.
  std::vector<Buffer> buffers;
  std::int64_t length = 0;
  std::int64_t nulls = 0;
  std::vector<Flat> children;
  friend bool operator==(const Flat&, const Flat&) = default;
};

Flat flat(const ArrayNode& node) {
  // `std::get` throws `bad_variant_access` if the node is not `Owned`, so flattening an alias
  // fails the test instead of comparing garbage.
  const auto& owned = std::get<Owned>(node.node);
  Flat out{owned.buffers, owned.length, owned.null_count, {}};
  for (const ArrayNode& child : owned.children) out.children.push_back(flat(child));
  return out;
}

// Copies each value's bytes with `memcpy` in the host's byte order; for example,
// `le<std::int32_t>({0, 1})` gives 8 bytes.
template <class T>
Bytes le(std::initializer_list<T> values) {
  Bytes out(values.size() * sizeof(T));
  std::size_t at = 0;
  for (T v : values) {
    std::memcpy(out.data() + at, &v, sizeof v);
    at += sizeof v;
  }
  return out;
}
// Each int is truncated to one byte, which is how validity and boolean bitmaps are written here,
// least significant bit first.
Bytes raw(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}
// Only the characters are copied, with no terminator, which matches a text data buffer.
Bytes chars(std::string_view text) {
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  return Bytes(p, p + text.size());
}

Cells texts(std::initializer_list<std::optional<std::string_view>> rows) {
  Cells::Texts out;
  // Each row goes through `Texts::push`, a null row as `nullopt`, so these cells are built the
  // same way production pushes them.
  for (const auto& row : rows) out.push(row);
  return {std::move(out)};
}

// A texts array without validity, as a list's items.
Flat items(std::initializer_list<std::int32_t> offsets, std::string_view data) {
  // The validity buffer is empty and the null count 0; length is one less than the offsets count,
  // so `{0, 1, 2}` means two items.
  return {{Buffer(), le<std::int32_t>(offsets), chars(data)}, static_cast<std::int64_t>(offsets.size() - 1), 0, {}};
}

Cells failures() {
  // Two questions, Q1 and Q2; the rows that follow mark a Q1 failure in row 0, nothing in row 1
  // and a Q2 failure in row 2.
  Cells::Failures out{{"Q1", "Q2"}, {}};
  out.rows.push_back({FailureMarker{"backend", "missing_answer"}});
  // An empty row has no entry for either question, and the expected arrays treat it exactly like a
  // row with no failure.
  out.rows.push_back({});
  out.rows.push_back({std::nullopt, FailureMarker{"k", "c"}});
  return {std::move(out)};
}

// One question's failure column over three rows; `bit` is its failed rows' validity byte.
Flat failed_column(int bit, std::vector<std::int32_t> offsets_kind, std::string_view kinds,
                   std::vector<std::int32_t> offsets_cause, std::string_view causes) {
  // Copies the whole int32 vector at once, four bytes per offset in host order.
  const auto as_bytes = [](const std::vector<std::int32_t>& v) {
    Bytes out(v.size() * 4);
    std::memcpy(out.data(), v.data(), out.size());
    return out;
  };
  // Kind and cause are text arrays of three rows sharing the one validity byte; with one failed
  // row, two of the three are null.
  Flat kind{{raw({bit}), as_bytes(offsets_kind), chars(kinds)}, 3, 2, {}};
  Flat cause{{raw({bit}), as_bytes(offsets_cause), chars(causes)}, 3, 2, {}};
  // The per-question array wraps an inner struct that holds kind and cause, and both levels carry
  // the same validity and null count.
  Flat inner{{raw({bit})}, 3, 2, {kind, cause}};
  return {{raw({bit})}, 3, 2, {inner}};
}

TEST(Write, EveryCellsKindHasItsExactBuffers) {
  // `start` and `count` choose a window of rows; `count` may run past the end, and the window is
  // then clamped.
  struct Case {
    const char* name;
    Cells cells;
    std::uint64_t start;
    std::uint64_t count;
    Flat expected;
  };
  // Booleans use 2 for null: in the nine-value case, bit 8 is clear in both bitmaps. In the
  // clamped text window, start 1 and count 5 over three rows keep rows 1 and 2, giving validity
  // 0b10 and offsets rebased from {1, 1, 3} to {0, 0, 2}. A window with no nulls, like the list
  // window, omits its validity buffer. The `UINT64_MAX` count checks that start plus count does
  // not wrap.
  const Case cases[] = {
      {"booleans without null", {Cells::Booleans{{1, 0, 1}}}, 0, 3, {{Buffer(), raw({0b101})}, 3, 0, {}}},
      {"booleans, one null of nine",
       {Cells::Booleans{{1, 1, 1, 1, 1, 1, 1, 1, 2}}},
       0,
       9,
       {{raw({0xff, 0x00}), raw({0xff, 0x00})}, 9, 1, {}}},
      {"floats with a null slot of zeros",
       {Cells::Floats{{1.5, std::nullopt, -2.0}}},
       0,
       3,
       {{raw({0b101}), le<double>({1.5, 0.0, -2.0})}, 3, 1, {}}},
      {"integers have no validity",
       {Cells::Integers{{5, -1}}},
       0,
       2,
       {{Buffer(), le<std::int64_t>({5, -1})}, 2, 0, {}}},
      {"texts",
       texts({"a", std::nullopt, "bc"}),
       0,
       3,
       {{raw({0b101}), le<std::int32_t>({0, 1, 1, 3}), chars("abc")}, 3, 1, {}}},
      {"text lists",
       {Cells::TextLists{{std::vector<std::string>{"x", "y"}, std::nullopt, std::vector<std::string>{}}}},
       0,
       3,
       {{raw({0b101}), le<std::int32_t>({0, 2, 2, 2})}, 3, 1, {items({0, 1, 2}, "xy")}}},
      {"a window past the end clamps",
       texts({"a", std::nullopt, "bc"}),
       1,
       5,
       {{raw({0b10}), le<std::int32_t>({0, 0, 2}), chars("bc")}, 2, 1, {}}},
      {"a window starting past the end is empty",
       texts({"a", "b"}),
       7,
       2,
       {{Buffer(), le<std::int32_t>({0}), Bytes()}, 0, 0, {}}},
      {"a list window",
       {Cells::TextLists{{std::vector<std::string>{"x"}, std::vector<std::string>{"yz", "w"}}}},
       1,
       1,
       {{Buffer(), le<std::int32_t>({0, 2})}, 1, 0, {items({0, 2, 3}, "yzw")}}},
      {"a window of integers",
       {Cells::Integers{{1, 2, 3, 4}}},
       1,
       UINT64_MAX,
       {{Buffer(), le<std::int64_t>({2, 3, 4})}, 3, 0, {}}},
      {"failures",
       failures(),
       0,
       3,
       {{raw({0b101})},
        3,
        1,
        {failed_column(0b001, {0, 7, 7, 7}, "backend", {0, 14, 14, 14}, "missing_answer"),
         failed_column(0b100, {0, 0, 0, 1}, "k", {0, 0, 0, 1}, "c")}}},
  };
  for (const Case& c : cases) {
    // `array` returns an expected-like result, checked before it is dereferenced.
    auto array = c.cells.array(c.start, c.count);
    ASSERT_TRUE(array) << c.name;
    EXPECT_EQ(flat(*array), c.expected) << c.name;
  }
}

// The dotted paths of every leaf, with formats.
void paths(const SchemaNode& node, const std::string& prefix, std::vector<std::string>& out) {
  // An unnamed node shows as "?" in the path, so every node appears in it.
  const std::string path = prefix + node.name.value_or("?");
  // Arrow's schema flag 2 is the nullable flag; every node written here, leaves and structs alike,
  // must carry it.
  EXPECT_EQ(node.flags, 2) << path;
  if (node.children.empty()) out.push_back(path + ":" + node.format);
  for (const SchemaNode& child : node.children) paths(child, path + ".", out);
}

TEST(Write, SchemasNameTheFailureColumnsByQuestionAndRefuseANul) {
  std::vector<std::string> got;
  // The failure schema nests under the given name, then the question, then "failed", with kind and
  // cause as text leaves.
  paths(*failures().schema("F"), "", got);
  EXPECT_EQ(got, (std::vector<std::string>{"F.Q1.failed.kind:u", "F.Q1.failed.cause:u", "F.Q2.failed.kind:u",
                                           "F.Q2.failed.cause:u"}));
  // A text list is an Arrow list ("+l") whose single child is a text array named "item".
  const auto lists = Cells{Cells::TextLists{}}.schema("tags");
  EXPECT_EQ(lists->format, "+l");
  EXPECT_EQ(lists->children.at(0).name, "item");
  EXPECT_EQ(lists->children.at(0).format, "u");
  for (const auto& [cells, format] : std::vector<std::pair<Cells, std::string>>{
           {{Cells::Booleans{}}, "b"}, {{Cells::Floats{}}, "g"}, {{Cells::Integers{}}, "l"}, {texts({}), "u"}}) {
    EXPECT_EQ(cells.schema("x")->format, format);
  }
  // The name holds a NUL byte, which a C string name cannot carry, so the schema is refused with
  // an error naming it.
  const std::string nul("a\0b", 3);
  EXPECT_EQ(texts({}).schema(nul).error(), "the name '" + nul + "' holds a NUL byte");
  // The check reaches question names inside failure cells as well as the column's own name.
  Cells::Failures bad{{"ok", nul}, {}};
  EXPECT_EQ(Cells{bad}.schema("F").error(), "the name '" + nul + "' holds a NUL byte");
}

TEST(Write, OffsetsStopAtTwoGibibytes) {
  // 0x7fffffff is the largest offset a signed 32-bit text offset can hold.
  const std::string message = "an answer column's text passes the 2 GiB a text column's offsets can name";
  std::uint64_t total = 0x7ffffffe;
  EXPECT_TRUE(advance(total, 1));
  EXPECT_EQ(total, 0x7fffffffu);
  EXPECT_TRUE(advance(total, 0));
  // A refused step leaves the total unchanged, as the next line confirms.
  EXPECT_EQ(advance(total, 1).error(), message);
  EXPECT_EQ(total, 0x7fffffffu);
  std::uint64_t fresh = 0;
  EXPECT_TRUE(advance(fresh, 0x7fffffff));
  fresh = 0;
  EXPECT_EQ(advance(fresh, 0x80000000).error(), message);
  fresh = 5;
  // 5 plus `UINT64_MAX` would wrap to 4, so the limit check must not be fooled by the sum
  // overflowing.
  EXPECT_EQ(advance(fresh, UINT64_MAX).error(), message);
}

TEST(Write, AnnotatedValuesBecomeCellsOfTheQuestionsKind) {
  using A = api::annotated::Annotated;
  const std::vector<std::optional<A>> values = {A{A::Decision{0}},   A{A::Decision{1}}, A{A::Decision{2}},
                                                A{A::Choice{"red"}}, A{A::Score{0.5}},  A{A::Tags{{"p", "q"}}},
                                                std::nullopt,        A{A::Failed{}},    A{A::Choice{}}};
  // Traced through: Decision 0 gives 1, Decision 1 gives 0, and every other value, including
  // Decision 2, a null and a failure, gives 2, the null marker.
  EXPECT_EQ(std::get<Cells::Booleans>(annotated(Kind::Decide, values).kind).values,
            (std::vector<std::uint8_t>{1, 0, 2, 2, 2, 2, 2, 2, 2}));
  const auto choices = std::get<Cells::Texts>(annotated(Kind::Choose, values).kind);
  EXPECT_EQ(TextsInside::data(choices), chars("red"));
  // Only the "red" choice is present; the empty `Choice{}` in the last row still counts as absent.
  EXPECT_EQ(TextsInside::present(choices), (std::vector<std::uint8_t>{0, 0, 0, 1, 0, 0, 0, 0, 0}));
  const auto scores = std::get<Cells::Floats>(annotated(Kind::Score, values).kind).values;
  EXPECT_EQ(scores[4], 0.5);
  // Of the nine rows, only the score row holds a value; the other eight are nulls.
  EXPECT_EQ(std::ranges::count(scores, std::optional<double>()), 8);
  const auto tags = std::get<Cells::TextLists>(annotated(Kind::Tag, values).kind).values;
  EXPECT_EQ(tags[5], (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(std::ranges::count_if(tags, [](const auto& t) { return !t; }), 8);
}

TEST(Write, AColumnOutputIsTheWholeColumnUnderItsName) {
  // A single column output carries the whole column, here two rows, under the given name.
  auto output = column("answer", texts({"a", std::nullopt}));
  ASSERT_TRUE(output);
  const auto& form = std::get<ColumnForm>(*output);
  EXPECT_EQ(form.schema.name, "answer");
  EXPECT_EQ(flat(form.array).length, 2);
}

// Text cells given up to the output hand their bytes over; the output is the one a copy gives.
TEST(Write, TextCellsGivenUpAreHandedOverNotCopied) {
  for (const Cells& kept : {texts({"ab", std::nullopt, "", "cde"}), texts({}), texts({std::nullopt}), failures()}) {
    // `given` is a copy of `kept`, so moving it leaves `kept` intact for the copying path and lets
    // both outputs be compared.
    Cells given = kept;
    const std::byte* bytes = nullptr;
    const std::byte* offsets = nullptr;
    if (auto* t = std::get_if<Cells::Texts>(&given.kind)) {
      bytes = TextsInside::data(*t).data();
      // The offsets pointer is recorded only when there are rows, and it is compared only then.
      if (t->size() > 0) offsets = TextsInside::offsets(*t).data();
    }
    const auto copied = column("answer", kept);
    // Passing an rvalue selects the hand-over path, while `kept` above is a const lvalue that has
    // to be copied.
    const auto handed = column("answer", std::move(given));
    ASSERT_TRUE(copied && handed);
    EXPECT_EQ(flat(std::get<ColumnForm>(*handed).array), flat(std::get<ColumnForm>(*copied).array));
    const auto& buffers = std::get<Owned>(std::get<ColumnForm>(*handed).array.node).buffers;
    // The data pointer is checked only for non-empty data, because the storage of an empty buffer
    // is not a stable thing to compare.
    if (bytes != nullptr && buffers.size() == 3 && !buffers[2]->empty()) {
      EXPECT_EQ(buffers[2]->data(), bytes);
    }
    if (offsets != nullptr && buffers.size() == 3) {
      EXPECT_EQ(buffers[1]->data(), offsets);
    }
  }
  // The running total still stops a column whose ends go backwards.
  Cells::Texts backwards;
  backwards.push("abc");
  backwards.push("d");
  const std::uint32_t one = 1;
  // Bytes 8 to 11 hold the third offset, the second row's end; it drops from 4 to 1, below the
  // first row's end of 3.
  std::memcpy(TextsInside::offsets(backwards).data() + 8, &one, 4);
  EXPECT_EQ(column("answer", Cells{backwards}).error(),
            "an answer column's text passes the 2 GiB a text column's offsets can name");
  // Ends past 4 GiB keep their high bits as carries: such a column is refused, never taken for
  // the few bytes its low 32 bits name.
  Cells::Texts carried;
  carried.push("abcde");
  carried.push("fgh");
  // A carry recorded at row 0 adds 2^32 to the ends from that row on: 5 becomes 2^32 + 5 and 8
  // becomes 2^32 + 8.
  TextsInside::carries(carried) = {0};
  EXPECT_EQ(carried.end(0), (std::uint64_t{1} << 32) + 5);
  EXPECT_EQ(carried.end(1), (std::uint64_t{1} << 32) + 8);
  const Cells kept{carried};
  const std::string too_long = "an answer column's text passes the 2 GiB a text column's offsets can name";
  // The column is refused whether it is copied from `kept` or handed over as a temporary.
  EXPECT_EQ(column("answer", kept).error(), too_long);
  EXPECT_EQ(column("answer", Cells{carried}).error(), too_long);
}

// Appending rows at once gives the cells pushing them one by one gives, whether the rows' bytes
// lie back to back or apart; every window of those cells has offsets rebased to its first row
// and one validity bit per row.
TEST(Write, AppendedTextsEqualPushedTextsAndEveryWindowRebases) {
  // A fixed seed makes every round repeatable, so a failing round number can be replayed.
  std::mt19937 random(7);
  const std::string backing = "one two three four five six seven eight nine ten αβγ";
  std::vector<std::string> apart;
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = random() % 70;
    apart.clear();
    // Reserving n up front means `push_back` never reallocates, so views into short strings stored
    // inline stay valid.
    apart.reserve(n);
    Rows rows;
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned pick = random() % 5;
      const std::size_t length = random() % 4;
      // Pick 0 makes a null row, pick 1 a row in its own string, pick 2 a view into `backing`
      // followed by a one-byte gap, and picks 3 and 4 a view right after the previous one. Lengths
      // of 0 to 3 may split the multi-byte Greek letters, which the cells treat as plain bytes.
      if (pick == 0) {
        rows.emplace_back();
      } else if (pick == 1) {
        apart.push_back(backing.substr(0, length));
        rows.emplace_back(apart.back());
      } else {
        // Restarting at 0 keeps every view inside `backing`.
        if (at + length > backing.size()) at = 0;
        rows.emplace_back(std::string_view(backing).substr(at, length));
        at += length + (pick == 2 ? 1 : 0);
      }
    }
    Cells::Texts pushed;
    Cells::Texts appended;
    // The rows are split into a pushed prefix and two appended spans; for n = 10 and cut = 7,
    // three rows are pushed, then four and three appended. When cut equals n, the last span is
    // empty.
    const std::size_t cut = n == 0 ? 0 : random() % (n + 1);
    for (std::size_t i = 0; i < cut / 2; ++i) appended.push(rows[i]);
    appended.append(std::span(rows).subspan(cut / 2, cut - cut / 2));
    appended.append(std::span(rows).subspan(cut));
    for (const Row& row : rows) pushed.push(row);
    ASSERT_EQ(TextsInside::data(appended), TextsInside::data(pushed)) << round;
    ASSERT_EQ(TextsInside::offsets(appended), TextsInside::offsets(pushed)) << round;
    ASSERT_EQ(TextsInside::present(appended), TextsInside::present(pushed)) << round;

    const Cells cells{std::move(appended)};
    const std::size_t from = n == 0 ? 0 : random() % (n + 1);
    // `count` ranges up to n + 1, so some windows run past the end and must clamp to `to`.
    const std::size_t count = random() % (n + 2);
    const auto window = cells.array(from, count);
    ASSERT_TRUE(window);
    const Flat got = flat(*window);
    const std::size_t to = std::min(n, from + count);
    // The expected window is built from scratch: offsets start at 0, each row adds its end, and
    // each present row sets its bit, least significant first.
    Bytes offsets = le<std::int32_t>({0});
    std::string bytes;
    Bytes bits((to - from + 7) / 8);
    std::int64_t nulls = 0;
    for (std::size_t i = from; i < to; ++i) {
      if (rows[i]) {
        bytes += *rows[i];
        bits[(i - from) / 8] |= std::byte{1} << ((i - from) % 8);
      } else {
        ++nulls;
      }
      const auto end = static_cast<std::int32_t>(bytes.size());
      offsets.insert(offsets.end(), reinterpret_cast<const std::byte*>(&end),
                     reinterpret_cast<const std::byte*>(&end) + 4);
    }
    const Flat expected{
        {nulls == 0 ? Buffer() : Buffer(bits), offsets, chars(bytes)}, static_cast<std::int64_t>(to - from), nulls, {}};
    ASSERT_EQ(got, expected) << round;
  }
}

// The schema of a metadata blob with one pair whose value has `value` bytes; the blob has
// 16 + value bytes.
std::string blob(std::int32_t count, std::size_t value) {
  // Arrow metadata layout: an int32 pair count, then the int32 key length, the key "k", the int32
  // value length and the value bytes. The string is trimmed to 13 + value bytes, so a count above
  // 1 claims a pair past its end.
  std::string out(16 + value, 'v');
  const std::int32_t one = 1;
  const auto length = static_cast<std::int32_t>(value);
  std::memcpy(out.data(), &count, 4);
  std::memcpy(out.data() + 4, &one, 4);
  out[8] = 'k';
  std::memcpy(out.data() + 9, &length, 4);
  out.resize(13 + value);
  return out;
}

// A column of `levels` nested structs down to a text leaf.
ArrowSchema nested(Builder& b, int levels) {
  // `nested(b, 0)` is the bare leaf, and each level wraps the previous node in a one-child struct.
  ArrowSchema node = b.schema("u", "leaf");
  for (int i = 0; i < levels; ++i) node = b.schema("+s", "n", {node});
  return node;
}

TEST(Write, KeptColumnsAndSchemaCopiesCheckNamesDepthMetadataAndFormat) {
  const std::string unreadable = "the column's buffers declare bytes this process cannot read";
  const std::string metadata = "a column's Arrow metadata names lengths past its readable bytes or past 16 MiB";
  // With 13 bytes of header, this value makes the blob exactly 0x1000000 bytes, the largest the
  // metadata check accepts.
  const std::size_t most_value = 0x1000000 - 13;
  struct Case {
    const char* name;
    std::function<ArrowSchema(Builder&)> column;
    // Both rejected names clash with output columns: "failed" with the failure column and "Q2"
    // with an answer.
    std::string expected;  // empty: copies
  };
  const std::vector<Case> cases = {
      {"an input column named failed", [](Builder& b) { return b.schema("u", "failed"); },
       "the frame already has a column named 'failed'; rename it first"},
      {"an input column named like a question", [](Builder& b) { return b.schema("u", "Q2"); },
       "the frame already has a column named 'Q2'; rename it first"},
      {"64 nested levels", [](Builder& b) { return nested(b, 64); }, ""},
      {"65 nested levels", [](Builder& b) { return nested(b, 65); }, "a column's schema nests deeper than 64 levels"},
      {"metadata of exactly 16 MiB",
       [&](Builder& b) {
         ArrowSchema s = b.schema("u", "m");
         const std::string bytes = blob(1, most_value);
         EXPECT_EQ(bytes.size(), 0x1000000u);
         s.metadata = static_cast<const char*>(b.place(bytes.data(), bytes.size()));
         return s;
       },
       ""},
      {"metadata one byte longer",
       [&](Builder& b) {
         ArrowSchema s = b.schema("u", "m");
         const std::string bytes = blob(1, most_value + 1);
         s.metadata = static_cast<const char*>(b.place(bytes.data(), bytes.size()));
         return s;
       },
       metadata},
      {"a negative pair count",
       [](Builder& b) {
         ArrowSchema s = b.schema("u", "m");
         const std::string bytes = blob(-1, 1);
         s.metadata = static_cast<const char*>(b.place(bytes.data(), bytes.size()));
         return s;
       },
       metadata},
      {"a pair past the readable bytes",
       [](Builder& b) {
         ArrowSchema s = b.schema("u", "m");
         const std::string bytes = blob(2, 1);
         s.metadata = static_cast<const char*>(b.place(bytes.data(), bytes.size()));
         return s;
       },
       metadata},
      {"a negative child count",
       [](Builder& b) {
         ArrowSchema s = b.schema("+s", "s", {b.schema("u", "x")});
         s.n_children = -1;
         return s;
       },
       unreadable},
      {"a child count whose table overflows",
       [](Builder& b) {
         ArrowSchema s = b.schema("+s", "s", {b.schema("u", "x")});
         // A table of `INT64_MAX / 4` child pointers needs more bytes than a 64-bit signed size
         // can hold.
         s.n_children = INT64_MAX / 4;
         return s;
       },
       unreadable},
      {"a schema without format",
       [](Builder& b) {
         ArrowSchema s = b.schema("u", "x");
         s.format = nullptr;
         return s;
       },
       "an Arrow schema carries no format"},
  };
  for (const Case& c : cases) {
    Builder b;
    Imported imported;
    const ArrowSchema column = c.column(b);
    // Each case puts its column beside a plain text column "t" under an unnamed root struct, and
    // both become frame fields.
    imported.schema = b.schema("+s", std::nullopt, {b.schema("u", "t"), column});
    read::Frame frame;
    frame.fields = {imported.schema.children[0], imported.schema.children[1]};
    auto readable = memory::Readable::snapshot();
    ASSERT_TRUE(readable);
    const std::vector<std::string> answers = {"Q1", "Q2"};
    // The answers Q1 and Q2 and the failure name "failed" are the output names that a kept
    // column's name must not clash with.
    auto got = kept(*readable, imported, frame, answers, "failed");
    if (c.expected.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(got->columns.size(), 2u) << c.name;
      EXPECT_EQ(got->columns[1].name, std::string(column.name)) << c.name;
    } else {
      // An unexpected success is shown as "copies", so it differs from any expected error text.
      EXPECT_EQ(got ? std::string("copies") : got.error(), c.expected) << c.name;
    }
  }
}

TEST(Write, SchemaCopiesKeepEveryField) {
  Builder b;
  ArrowSchema dictionary = b.schema("u", std::nullopt);
  ArrowSchema coded = b.schema("c", "coded");
  coded.dictionary = b.place_one(dictionary);
  // Flags 3 is Arrow's ordered-dictionary flag plus the nullable flag; the copy has to keep both
  // bits.
  coded.flags = 3;
  const std::string bytes = blob(1, 3);
  coded.metadata = static_cast<const char*>(b.place(bytes.data(), bytes.size()));
  const ArrowSchema* root = b.place_one(b.schema("+s", std::nullopt, {coded}));
  auto readable = memory::Readable::snapshot();
  // The copy reaches through the root to the child, its metadata bytes and its dictionary.
  auto copied = SchemaNode::copy(*readable, root, 0);
  ASSERT_TRUE(copied) << copied.error();
  const SchemaNode& child = copied->children.at(0);
  EXPECT_EQ(child.format, "c");
  EXPECT_EQ(child.name, "coded");
  EXPECT_EQ(child.flags, 3);
  EXPECT_EQ(child.metadata, bytes);
  ASSERT_NE(child.dictionary, nullptr);
  EXPECT_EQ(child.dictionary->format, "u");
  EXPECT_EQ(child.dictionary->name, std::nullopt);
  // A null schema pointer counts as unreadable memory.
  EXPECT_EQ(SchemaNode::copy(*readable, nullptr, 0).error(),
            "the column's buffers declare bytes this process cannot read");
}

// A frame import of text column "t", drained, and its read.
struct Input {
  // Shared ownership lets output aliases hold the import, keeping its buffers alive while the
  // output lives.
  std::shared_ptr<Imported> imported = std::make_shared<Imported>(false);
  read::Frame frame;
};
Input frame_of(Builder& b, std::vector<ArrowArray> batches) {
  Input in;
  const auto stream = b.stream(b.schema("+s", std::nullopt, {b.schema("u", "t")}), std::move(batches));
  // A helper that returns a value cannot use gtest's `ASSERT_*`, so failures here are reported
  // with `EXPECT_*`.
  EXPECT_TRUE(in.imported->drain(stream));
  auto readable = memory::Readable::snapshot();
  auto frame = read::frame(*in.imported, "t", *readable);
  EXPECT_TRUE(frame) << frame.error();
  in.frame = std::move(*frame);
  return in;
}

TEST(Write, AFrameGivesOneStructPerBatchWithAnswersOverItsRows) {
  Builder b;
  Input in = frame_of(b, {b.batch({b.column(Layout::Utf8, {"a", std::nullopt, "c"})}, 3),
                          b.batch({b.column(Layout::Utf8, {"d", "e"})}, 2)});
  auto readable = memory::Readable::snapshot();
  const std::vector<std::string> names = {"n"};
  // The answer name "n" is passed so that the check against clashes covers it; "t" does not clash.
  auto keep = kept(*readable, *in.imported, in.frame, names, "failed");
  ASSERT_TRUE(keep);
  std::vector<std::pair<std::string, Cells>> answers;
  // The five answers span both batches by row: the first batch takes rows 0 to 2 and the second
  // rows 3 and 4.
  answers.emplace_back("n", Cells{Cells::Integers{{0, 1, 2, 3, 4}}});
  auto output = frame(in.imported, std::move(*keep), in.frame, answers);
  ASSERT_TRUE(output) << output.error();
  const auto& stream = std::get<StreamForm>(*output);
  EXPECT_EQ(stream.schema.format, "+s");
  EXPECT_EQ(stream.schema.name, std::nullopt);
  EXPECT_EQ(stream.schema.flags, 0);
  ASSERT_EQ(stream.schema.children.size(), 2u);
  EXPECT_EQ(stream.schema.children[0].name, "t");
  EXPECT_EQ(stream.schema.children[1].name, "n");
  ASSERT_EQ(stream.batches.size(), 2u);
  const std::int64_t lengths[] = {3, 2};
  const Bytes values[] = {le<std::int64_t>({0, 1, 2}), le<std::int64_t>({3, 4})};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& batch = std::get<Owned>(stream.batches[i].node);
    EXPECT_EQ(batch.length, lengths[i]);
    EXPECT_EQ(batch.null_count, 0);
    // The struct of each batch has no nulls, so its single validity buffer is empty.
    EXPECT_EQ(batch.buffers, std::vector<Buffer>{Buffer()});
    ASSERT_EQ(batch.children.size(), 2u);
    const auto& alias = std::get<Alias>(batch.children[0].node);
    const ArrowArray& column = in.frame.batches[i].columns[0];
    // The alias shares the import itself and points at the input column's own buffers, so kept
    // columns are not copied.
    EXPECT_EQ(alias.imported, in.imported);
    EXPECT_EQ(alias.buffers, column.buffers);
    EXPECT_EQ(alias.length, lengths[i]);
    EXPECT_EQ(alias.null_count, column.null_count);
    EXPECT_EQ(flat(batch.children[1]).buffers.at(1), values[i]);
  }
}

TEST(Write, ARewindowedAliasHasAnUnknownNullCount) {
  struct Case {
    std::int64_t batch_offset;
    std::int64_t batch_length;
    std::int64_t nulls;
  };
  // The column holds four rows with one null. A batch whose window is a part of them (offset 2 or
  // length 2) gives an alias with null count -1, Arrow's unknown count, since the known count
  // covers the full column; a window of all four rows keeps the count of 1.
  for (const Case& c : {Case{2, 2, -1}, Case{0, 2, -1}, Case{0, 4, 1}}) {
    Builder b;
    Input in =
        frame_of(b, {b.batch({b.column(Layout::Utf8, {std::nullopt, "a", "b", "c"})}, c.batch_length, c.batch_offset)});
    auto readable = memory::Readable::snapshot();
    auto keep = kept(*readable, *in.imported, in.frame, {}, "failed");
    ASSERT_TRUE(keep);
    auto output = frame(in.imported, std::move(*keep), in.frame, {});
    ASSERT_TRUE(output);
    const auto& batch = std::get<Owned>(std::get<StreamForm>(*output).batches.at(0).node);
    const auto& alias = std::get<Alias>(batch.children.at(0).node);
    EXPECT_EQ(alias.null_count, c.nulls) << c.batch_offset << "+" << c.batch_length;
    EXPECT_EQ(alias.offset, c.batch_offset);
    EXPECT_EQ(alias.length, c.batch_length);
  }
}

}  // namespace
}  // namespace corvantis::binding::arrow::write
