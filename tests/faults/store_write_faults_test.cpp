// The store's ingestion endpoint as a faulty peer: a failed flush prints one
// "Erro: " line on standard error and the run still ends with OK.
#include "faults/fault_matrix.h"
#include "faults/fault_run.h"
#include "faults/tcp_peers.h"
#include "runtime/deadline.h"
#include "support/library_words.h"
#include "timeseries/ilp_parser.h"
#include "timeseries/ingress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using faults::FakeStore;
using faults::outcome;
using test_support::with_library_cause;
using test_support::FakeQuestDb;
using test_support::FakeTrapper;
using test_support::HttpReply;
using test_support::HttpScript;
using ::testing::EndsWith;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;
using timeseries::IngressError;
using timeseries::Sender;
using namespace std::chrono_literals;

// k_file keys this file's addresses through fault_address, together with the calling line; the TLS
// file uses 8 and the trapper file 2.
constexpr int k_file = 4;
// k_peer is the peer heading under which faults::record files every case of this file.
constexpr std::string_view k_peer = "store /write";

class StoreWriteFaults : public faults::FaultRun {
protected:
  // Everything before the rows went as usual.
  static void expect_rest_published(const support::RunResult& r,
                                    const FakeTrapper& trapper) {
    // A failed flush must not change the run's result: status 0, no signal, "OK" and every Zabbix
    // send made.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(trapper.received().size(), faults::k_fixture_sends);
  }
};

// The ingestion client alone, where a run would wait out its 10 s budget.
class StoreWriteClient : public ::testing::Test {
protected:
  static std::string endpoint(const FakeQuestDb& rows) {
    return "http://" + rows.address() + ":" + std::to_string(rows.port())
           + "/write";
  }

  // The program's own configuration with the client's time-outs shortened.
  static Sender sender_for(const FakeQuestDb& rows, std::string_view extra) {
    // The trailing ';' after the password lets extra append keys such as "request_timeout=300;".
    // With extra empty the sender keeps the program's configuration and its 10 s request time-out.
    return Sender::from_conf(
        "http::addr=" + rows.address() + ":" + std::to_string(rows.port())
        + ";username=korviadmin;password=sentinelKQ;" + std::string(extra));
  }

  // Each row has one integer column and one text column of text_size 'r' bytes, so the body grows
  // with n × text_size.
  static void add_rows(Sender& sender, std::size_t n, std::size_t text_size) {
    const std::vector<timeseries::Column> columns{
        {"idCliente", std::int64_t{1}},
        {"razaoSocial", std::string(text_size, 'r')},
    };
    for (std::size_t i = 0; i < n; ++i) {
      // Each row is stamped with the current time, so two calls never build byte-identical bodies.
      sender.row("tarvoClientes", columns, timeseries::TimestampNanos::now());
    }
  }
};

TEST_F(StoreWriteFaults, StoreDownEntirelyStillEndsWithOk) {
  // Nothing listens on the address at all: the SQL endpoint's two request
  // failures, then the ingestion client's retries for its 10 s budget.
  const auto address = faults::fault_address(k_file, __LINE__);
  // Nothing listens on the unused port, so every connection is refused at once and only the retry
  // budget sets the time.
  const auto port = faults::unused_port(address);
  FakeTrapper trapper;
  const auto r = run(settings(address, std::to_string(port)),
                     faults::zabbix_server_of(trapper));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(trapper.received().size(), faults::k_fixture_sends);
  // The SQL endpoint's two failures go to standard output before "OK".
  EXPECT_THAT(r.out, with_library_cause("Error: <cause>\nError: <cause>\nOK\n"));
  const std::string target = address + ":" + std::to_string(port);
  EXPECT_THAT(r.err,
              with_library_cause("Erro: Could not flush buffer: http://" + target
                                 + "/write: <cause>\n"));
  // The 10 s retry budget sets the lower bound; 14 s leaves room for the run's other steps.
  EXPECT_GE(r.elapsed, 10s);
  EXPECT_LT(r.elapsed, 14s);
  faults::record(k_peer,
                 "refused (whole store down)",
                 outcome(r, "retried for the 10 s budget; rows lost"),
                 r.elapsed);
}

