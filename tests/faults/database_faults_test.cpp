// The billing database as a faulty peer: nothing is published when it
// fails, and the run ends with the step and libpq's own words.
#include "cli/collection_pass.h"
#include "cli/runtime_limiter.h"
#include "faults/fault_matrix.h"
#include "faults/fault_run.h"
#include "faults/tcp_peers.h"
#include "runtime/deadline.h"
#include "support/library_words.h"

#include <csignal>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace {

using faults::FakeStore;
using faults::outcome;
using test_support::FakeTrapper;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;
using namespace std::chrono_literals;

// Runs the program against a database peer that fails in one way per test and checks that the run
// ends with the expected exit status, stdout and stderr, while the trapper and the fake store
// receive nothing. The failures are a refused port, a silent listener, relays that delay, stall or
// cut the reply, garbage, a refused statement, refused credentials and TLS that cannot be had.
// Each test starts its peers first, then points the settings' db_ip and db_port at them. It runs
// the program either as a child through run() or in-process through cli::run_collection_pass under
// a short runtime_limiter, and passes its case to faults::record. Each test passes k_file and its
// own __LINE__ to faults::fault_address.
constexpr int k_file = 1;
// Peer name under which every case in this file is passed to faults::record.
constexpr std::string_view k_peer = "PostgreSQL";

// Fixture with the checks shared by these tests; settings(), run() and m_env come from
// faults::FaultRun.
class DatabaseFaults : public faults::FaultRun {
protected:
  // Nothing of the pass may reach the other peers once the database fails.
  static void expect_nothing_sent(const FakeTrapper& trapper,
                                  const FakeStore& store) {
    EXPECT_TRUE(trapper.received().empty());
    // Both request logs of the store are checked, sql and rows, so a write through either path
    // counts as a send.
    EXPECT_TRUE(store.sql->requests().empty());
    EXPECT_TRUE(store.rows->requests().empty());
  }

  // Fixed start of the stderr line for a failed connect; tests add libpq's text after it and
  // compare either with StartsWith or with the whole line.
  static std::string connect_prefix() {
    return "Falha na execução: conectar ao banco de dados: ";
  }
};

TEST_F(DatabaseFaults, RefusedConnectionEndsTheRunBeforeAnySend) {
  const auto address = faults::fault_address(k_file, __LINE__);
  // No peer is started on this port, so the program's connect is refused, as the test name says.
  const auto port = faults::unused_port(address);
  FakeTrapper trapper;
  FakeStore store(address, faults::complete_table());
  // settings() aims the program at the fake store's rows port; db_ip and db_port are then replaced
  // so that only the database connection meets the fault.
  auto s = settings(address, store.rows_port());
  s.db_ip = address;
  s.db_port = std::to_string(port);
  const auto r = run(s, faults::zabbix_server_of(trapper));
  // Status 1 with an empty stdout is how a failed pass ends when run as a process.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // libpq's words and strerror's follow the program's prefix.
  EXPECT_THAT(r.err,
              test_support::with_library_cause(connect_prefix() + "<cause>\n"));
  expect_nothing_sent(trapper, store);
  faults::record(k_peer, "refused", outcome(r, "nothing sent"), r.elapsed);
}

