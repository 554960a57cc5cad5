// Standard output that cannot be written: the run ends with its documented
// status, never with a signal, and what it publishes is published anyway.
#include "faults/fault_matrix.h"
#include "faults/fault_run.h"
#include "faults/output_run.h"
#include "faults/tcp_peers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using faults::FakeStore;
using faults::outcome;
using faults::StdoutEnd;
using test_support::FakeTrapper;
using ::testing::StartsWith;

// Each test passes this together with its own __LINE__ to fault_address, so no two calls in this
// file share the same pair of arguments.
constexpr int k_file = 5;
// Peer name under which every row of this file is recorded in the fault matrix.
constexpr std::string_view k_peer = "standard output";

// Each test lets the run publish to doubles, breaks standard output in one way, then checks the
// status, an empty error stream and what reached the doubles.
class OutputFaults : public faults::FaultRun {
protected:
  // Unlike FaultRun::run, which redirects stdout to a path through RunOptions, this hands a pipe
  // or descriptor state to run_with_stdout, with ZABBIX_SERVER as the one environment entry it
  // passes.
  support::RunResult run_to(const cli::RunSettings& s,
                            const FakeTrapper& trapper,
                            StdoutEnd end) const {
    return faults::run_with_stdout(
        TARVO_BINARY,
        faults::argv_of(s),
        {"ZABBIX_SERVER=" + faults::zabbix_server_of(trapper)},
        end);
  }

  // The publication is done before the one line it prints.
  static void expect_published(const FakeTrapper& trapper,
                               const FakeStore& store) {
    // The full fixture publication: every send counted by k_fixture_sends, and 11 rows, one per
    // client of that count.
    EXPECT_EQ(trapper.received().size(), faults::k_fixture_sends);
    EXPECT_EQ(store.rows_received(), 11U);
  }
};

// /dev/full accepts the open but fails every write, so the run gets through publication and fails
// only on its printed line. The expected outcome is status 2 with nothing on stderr.
TEST_F(OutputFaults, FullDeviceAfterPublishingIsStatusTwo) {
  const auto address = faults::fault_address(k_file, __LINE__);
  FakeStore store(address, faults::complete_table());
  FakeTrapper trapper;
  const auto r = run(settings(address, store.rows_port()),
                     faults::zabbix_server_of(trapper),
                     {.env = {}, .stdout_to = "/dev/full"});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "");
  expect_published(trapper, store);
  faults::record(k_peer,
                 "full (/dev/full), publication",
                 outcome(r, "everything published"),
                 r.elapsed);
}

// The reader is gone before the start, so a write would raise SIGPIPE under the default
// disposition. Signal 0 and status 2 show the run came through it.
TEST_F(OutputFaults, PipeWithoutReaderAfterPublishingIsStatusTwo) {
  const auto address = faults::fault_address(k_file, __LINE__);
  FakeStore store(address, faults::complete_table());
  FakeTrapper trapper;
  const auto r = run_to(
      settings(address, store.rows_port()), trapper, StdoutEnd::reader_gone);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "");
  expect_published(trapper, store);
  faults::record(k_peer,
                 "reader gone (pipe closed before the start)",
                 outcome(r, "no SIGPIPE; everything published"),
                 r.elapsed);
}

// Descriptor 1 is not open at all, so the write fails for a different reason than a full device,
// yet the expected status is the same.
TEST_F(OutputFaults, ClosedDescriptorAfterPublishingIsStatusTwo) {
  const auto address = faults::fault_address(k_file, __LINE__);
  FakeStore store(address, faults::complete_table());
  FakeTrapper trapper;
  const auto r =
      run_to(settings(address, store.rows_port()), trapper, StdoutEnd::closed);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "");
  expect_published(trapper, store);
  faults::record(k_peer,
                 "closed (no descriptor 1)",
                 outcome(r, "everything published"),
                 r.elapsed);
}