TEST_F(StoreWriteClient, SilentEndpointTimesOutOrMeetsTheRunBound) {
  const auto address = faults::fault_address(k_file, __LINE__);
  FakeQuestDb rows(FakeQuestDb::Options{
      .address = address, .port = 0, .script = {HttpReply::never_answer()}});
  // request_timeout 300 ms with retry_timeout 0 gives one attempt that ends after about 300 ms,
  // hence the 290 ms lower bound.
  Sender sender = sender_for(rows, "request_timeout=300;retry_timeout=0;");
  add_rows(sender, 2, 10);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT([&] { sender.flush(); },
              ThrowsMessage<IngressError>(with_library_cause(
                  "Could not flush buffer: " + endpoint(rows) + ": <cause>")));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 290ms);
  EXPECT_LT(elapsed, 2s);
  // A failed flush leaves its 2 rows buffered, not dropped.
  EXPECT_EQ(sender.pending_rows(), 2U); // kept, as the client leaves them

  // With the program's own configuration (10 s per request) the run's bound
  // is what ends the wait.
  FakeQuestDb rows2(FakeQuestDb::Options{
      .address = address, .port = 0, .script = {HttpReply::never_answer()}});
  Sender program_sender = sender_for(rows2, "");
  add_rows(program_sender, 1, 10);
  start = std::chrono::steady_clock::now();
  {
    // The Guard gives the flush 400 ms and interrupts it with a TimeoutException carrying
    // "limite", long before the 10 s request time-out. Its block ends before elapsed is read.
    const runtime::deadline::Guard bound(400ms, "limite");
    EXPECT_THAT([&] { program_sender.flush(); },
                ThrowsMessage<runtime::TimeoutException>(Eq("limite")));
  }
  elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, 3s);
  faults::record(
      k_peer,
      "never answers",
      "library: IngressError \"Operation timed out\" after "
      "request_timeout (10 s in a run); the run bound interrupts it "
      "as TimeoutException",
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed));
}

TEST_F(StoreWriteClient, UnansweredConnectTimesOutAsATransportFailure) {
  const auto address = faults::fault_address(k_file, __LINE__);
  const faults::UnansweredSyns peer(address);
  // The configuration is spelled out here rather than taken from sender_for, which only accepts a
  // FakeQuestDb.
  Sender sender = Sender::from_conf(
      "http::addr=" + address + ":" + std::to_string(peer.port())
      + ";username=korviadmin;password=sentinelKQ;request_timeout=300;"
        "retry_timeout=0;");
  add_rows(sender, 1, 10);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT([&] { sender.flush(); },
              ThrowsMessage<IngressError>(with_library_cause(
                  "Could not flush buffer: http://" + address + ":"
                  + std::to_string(peer.port()) + "/write: <cause>")));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // Under 2 s shows the 300 ms request time-out also bounds a connect that never completes.
  EXPECT_LT(elapsed, 2s);
  faults::record(k_peer,
                 "never answers the connection (SYN dropped)",
                 "library, request_timeout 300 ms (10 s in a run, then "
                 "retried): IngressError \"…Connection timed out after N "
                 "milliseconds\"",
                 elapsed);
}

