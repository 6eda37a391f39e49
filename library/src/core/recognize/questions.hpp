// The questions recognition asks about tokens: where a token stands in a name (BEGIN, INSIDE,
// END, SINGLE or OUT), which listed kind a stretch of tokens names, and which of a few
// neighbouring stretches is exactly a found name; all quote the tokens in a snippet of their
// context with the stretch wrapped in [[ ]].
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/question.hpp"
#include "core/recognize/bilou.hpp"
#include "core/recognize/pieces.hpp"
#include "core/text.hpp"

namespace corvantis::core::recognize::questions {

using bilou::Span;
using pieces::Piece;

// Tokens are asked about in windows of this many, without overlap.
inline constexpr std::size_t kWindow = 40;
// Tokens of context a snippet or a window's evidence shows on each side.
inline constexpr std::size_t kContext = 6;

// The texts sent to the backend, exactly.
namespace texts {
inline constexpr std::string_view kIntroStart = "Tokens are split at spaces and at each punctuation mark.";
inline constexpr std::string_view kIntroAnyName =
    " Where does the [[ ]] token stand in a name? A name is the proper name of a particular person, "
    "organisation, place, product, work, event or other thing. Ordinary words, ";
inline constexpr std::string_view kIntroKinds = " Where does the [[ ]] token stand in a name of one of these kinds: ";
inline constexpr std::string_view kKindSeparator = ", ";
inline constexpr std::string_view kIntroKindsEnd = "? Other names, ordinary words, ";
inline constexpr std::string_view kIntroEnd =
    "dates, numbers, and marks that are not part of a name's own spelling are OUT.";
inline constexpr std::string_view kSnippet = "\n\nSnippet: ";

inline constexpr std::string_view kKindQuestion =
    "In the text below, some words are wrapped in [[ ]]. Going by what they refer to in this text, which "
    "listed kind of name are they? Choose none of these when they are not a proper name, or when they name "
    "something that no listed kind covers.";
inline constexpr std::string_view kKindText = "\n\nText: ";
inline constexpr std::string_view kNoneOfThese = "none of these";
inline constexpr std::string_view kNoneOfTheseDescription =
    "They are not a proper name, or no listed kind covers what they name.";

inline constexpr std::string_view kEdgeQuestion =
    "In the text below, a name was found at the words wrapped in [[ ]]. Each option wraps a slightly "
    "different stretch of the text. Pick the option that wraps exactly the whole name. A punctuation mark "
    "that is part of the name's own spelling belongs inside it. A mark that belongs to the sentence around "
    "the name stays outside.";

inline constexpr std::string_view kOpen = "[[";
inline constexpr std::string_view kClose = "]]";
inline constexpr std::string_view kEllipsis = "...";

// The step-one options with their descriptions, in tag order.
struct TagText {
  std::string_view name;
  std::string_view description;
};
inline constexpr TagText kTags[] = {
    {"BEGIN", "first token of a name of two or more tokens"},
    {"INSIDE", "a middle token of a name"},
    {"END", "last token of a name of two or more tokens"},
    {"SINGLE", "a one-token name"},
    {"OUT", "not part of a name"},
};
}  // namespace texts

// The tokens shown around first..last: up to kContext on each side, within the n tokens
// (n > 0, first and last below n).
struct Context {
  std::size_t first;
  std::size_t last;
};
Context context(std::size_t first, std::size_t last, std::size_t n);

// The bytes from..to of the text; empty when the stretch is out of order, passes the end of the
// text or starts or ends inside a character.
std::string_view stretch(std::string_view text, std::size_t from, std::size_t to);

// Why a question could not be made: its options, or its text.
using Failure = std::variant<question::LabelsError, text::BlankTextError>;

// The tokens first..last (both included) in their context: up to 6 tokens on each side, the
// white space between tokens as written, the stretch wrapped in [[ ]]. With `ellipsis`, "..."
// stands before the context when tokens lie before it, and after it when tokens follow it. A
// byte stretch out of order or off a character boundary contributes nothing; a token index past
// the list gives the bare "[[]]".
std::string marked(std::string_view text, std::span<const Piece> tokens, std::size_t first, std::size_t last,
                   bool ellipsis);

// The step-one intro for these kinds (only their names are listed); without kinds it speaks of
// any name.
std::string step_one_intro(std::span<const question::Label> kinds);

// One step-one question for each token of start..end (end excluded), in token order: a choose
// question over BEGIN, INSIDE, END, SINGLE and OUT quoting the token's snippet.
std::expected<std::vector<question::Question>, Failure> step_one_questions(std::string_view text,
                                                                           std::span<const Piece> tokens,
                                                                           std::size_t start, std::size_t end,
                                                                           std::span<const question::Label> kinds);

// The question which of the kinds (in their order, each with its description as given) the
// tokens first..last name, with "none of these" last. Fails for a blank, repeated or unprintable
// kind name, a kind named "none of these", or a blank text.
std::expected<question::Question, Failure> kind_question(std::string_view text, std::span<const Piece> tokens,
                                                         std::size_t first, std::size_t last,
                                                         std::span<const question::Label> kinds);

// A run of consecutive found names that share one plan: the names begin..end (end excluded) of
// the decoded list.
struct Group {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const Group&, const Group&) = default;
};

// The decoded names in groups: a name joins the open group while its first token lies in the same
// window of 40 tokens as the first token of the group's first name.
std::vector<Group> name_groups(std::span<const Span> spans);

// The option label of a stretch of tokens: its text as written, every run of white space turned
// into one space. Empty for a stretch off the tokens or the text.
std::string edge_label(std::string_view text, std::span<const Piece> tokens, Span span);

// The stretches a found name may really cover, the found one first: grown by a mark written
// right after it, then by a mark written right before it; for two or more tokens, trimmed of a
// mark at its end, then of a mark at its start.
std::vector<Span> edge_options(std::string_view text, std::span<const Piece> tokens, Span found);

// The question which of the options (two or more, the found stretch first) wraps exactly the
// name. Each option is named by its label, with spaces appended while the name repeats an earlier
// one, and described by its snippet with the ellipsis on. Fails when the options do not pass as a
// choose question's options.
std::expected<question::Question, Failure> edge_question(std::string_view text, std::span<const Piece> tokens,
                                                         std::span<const Span> options);

}  // namespace corvantis::core::recognize::questions