TEST_F(DatabaseFaults, SilentServerIsStoppedByTheRunBound) {
  const auto address = faults::fault_address(k_file, __LINE__);
  // Accepts the connection and never answers, so libpq waits on the server's first reply with no
  // limit of its own.
  faults::SilentPeer peer(address);
  FakeTrapper trapper;
  FakeStore store(address, faults::complete_table());
  auto s = settings(address, store.rows_port());
  s.db_ip = address;
  s.db_port = std::to_string(peer.port());
  std::ostringstream out;
  std::ostringstream err;
  // Taken before the lambda, so elapsed covers the connect as well as the wait.
  const auto start = std::chrono::steady_clock::now();
  // The real bound is 300 s; the same limiter with 500 ms.
  EXPECT_THAT(
      [&] {
        // The guard lives only inside the lambda; when it fires, run_collection_pass throws a
        // TimeoutException whose message must equal k_timeout_line exactly.
        const cli::runtime_limiter guard(500ms);
        cli::run_collection_pass(
            s, {{"ZABBIX_SERVER", faults::zabbix_server_of(trapper)}}, out, err);
      },
      ThrowsMessage<runtime::TimeoutException>(
          Eq(std::string(faults::k_timeout_line))));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // At least the 500 ms bound and well under 3 s, so it was the limiter that ended the pass and
  // not a later timeout.
  EXPECT_GE(elapsed, 500ms);
  EXPECT_LT(elapsed, 3s);
  // One accepted connection: the program made a single attempt and stayed in it.
  EXPECT_EQ(peer.accepted(), 1);
  EXPECT_EQ(out.str(), "");
  expect_nothing_sent(trapper, store);
  faults::record(k_peer,
                 "never answers (accepts, then silent)",
                 "library, bound 500 ms: TimeoutException \"Tempo limite…\" "
                 "(front end: that line on stdout, exit 0); nothing sent",
                 elapsed);
}

TEST_F(DatabaseFaults, PasswordLeavesTheProcessListWhileThePassWaits) {
  const auto address = faults::fault_address(k_file, __LINE__);
  const faults::SilentPeer peer(address);
  // No store port is given: this run is killed before it could send anything.
  auto s = settings(address);
  s.db_ip = address;
  s.db_port = std::to_string(peer.port());
  s.db_password = "senha-no-ps";
  const support::SpawnVectors vectors(faults::argv_of(s), {});
  pid_t pid = -1;
  // The binary is spawned directly rather than through run(), so the test can read /proc while the
  // process is still waiting on the silent peer.
  ASSERT_EQ(
      ::posix_spawn(
          &pid, TARVO_BINARY, nullptr, nullptr, vectors.argv(), vectors.envp()),
      0);
  // Once it knocks at the database it has read and hidden its arguments.
  const auto until = std::chrono::steady_clock::now() + 5s;
  // Polls every 10 ms, for at most 5 s, for the first accept; if it never comes, the check on
  // accepted() below fails.
  while (peer.accepted() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  std::ostringstream cmdline;
  // /proc/<pid>/cmdline holds the arguments as the process shows them now, each followed by a NUL
  // byte.
  cmdline << std::ifstream("/proc/" + std::to_string(pid) + "/cmdline").rdbuf();
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(peer.accepted(), 1);
  std::string expected;
  for (auto argument : faults::argv_of(s)) {
    // The ternary yields a std::string, so + '\0' appends a real NUL, matching /proc's separator
    // after every argument, the last included. The mask has 11 'x', as many characters as
    // "senha-no-ps".
    expected += (argument == s.db_password ? "xxxxxxxxxxx" : argument) + '\0';
  }
  EXPECT_EQ(cmdline.str(), expected);
}

TEST_F(DatabaseFaults, ServerStallingMidStatementIsStoppedByTheRunBound) {
  const auto address = faults::fault_address(k_file, __LINE__);
  // Relay to the real cluster. cut_after names the table that the first statement reads, and stall
  // is set, so the handshake succeeds and the pass hangs mid-statement rather than at connect.
  faults::FaultyRelay relay(
      {.listen_address = address,
       .target_host = m_env.host,
       .target_port = static_cast<std::uint16_t>(std::stoi(m_env.port)),
       .delay = 0ms,
       .cut_after = "financeiro_titulo",
       .cut_bytes = 0,
       .stall = true});
  FakeTrapper trapper;
  FakeStore store(address, faults::complete_table());
  auto s = settings(address, store.rows_port());
  s.db_ip = address;
  s.db_port = std::to_string(relay.port());
  std::ostringstream out;
  std::ostringstream err;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(
      [&] {
        const cli::runtime_limiter guard(800ms);
        cli::run_collection_pass(
            s, {{"ZABBIX_SERVER", faults::zabbix_server_of(trapper)}}, out, err);
      },
      ThrowsMessage<runtime::TimeoutException>(
          Eq(std::string(faults::k_timeout_line))));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // Confirms that the relay reached its cut point, so the timeout came from the stall and not from
  // a failed connect.
  EXPECT_TRUE(relay.did_cut());
  EXPECT_GE(elapsed, 800ms);
  EXPECT_LT(elapsed, 3s);
  expect_nothing_sent(trapper, store);
  faults::record(k_peer,
                 "stalls mid-statement",
                 "library, bound 800 ms: TimeoutException while waiting for "
                 "the overdue rows; nothing sent",
                 elapsed);
}

TEST_F(DatabaseFaults, SlowServerOnlyMakesTheRunSlower) {
  const auto address = faults::fault_address(k_file, __LINE__);
  // Same relay, with no cut and a 150 ms delay on each reply chunk; the run must still succeed.
  faults::FaultyRelay relay(
      {.listen_address = address,
       .target_host = m_env.host,
       .target_port = static_cast<std::uint16_t>(std::stoi(m_env.port)),
       .delay = 150ms,
       .cut_after = std::nullopt,
       .cut_bytes = 0,
       .stall = false});
  FakeTrapper trapper;
  FakeStore store(address, faults::complete_table());
  auto s = settings(address, store.rows_port());
  s.db_ip = address;
  s.db_port = std::to_string(relay.port());
  const auto r = run(s, faults::zabbix_server_of(trapper));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "OK\n");
  // Worked bound: at least four delayed chunks, 4 × 150 ms = 600 ms.
  EXPECT_GE(r.elapsed, 600ms); // several round trips, each held back
  EXPECT_EQ(trapper.received().size(), faults::k_fixture_sends);
  // Every one of the fixture's 11 rows still reaches the store.
  EXPECT_EQ(store.rows_received(), 11U);
  faults::record(k_peer,
                 "slow (150 ms before every reply chunk)",
                 outcome(r, "all 27 values and 11 rows sent"),
                 r.elapsed);
}