TEST_F(StoreWriteFaults, SlowEndpointIsFine) {
  const auto address = faults::fault_address(k_file, __LINE__);
  // The 204 starts after 600 ms and then arrives 2 ms per byte, well inside the 10 s request
  // time-out, so nothing is retried.
  FakeStore store(
      address,
      faults::complete_table(),
      HttpScript{HttpReply::no_content().after(600ms).trickled(2ms)});
  FakeTrapper trapper;
  const auto r = run(settings(address, store.rows_port()),
                     faults::zabbix_server_of(trapper));
  expect_rest_published(r, trapper);
  EXPECT_EQ(r.err, "");
  // All 11 fixture rows taken in the one slow request.
  EXPECT_EQ(store.rows_received(), 11U);
  EXPECT_GE(r.elapsed, 600ms);
  faults::record(k_peer,
                 "slow (600 ms, then byte by byte)",
                 outcome(r, "11 rows taken"),
                 r.elapsed);
}

TEST_F(StoreWriteFaults, GarbageErrorBodyIsReportedAndNotRetried) {
  const auto address = faults::fault_address(k_file, __LINE__);
  FakeStore store(
      address,
      faults::complete_table(),
      HttpScript{HttpReply::text(
          400, "<html><body>proxy error</body></html>", "text/html")});
  FakeTrapper trapper;
  const auto r = run(settings(address, store.rows_port()),
                     faults::zabbix_server_of(trapper));
  expect_rest_published(r, trapper);
  // The HTML reply is named by status and content type, with only its text "proxy error" kept from
  // the markup.
  EXPECT_EQ(r.err,
            "Erro: Could not flush buffer: http://" + address + ":"
                + store.rows_port()
                + "/write answered HTTP 400 text/html: proxy error\n");
  // A 400 is final even when its body is not the store's JSON: one request and the rows are lost.
  EXPECT_EQ(store.rows->requests().size(), 1U);
  faults::record(k_peer,
                 "garbage (400 with HTML)",
                 outcome(r, "1 request, rows lost"),
                 r.elapsed);
}

TEST_F(StoreWriteClient, NonHttpBytesAreATransportFailure) {
  const auto address = faults::fault_address(k_file, __LINE__);
  FakeQuestDb rows(FakeQuestDb::Options{
      .address = address,
      .port = 0,
      .script = {HttpReply::garbage("\x16\x03\x01 not http at all\r\n")}});
  // retry_timeout 0 allows a single attempt, so the failure is seen without waiting out a budget.
  Sender sender = sender_for(rows, "retry_timeout=0;");
  add_rows(sender, 1, 10);
  EXPECT_THAT([&] { sender.flush(); },
              ThrowsMessage<IngressError>(with_library_cause(
                  "Could not flush buffer: " + endpoint(rows) + ": <cause>")));
  // No time was measured for this case, so 0 ms is recorded.
  faults::record(k_peer,
                 "garbage (not HTTP)",
                 "library, no retry budget: IngressError \"…/write: Received "
                 "HTTP/0.9 when not allowed\" (retried like any transport "
                 "failure in a run)",
                 0ms);
}

TEST_F(StoreWriteFaults, ReplyCutMidWayIsRetriedAndThenSucceeds) {
  const auto address = faults::fault_address(k_file, __LINE__);
  FakeStore store(address,
                  faults::complete_table(),
                  HttpScript{HttpReply::no_content().cut_at(12)});
  FakeTrapper trapper;
  const auto r = run(settings(address, store.rows_port()),
                     faults::zabbix_server_of(trapper));
  expect_rest_published(r, trapper);
  EXPECT_EQ(r.err, "");
  const auto requests = store.rows->requests();
  ASSERT_EQ(requests.size(), 2U);
  // The retry re-sends the whole buffer, byte for byte, not just the rows after the cut.
  EXPECT_EQ(requests[0].body, requests[1].body);
  EXPECT_EQ(test_support::parse_ilp(requests[1].body).size(), 11U);
  faults::record(k_peer,
                 "cut mid-way (12 bytes of the 204), once",
                 outcome(r, "retried: same 11 rows again, taken"),
                 r.elapsed);
}

