#include "runtime/socket_wait.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <poll.h>
#include <system_error>

namespace runtime {
namespace {

// What is left of the wait's own limit, in poll()'s whole milliseconds
// rounded up (so the wait never ends just short of it); -1 without one.
int own_cap_ms(std::optional<deadline::Clock::time_point> until) {
  if (!until) {
    return -1;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                        *until - deadline::Clock::now())
                        .count();
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

} // namespace

bool wait_socket(int fd,
                 short events,
                 std::optional<deadline::Clock::time_point> until) {
  for (;;) {
    // The step's own limit is judged before the run's bound, so that a step
    // that runs out of its own time says so in its own words.
    if (until && deadline::Clock::now() >= *until) {
      return false;
    }
    pollfd pfd{fd, events, 0};
    const int rc = ::poll(&pfd, 1, deadline::wait_ms(own_cap_ms(until)));
    if (rc > 0) {
      return true;
    }
    if (rc < 0 && errno != EINTR) {
      throw std::system_error(errno, std::system_category(), "poll");
    }
  }
}

} // namespace runtime
