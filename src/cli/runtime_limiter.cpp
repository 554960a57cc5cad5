#include "cli/runtime_limiter.h"

#include <algorithm>
#include <string>
#include <unistd.h>

namespace cli {
namespace {

constexpr char k_timeout_line[] =
    "Tempo limite de execução excedido: a execução foi interrompida.\n";

// Time the deadline-aware waits get to unwind normally before the watchdog
// ends the process.
constexpr std::chrono::milliseconds k_watchdog_grace{5000};

extern "C" void on_watchdog(int /*signal*/) {
  // Only async-signal-safe calls here: the run is stuck in a call that no
  // deadline reaches, so end it the way an exceeded bound ends.
  const ssize_t ignored =
      write(STDOUT_FILENO, k_timeout_line, sizeof k_timeout_line - 1);
  static_cast<void>(ignored);
  _exit(0);
}

itimerval timer_of(std::chrono::microseconds after) {
  itimerval timer{};
  const auto us = after.count();
  timer.it_value.tv_sec = static_cast<time_t>(us / 1'000'000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  return timer;
}

std::chrono::microseconds remaining(const itimerval& timer) {
  return std::chrono::seconds(timer.it_value.tv_sec)
         + std::chrono::microseconds(timer.it_value.tv_usec);
}

std::string timeout_message() {
  return {k_timeout_line, sizeof k_timeout_line - 2}; // without its line feed
}

} // namespace

runtime_limiter::runtime_limiter(int seconds)
    : runtime_limiter(
        std::chrono::milliseconds(std::chrono::seconds(seconds))) {}

runtime_limiter::runtime_limiter(std::chrono::milliseconds limit)
    : m_bound(limit, timeout_message()),
      m_start(runtime::deadline::Clock::now()) {
  struct sigaction action {};
  action.sa_handler = on_watchdog;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, &m_outer_action);
  const itimerval watchdog = timer_of(limit + k_watchdog_grace);
  setitimer(ITIMER_REAL, &watchdog, &m_outer_timer);
}

runtime_limiter::~runtime_limiter() {
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &m_outer_action, nullptr);
  const auto outer = remaining(m_outer_timer);
  if (outer > std::chrono::microseconds::zero()) {
    // An outer timer keeps its due time; one already due fires at once.
    const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(
        runtime::deadline::Clock::now() - m_start);
    itimerval timer =
        timer_of(std::max(outer - spent, std::chrono::microseconds(1)));
    timer.it_interval = m_outer_timer.it_interval;
    setitimer(ITIMER_REAL, &timer, nullptr);
  }
}

} // namespace cli