TEST_F(StoreWriteClient, ReplyCutEveryTimeExhaustsTheRetries) {
  const auto address = faults::fault_address(k_file, __LINE__);
  const auto cut =
      HttpReply::json(R"({"code":"invalid","message":"x"})", 400).cut_at(100);
  FakeQuestDb rows(FakeQuestDb::Options{
      .address = address, .port = 0, .script = HttpScript(50, cut)});
  Sender sender = sender_for(rows, "retry_timeout=300;");
  add_rows(sender, 1, 10);
  const auto start = std::chrono::steady_clock::now();
  // Four bytes of the body arrive: a transport failure, retried.
  EXPECT_THAT([&] { sender.flush(); },
              ThrowsMessage<IngressError>(with_library_cause(
                  "Could not flush buffer: " + endpoint(rows) + ": <cause>")));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // At least 3 attempts must fit in the 300 ms budget before the flush gives up.
  EXPECT_GE(rows.requests().size(), 3U);
  EXPECT_LT(elapsed, 2s);
  faults::record(
      k_peer,
      "cut mid-way (in the body), every time",
      "library, budget 300 ms: " + std::to_string(rows.requests().size())
          + " requests, then IngressError \"…transfer closed with "
            "N bytes remaining to read\"",
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed));
}

TEST_F(StoreWriteFaults, ServerErrorsAreRetriedAndThenSucceed) {
  const auto address = faults::fault_address(k_file, __LINE__);
  const auto busy = HttpReply::json(
      R"({"code":"internal error","message":"table busy","errorId":"e1-1"})",
      500);
  const auto unavailable = HttpReply::text(503, "Service Unavailable");
  // The script answers 500, then 503, then the fake's default success. The first and third bodies
  // must match because a 5xx is retried with the same buffer.
  FakeStore store(
      address, faults::complete_table(), HttpScript{busy, unavailable});
  FakeTrapper trapper;
  const auto r = run(settings(address, store.rows_port()),
                     faults::zabbix_server_of(trapper));
  expect_rest_published(r, trapper);
  EXPECT_EQ(r.err, "");
  const auto requests = store.rows->requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[0].body, requests[2].body);
  faults::record(k_peer,
                 "5xx (500, 503, then 204)",
                 outcome(r, "retried: 3 requests, rows taken"),
                 r.elapsed);
}

TEST_F(StoreWriteClient, ServerErrorsUntilTheBudgetIsSpentFailTheFlush) {
  const auto address = faults::fault_address(k_file, __LINE__);
  const auto busy = HttpReply::json(
      R"({"code":"internal error","message":"table busy","errorId":"e1-1"})",
      500);
  FakeQuestDb rows(FakeQuestDb::Options{
      .address = address, .port = 0, .script = HttpScript(100, busy)});
  Sender sender = sender_for(rows, "retry_timeout=300;");
  add_rows(sender, 1, 10);
  const auto start = std::chrono::steady_clock::now();
  // The error is built from the store's JSON: its message, then "[id: <errorId>, code: <code>]".
  EXPECT_THAT([&] { sender.flush(); },
              ThrowsMessage<IngressError>(
                  Eq("Could not flush buffer: table busy [id: e1-1, code: "
                     "internal error]")));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_GE(rows.requests().size(), 3U);
  // The budget must be spent in full before the flush fails, so the time is at least 300 ms.
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 2s);
  faults::record(k_peer,
                 "5xx until the budget is spent",
                 "library, budget 300 ms: "
                     + std::to_string(rows.requests().size())
                     + " requests, then IngressError with the store's message "
                       "(a run: 10 s, then one \"Erro: \" line, OK)",
                 elapsed);
}

