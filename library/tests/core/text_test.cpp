/*
 * Checks the text value types and the sentences for their refusals. ModelName trims white space,
 * Unicode included, from both ends. It refuses a name left empty, and a name holding a control
 * character or any white space other than a plain space inside it. QuestionText, Description,
 * Evidence and Url each refuse blank text with their own error code. Whatever they accept they
 * keep untrimmed.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvantis::core::text {
namespace {

using json::Json;

TEST(ModelName, TrimsAndRefuses) {
  struct Case {
    std::string given;
    std::optional<std::string> kept;
    std::optional<BlankTextError> error;
  };
  // Trimming comes first, so a no-break space or U+3000 at an end is removed, but the same kind of
  // character inside the name is refused. Only the plain space may sit inside; tab, U+00A0,
  // U+2002, U+0085, DEL and other control bytes may not.
  const Case cases[] = {
      {"  ozm-1.13.0  ", "ozm-1.13.0", std::nullopt},
      {"\tozm-1.13.0\t", "ozm-1.13.0", std::nullopt},
      {"\xE3\x80\x80ozm\xC2\xA0", "ozm", std::nullopt},  // Unicode white space trims too
      {"my model", "my model", std::nullopt},
      {"mod\xC3\xA8le", "mod\xC3\xA8le", std::nullopt},
      {"", std::nullopt, BlankTextError::ModelName},
      {"   ", std::nullopt, BlankTextError::ModelName},
      {"\t\n", std::nullopt, BlankTextError::ModelName},
      {"my\tmodel", std::nullopt, BlankTextError::ModelNameCharacter},
      {"my\xC2\xA0model", std::nullopt, BlankTextError::ModelNameCharacter},
      {"my\xE2\x80\x82model", std::nullopt, BlankTextError::ModelNameCharacter},  // U+2002
      {"my\xC2\x85model", std::nullopt, BlankTextError::ModelNameCharacter},      // U+0085
      {"my\x7Fmodel", std::nullopt, BlankTextError::ModelNameCharacter},
      {"a\x01", std::nullopt, BlankTextError::ModelNameCharacter},
  };
  for (const Case& c : cases) {
    // Both forms follow the same rule.
    for (bool owned : {false, true}) {
      // The owned std::string and the std::string_view overloads of make must give the same name
      // or the same error.
      auto name = owned ? ModelName::make(std::string(c.given)) : ModelName::make(std::string_view(c.given));
      if (c.kept) {
        ASSERT_TRUE(name) << c.given;
        EXPECT_EQ(name->text(), *c.kept);
      } else {
        ASSERT_FALSE(name) << c.given;
        EXPECT_EQ(name.error(), *c.error) << c.given;
      }
    }
  }
  EXPECT_EQ(message(BlankTextError::ModelName), "a model name is text, not white space");
  EXPECT_EQ(message(BlankTextError::ModelNameCharacter),
            "a model name holds no control character or white space but a plain space");
}

TEST(Texts, BlankTextIsRefusedWithItsOwnSentence) {
  // A string holding only U+2028 counts as blank. A number and null are refused with the same
  // Question error, while empty arrays and objects are accepted.
  EXPECT_EQ(QuestionText::make(std::string_view(" \n")).error(), BlankTextError::Question);
  EXPECT_EQ(QuestionText::make(Json("\xE2\x80\xA8")).error(), BlankTextError::Question);
  EXPECT_EQ(QuestionText::make(Json(3)).error(), BlankTextError::Question);
  EXPECT_EQ(QuestionText::make(Json()).error(), BlankTextError::Question);
  EXPECT_TRUE(QuestionText::make(Json(Json::Array{})));
  EXPECT_TRUE(QuestionText::make(Json(Json::Object{})));
  auto kept = QuestionText::make(Json(" Spam? "));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept->if_string(), " Spam? ");  // not trimmed

  // Description::make refuses only blank strings. Description::meaning has its own Meaning error,
  // here for the empty string.
  EXPECT_EQ(Description::make(Json("  ")).error(), BlankTextError::Description);
  EXPECT_EQ(Description::meaning(Json("")).error(), BlankTextError::Meaning);
  EXPECT_TRUE(Description::make(Json()));  // null and other values are kept unchanged
  EXPECT_TRUE(Description::make(Json(Json::Array{})));

  // Both empty evidence and a lone CR LF are refused. Evidence that is accepted keeps its
  // surrounding spaces.
  EXPECT_EQ(Evidence::text("").error(), BlankTextError::Evidence);
  EXPECT_EQ(Evidence::text("\r\n").error(), BlankTextError::Evidence);
  EXPECT_EQ(*Evidence::text(" x ")->if_text(), " x ");
  EXPECT_EQ(Url::make(" ").error(), BlankTextError::Url);

  EXPECT_EQ(message(BlankTextError::Question), "a question is text, not white space");
  EXPECT_EQ(message(BlankTextError::Evidence), "the evidence is empty or blank");
  EXPECT_EQ(message(BlankTextError::Url), "a URL is text, not white space");
  EXPECT_EQ(message(BlankTextError::Meaning), "what yes or no means is text, not white space");
  EXPECT_EQ(message(BlankTextError::Description), "a description is text, not white space");
}

TEST(Texts, UrlJson) {
  std::string out;
  json::Writer w(out);
  // The URL is written as a JSON string with its quotes escaped and its slashes left as they are.
  write_json(w, *Url::make("http://127.0.0.1:8080/\"x\""));
  EXPECT_EQ(out, R"("http://127.0.0.1:8080/\"x\"")");
}

}  // namespace
}  // namespace corvantis::core::text
