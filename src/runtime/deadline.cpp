/*
 * Holds the run's one bound in two process globals: each Guard installs the earlier of its own
 * bound and the one in force, then restores the pair it found, while check and wait_ms compare the
 * clock with it.
 */
#include "runtime/deadline.h"

namespace runtime::deadline {
namespace {

// The run is single-threaded; the bound is plain process state.
std::optional<Clock::time_point> g_until;
std::string g_message;

} // namespace

Guard::Guard(Clock::duration limit, std::string message)
    : m_outer_until(g_until), m_outer_message(g_message) {
  const auto until = Clock::now() + limit;
  if (!g_until || until < *g_until) {
    g_until = until;
    g_message = std::move(message);
  }
}

Guard::~Guard() {
  g_until = m_outer_until;
  g_message = std::move(m_outer_message);
}

void check() {
  if (g_until && Clock::now() >= *g_until) {
    throw TimeoutException(g_message);
  }
}

int wait_ms(int cap_ms) {
  if (!g_until) {
    return cap_ms;
  }
  const auto left = *g_until - Clock::now();
  if (left <= Clock::duration::zero()) {
    throw TimeoutException(g_message);
  }
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  if (cap_ms >= 0 && ms > cap_ms) {
    return cap_ms;
  }
  // Clamped so that a bound far ahead still fits the int result.
  return ms > 2'000'000'000 ? 2'000'000'000 : static_cast<int>(ms);
}

} // namespace runtime::deadline