TEST_F(StoreWriteFaults, ARefusedRowIsReportedOnceAndTheOthersLand) {
  const auto address = faults::fault_address(k_file, __LINE__);
  const std::string message =
      "failed to parse line protocol:errors encountered on line(s):\\nerror "
      "in line 1: table: tarvoClientes, column: idCliente; cast error from "
      "protocol type: FLOAT to column type: INT";
  FakeStore store(address,
                  faults::complete_table(),
                  HttpScript{HttpReply::json(
                      R"({"code":"invalid","message":")" + message
                          + R"(","line":1,"errorId":"a1b2c3d4e5f6-7"})",
                      400)});
  FakeTrapper trapper;
  const auto r = run(settings(address, store.rows_port()),
                     faults::zabbix_server_of(trapper));
  expect_rest_published(r, trapper);
  // The JSON's "line":1 is mapped back to the client of that row, so the message names client 1
  // and not a line number.
  EXPECT_EQ(r.err,
            "Erro: o QuestDB recusou a linha do cliente 1: failed to parse "
            "line protocol:errors encountered on line(s): error in line 1: "
            "table: tarvoClientes, column: idCliente; cast error from "
            "protocol type: FLOAT to column type: INT\n");
  const auto requests = store.rows->requests();
  // The refused row is dropped and the rest sent again: 2 requests, the second with 10 of the 11
  // rows.
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(test_support::parse_ilp(requests[1].body).size(), 10U);
  faults::record(k_peer,
                 "4xx (400, the store's JSON error naming line 1)",
                 outcome(r, "2 requests, that row alone lost"),
                 r.elapsed);
}

TEST_F(StoreWriteFaults, CredentialsRefusedAreReportedOnce) {
  const auto address = faults::fault_address(k_file, __LINE__);
  // With "outra" as its fourth argument the store rejects the run's credentials with 401, as the
  // expected error shows.
  FakeStore store(address, faults::complete_table(), HttpScript{}, "outra");
  FakeTrapper trapper;
  const auto r = run(settings(address, store.rows_port()),
                     faults::zabbix_server_of(trapper));
  expect_rest_published(r, trapper);
  EXPECT_EQ(r.err,
            "Erro: Could not flush buffer: HTTP endpoint authentication error: "
            "Unauthorized [code: 401]\n");
  // A 401 is final: one request, rows lost.
  EXPECT_EQ(store.rows->requests().size(), 1U);
  faults::record(k_peer,
                 "credentials refused (401)",
                 outcome(r, "1 request, rows lost"),
                 r.elapsed);
}

TEST_F(StoreWriteFaults, EndpointClosingBeforeTheBodyIsRetried) {
  const auto address = faults::fault_address(k_file, __LINE__);
  FakeStore store(address,
                  faults::complete_table(),
                  HttpScript{HttpReply::close_at_head()});
  FakeTrapper trapper;
  const auto r = run(settings(address, store.rows_port()),
                     faults::zabbix_server_of(trapper));
  expect_rest_published(r, trapper);
  EXPECT_EQ(r.err, "");
  const auto requests = store.rows->requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(test_support::parse_ilp(requests[1].body).size(), 11U);
  faults::record(k_peer,
                 "closes early (at the request head), once",
                 outcome(r, "retried, rows taken"),
                 r.elapsed);
}

TEST_F(StoreWriteClient, LargeBodyToAClosedConnectionIsAnErrorNotSigpipe) {
  // SIGPIPE keeps its default action in this process.
  const auto address = faults::fault_address(k_file, __LINE__);
  FakeQuestDb rows(FakeQuestDb::Options{
      .address = address, .port = 0, .script = {HttpReply::close_at_head()}});
  Sender sender = sender_for(rows, "retry_timeout=0;");
  // 64 rows × 128 KiB of text: the body is large enough that writing it to a closed connection
  // fails in the middle of the write.
  add_rows(sender, 64, 128U * 1024U); // 8 MiB
  EXPECT_THAT([&] { sender.flush(); },
              ThrowsMessage<IngressError>(StartsWith(
                  "Could not flush buffer: " + endpoint(rows) + ": ")));
  // retry_timeout 0: the single request is the only one, and the process must still be alive to
  // count it.
  EXPECT_EQ(rows.requests().size(), 1U);
}

} // namespace
