// The release gate. Each case runs in a forked child, since the exiting flag never clears.
#include "arrow/gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "embed/embed.hpp"
#include "embed/fork.hpp"
#include "support/arrow_builder.hpp"
#include "support/fork_child.hpp"

namespace corvantis::binding::arrow {
namespace {

namespace embed = testing::embed;
using Clock = std::chrono::steady_clock;
using testing::arrow::Builder;

// A release callback that says it has begun, then sleeps without the GIL until it is let go (or
// for a while), and notes when it ended and whether it held the GIL.
struct Blocking {
  std::atomic<bool> entered{false};
  std::atomic<bool> let_go{false};
  std::atomic<bool> had_gil{false};
  std::atomic<int> releases{0};
  Clock::time_point ended;
};
Blocking blocking;

void blocking_release(ArrowArray* array) {
  blocking.had_gil = PyGILState_Check() != 0;
  blocking.entered = true;
  Py_BEGIN_ALLOW_THREADS;
  const auto until = Clock::now() + std::chrono::milliseconds(300);
  while (!blocking.let_go && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Py_END_ALLOW_THREADS;
  blocking.ended = Clock::now();
  ++blocking.releases;
  array->release = nullptr;
}

Imported blocking_import() {
  Imported imported(true);
  ArrowArray array{};
  array.release = blocking_release;
  imported.chunks.push_back(array);
  return imported;
}

// Waits, without the GIL, until the blocking callback has begun.
void wait_entered() {
  const py::ReleaseGil unlocked;
  while (!blocking.entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class Gate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The module's registration registers `_exit_gate` with `atexit` and installs the gate.
    py::Result<py::Ref> made = embed::fresh_module();
    ASSERT_TRUE(made) << embed::describe(made.error());
    module_ = new py::Ref(std::move(*made));
  }
  // Runs `body` in a forked child holding the GIL; it passes when the body gives 0.
  static void in_child(const std::function<int()>& body) {
    const pid_t child = embed::fork_interpreter(body);
    testing::ChildEnd end;
    {
      const py::ReleaseGil unlocked;
      end = testing::wait_child(child, std::chrono::seconds(10));
    }
    EXPECT_TRUE(end.ok()) << end.describe();
  }
  inline static py::Ref* module_ = nullptr;
};

TEST_F(Gate, AfterTheExitHooksRanOnlyFrameImportsRelease) {
  in_child([] {
    Builder b;
    {
      Imported gated(true);
      gated.chunks = {b.column(Layout::Utf8, {"a"}, {.label = "column"})};
      Imported frame(false);
      frame.chunks = {b.column(Layout::Utf8, {"a"}, {.label = "frame"})};
      // Runs the `atexit` registry, which holds `_exit_gate` since the module was made.
      if (!embed::run("import atexit\natexit._run_exitfuncs()").empty()) return 2;
      if (!gate::EXITING) return 3;
    }
    return b.log.released == std::vector<std::string>{"frame"} ? 0 : 4;
  });
}

TEST_F(Gate, AReleaseUnderWayFinishesBeforeTheExitGateReturns) {
  in_child([] {
    std::thread dropper([] { Imported dropped = blocking_import(); });
    wait_entered();
    // The release holds the gate and waits in the producer with the GIL let go.
    (void)gate::_exit_gate(nullptr, nullptr);
    const Clock::time_point returned = Clock::now();
    {
      const py::ReleaseGil unlocked;
      dropper.join();
    }
    if (blocking.releases != 1 || !blocking.had_gil) return 2;
    return blocking.ended <= returned ? 0 : 3;
  });
}

TEST_F(Gate, AChildForkedWhileAReleaseHoldsTheGateStillPassesIt) {
  // Forks from inside a release from its own thread: the child inherits the parent's read hold
  // but not the thread that would let it go.
  blocking.entered = false;
  blocking.let_go = false;
  std::thread dropper([] { Imported dropped = blocking_import(); });
  wait_entered();
  in_child([] {
    (void)gate::_exit_gate(nullptr, nullptr);
    return 0;
  });
  blocking.let_go = true;
  const py::ReleaseGil unlocked;
  dropper.join();
  EXPECT_EQ(blocking.releases, 1);
  EXPECT_FALSE(gate::EXITING);
}

}  // namespace
}  // namespace corvantis::binding::arrow
