// The agent when memory runs out in the middle of a transfer. Allocations are made to fail from
// inside libcurl's callbacks; the failure must come back to the caller without unwinding through
// libcurl, which would leave the transfer half-done and its connection open for good.
#include "engine/http/agent.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <new>

#include "support/loopback.hpp"

namespace {

// Allocations on this thread larger than this many bytes fail; 0: none fails.
thread_local std::size_t fail_above = 0;

void* allocate(std::size_t size) {
  if (fail_above != 0 && size > fail_above) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using corvantis::engine::http::agent::Agent;
using corvantis::engine::http::agent::Exchange;
using corvantis::testing::Loopback;
using corvantis::testing::Reply;

constexpr std::string_view kBody = R"({"state":"s","model":"m","questions":{"q1":{"type":"noul","instructions":"Is it?"}}})";

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

class FailingAllocations {
 public:
  explicit FailingAllocations(std::size_t above) { fail_above = above; }
  ~FailingAllocations() { fail_above = 0; }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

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
      FailingAllocations failing(256u << 10);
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
