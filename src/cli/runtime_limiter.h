#pragma once

#include "runtime/deadline.h"

#include <chrono>
#include <csignal>
#include <sys/time.h>

namespace cli {

/// The bound handed to runtime_limiter: 300 seconds of wall time.
inline constexpr int RUNTIME_LIMIT = 300;

/// The run's time bound, in force from construction to destruction.
///
/// Every wait on a peer asks the process deadline how long it may still
/// block, so an exceeded bound interrupts the step in progress with
/// runtime::TimeoutException, even on a peer that accepted the connection and
/// never answers. As a last resort, for a call that cannot be bounded (a
/// name lookup inside a library), a watchdog signal fires a few seconds
/// after the bound, writes the time-out line with async-signal-safe calls and
/// ends the process with status 0. On leaving, the signal's disposition and
/// the interval timer are put back as they were found (the timer less the
/// time spent here), and the deadline's bound is the one found.
class runtime_limiter {
public:
  /// Bound in seconds, as the front end passes RUNTIME_LIMIT.
  explicit runtime_limiter(int seconds);
  /// Any bound; tests use short ones.
  explicit runtime_limiter(std::chrono::milliseconds limit);
  ~runtime_limiter();

  runtime_limiter(const runtime_limiter&) = delete;
  runtime_limiter& operator=(const runtime_limiter&) = delete;

private:
  runtime::deadline::Guard m_bound;
  struct sigaction m_outer_action {};
  itimerval m_outer_timer{};
  runtime::deadline::Clock::time_point m_start;
};

} // namespace cli