TEST_F(DatabaseFaults, GarbageInsteadOfTheProtocolIsAConnectionError) {
  const auto address = faults::fault_address(k_file, __LINE__);
  // Under libpq's default sslmode the first packet is an SSLRequest, so an answer other than 'S'
  // or 'N' gives the SSL-negotiation error checked below.
  faults::GarbagePeer peer(address, "HTTP/1.1 400 Bad Request\r\n\r\n");
  FakeTrapper trapper;
  FakeStore store(address, faults::complete_table());
  auto s = settings(address, store.rows_port());
  s.db_ip = address;
  s.db_port = std::to_string(peer.port());
  const auto r = run(s, faults::zabbix_server_of(trapper));
  EXPECT_EQ(r.status, 1);
  // Signal 0: the process exited on its own and was not killed.
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith(connect_prefix()));
  EXPECT_THAT(r.err, HasSubstr("received invalid response to SSL negotiation"));
  // Exactly one newline: the whole error is a single line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  expect_nothing_sent(trapper, store);
  faults::record(k_peer, "garbage", outcome(r, "nothing sent"), r.elapsed);
}

TEST_F(DatabaseFaults, ReplyCutMidStatementEndsTheRunWithoutASignal) {
  const auto address = faults::fault_address(k_file, __LINE__);
  // cut_bytes = 7: the relay forwards 7 bytes of the first result after its cut point, then
  // closes.
  faults::FaultyRelay relay(
      {.listen_address = address,
       .target_host = m_env.host,
       .target_port = static_cast<std::uint16_t>(std::stoi(m_env.port)),
       .delay = 0ms,
       .cut_after = "financeiro_titulo",
       .cut_bytes = 7,
       .stall = false});
  FakeTrapper trapper;
  FakeStore store(address, faults::complete_table());
  auto s = settings(address, store.rows_port());
  s.db_ip = address;
  s.db_port = std::to_string(relay.port());
  const auto r = run(s, faults::zabbix_server_of(trapper));
  EXPECT_TRUE(relay.did_cut());
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The step named here is the query, not the connect, because the connection had succeeded.
  // libpq's two-line message appears joined by a single space.
  EXPECT_EQ(r.err,
            "Falha na execução: consultar clientes em atraso: server closed "
            "the connection unexpectedly This probably means the server "
            "terminated abnormally before or while processing the "
            "request.\n");
  expect_nothing_sent(trapper, store);
  faults::record(k_peer,
                 "cut mid-way (7 bytes of the first result, then closed)",
                 outcome(r, "nothing sent"),
                 r.elapsed);
}

