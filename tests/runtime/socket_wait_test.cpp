// The one wait on a socket that billing and transport share: what each way
// a poll() can end makes of the wait.
#include "runtime/socket_wait.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <ostream>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <system_error>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using runtime::deadline::Clock;

// Both ends of a local stream: the case waits on the first and acts on the
// second.
struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

// A condition in force while one case waits, undone when the scope goes.
using Scope = std::shared_ptr<void>;

Scope undo(std::function<void()> restore) {
  return Scope(nullptr, [restore = std::move(restore)](void*) { restore(); });
}

Scope quiet(SocketPair&) {
  return {};
}

Scope bytes_waiting(SocketPair& pair) {
  EXPECT_EQ(::write(pair.fds[1], "x", 1), 1);
  return {};
}

// poll() refuses more descriptors than RLIMIT_NOFILE allows (EINVAL): with
// the limit at zero it refuses even one, a failure no retry can cure.
Scope no_descriptors(SocketPair&) {
  rlimit saved{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 0;
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  return undo([saved] { ::setrlimit(RLIMIT_NOFILE, &saved); });
}

void ignore_signal(int) {}

// SIGALRM, with a handler that does nothing, interrupts the wait (EINTR)
// 10 ms in.
Scope alarm_soon(SocketPair&) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  struct sigaction saved {};
  ::sigaction(SIGALRM, &action, &saved);
  itimerval timer{};
  timer.it_value.tv_usec = 10'000;
  ::setitimer(ITIMER_REAL, &timer, nullptr);
  return undo([saved] {
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &saved, nullptr);
  });
}

Scope bound_gone(SocketPair&) {
  return std::make_shared<runtime::deadline::Guard>(0s, "tempo esgotado");
}

enum class Outcome { ready, timed_out, poll_failed, run_bound };

void PrintTo(Outcome outcome, std::ostream* os) {
  constexpr const char* names[] = {
      "ready", "timed out", "poll failed", "run's bound"};
  *os << names[static_cast<int>(outcome)];
}

// How a wait ended, read once the case's condition is undone.
Outcome outcome(bool ready, const std::exception_ptr& error) {
  if (!error) {
    return ready ? Outcome::ready : Outcome::timed_out;
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::invalid_argument);
    EXPECT_STREQ(e.what(), "poll: Invalid argument");
    return Outcome::poll_failed;
  } catch (const runtime::TimeoutException& e) {
    EXPECT_STREQ(e.what(), "tempo esgotado");
    return Outcome::run_bound;
  }
}

struct Case {
  const char* name;
  short events;
  Scope (*arrange)(SocketPair&);
  std::optional<Clock::duration> limit;
  Outcome expected;
};

// Waits as the case says, with its condition in force while it waits.
Outcome run(const Case& c) {
  SocketPair pair;
  Scope scope = c.arrange(pair);
  std::optional<Clock::time_point> until;
  if (c.limit) {
    until = Clock::now() + *c.limit;
  }
  bool ready = false;
  std::exception_ptr error;
  try {
    ready = runtime::wait_socket(pair.fds[0], c.events, until);
  } catch (...) {
    error = std::current_exception();
  }
  scope.reset();
  return outcome(ready, error);
}

TEST(SocketWait, EndsAsPollSays) {
  // clang-format off
  const Case cases[] = {
      {"bytes waiting", POLLIN, bytes_waiting, 1s, Outcome::ready},
      {"room to write", POLLOUT, quiet, 1s, Outcome::ready},
      {"a silent peer", POLLIN, quiet, 20ms, Outcome::timed_out},
      {"a signal goes round again", POLLIN, alarm_soon, 200ms, Outcome::timed_out},
      {"the run's bound, no limit", POLLIN, bound_gone, std::nullopt, Outcome::run_bound},
      // The step's own limit speaks first, in its own words.
      {"a limit already passed", POLLIN, bound_gone, 0ms, Outcome::timed_out},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c), c.expected);
  }
}

TEST(SocketWait, PollFailureEndsTheWaitAtOnce) {
#ifdef TARVO_SANITIZED
  GTEST_SKIP() << "the sanitizers' checks open descriptors, and this case "
                  "leaves none to open";
#endif
  // Were it to go round again, the wait would end timed out.
  EXPECT_EQ(run({"", POLLIN, no_descriptors, 1s, Outcome::poll_failed}),
            Outcome::poll_failed);
}

} // namespace