// Two runs with no database. The banner that cannot be written ends with 2. Two arguments instead
// of eleven end with 1, the count error, and the failed write does not change that status.
TEST_F(OutputFaults, BannerAndCountErrorToAFullDevice) {
  const auto banner =
      support::run_program(TARVO_BINARY,
                           {TARVO_BINARY, "version"},
                           {.env = {}, .stdout_to = "/dev/full"});
  EXPECT_EQ(banner.signal, 0);
  EXPECT_EQ(banner.status, 2);
  EXPECT_EQ(banner.err, "");
  // The count error already ends with status 1, written or not.
  const auto count =
      support::run_program(TARVO_BINARY,
                           {TARVO_BINARY, "a", "b"},
                           {.env = {}, .stdout_to = "/dev/full"});
  EXPECT_EQ(count.signal, 0);
  EXPECT_EQ(count.status, 1);
  EXPECT_EQ(count.err, "");
  faults::record(k_peer,
                 "full (/dev/full), banner and count error",
                 "version: " + outcome(banner)
                     + "; count error: " + outcome(count),
                 banner.elapsed + count.elapsed);
}

TEST_F(OutputFaults, SmallDebugReportToAFullDeviceFailsAtTheEnd) {
  // The whole report fits the output buffer: the failure shows when it is
  // flushed at the end of the run.
  const std::string database = "faults_saida_vazia";
  // An empty setup script gives an empty database, so the debug report stays small enough to fit
  // the buffer.
  support::create_billing_database(m_env, database, "");
  // No store double is started at this address, and the empty trapper checked below shows the
  // debug run publishes nothing.
  auto s = settings(faults::fault_address(k_file, __LINE__));
  s.db_name = database;
  // zabbix_host "debug" makes the run print a debug report, announced by the line that the larger
  // test below expects.
  s.zabbix_host = "debug";
  FakeTrapper trapper;
  const auto r = run(s,
                     faults::zabbix_server_of(trapper),
                     {.env = {}, .stdout_to = "/dev/full"});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(trapper.received().empty());
  faults::record(k_peer,
                 "full (/dev/full), short debug report",
                 outcome(r, "nothing published"),
                 r.elapsed);
}

TEST_F(OutputFaults, LargeDebugReportWhoseReaderLeavesEndsAsAFailure) {
  // A report far larger than a pipe holds: `| head -1` reads its first line
  // and goes, the rest cannot be written.
  const std::string database = "faults_saida_grande";
  // One person whose name repeats "Relatório " 40000 times, plus one client and one bill, so the
  // report cannot fit a pipe. Each repeat is 11 bytes in UTF-8, which makes the name alone 440000
  // bytes.
  support::create_billing_database(
      m_env,
      database,
      "INSERT INTO admcore_pessoa VALUES (1, repeat('Relatório ', 40000), "
      "NULL);"
      "INSERT INTO admcore_cliente VALUES (1, 1, NULL);"
      "INSERT INTO financeiro_titulo (id, cliente_id, cobranca_id, valor, "
      "status, data_vencimento, data_documento) VALUES "
      "(1, 1, NULL, 10, 1, '2024-01-10', NULL);");
  auto s = settings(faults::fault_address(k_file, __LINE__));
  s.db_name = database;
  s.zabbix_host = "debug";
  FakeTrapper trapper;
  // first_line lets a reader take one line and leave, like | head -1. The run must end with status
  // 1 and its own message rather than a signal.
  const auto r = run_to(s, trapper, StdoutEnd::first_line);
  EXPECT_EQ(r.out, "Modo debug ativado.\n");
  EXPECT_EQ(r.signal, 0);
  // Status 1 here, not the 2 of the short report, because the failure surfaces while the report is
  // written and is reported as a run failure.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Falha na execução: escrever relatório de depuração: falha na "
            "saída padrão\n");
  EXPECT_TRUE(trapper.received().empty());

  // The same run against /dev/full must give the same status and message as the vanished reader.
  const auto full = run(s,
                        faults::zabbix_server_of(trapper),
                        {.env = {}, .stdout_to = "/dev/full"});
  EXPECT_EQ(full.signal, 0);
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, r.err);
  faults::record(k_peer,
                 "reader leaves after 1 line (| head -1), 400 kB report",
                 outcome(r) + "; same to /dev/full",
                 r.elapsed);
}

} // namespace
