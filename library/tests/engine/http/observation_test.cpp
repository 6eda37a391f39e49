/*
 * Checks how response details become observations. ResponseInfo::of keeps a server time only when
 * it is plain decimal digits that fit in 64 bits. It keeps a request id only when the id is short,
 * uses safe characters and is not a fragment of the request's body, address or key. wall_ms rounds
 * elapsed time up to whole milliseconds, with a floor of one. visible passes only printable ASCII,
 * space and tab.
 */
#include "engine/http/observation.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/http/client.hpp"

namespace {

using corvantis::engine::http::Request;
using corvantis::engine::http::observation::ResponseInfo;
using corvantis::engine::http::observation::visible;

TEST(ResponseInfo, ServerTimeIsPlainDigitsThatFit) {
  Request request{.url = "http://127.0.0.1:9/ostrivel", .body = "{}"};
  // The largest 64-bit value is kept, and one more overflows to no server time. A sign, a leading
  // space, a unit suffix, empty text or no header also give none.
  struct Case {
    std::optional<std::string_view> text;
    std::optional<std::uint64_t> want;
  } cases[] = {{"12", 12},
               {"0", 0},
               {"18446744073709551615", 18446744073709551615u},
               {"18446744073709551616", {}},
               {"", {}},
               {"+12", {}},
               {" 12", {}},
               {"12ms", {}},
               {{}, {}}};
  for (const auto& c : cases) EXPECT_EQ(ResponseInfo::of(200, c.text, {}, request).server_ms, c.want);
  EXPECT_EQ(ResponseInfo::of(503, {}, {}, request).status, 503);
}

TEST(ResponseInfo, RequestIdIsShownOnlyWhenWellFormedAndSafe) {
  const std::string body = R"({"state":"order 7f3a-991 was late","model":"m","questions":{}})";
  Request request{.url = "https://api.example.test/v2/ostrivel", .body = body, .key = "sk-live-abc123"};
  // 128 bytes is the longest id accepted, so appending one byte to it is refused.
  const std::string longest(128, 'a');
  struct Case {
    std::string_view id;
    bool shown;
  } cases[] = {
      {"req_01H.x-Y", true}, {longest, true},  {longest + "a", false},                       // 129 bytes
      {"", false},           {"req 1", false}, {"req/1", false},       {"7f3a-991", false},  // a fragment of the body
      {"v2", false},      // a fragment of the address
      {"abc123", false},  // a fragment of the key
  };
  for (const auto& c : cases) {
    auto info = ResponseInfo::of(200, {}, c.id, request);
    EXPECT_EQ(info.request_id.has_value(), c.shown) << c.id;
    if (c.shown) {
      EXPECT_EQ(*info.request_id, c.id);
    }
  }
  // Without a key nothing is dropped for being inside it.
  Request keyless{.url = "http://127.0.0.1:9/ostrivel", .body = "{}", .key = ""};
  EXPECT_EQ(ResponseInfo::of(200, {}, "abc123", keyless).request_id, "abc123");
}

TEST(WallMs, RoundsUpToWholeMillisecondsAndIsNeverZero) {
  using namespace std::chrono_literals;
  using corvantis::engine::http::observation::wall_ms;
  // Zero and negative durations both give 1. 1'000'001 ns is just over 1 ms, so it rounds up to 2.
  // The largest duration, 9'223'372'036'854'775'807 ns, rounds up to 9'223'372'036'855 ms.
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::uint64_t want;
  } cases[] = {{0ns, 1},       {-5ms, 1},          {1ns, 1},
               {999'999ns, 1}, {1ms, 1},           {1'000'001ns, 2},
               {120ms, 120},   {120ms + 1ns, 121}, {std::chrono::nanoseconds::max(), 9'223'372'036'855}};
  for (const auto& c : cases) EXPECT_EQ(wall_ms(c.elapsed), c.want) << c.elapsed.count();
}

TEST(Visible, OnlyPrintableAsciiSpaceAndTab) {
  EXPECT_EQ(visible(std::string("a b\tc~")), "a b\tc~");
  EXPECT_EQ(visible(std::string("a\x01")), std::nullopt);
  EXPECT_EQ(visible(std::string("a\x7f")), std::nullopt);
  // These are the two bytes of a UTF-8 character outside ASCII, so the whole text is refused.
  EXPECT_EQ(visible(std::string("caf\xc3\xa9")), std::nullopt);
  EXPECT_EQ(visible(std::nullopt), std::nullopt);
}

}  // namespace
