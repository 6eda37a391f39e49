/*
 * Pins the hashes the pack code derives from requests and questions. A QuestionKey is the SHA-256
 * of "ostrivel", the address, the model JSON, the state and the question text joined by line
 * feeds. An Exchange digest hashes "ostrivel", the address and the request body the same way. Both
 * are checked against digests worked out by hand outside the code. The tests also round-trip keys
 * through parse and hex, check that digested lets go of the shared state, and check the streaming
 * Sha256 against OpenSSL's one-shot EVP_Digest.
 */
#include "core/pack.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <random>
#include <string>

#include "core/digest.hpp"
#include "core/recording.hpp"

namespace corvantis::core::pack {
namespace {

constexpr std::string_view kUrl = "https://api.example.test/v1/ostrivel";
// The model enters the key already as JSON text, quotes included, in the form model_json produces
// below.
constexpr std::string_view kModel = R"("ozm-1.13.0")";
// In a raw string the \n stays a backslash and an n, which is a JSON escape, so the preimage still
// holds only the four separating line feeds.
constexpr std::string_view kState = R"("The invoice was charged twice.\nAgain.")";
constexpr std::string_view kQuestion = R"({"type":"noul","instructions":"Is this a billing problem?"})";

// sha256sum over the preimage written by hand with printf: "ostrivel", the address, the model
// JSON and the state, each followed by one line feed, then the question with none after it.
constexpr std::string_view kKey = "102853eb60b22a578e47e1eb3177d35aaefd67e1a1fbd4d5b6734bca094f501e";
// The same for "ostrivel", LF, the address, LF and the body {"state":"x","model":"ozm-1.13.0","questions":{}}.
constexpr std::string_view kRequestDigest = "41eaba66d352e5408771809b6cb9b01fd904b72a604ee4ba7d4b71454ea4a7c8";

TEST(QuestionKey, KnownAnswer) {
  // hex writes the 32 bytes as 64 lowercase digits, the same form parse accepts below.
  EXPECT_EQ(QuestionKey::of(kUrl, kModel, kState, kQuestion).hex(), kKey);
  // The same preimage hashed in one piece gives the same key: exactly four line feeds, none
  // after the question text.
  std::string preimage = "ostrivel\n" + std::string(kUrl) + "\n" + std::string(kModel) + "\n" + std::string(kState) +
                         "\n" + std::string(kQuestion);
  EXPECT_EQ(digest::bytes_sha256(preimage), kKey);
  // A line feed after the question gives another key, so the last field has no terminator.
  EXPECT_NE(QuestionKey::of(kUrl, kModel, kState, std::string(kQuestion) + "\n").hex(), kKey);
}

TEST(QuestionKey, ChangesWithEachInput) {
  const QuestionKey base = QuestionKey::of(kUrl, kModel, kState, kQuestion);
  EXPECT_EQ(QuestionKey::of(kUrl, kModel, kState, kQuestion), base);
  const std::string q2 = R"({"type":"noul","instructions":"Is this a billing problem?","criteria":{"true":"money"}})";
  // Each entry changes one input, and each gives a different key; a single trailing slash on the
  // address is enough.
  const QuestionKey changed[] = {
      QuestionKey::of("https://api.example.test/v2/ostrivel", kModel, kState, kQuestion),
      QuestionKey::of("https://api.example.test/v1/ostrivel/", kModel, kState, kQuestion),
      QuestionKey::of(kUrl, R"("ozm-1.14.0")", kState, kQuestion),
      QuestionKey::of(kUrl, kModel, R"("The invoice was charged twice.")", kQuestion),
      QuestionKey::of(kUrl, kModel, kState, q2),
  };
  for (const QuestionKey& k : changed) EXPECT_NE(k, base);
}

TEST(QuestionKey, ParseAndHex) {
  auto parsed = QuestionKey::parse(kKey);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->hex(), kKey);
  // A parsed key equals the computed one, so equality goes by the bytes alone.
  EXPECT_EQ(*parsed, QuestionKey::of(kUrl, kModel, kState, kQuestion));
  std::string upper(kKey);
  upper[0] = 'A';
  upper[1] = 'B';
  // Each text is refused: 63 digits, 65 digits, empty, a non-hex G, a final uppercase F, uppercase
  // A and B, a space and a g. So parse takes exactly 64 lowercase hex digits.
  const std::string refused[] = {
      std::string(kKey.substr(0, 63)),
      std::string(kKey) + "0",
      "",
      std::string(kKey.substr(0, 62)) + "0G",
      std::string(kKey.substr(0, 63)) + "F",
      upper,
      std::string(kKey.substr(0, 63)) + " ",
      std::string(kKey.substr(0, 63)) + "g",
  };
  for (const std::string& text : refused) EXPECT_EQ(QuestionKey::parse(text), std::nullopt) << text;
  EXPECT_EQ(QuestionKey::parse(std::string(64, '0'))->bytes, (std::array<std::uint8_t, 32>{}));
}

TEST(Exchange, KnownAnswer) {
  const std::string body = R"({"state":"x","model":"ozm-1.13.0","questions":{}})";
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((recording::Exchange{kUrl, body}.digest()), kRequestDigest);
  // One trailing space in the body changes the digest, so the body is hashed byte for byte and is
  // not reread as JSON.
  EXPECT_NE((recording::Exchange{kUrl, body + " "}.digest()), kRequestDigest);
}

TEST(Exchange, DigestedKeepsEntriesAndReleasesTheState) {
  // This type is local to the test, so digested has to accept element types it does not name; this
  // one has only entries, body and state.
  struct Packed {
    std::vector<int> entries;
    std::string body;
    std::shared_ptr<const std::string> state;
  };
  auto state = std::make_shared<const std::string>("x");
  std::vector<Packed> packed;
  packed.push_back(Packed{{1, 2}, R"({"state":"x","model":"ozm-1.13.0","questions":{}})", state});
  auto kept = recording::digested(std::move(packed), kUrl);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].entries, (std::vector<int>{1, 2}));
  EXPECT_EQ(kept[0].digest, kRequestDigest);
  // Before the call, both the local state and the Packed element owned the string. A count of 1
  // shows that neither kept nor the moved-from vector holds it now.
  EXPECT_EQ(state.use_count(), 1);
}

