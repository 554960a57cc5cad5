// A second bound must neither lift nor stretch the one in force: the run's
// 300 s hold however a step bounds itself inside it.
#include "runtime/deadline.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
namespace deadline = runtime::deadline;

TEST(DeadlineGuard, NestsWithoutStretchingOrLiftingTheBoundInForce) {
  EXPECT_EQ(deadline::wait_ms(), -1);
  {
    const deadline::Guard outer(60s, "outer");
    {
      // Later than the outer bound: the outer one stays in force.
      const deadline::Guard later(600s, "later");
      EXPECT_LE(deadline::wait_ms(), 60'000);
    }
    {
      // Earlier: it decides while it lives, with its own message.
      const deadline::Guard spent(0ms, "inner");
      EXPECT_THROW(
          {
            try {
              deadline::check();
            } catch (const runtime::TimeoutException& e) {
              EXPECT_STREQ(e.what(), "inner");
              throw;
            }
          },
          runtime::TimeoutException);
    }
    // Each end restored the bound it found.
    EXPECT_NO_THROW(deadline::check());
    EXPECT_GT(deadline::wait_ms(), 50'000);
    EXPECT_LE(deadline::wait_ms(), 60'000);
  }
  EXPECT_EQ(deadline::wait_ms(), -1);
}

} // namespace