TEST_F(DatabaseFaults, ServerClosingRightAwayIsAConnectionError) {
  const auto address = faults::fault_address(k_file, __LINE__);
  // An empty reply: the peer accepts and closes without sending a byte.
  faults::GarbagePeer peer(address, "");
  FakeTrapper trapper;
  FakeStore store(address, faults::complete_table());
  auto s = settings(address, store.rows_port());
  s.db_ip = address;
  s.db_port = std::to_string(peer.port());
  const auto r = run(s, faults::zabbix_server_of(trapper));
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith(connect_prefix()));
  EXPECT_THAT(r.err, HasSubstr("server closed the connection unexpectedly"));
  expect_nothing_sent(trapper, store);
  faults::record(k_peer,
                 "closes early (right after accepting)",
                 outcome(r, "nothing sent"),
                 r.elapsed);
}

TEST_F(DatabaseFaults, StatementRefusedByTheServerEndsTheRun) {
  // A database without the billing tables: the server refuses the first
  // statement.
  const std::string database = "faults_sem_tabelas";
  // Dropped first so that a database left behind by an earlier run does not make the CREATE fail.
  support::exec_sql(
      m_env, m_env.database, "DROP DATABASE IF EXISTS " + database);
  support::exec_sql(m_env, m_env.database, "CREATE DATABASE " + database);
  const auto address = faults::fault_address(k_file, __LINE__);
  FakeTrapper trapper;
  FakeStore store(address, faults::complete_table());
  auto s = settings(address, store.rows_port());
  // Only the database name changes; host and port stay the real cluster's, so the connection
  // succeeds and the first statement is refused.
  s.db_name = database;
  const auto r = run(s, faults::zabbix_server_of(trapper));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err,
              StartsWith("Falha na execução: consultar clientes em atraso: "
                         "ERROR:  relation \"financeiro_titulo\" does not "
                         "exist"));
  // The server's error, with its "ERROR:" and two spaces, still makes a single stderr line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  expect_nothing_sent(trapper, store);
  faults::record(k_peer,
                 "error reply (statement refused)",
                 outcome(r, "nothing sent"),
                 r.elapsed);
}

TEST_F(DatabaseFaults, WrongPasswordIsRefusedWithoutShowingIt) {
  const auto address = faults::fault_address(k_file, __LINE__);
  FakeTrapper trapper;
  FakeStore store(address, faults::complete_table());
  auto s = settings(address, store.rows_port());
  // The password must not appear anywhere in stderr (checked below).
  s.db_password = "senha-errada-42";
  const auto r = run(s, faults::zabbix_server_of(trapper));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The server offers TLS; under libpq's default sslmode (prefer) a refused
  // session is tried once more without it, and both refusals are reported.
  const std::string refusal =
      "connection to server at \"" + m_env.host + "\", port " + m_env.port
      + " failed: FATAL:  password authentication failed for user \""
      + m_env.user + "\"";
  // The two attempts' refusals are joined by one space on a single line.
  EXPECT_EQ(r.err, connect_prefix() + refusal + " " + refusal + "\n");
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("senha-errada-42")));
  expect_nothing_sent(trapper, store);
  faults::record(
      k_peer, "credentials refused", outcome(r, "nothing sent"), r.elapsed);
}

