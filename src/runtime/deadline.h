#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace runtime {

/// The run went past its time bound. Its message is the line the run prints.
class TimeoutException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// The process-wide bound of the run. Every wait on a peer (PostgreSQL, the
/// trapper, the store) asks it how long it may still block, so that no
/// blocking call outlives the bound. Without a guard, waits are unbounded.
namespace deadline {

using Clock = std::chrono::steady_clock;

/// The bound in force for as long as the guard lives: from construction the
/// run may last `limit`, and message is the text of the TimeoutException
/// raised once it is exceeded. Guards nest: an inner guard never extends an
/// earlier bound already in force, and its end restores the bound it found.
/// Scoped only (destroyed in the reverse order of construction).
class Guard {
public:
  Guard(Clock::duration limit, std::string message);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

private:
  std::optional<Clock::time_point> m_outer_until;
  std::string m_outer_message;
};

/// Throws TimeoutException when a bound is in force and exceeded.
void check();

/// Milliseconds a wait may still block: -1 (forever) without a guard, else the
/// time left rounded up, at most `cap_ms` when cap_ms >= 0. Throws
/// TimeoutException when no time is left.
int wait_ms(int cap_ms = -1);

} // namespace deadline
} // namespace runtime
