#pragma once

#include "monitoring/zabbix_error.h"
#include "monitoring/zabbix_server.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace monitoring {

/// The bound a run waits for a failover when ZABBIX_FAILOVER_WAIT is not set.
/// Zabbix's default failover delay is 1 minute for an HA cluster and for a
/// proxy group alike. A standby takes over a node that died only after
/// missing its heartbeat for the delay and two or three more of its 5 s
/// checks, and the retry that finds it may come one pause later: a killed
/// 6.0 node with the default delay was replaced after 82.8 s, and its
/// checks drift on a loaded database. A group's members learn the new owner
/// with their next configuration (every 10 s in 7.0). 120 s covers that with
/// room, and with the time kept for the rest of the run (k_kept_after_wait)
/// still fits the run's 300 s.
inline constexpr std::chrono::seconds k_default_failover_wait{120};

/// The most ZABBIX_FAILOVER_WAIT may ask: the run's 300 s less the time kept
/// after a wait.
inline constexpr std::chrono::seconds k_max_failover_wait{240};

/// What a wait always leaves of the run's bound: the rest of the publication
/// and the store step (its upkeep, and ingestion retried for up to 10 s).
inline constexpr std::chrono::seconds k_kept_after_wait{60};

/// How long a run may wait for a failover to end (ZABBIX_FAILOVER_WAIT).
struct FailoverWaitOptions {
  /// The most the run waits, over all its waits; 0: it never waits.
  std::chrono::seconds bound{0};
  /// Whether a lone configured server that takes no connection is waited
  /// for too. A lone server that refuses is most often a wrong address, so
  /// only an operator who set the bound asks for this.
  bool lone_server = false;
};

/// The run's waits for a failover under way: a cluster with no active node
/// yet, a proxy group that has not yet moved the host from a stopped proxy.
/// Short pauses first (0.5 s), each twice the one before, up to 5 s: a
/// graceful switch of nodes takes seconds, a node that died takes the
/// cluster's failover delay.
class FailoverWait {
public:
  /// `notice` receives each line the waits write (with its line feed); none:
  /// they are not written.
  FailoverWait(FailoverWaitOptions options,
               std::function<void(const std::string&)> notice);

  /// After `failure`: when it is a failover window these options wait for
  /// and the bound leaves time, pauses and returns true, and the request may
  /// be tried again from the start of the route. The first pause of a wait
  /// writes one "Aviso:" line: the failure, what the run waits for and for
  /// at most how long. Returns false otherwise (the caller throws
  /// `failure`), also once the bound is used up. A wait never ends later
  /// than k_kept_after_wait before the run's bound; lets
  /// runtime::TimeoutException through.
  bool pause(const ZabbixError& failure);

  /// A request went through at `server`: when the run was waiting, writes
  /// one line saying how long the wait took.
  void resumed(const ZabbixServer& server);

  /// Whether a wait is under way: a failure paused the run and no request
  /// has gone through since.
  bool waiting() const { return m_since.has_value(); }

private:
  using Clock = std::chrono::steady_clock;
  void end_wait(Clock::time_point now);

  FailoverWaitOptions m_options;
  std::function<void(const std::string&)> m_notice;
  Clock::duration m_used{0}; // waited in earlier waits of the run
  std::optional<Clock::time_point> m_since; // the wait under way began
  Clock::time_point m_until;
  std::chrono::milliseconds m_pause{0};
};

} // namespace monitoring
