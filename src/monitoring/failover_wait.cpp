/*
 * Paces a run's retries while a monitoring server's failover is under way. pause decides from the
 * failure and the options whether to wait, opens a wait with a budget on its first call, then
 * sleeps with doubling pauses; resumed closes the wait when a request gets through. Time spent in
 * closed waits accumulates in m_used, so all waits of a run share one bound, and each wait is also
 * capped by what the run's deadline leaves.
 */
#include "monitoring/failover_wait.h"

#include "runtime/deadline.h"

#include <algorithm>
#include <poll.h>

namespace monitoring {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds k_first_pause = 500ms;
constexpr std::chrono::milliseconds k_longest_pause = 5s;

std::string awaited(Failover failover) {
  switch (failover) {
  case Failover::cluster:
    return "um nó do cluster assuma";
  case Failover::lone_server:
    return "o servidor volte a aceitar conexões";
  case Failover::owner:
    return "o grupo de proxies passe o host a outro proxy, numa revisão "
           "mais nova";
  }
  return {};
}

// Tenths of a second with a decimal comma, as the operator reads them.
std::string seconds_text(std::chrono::steady_clock::duration d) {
  // Rounds to milliseconds, then drops to tenths: 82 849 ms gives 828 tenths, printed "82,8".
  const auto tenths =
      std::chrono::round<std::chrono::milliseconds>(d).count() / 100;
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10);
}

} // namespace

FailoverWait::FailoverWait(FailoverWaitOptions options,
                           std::function<void(const std::string&)> notice)
    : m_options(options), m_notice(std::move(notice)) {}

bool FailoverWait::pause(const ZabbixError& failure) {
  const auto now = Clock::now();
  const auto failover = failure.failover();
  // A failure with no failover kind, a zero bound, or a lone server that was not opted in ends any
  // open wait and is not retried.
  if (!failover || m_options.bound <= 0s
      || (*failover == Failover::lone_server && !m_options.lone_server)) {
    end_wait(now);
    return false;
  }
  // Opening a wait: the budget is the bound less the time used in earlier waits, then capped by
  // the run's remaining time less k_kept_after_wait. For example, with a 120 s bound, 30 s used
  // and 100 s left in the run, the budget is min(90, 40), that is 40 s.
  if (!m_since) {
    auto budget =
        std::chrono::duration_cast<Clock::duration>(m_options.bound) - m_used;
    // -1 when the run has no bound (the sender used on its own).
    const int run_left = runtime::deadline::wait_ms();
    if (run_left >= 0) {
      budget = std::min<Clock::duration>(
          budget, std::chrono::milliseconds(run_left) - k_kept_after_wait);
    }
    // With no budget left it returns false without opening a wait.
    if (budget <= 0s) {
      return false;
    }
    m_since = now;
    m_until = now + budget;
    m_pause = k_first_pause;
    if (m_notice) {
      m_notice("Aviso: " + std::string(failure.what()) + "; aguardando até "
               + std::to_string(
                   std::chrono::floor<std::chrono::seconds>(budget).count())
               + " s que " + awaited(*failover) + " (ZABBIX_FAILOVER_WAIT).\n");
    }
  }
  if (now >= m_until) {
    end_wait(now);
    return false;
  }
  // The pauses go 0.5, 1, 2, 4, 5, 5 s and so on, each cut to what is left before m_until.
  const auto pause = std::min<Clock::duration>(m_pause, m_until - now);
  m_pause = std::min(m_pause * 2, k_longest_pause);
  // poll() with no descriptors is a sleep that the run's bound cuts short.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(pause).count();
  ::poll(nullptr, 0, runtime::deadline::wait_ms(static_cast<int>(ms)));
  runtime::deadline::check();
  return true;
}

void FailoverWait::resumed(const ZabbixServer& server) {
  if (!m_since) {
    return;
  }
  const auto waited = Clock::now() - *m_since;
  // end_wait adds the time of this wait to m_used before the notice is written.
  end_wait(Clock::now());
  if (m_notice) {
    m_notice("Aviso: a espera terminou após " + seconds_text(waited)
             + " s: " + server_text(server)
             + " recebeu o pedido, e a publicação continua.\n");
  }
}

void FailoverWait::end_wait(Clock::time_point now) {
  if (m_since) {
    m_used += now - *m_since;
    m_since.reset();
  }
}

} // namespace monitoring