TEST(ModelJson, QuotesAndEscapes) {
  EXPECT_EQ(*model_json("ozm-1.13.0"), R"("ozm-1.13.0")");
  // Embedded quotes and backslashes are escaped, as a JSON string needs.
  EXPECT_EQ(*model_json("a \"b\" \\"), R"("a \"b\" \\")");
}

TEST(Digest, BytesSha256) {
  EXPECT_EQ(digest::bytes_sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest::bytes_sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Digest, ACopyGoesOnFromWhereTheOriginalStood) {
  digest::Sha256 prefix;
  prefix.update("a");
  // The copy starts from the "a" already fed. The original then takes "b" alone, so the two end at
  // "abc" and "ab".
  digest::Sha256 copy(prefix);
  copy.update("bc");
  prefix.update("b");
  digest::Sha256 second(prefix);
  EXPECT_EQ(digest::hex(copy.finish()), digest::bytes_sha256("abc"));
  EXPECT_EQ(digest::hex(prefix.finish()), digest::bytes_sha256("ab"));
  // update returns something that finish can be called on, so the calls chain.
  EXPECT_EQ(digest::hex(second.update("c").finish()), digest::bytes_sha256("abc"));
}

// Pieces of every length around the block size, fed in random cuts and through copies, hash as
// the library's generic one-shot digest hashes the whole.
TEST(Digest, PiecesAgreeWithTheGenericDigestOfTheWhole) {
  const auto generic = [](std::string_view bytes) {
    digest::Sha256Bytes out{};
    unsigned int length = 0;
    // EVP_Digest returns 1 on success and writes the digest length; the length is not checked
    // here.
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr), 1);
    return digest::hex(out);
  };
  // A fixed seed makes every run feed the same lengths and cuts.
  std::mt19937 random(20261213);
  for (int round = 0; round < 300; ++round) {
    // Lengths 0 to 299 cover the empty input, sizes on both sides of the 64-byte block, and
    // several blocks.
    std::string whole(random() % 300, '\0');
    for (char& c : whole) c = static_cast<char>(random());
    digest::Sha256 sha;
    std::size_t at = 0;
    while (at < whole.size()) {
      // random() % 70 can give 0, so empty updates must change nothing. The min keeps the last
      // piece inside the string.
      const std::size_t piece = std::min<std::size_t>(whole.size() - at, random() % 70);
      sha.update(std::string_view(whole).substr(at, piece));
      at += piece;
      // About one cut in four also checks the digest of the prefix fed so far.
      if (random() % 4 == 0) {
        // A copy finished here leaves the original going on.
        EXPECT_EQ(digest::hex(digest::Sha256(sha).finish()), generic(whole.substr(0, at)));
      }
    }
    EXPECT_EQ(digest::hex(sha.finish()), generic(whole)) << whole.size();
  }
}

TEST(KeyPrefix, KeysEqualThoseHashedWhole) {
  // The state holds a non-ASCII character. The questions include the empty text and one that ends
  // in a line feed.
  const KeyPrefix keys("https://api.example.test/v1/ostrivel", R"("ozm-1.13.0")", R"({"a":"Zürich"})");
  for (const std::string_view question : {"", R"({"verb":"decide","text":"Q?"})", "\u00fc \n"}) {
    EXPECT_EQ(keys.of(question), QuestionKey::of("https://api.example.test/v1/ostrivel", R"("ozm-1.13.0")",
                                                 R"({"a":"Zürich"})", question));
  }
}

}  // namespace
}  // namespace corvantis::core::pack