// TLS is libpq's own: the program names no TLS keyword, so PGSSLMODE and
// PGSSLROOTCERT reach libpq from the environment. The cluster's certificate
// names 127.0.0.1, the address the command line gives as DB_IP.
TEST_F(DatabaseFaults, VerifiedTlsSessionReadsTheDatabase) {
  // Stops the test here when the cluster's conn.env has no CA file, rather than failing later in
  // the TLS handshake.
  ASSERT_FALSE(m_env.ca_file.empty())
      << "conn.env names no CA_FILE: a cluster of an older scripts/pg_cluster";
  // zabbix_host "debug" makes the program print the report, which the test reads; no FakeTrapper
  // is made, and the trapper address is a fixed string.
  auto s = settings(faults::fault_address(k_file, __LINE__));
  s.zabbix_host = "debug";
  // The server log's size before the run, so read_log_from reads only the lines caused by this
  // run.
  const std::size_t from = support::log_size(m_env);
  // PGAPPNAME tags the session, so the log line below can be matched to this run.
  const auto r = run(s,
                     "127.0.0.1:1",
                     {.env = {"PGSSLMODE=verify-full",
                              "PGSSLROOTCERT=" + m_env.ca_file,
                              "PGAPPNAME=tarvo-tls-verify-full"},
                      .stdout_to = std::nullopt});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, StartsWith("Modo debug ativado.\n"));
  EXPECT_THAT(r.out, HasSubstr("Ana Lúcia Conceição"));
  // The server's own word that the session was encrypted.
  EXPECT_THAT(support::read_log_from(m_env, from),
              HasSubstr("application_name=tarvo-tls-verify-full SSL enabled "
                        "(protocol=TLSv1."));
}

TEST_F(DatabaseFaults, TlsThatCannotBeHadEndsTheRunBeforeAnySend) {
  ASSERT_FALSE(m_env.other_ca_file.empty())
      << "conn.env names no OTHER_CA_FILE: a cluster of an older "
         "scripts/pg_cluster";
  const auto address = faults::fault_address(k_file, __LINE__);
  // A server without TLS: the relay answers the SSLRequest with 'N', as
  // PostgreSQL does with ssl=off.
  const faults::FaultyRelay plain(
      {.listen_address = address,
       .target_host = m_env.host,
       .target_port = static_cast<std::uint16_t>(std::stoi(m_env.port)),
       .delay = 0ms,
       .cut_after = std::nullopt,
       .cut_bytes = 0,
       .stall = false});
  // One way TLS cannot be had: where to connect, the libpq environment to set, and libpq's
  // expected words.
  struct Case {
    std::string fault;
    std::string host;
    std::string port;
    std::vector<std::string> env;
    std::string libpq_says;
  };
  const std::vector<Case> cases{
      {"TLS: certificate of another CA (verify-full)",
       m_env.host,
       m_env.port,
       {"PGSSLMODE=verify-full", "PGSSLROOTCERT=" + m_env.other_ca_file},
       "SSL error: certificate verify failed"},
      {"TLS: not offered (answers 'N'; PGSSLMODE=require)",
       address,
       std::to_string(plain.port()),
       {"PGSSLMODE=require"},
       "server does not support SSL, but SSL was required"},
  };
  // One trapper and one store serve both cases, so the second case's check of nothing sent also
  // covers the first.
  FakeTrapper trapper;
  FakeStore store(address, faults::complete_table());
  for (const auto& c : cases) {
    // Tags any failure inside the loop with the case's name.
    SCOPED_TRACE(c.fault);
    auto s = settings(address, store.rows_port());
    s.db_ip = c.host;
    s.db_port = c.port;
    const auto r = run(s,
                       faults::zabbix_server_of(trapper),
                       {.env = c.env, .stdout_to = std::nullopt});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The host and port in libpq's text are the ones that case connected to: the real cluster, or
    // the relay.
    EXPECT_EQ(r.err,
              connect_prefix() + "connection to server at \"" + c.host
                  + "\", port " + c.port + " failed: " + c.libpq_says + "\n");
    expect_nothing_sent(trapper, store);
    faults::record(k_peer, c.fault, outcome(r, "nothing sent"), r.elapsed);
  }
}

} // namespace
