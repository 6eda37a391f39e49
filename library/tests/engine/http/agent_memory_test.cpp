// The agent when memory runs out in the middle of a transfer. Allocations are made to fail from
// inside libcurl's callbacks; the failure must come back to the caller without unwinding through
// libcurl, which would leave the transfer half-done and its connection open for good.
#include "engine/http/agent.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <new>

#include "support/failing_new.hpp"
#include "support/loopback.hpp"

namespace {

using namespace std::chrono_literals;
using corvantis::engine::http::agent::Agent;
using corvantis::engine::http::agent::Exchange;
using corvantis::testing::Loopback;
using corvantis::testing::Reply;
using corvantis::testing::failing_new::Failing;

constexpr std::string_view kBody =
    R"({"state":"s","model":"m","questions":{"q1":{"type":"noul","instructions":"Is it?"}}})";

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(AgentMemory, AFailedAllocationWhileReadingEndsTheTransferAndClosesItsConnection) {
  {
    // Whatever libcurl and the TLS library set up once per process is set up before counting.
    Loopback server;
    Agent warm({});
    ASSERT_EQ(warm.post(server.url(), kBody, "", 5s, 1 << 20).kind, Exchange::Kind::Answer);
  }
  const std::size_t before = open_descriptors();
  {
    Loopback server;
    Agent a({});
    // A large 2xx body grows the reply buffer past the allocation limit inside the write callback.
    server.push(Reply{.pad_to = 4u << 20});
    {
      Failing failing(256u << 10);
      EXPECT_THROW(a.post(server.url(), kBody, "", 5s, 64u << 20), std::bad_alloc);
    }
    // The agent goes on working.
    const Exchange next = a.post(server.url(), kBody, "", 5s, 1 << 20);
    EXPECT_EQ(next.kind, Exchange::Kind::Answer);
    EXPECT_EQ(next.status, 200);
  }
  // Every connection of the agent and the server is closed again.
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
