// The column and frame reader over structures from the guarded builder: every buffer ends right
// before an inaccessible page, so a read past a checked range crashes the test.
#include "arrow/read.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/unicode.hpp"
#include "support/arrow_builder.hpp"

namespace corvantis::binding::arrow {
namespace {

using testing::arrow::Builder;
using testing::arrow::ColumnOptions;
using testing::arrow::Texts;

// A schema and its chunks as the builder laid them out; imported_of copies both into an Imported
// for the reader.
struct Input {
  ArrowSchema schema{};
  std::vector<ArrowArray> chunks;
};

// Copies each row's bytes into an owned string so results stay valid after the import and builder
// are gone; a null row becomes nullopt.
Texts texts(const Rows& rows) {
  Texts out;
  for (const Row& row : rows) {
    if (row) {
      out.emplace_back(std::string(*row));
    } else {
      out.emplace_back();
    }
  }
  return out;
}

Imported imported_of(const Input& input) {
  Imported imported;
  imported.schema = input.schema;
  imported.chunks = input.chunks;
  return imported;
}

// The readable-memory snapshot is taken after the builder has placed every buffer, and any error
// from taking it or from reading is returned as its message.
read::Got<Texts> column_of(const Input& input) {
  const Imported imported = imported_of(input);
  auto readable = memory::Readable::snapshot();
  if (!readable) return std::unexpected(readable.error());
  auto rows = read::series(imported, *readable);
  if (!rows) return std::unexpected(rows.error());
  return texts(*rows);
}

// Reads the column named `on` from a frame import, with the same error handling as column_of.
read::Got<Texts> frame_of(const Input& input, std::string_view on) {
  const Imported imported = imported_of(input);
  auto readable = memory::Readable::snapshot();
  if (!readable) return std::unexpected(readable.error());
  auto frame = read::frame(imported, on, *readable);
  if (!frame) return std::unexpected(frame.error());
  return texts(frame->rows);
}

// Maps each layout to its C data interface format string: "u" for UTF-8, "U" for large UTF-8, and
// "vu" for UTF-8 view.
const char* format_of(Layout layout) {
  switch (layout) {
    case Layout::Utf8:
      return "u";
    case Layout::LargeUtf8:
      return "U";
    case Layout::View:
      return "vu";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

Input one_column(Builder& b, Layout layout, const Texts& rows, const ColumnOptions& options = {}) {
  return {b.schema(format_of(layout)), {b.column(layout, rows, options)}};
}

// A frame of columns "a" (the texts) and "b" (a copy), in one batch.
Input one_frame(Builder& b, Layout layout, const Texts& rows) {
  const ArrowSchema root =
      b.schema("+s", std::nullopt, {b.schema(format_of(layout), "a"), b.schema(format_of(layout), "b")});
  const auto length = static_cast<std::int64_t>(rows.size());
  // Both columns are built from the same rows, so the frame's length is the row count.
  return {root, {b.batch({b.column(layout, rows), b.column(layout, rows)}, length)}};
}

template <class T>
const T* placed(Builder& b, std::initializer_list<T> items) {
  // Copies the items into builder memory, which ends at a guard page, so the reader sees the list
  // as a buffer with nothing readable past it.
  return b.place(std::span<const T>(items.begin(), items.size()));
}

// Seven rows, including two nulls, an empty text and a multi-byte text over twelve bytes that a
// view layout cannot hold inline.
const Texts kRows = {"alpha", std::nullopt, "", "βγδ over twelve bytes", "x", std::nullopt, "z"};

// A row tells an absent text from an empty one by its address alone: an empty text that comes
// without an address is still present, and equal to any other empty text.
TEST(Read, AnEmptyTextWithoutAnAddressIsAPresentRow) {
  // A default string_view has a null data pointer and no length, yet the row holding it counts as
  // present.
  const Row bare{std::string_view()};
  const Row empty{std::string_view("")};
  EXPECT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, "");
  EXPECT_EQ(bare, empty);
  EXPECT_NE(bare, Row());
  // An in-place row built from a null pointer and zero length also equals the empty text.
  EXPECT_EQ(Row(std::in_place, nullptr, 0), empty);
  EXPECT_EQ(Row(std::optional<std::string_view>()), Row());
  EXPECT_EQ(Row(std::optional<std::string_view>(std::string_view())), empty);
}

TEST(Read, EveryLayoutReadsItsRowsBack) {
  for (Layout layout : {Layout::Utf8, Layout::LargeUtf8, Layout::View}) {
    // Each offset shifts where the rows start in the buffers, and the rows read back must be the
    // same.
    for (std::int64_t offset : {0, 3, 9}) {
      Builder b;
      const Input input = one_column(b, layout, kRows, {.offset = offset});
      EXPECT_EQ(column_of(input), kRows) << format_of(layout) << " offset " << offset;
    }
    Builder b;
    Input several = one_column(b, layout, {"a", std::nullopt});
    // An empty chunk between two others adds no rows.
    several.chunks.push_back(b.column(layout, {}));
    several.chunks.push_back(b.column(layout, {"long enough to leave the view", "b"}, {.offset = 1}));
    EXPECT_EQ(column_of(several), (Texts{"a", std::nullopt, "long enough to leave the view", "b"}));
    const Texts present = {"every", "row", "is here, some over twelve bytes"};
    // A validity buffer with every bit set reads the same as having no validity buffer.
    EXPECT_EQ(column_of(one_column(b, layout, present, {.validity = true})), present);
    EXPECT_EQ(frame_of(one_frame(b, layout, kRows), "b"), kRows);
  }
}

struct Case {
  const char* name;
  // Builds a fresh input from the given builder, so each case's buffers sit behind their own guard
  // pages.
  std::function<Input(Builder&)> make;
  std::string message;
};

// Applies `change` to a one-column input of `rows`.
std::function<Input(Builder&)> changed(Layout layout, Texts rows, std::function<void(Builder&, Input&)> change) {
  return [=](Builder& b) {
    Input input = one_column(b, layout, rows);
    change(b, input);
    return input;
  };
}
// The default input is a two-row UTF-8 column "ab", "cd", with 3 offsets over 4 value bytes.
std::function<Input(Builder&)> changed(std::function<void(Builder&, Input&)> change) {
  return changed(Layout::Utf8, {"ab", "cd"}, std::move(change));
}
ArrowArray& array(Input& input) { return input.chunks[0]; }

const std::string kUnreadable = "the column's buffers declare bytes this process cannot read";
const std::string kNoEnd = "an Arrow format, name, or error string has no end within 64 KiB of readable memory";
const std::string kNegative = "the column's length or offset is negative; a malformed array is refused, not read";
const std::string kRowSize = "a row names a size no text column carries";

// A view row of `length` bytes in data buffer `index` at `offset`.
void set_view(Input& input, std::size_t row, std::int32_t length, std::int32_t index, std::int32_t offset) {
  // Each view is 16 bytes: a 4-byte length at 0, a buffer index at 8 and an offset at 12. The row
  // indexes the views buffer directly, ignoring the array's offset.
  auto* view = static_cast<char*>(const_cast<void*>(array(input).buffers[1])) + row * 16;
  std::memcpy(view, &length, 4);
  std::memcpy(view + 8, &index, 4);
  std::memcpy(view + 12, &offset, 4);
}
void set_size(Input& input, std::size_t index, std::int64_t size) {
  const std::size_t n = static_cast<std::size_t>(array(input).n_buffers);
  // The last buffer holds one 8-byte size per data buffer, and `index` picks which size to
  // overwrite.
  std::memcpy(static_cast<char*>(const_cast<void*>(array(input).buffers[n - 1])) + index * 8, &size, 8);
}
// The first row is 32 bytes, so it lives in a data buffer; "short" stays inline in its view.
const Texts kLongViews = {"a row that is longer than twelve", "short"};

TEST(Read, EachColumnRefusalHasItsMessage) {
  const std::vector<Case> cases = {
      {"format on a guard page",
       changed([](Builder& b, Input& in) { in.schema.format = static_cast<const char*>(b.guard_page()); }), kNoEnd},
      {"format without NUL before the guard",
       changed([](Builder& b, Input& in) { in.schema.format = static_cast<const char*>(b.place("uuu", 3)); }), kNoEnd},
      {"format without NUL in 64 KiB", changed([](Builder& b, Input& in) {
         // 70000 bytes with no NUL run past the 64 KiB that the reader scans for a terminator.
         const std::string text(70000, 'u');
         in.schema.format = static_cast<const char*>(b.place(text.data(), text.size()));
       }),
       kNoEnd},
      {"dictionary", changed([](Builder& b, Input& in) { in.schema.dictionary = b.place_one(b.schema("u")); }),
       "a dictionary-encoded column is not read; cast it to text first"},
      {"no format", changed([](Builder&, Input& in) { in.schema.format = nullptr; }),
       "an Arrow schema carries no format"},
      {"released schema", changed([](Builder& b, Input& in) {
         // With release nulled the schema counts as released, and its format points into a hole;
         // the expected message shows the format is refused without being read.
         in.schema.release = nullptr;
         in.schema.format = static_cast<const char*>(b.hole());
       }),
       "an Arrow schema carries no format"},
      {"struct format", changed([](Builder& b, Input& in) { in.schema = b.schema("+s"); }),
       "a data frame is not a column; pass df[\"name\"], or annotate with on="},
      {"struct with children", changed([](Builder& b, Input& in) { in.schema = b.schema("+s", {}, {b.schema("u")}); }),
       "a data frame is not a column; pass df[\"name\"], or annotate with on="},
      {"list", changed([](Builder& b, Input& in) { in.schema = b.schema("+l", {}, {b.schema("u")}); }),
       "a nested column is not a column of text"},
      {"float", changed([](Builder& b, Input& in) { in.schema = b.schema("g"); }),
       "the column's Arrow format is 'g', not text"},
      {"format not UTF-8", changed([](Builder& b, Input& in) { in.schema = b.schema("z\xFFz"); }),
       "the column's Arrow format is 'z\xEF\xBF\xBDz', not text"},
      {"negative length", changed([](Builder&, Input& in) { array(in).length = -1; }), kNegative},
      {"negative offset", changed([](Builder&, Input& in) { array(in).offset = -1; }), kNegative},
      {"65 buffers", changed([](Builder&, Input& in) { array(in).n_buffers = 65; }),
       "the column's buffer table names more buffers than a text column carries"},
      {"negative buffer count", changed([](Builder&, Input& in) { array(in).n_buffers = -1; }),
       "the column's buffer table names more buffers than a text column carries"},
      {"no buffer table", changed([](Builder&, Input& in) { array(in).buffers = nullptr; }),
       "the column carries no buffer table"},
      {"buffer table in a hole", changed([](Builder& b, Input& in) {
         array(in).buffers = static_cast<const void**>(const_cast<void*>(b.hole()));
       }),
       kUnreadable},
      {"buffer table shorter than declared", changed([](Builder& b, Input& in) {
         // Two entries while n_buffers stays 3, so reading the third entry would cross into the
         // guard page.
         const void* two[] = {nullptr, array(in).buffers[1]};
         array(in).buffers = static_cast<const void**>(b.place(two, sizeof two));
       }),
       kUnreadable},
      {"2^32 rows", changed([](Builder&, Input& in) { array(in).length = std::int64_t{1} << 32; }),
       "the column claims more rows than any text column carries"},
      {"rows overflowing", changed([](Builder&, Input& in) {
         // A length of INT64_MAX plus an offset of 1 would overflow a signed sum; the reader must
         // refuse this and not wrap.
         array(in).length = INT64_MAX;
         array(in).offset = 1;
       }),
       "the column claims more rows than any text column carries"},
      {"null count below -1", changed([](Builder&, Input& in) { array(in).null_count = -2; }),
       "the column carries an invalid null count"},
      {"null count above length", changed([](Builder&, Input& in) { array(in).null_count = 3; }),
       "the column carries an invalid null count"},
      {"nulls without validity", changed([](Builder&, Input& in) { array(in).null_count = 1; }),
       "the column lacks a validity buffer"},
      {"nulls with no buffers", changed([](Builder&, Input& in) {
         // A null count of -1 means unknown, so nulls may be present, and with no buffers there is
         // no validity buffer to check.
         array(in).null_count = -1;
         array(in).n_buffers = 0;
       }),
       "the column lacks a validity buffer"},
      {"bitmap in a hole", changed([](Builder& b, Input& in) {
         array(in).null_count = 1;
         array(in).buffers[0] = b.hole();
       }),
       kUnreadable},
      {"two buffers", changed([](Builder&, Input& in) { array(in).n_buffers = 2; }),
       "the string array lacks its offsets or its values buffer"},
      {"no offsets", changed([](Builder&, Input& in) { array(in).buffers[1] = nullptr; }),
       "the string array lacks its offsets or its values buffer"},
      {"no values", changed([](Builder&, Input& in) { array(in).buffers[2] = nullptr; }),
       "the string array lacks its offsets or its values buffer"},
      {"offsets past their buffer", changed([](Builder&, Input& in) { array(in).offset = 1; }), kUnreadable},
      {"first offset -1", changed([](Builder& b, Input& in) {
         // The offsets buffer (slot 1) is replaced while the two-row window and values stay as
         // they were.
         array(in).buffers[1] = placed<std::int32_t>(b, {-1, 2, 4});
       }),
       "the column's offsets are reversed or negative"},
      {"reversed offsets", changed([](Builder& b, Input& in) {
         array(in).buffers[1] = placed<std::int32_t>(b, {0, 3, 2});
       }),
       "the column's offsets are reversed or negative"},
      {"reversed offset after the window", changed([](Builder& b, Input& in) {
         // With offset 1 the window uses entries 1 to 3, and the drop from 4 to 1 lies at its end.
         array(in).buffers[1] = placed<std::int32_t>(b, {0, 2, 4, 1});
         array(in).offset = 1;
       }),
       "the column's offsets are reversed or negative"},
      {"offset past 1 GiB", changed([](Builder& b, Input& in) {
         // 0x40000001 is one byte past 1 GiB, the most an offset may name.
         array(in).buffers[1] = placed<std::int32_t>(b, {0, 2, 0x40000001});
       }),
       "the column's offsets name more bytes than a text column carries"},
      {"large offset past 1 GiB",
       changed(Layout::LargeUtf8, {"ab", "cd"},
               [](Builder& b, Input& in) {
                 // A 64-bit offset of 2^40 is held to the same 1 GiB bound as the 32-bit layout.
                 array(in).buffers[1] = placed<std::int64_t>(b, {0, 2, std::int64_t{1} << 40});
               }),
       "the column's offsets name more bytes than a text column carries"},
      {"values shorter than the offsets",
       changed([](Builder& b, Input& in) { array(in).buffers[2] = b.place("abc", 3); }), kUnreadable},
      {"values of a present row in a hole",
       changed(Layout::Utf8, {"ab", std::nullopt, "cd"},
               [](Builder& b, Input& in) { array(in).buffers[2] = b.hole(); }),
       kUnreadable},
      {"values in [vvar]", changed([](Builder&, Input& in) { array(in).buffers[2] = testing::arrow::vvar_address(); }),
       kUnreadable},
      {"values past a memory file's end",
       changed([](Builder& b, Input& in) { array(in).buffers[2] = b.past_file_end(); }), kUnreadable},
      {"rows that straddle a character", changed(Layout::Utf8, {"\xC3", "\xA9"}, [](Builder&, Input&) {}),
       "the column's buffer is not valid UTF-8"},
      {"straddling rows around a null", changed(Layout::Utf8, {"\xC3", std::nullopt, "\xA9"}, [](Builder&, Input&) {}),
       "the column's buffer is not valid UTF-8"},
      {"straddling view rows", changed(Layout::View, {"\xC3", "\xA9"}, [](Builder&, Input&) {}),
       "the column's buffer is not valid UTF-8"},
      {"view without its views",
       changed(Layout::View, kLongViews, [](Builder&, Input& in) { array(in).buffers[1] = nullptr; }),
       "the string-view array lacks its views or its buffer-sizes buffer"},
      {"view with two buffers", changed(Layout::View, kLongViews, [](Builder&, Input& in) { array(in).n_buffers = 2; }),
       "the string-view array lacks its views or its buffer-sizes buffer"},
      {"view without sizes",
       changed(Layout::View, kLongViews,
               [](Builder&, Input& in) { array(in).buffers[array(in).n_buffers - 1] = nullptr; }),
       "the string-view array lacks its views or its buffer-sizes buffer"},
      {"views past their buffer", changed(Layout::View, kLongViews, [](Builder&, Input& in) { array(in).offset = 1; }),
       kUnreadable},
      {"view of 4 MiB + 1",
       changed(Layout::View, kLongViews, [](Builder&, Input& in) { set_view(in, 0, 0x400001, 0, 0); }), kRowSize},
      {"view of negative length",
       changed(Layout::View, kLongViews, [](Builder&, Input& in) { set_view(in, 0, -1, 0, 0); }), kRowSize},
      {"view buffer index past the buffers",
       changed(Layout::View, kLongViews, [](Builder&, Input& in) { set_view(in, 0, 32, 2, 0); }),
       "a string view points past its data buffers"},
      {"negative view buffer index",
       changed(Layout::View, kLongViews, [](Builder&, Input& in) { set_view(in, 0, 32, -1, 0); }),
       "a string view points past its data buffers"},
      {"view buffer over 1 GiB",
       changed(Layout::View, kLongViews, [](Builder&, Input& in) { set_size(in, 0, 0x40000001); }),
       "a string view's data buffer declares more bytes than a text column carries"},
      {"negative view buffer size", changed(Layout::View, kLongViews, [](Builder&, Input& in) { set_size(in, 0, -1); }),
       "a string view's data buffer declares more bytes than a text column carries"},
      {"view past its declared size",
       changed(Layout::View, kLongViews, [](Builder&, Input& in) { set_view(in, 0, 32, 0, 1); }),
       "a string view reaches past the length its data buffer declares"},
      {"negative view offset",
       changed(Layout::View, kLongViews, [](Builder&, Input& in) { set_view(in, 0, 32, 0, -1); }),
       "a string view reaches past the length its data buffer declares"},
      {"view into a null buffer",
       changed(Layout::View, kLongViews, [](Builder&, Input& in) { array(in).buffers[2] = nullptr; }),
       "a string view reaches past the length its data buffer declares"},
      {"view data smaller than declared",
       changed(Layout::View, kLongViews,
               [](Builder&, Input& in) {
                 // The declared size of 64 covers bytes 16 to 48, but the data buffer holds only
                 // the 32-byte first row, so the read reaches the guard page.
                 set_size(in, 0, 64);
                 set_view(in, 0, 32, 0, 16);
               }),
       kUnreadable},
      {"view sizes shorter than the buffers",
       changed(
           Layout::View, kLongViews,
           [](Builder& b, Input& in) { array(in).buffers[array(in).n_buffers - 1] = placed<std::int64_t>(b, {32}); }),
       kUnreadable},
  };
  for (const Case& c : cases) {
    Builder b;
    const Input input = c.make(b);
    // Every case must fail, and its message must match exactly.
    const auto got = column_of(input);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.message) << c.name;
  }
}

TEST(Read, LimitsAndPresenceEdges) {
  {  // A released array reads as no rows; an import of no chunks too.
    Builder b;
    Input input = one_column(b, Layout::Utf8, {"a"});
    // With no chunks the import holds no rows, and the read is empty rather than an error.
    input.chunks.clear();
    EXPECT_EQ(column_of(input), Texts{});
  }
  for (std::int64_t null_count : {0, -1}) {  // no validity buffer: every row present
    Builder b;
    Input input = one_column(b, Layout::Utf8, {"a", "b"});
    // 0 and -1 (unknown) both mean every row is present when there is no validity buffer.
    array(input).null_count = null_count;
    EXPECT_EQ(column_of(input), (Texts{"a", "b"})) << null_count;
  }
  {  // An offset of exactly 1 GiB is accepted when no byte of it is read.
    Builder b;
    Input input = one_column(b, Layout::Utf8, {std::nullopt, std::nullopt});
    // 0x40000000 is exactly 1 GiB; both rows are null, so the values buffer can be null without
    // ever being read.
    array(input).buffers[1] = placed<std::int32_t>(b, {0, 0, 0x40000000});
    array(input).buffers[2] = nullptr;
    EXPECT_EQ(column_of(input), (Texts{std::nullopt, std::nullopt}));
  }
  {  // The bytes of a null row are never judged, even between present rows.
    Builder b;
    Input input = one_column(b, Layout::Utf8, {"ab", std::nullopt, "cd"});
    // Offsets 0, 2, 3, 5 put the invalid byte alone in the null row, between "ab" and "cd".
    array(input).buffers[1] = placed<std::int32_t>(b, {0, 2, 3, 5});
    array(input).buffers[2] = b.place(
        "ab\xFF"
        "cd",
        5);
    EXPECT_EQ(column_of(input), (Texts{"ab", std::nullopt, "cd"}));
    // Offsets 0, 3, 4, 5 move that byte into the first present row, which must now be refused.
    array(input).buffers[1] = placed<std::int32_t>(b, {0, 3, 4, 5});
    EXPECT_EQ(column_of(input).error(), "the column's buffer is not valid UTF-8");
  }
  for (Layout layout : {Layout::Utf8, Layout::View}) {  // 4 MiB rows
    Builder b;
    // 0x400000 bytes (4 MiB) is the longest row accepted; one byte more is refused, even after a
    // null row.
    const std::string most(0x400000, 'm');
    EXPECT_EQ(column_of(one_column(b, layout, {most})), Texts{most});
    EXPECT_EQ(column_of(one_column(b, layout, {most + "m"})).error(), kRowSize);
    EXPECT_EQ(column_of(one_column(b, layout, {"a", std::nullopt, most + "m"})).error(), kRowSize);
  }
  {  // Twelve view bytes are inline and need no data buffer; thirteen need one.
    Builder b;
    const Texts twelve = {"twelve bytes", std::nullopt};
    EXPECT_EQ(column_of(one_column(b, Layout::View, twelve, {.view_buffers = 0})), twelve);
    Input thirteen = one_column(b, Layout::View, {"thirteen byte"}, {.view_buffers = 1});
    // Dropping the data buffer leaves validity, views and sizes, so the thirteen-byte view's
    // buffer index 0 now names no data buffer.
    array(thirteen).n_buffers = 3;
    array(thirteen).buffers[2] = array(thirteen).buffers[3];
    EXPECT_EQ(column_of(thirteen).error(), "a string view points past its data buffers");
  }
  {  // Unused view buffers and the buffers of an all-null view column are never touched.
    Builder b;
    Input input = one_column(b, Layout::View, {"short", std::nullopt});
    // "short" is inline, so a data buffer in a hole is never read.
    array(input).buffers[2] = b.hole();
    EXPECT_EQ(column_of(input), (Texts{"short", std::nullopt}));
    Input nulls = one_column(b, Layout::View, {std::nullopt});
    // The only row is null, so even a views buffer in a hole is never read.
    array(nulls).buffers[1] = b.hole();
    EXPECT_EQ(column_of(nulls), Texts{std::nullopt});
  }
  {  // The window is checked against length plus offset.
    Builder b;
    const Input input = one_column(b, Layout::Utf8, {"a", "b"});
    auto readable = memory::Readable::snapshot();
    Rows rows;
    // A window that starts at 1 and spans 2 rows needs 3 rows, but the array carries 2; a window
    // starting at 1 that spans 1 row fits.
    EXPECT_EQ(read::borrow(*readable, input.chunks[0], Layout::Utf8, 1, 2, rows).error(),
              "the frame's struct root asks for rows its column does not carry");
    EXPECT_TRUE(read::borrow(*readable, input.chunks[0], Layout::Utf8, 1, 1, rows).has_value());
  }
}

// Long columns are checked a block of rows at a time, over the bytes the block spans. Over random
// columns of every layout, a few thousand rows long, with null rows holding stray bytes of their
// own and present rows now and then holding half a character or a stray byte, a column is
// refused with the UTF-8 message exactly when some present row is not valid UTF-8 on its own,
// and is otherwise read back whole.
TEST(Read, BlockChecksAgreeWithCheckingEachRow) {
  // A row is valid on its own when every step of utf8_length from the row's start returns a
  // nonzero length up to its end.
  auto valid_alone = [](std::string_view row) {
    for (std::size_t at = 0; at < row.size();) {
      const std::size_t length = core::unicode::utf8_length(row, at);
      if (length == 0) return false;
      at += length;
    }
    return true;
  };
  const std::vector<std::string> good = {"a", "plain words ", "δέλτα", "€", "\xF0\x9F\x98\x80", ""};
  // Each bad piece is invalid on its own, and some pairs complete each other when placed side by
  // side, which only a check of each row's own bytes can catch.
  const std::vector<std::string> bad = {"\xC3", "\xA9", "\xE2\x82", "\xAC", "\xFF", "\xED\xA0\x80"};
  // Fixed seeds make every round the same on each run.
  std::mt19937 random(11);
  int refused = 0;
  int read_back = 0;
  for (int round = 0; round < 120; ++round) {
    const Layout layout = std::array{Layout::Utf8, Layout::LargeUtf8, Layout::View}[round % 3];
    // The counts include a few rows and counts on either side of 4096, so columns end both inside
    // and just past a block.
    const std::size_t count = std::array<std::size_t, 5>{3, 70, 4095, 4097, 9000}[random() % 5];
    const unsigned null_rate = std::array{0U, 3U, 30U}[random() % 3];  // per cent
    // When set, null rows take bad pieces half the time; those bytes must never cause a refusal.
    const bool stray_nulls = random() % 2 == 0;
    // Faults in present rows: none, one, or a few per thousand rows.
    const unsigned faults = std::array{0U, 1U, 4U}[random() % 3];
    // Used only when faults is 1, to put exactly one bad piece in one row if that row is present
    // and gets any pieces.
    const std::size_t faulty_row = random() % count;
    Texts rows(count);
    std::vector<bool> present(count);
    for (std::size_t row = 0; row < count; ++row) {
      present[row] = random() % 100 >= null_rate;
      std::string text;
      // Zero to three pieces per row, so empty rows occur too.
      for (unsigned piece = random() % 4; piece > 0; --piece) {
        const bool stray = !present[row]
                               ? stray_nulls && random() % 2 == 0
                               : (faults == 1 && row == faulty_row) || (faults > 1 && random() % 1000 < faults);
        text += stray ? bad[random() % bad.size()] : good[random() % good.size()];
      }
      rows[row] = text;
    }
    Builder b;
    // Null rows keep their bytes in the buffers: the column is built whole, then their bits cleared.
    Input input = one_column(
        b, layout, rows,
        {.offset = static_cast<std::int64_t>(random() % 3), .view_buffers = 1 + random() % 2, .validity = true});
    ArrowArray& column = array(input);
    auto* bits = static_cast<std::uint8_t*>(const_cast<void*>(column.buffers[0]));
    bool expect_valid = true;
    Texts expected(count);
    for (std::size_t row = 0; row < count; ++row) {
      // The validity bitmap is indexed from the array's start, so the offset is added to the row.
      // For example, offset 2 and row 5 give bit 7 of byte 0.
      const std::size_t bit = static_cast<std::size_t>(column.offset) + row;
      if (!present[row]) {
        bits[bit / 8] = static_cast<std::uint8_t>(bits[bit / 8] & ~(1U << (bit % 8)));
        // Each cleared bit adds one to the null count the builder set for an all-present column.
        ++column.null_count;
        continue;
      }
      expected[row] = rows[row];
      // Only present rows decide the outcome.
      expect_valid = expect_valid && valid_alone(*rows[row]);
    }
    const auto got = column_of(input);
    const std::string what = std::string(format_of(layout)) + " round " + std::to_string(round);
    if (expect_valid) {
      ASSERT_TRUE(got.has_value()) << what << ": " << got.error();
      ASSERT_EQ(*got, expected) << what;
      ++read_back;
    } else {
      ASSERT_FALSE(got.has_value()) << what;
      ASSERT_EQ(got.error(), "the column's buffer is not valid UTF-8") << what;
      ++refused;
    }
  }
  // Both outcomes must occur often enough for the comparison to mean something.
  EXPECT_GT(refused, 20);
  EXPECT_GT(read_back, 20);
}

// A row that ends inside a character is refused wherever it stands against the blocks, in a
// long column otherwise valid: when the next row is present (and starts inside it), and when
// the character's rest lies in the bytes of a null row, which complete it.
TEST(Read, AFaultInALateBlockIsFound) {
  for (Layout layout : {Layout::Utf8, Layout::View}) {
    // The positions sit at the start, around the 4096-row mark, at 8191, and at 9998, where the
    // next row is the column's last.
    for (std::size_t at : {0UL, 4094UL, 4095UL, 4096UL, 8191UL, 9998UL}) {
      for (bool rest_in_a_null : {false, true}) {
        Texts rows(10000, std::string("a row of more than twelve bytes, δέλτα"));
        // Row `at` ends with a lead byte and row at+1 starts with its continuation, so the bytes
        // across the boundary form one valid character.
        rows[at] = *rows[at] + "\xC3";
        rows[at + 1] = "\xA9" + *rows[at + 1];
        Builder b;
        Input input = one_column(b, layout, rows, {.view_buffers = 1, .validity = true});
        if (rest_in_a_null) {
          auto* bits = static_cast<std::uint8_t*>(const_cast<void*>(array(input).buffers[0]));
          // Clearing row at+1's bit puts the character's rest in a null row's bytes, and row `at`
          // must still be refused.
          bits[(at + 1) / 8] = static_cast<std::uint8_t>(bits[(at + 1) / 8] & ~(1U << ((at + 1) % 8)));
          array(input).null_count = 1;
        }
        const auto got = column_of(input);
        const std::string what = std::string(format_of(layout)) + " " + std::to_string(at) + " " +
                                 (rest_in_a_null ? "rest in a null row" : "rest in the next row");
        ASSERT_FALSE(got.has_value()) << what;
        EXPECT_EQ(got.error(), "the column's buffer is not valid UTF-8") << what;
      }
    }
  }
}

TEST(Read, CTextsEndWithin64KiB) {
  Builder b;
  const std::string most(65536, 'n');
  const char* longest = b.c_string(most);
  const char* longer = b.c_string(most + "n");
  auto readable = memory::Readable::snapshot();
  // A null pointer reads as no text, not as an error.
  EXPECT_EQ(read::c_text(*readable, nullptr).value(), std::nullopt);
  // 65536 bytes followed by a NUL are accepted; one byte more is refused.
  EXPECT_EQ(read::c_text(*readable, longest).value(), most);
  EXPECT_EQ(read::c_text(*readable, longer).error(), kNoEnd);
}

// A frame input of one batch whose columns are given.
Input frame_input(Builder& b, std::vector<ArrowSchema> fields, std::vector<ArrowArray> columns, std::int64_t length,
                  std::int64_t offset = 0) {
  return {b.schema("+s", std::nullopt, fields), {b.batch(columns, length, offset)}};
}

TEST(Read, FrameChoosesItsColumnAndWindow) {
  Builder b;
  {  // Two columns with the on= name: the second is taken.
    // With two columns of the same name, the later one is read.
    const Input input = frame_input(b, {b.schema("u", "t"), b.schema("u", "t")},
                                    {b.column(Layout::Utf8, {"first"}), b.column(Layout::Utf8, {"second"})}, 1);
    EXPECT_EQ(frame_of(input, "t"), Texts{"second"});
  }
  {  // A struct offset of 2 reads from row 2 plus the column's own offset.
    const Input input = frame_input(b, {b.schema("vu", "t"), b.schema("u", "k")},
                                    {b.column(Layout::View, {"0", "1", "2", "3", "4"}, {.offset = 1}),
                                     b.column(Layout::Utf8, {"a", "b", "c", "d", "e"})},
                                    2, 2);
    EXPECT_EQ(frame_of(input, "t"), (Texts{"2", "3"}));
  }
  {  // A frame stream of no batches reads no rows; the batch structures are copied.
    Input input = frame_input(b, {b.schema("u", "t")}, {b.column(Layout::Utf8, {"a"})}, 1);
    const Imported imported = imported_of(input);
    auto readable = memory::Readable::snapshot();
    const auto frame = read::frame(imported, "t", *readable);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    // The frame result holds a copy of each batch's column structures and one field per schema
    // child.
    ASSERT_EQ(frame->batches.size(), 1u);
    EXPECT_EQ(frame->batches[0].columns.size(), 1u);
    EXPECT_EQ(frame->fields.size(), 1u);
    // Clearing the chunks leaves a frame with no batches, which reads as no rows.
    input.chunks.clear();
    EXPECT_EQ(frame_of(input, "t"), Texts{});
  }
}

TEST(Read, EachFrameRefusalHasItsMessage) {
  using Make = std::function<Input(Builder&)>;
  const auto base = [](Builder& b) {
    return frame_input(b, {b.schema("u", "t"), b.schema("g", "k")},
                       {b.column(Layout::Utf8, {"a", "b"}), b.column(Layout::Utf8, {"c", "d"})}, 2);
  };
  const auto with = [base](std::function<void(Builder&, Input&)> change) -> Make {
    return [=](Builder& b) {
      Input input = base(b);
      change(b, input);
      return input;
    };
  };
  // A plain function pointer from a capture-free lambda, so each `with` lambda below can capture
  // it by value.
  ArrowArray& (*batch)(Input&) = [](Input& in) -> ArrowArray& { return in.chunks[0]; };
  const std::vector<Case> cases = {
      {"root not a struct", with([](Builder& b, Input& in) { in.schema = b.schema("u"); }),
       "the stream is not a data frame"},
      {"root without format", with([](Builder&, Input& in) { in.schema.format = nullptr; }),
       "an Arrow schema carries no format"},
      {"released root", with([](Builder&, Input& in) { in.schema.release = nullptr; }),
       "an Arrow schema carries no format"},
      {"no columns", with([](Builder&, Input& in) { in.schema.n_children = 0; }), "the frame has no columns"},
      {"negative column count", with([](Builder&, Input& in) { in.schema.n_children = -1; }),
       "the frame has no columns"},
      {"no children table", with([](Builder&, Input& in) { in.schema.children = nullptr; }),
       "the frame names columns but carries no column arrays"},
      {"more columns than the table holds", with([](Builder&, Input& in) { in.schema.n_children = 3; }), kUnreadable},
      {"table size overflowing", with([](Builder&, Input& in) { in.schema.n_children = INT64_MAX / 4; }), kUnreadable},
      {"null child schema", with([](Builder& b, Input& in) {
         ArrowSchema* table[] = {in.schema.children[0], nullptr};
         in.schema.children = static_cast<ArrowSchema**>(b.place(table, sizeof table));
       }),
       kUnreadable},
      {"child schema in a hole", with([](Builder& b, Input& in) {
         in.schema.children[1] = static_cast<ArrowSchema*>(const_cast<void*>(b.hole()));
       }),
       kUnreadable},
      {"unused column's name without an end",
       with([](Builder& b, Input& in) { in.schema.children[1]->name = static_cast<const char*>(b.place("kk", 2)); }),
       kNoEnd},
      {"no such column", with([](Builder&, Input&) {}), "the frame has no column named 'nope'"},
      {"chosen column not text", with([](Builder& b, Input& in) { in.schema.children[0]->format = b.c_string("g"); }),
       "the column's Arrow format is 'g', not text"},
      {"batch with another column count", with([batch](Builder&, Input& in) { batch(in).n_children = 1; }),
       "a frame batch carried a different column count than its schema"},
      {"batch with a negative column count", with([batch](Builder&, Input& in) { batch(in).n_children = -1; }),
       "a frame batch carried a different column count than its schema"},
      {"batch without column arrays", with([batch](Builder&, Input& in) { batch(in).children = nullptr; }),
       "the frame names columns but carries no column arrays"},
      {"batch column in a hole", with([batch](Builder& b, Input& in) {
         batch(in).children[1] = static_cast<ArrowArray*>(const_cast<void*>(b.hole()));
       }),
       kUnreadable},
      {"negative batch length", with([batch](Builder&, Input& in) { batch(in).length = -1; }), kNegative},
      {"negative batch offset", with([batch](Builder&, Input& in) { batch(in).offset = -1; }), kNegative},
      {"kept column shorter than the window", with([batch](Builder&, Input& in) { batch(in).children[1]->length = 1; }),
       "the frame's struct root asks for rows its column does not carry"},
      {"kept column with a negative offset", with([batch](Builder&, Input& in) { batch(in).children[1]->offset = -1; }),
       "the frame's struct root asks for rows its column does not carry"},
      {"kept column with a negative length", with([batch](Builder&, Input& in) { batch(in).children[1]->length = -1; }),
       "the frame's struct root asks for rows its column does not carry"},
      {"window past the chosen column", with([batch](Builder&, Input& in) {
         // An offset of 1 with length 2 needs 3 rows; "k" now has 3, but the chosen "t" has only
         // 2.
         batch(in).offset = 1;
         batch(in).children[1]->length = 3;
       }),
       "the frame's struct root asks for rows its column does not carry"},
  };
  for (const Case& c : cases) {
    Builder b;
    const Input input = c.make(b);
    // Only the "no such column" case asks for a name the base frame lacks.
    const auto got = frame_of(input, c.name == std::string("no such column") ? "nope" : "t");
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace corvantis::binding::arrow
