/*
 * Exercises timeseries::Sender against a fake store that records every request and answers from a
 * script. row() buffers rows, flush() posts them as one POST to /write, and pending_rows() drops
 * only the rows the store accepts. The tests trace several paths: retries after 5xx replies and
 * dropped connections, the isolation of refused rows through the callback given to
 * isolate_refused_rows, and the wording of IngressError messages. They also cover the retry and
 * request timeouts, the outer run deadline, automatic flushing and the parsing of the
 * configuration text by from_conf.
 */
#include "runtime/deadline.h"
#include "support/fake_questdb.h"
#include "support/library_words.h"
#include "support/sockets.h"
#include "timeseries/ilp_parser.h"
#include "timeseries/ingress.h"

#include <arpa/inet.h>
#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using test_support::FakeQuestDb;
using test_support::HttpReply;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;
using timeseries::Column;
using timeseries::IngressError;
using timeseries::Sender;
using timeseries::TimestampNanos;

// One row used throughout. k_line is the exact text it becomes with designated timestamp 1000: the
// integer gets an i suffix, the text is quoted and the line ends in a newline, so two buffered
// rows post as k_line + k_line.
const std::vector<Column> k_row = {{"idCliente", std::int64_t{7}},
                                   {"pop", std::string("Centro")}};
const std::string k_line = "tarvoClientes idCliente=7i,pop=\"Centro\" 1000\n";

// Builds an http configuration aimed at the fake store, with the credentials it accepts by
// default. Extra pairs are appended after the last semicolon, as in "retry_timeout=300;".
std::string conf_for(const FakeQuestDb& store, const std::string& extra = "") {
  return "http::addr=" + store.address() + ":" + std::to_string(store.port())
         + ";username=korviadmin;password=sentinelKQ;" + extra;
}

// The write URL as it appears inside IngressError messages, used to build the expected texts.
std::string endpoint_of(const FakeQuestDb& store) {
  return "http://" + store.address() + ":" + std::to_string(store.port())
         + "/write";
}

// Store options whose password differs from the default one in conf_for. Authentication then fails
// unless the configuration carries that same password.
FakeQuestDb::Options with_password(std::string password) {
  FakeQuestDb::Options options;
  options.password = std::move(password);
  return options;
}

class SenderTest : public ::testing::Test {
protected:
};

// Two rows and one flush must give exactly one POST, holding both lines in order, with nanosecond
// precision in the query and credentials the store accepts.
TEST_F(SenderTest, FlushPostsTheBufferedLinesOnce) {
  FakeQuestDb store({});
  Sender sender = Sender::from_conf(conf_for(store));
  sender.row("tarvoClientes", k_row, TimestampNanos{1000});
  sender.row("tarvoClientes", k_row, TimestampNanos{1000});
  sender.flush();
  EXPECT_EQ(sender.pending_rows(), 0U);
  const auto requests = store.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/write");
  EXPECT_EQ(requests[0].raw_query, "precision=n");
  EXPECT_EQ(requests[0].header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(requests[0].authorized);
  EXPECT_EQ(requests[0].body, k_line + k_line);
}

TEST_F(SenderTest, EmptyFlushSendsNothing) {
  FakeQuestDb store({});
  Sender sender = Sender::from_conf(conf_for(store));
  sender.flush();
  sender.close();
  EXPECT_TRUE(store.requests().empty());
}

// The script answers 500, then drops the connection, then 204. Flush retries after both failures
// and returns normally on the third reply, and every attempt carries the same body.
TEST_F(SenderTest, ServerErrorIsRetriedUntilSuccess) {
  FakeQuestDb store(
      {.script = {HttpReply::json(R"({"code":"internal error"})", 500),
                  HttpReply::close_without_reply(),
                  HttpReply::no_content()}});
  Sender sender = Sender::from_conf(conf_for(store));
  sender.row("tarvoClientes", k_row, TimestampNanos{1000});
  sender.flush();
  const auto requests = store.requests();
  ASSERT_EQ(requests.size(), 3U);
  for (const auto& request : requests) {
    EXPECT_EQ(request.body, k_line);
  }
}

// The store takes each request as one transaction: a row it refuses takes
// every other row of the request with it, unless the sender sends them again.
TEST_F(SenderTest, ARefusedRowIsTakenOutAndTheOthersSentAgain) {
  // QuestDB's own replies: a registration before 1970 in the designated
  // column (500), and a text where a number belongs (400).
  const auto before_1970 = [](int line) {
    return HttpReply::json(
        R"({"code":"internal error","message":"failed to parse line protocol:errors encountered on line(s):write error: tarvoClientes, errno: -1, error: designated timestamp before 1970-01-01 is not allowed","line":)"
            + std::to_string(line) + R"(,"errorId":"2506ea645fc3-1"})",
        500);
  };
  const auto cast_error = [](int line) {
    return HttpReply::json(
        R"({"code":"invalid","message":"failed to parse line protocol:errors encountered on line(s):\nerror in line )"
            + std::to_string(line)
            + R"(: table: tarvoClientes, column: valorDivida; cast error","line":)"
            + std::to_string(line) + R"(,"errorId":"2506ea645fc3-2"})",
        400);
  };
  const std::string k_1970 =
      "failed to parse line protocol:errors encountered on line(s):write "
      "error: tarvoClientes, errno: -1, error: designated timestamp before "
      "1970-01-01 is not allowed";
  struct Case {
    const char* name;
    test_support::HttpScript script;
    std::vector<std::pair<std::size_t, std::string>> refused;
    std::vector<std::vector<std::int64_t>> posted; // idCliente of each post
    bool throws;
  };
  const std::vector<Case> cases = {
      {"the second of three (after a text with a line break)",
       {before_1970(2)},
       {{1, k_1970}},
       {{0, 1, 2}, {0, 2}},
       false},
      {"two, one request each",
       {cast_error(1), cast_error(2)},
       {{0,
         "failed to parse line protocol:errors encountered on line(s): error "
         "in line 1: table: tarvoClientes, column: valorDivida; cast error"},
        {2,
         "failed to parse line protocol:errors encountered on line(s): error "
         "in line 2: table: tarvoClientes, column: valorDivida; cast error"}},
       {{0, 1, 2}, {1, 2}, {1}},
       false},
      {"a refusal that names no line loses the request",
       {HttpReply::json(
           R"({"code":"invalid","message":"commit error","errorId":"ff-1"})",
           400)},
       {},
       {{0, 1, 2}},
       true},
      {"a line the request does not have loses it too",
       {cast_error(9)},
       {},
       {{0, 1, 2}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQuestDb store({.script = c.script});
    Sender sender = Sender::from_conf(conf_for(store));
    std::vector<std::pair<std::size_t, std::string>> refused;
    // Registering the callback is what lets flush drop a named row and post the rest again.
    // Without it, a refusal with a line ends flush with an IngressError, as the message tests
    // below show.
    sender.isolate_refused_rows([&refused](const timeseries::RefusedRow& r) {
      refused.emplace_back(r.number, r.reason);
    });
    for (std::int64_t id = 0; id < 3; ++id) {
      // Each row's text holds a line break, yet parse_ilp must still find one line per row, and
      // the line numbers in replies must still count rows.
      const std::vector<Column> row = {
          {"idCliente", id}, {"razaoSocial", std::string("a\nb")}};
      sender.row("tarvoClientes", row, TimestampNanos{1000});
    }
    if (c.throws) {
      EXPECT_THROW(sender.flush(), IngressError);
    } else {
      sender.flush();
    }
    EXPECT_EQ(refused, c.refused);
    std::vector<std::vector<std::int64_t>> posted;
    for (const auto& request : store.requests()) {
      posted.emplace_back();
      for (const auto& line : test_support::parse_ilp(request.body)) {
        // The first field of each parsed line is idCliente, so posted records which rows each
        // request carried.
        posted.back().push_back(line.fields.at(0).number);
      }
    }
    EXPECT_EQ(posted, c.posted);
  }
}

TEST_F(SenderTest, RowsRefusedPastTheLimitAreTheStoresFailure) {
  const auto first_line_refused = HttpReply::json(
      R"({"code":"invalid","message":"cast error","line":1,"errorId":"e-1"})",
      400);
  FakeQuestDb store({.script = test_support::HttpScript(
                         Sender::k_max_refused_rows + 1, first_line_refused)});
  Sender sender = Sender::from_conf(conf_for(store));
  std::size_t refused = 0;
  sender.isolate_refused_rows(
      [&refused](const timeseries::RefusedRow&) { ++refused; });
  for (std::size_t i = 0; i < Sender::k_max_refused_rows + 5; ++i) {
    sender.row("tarvoClientes", k_row, TimestampNanos{1000});
  }
  EXPECT_THROW(sender.flush(), IngressError);
  EXPECT_EQ(refused, Sender::k_max_refused_rows);
  EXPECT_EQ(store.requests().size(), Sender::k_max_refused_rows + 1);
  EXPECT_EQ(sender.pending_rows(), 5U);
}

// Each case sends one row, scripts one reply and expects the exact message. An @ in the expected
// text stands for the write URL, whose port is known only at run time.
TEST_F(SenderTest, RefusalsBecomeIngressErrorsWithTheStoresWords) {
  struct Case {
    const char* name;
    HttpReply reply;
    std::string message;
  };
  // A JSON error yields its message followed by id, code and line when the reply has them. Plain
  // bodies lose trailing CR LF, and 403 and 404 get fixed wordings.
  const std::vector<Case> cases = {
      {"JSON error",
       HttpReply::json(
           R"({"code":"invalid","message":"failed to parse line protocol:errors encountered on line(s):\nerror in line 1: table: tarvoClientes, column: idCliente; cast error","line":1,"errorId":"a1b2c3d4e5f6-7"})",
           400),
       "Could not flush buffer: failed to parse line protocol:errors "
       "encountered on line(s):\n"
       "error in line 1: table: tarvoClientes, column: idCliente; cast error "
       "[id: a1b2c3d4e5f6-7, code: invalid, line: 1]"},
      {"JSON error without line",
       HttpReply::json(
           R"({"code":"invalid","message":"commit error","errorId":"ff-1"})",
           400),
       "Could not flush buffer: commit error [id: ff-1, code: invalid]"},
      {"plain text 413",
       HttpReply::text(413, "request too large\n"),
       "Could not flush buffer: @ answered HTTP 413 text/plain: request too "
       "large"},
      {"403",
       HttpReply::text(403, "Forbidden\r\n"),
       "Could not flush buffer: HTTP endpoint authentication error: Forbidden "
       "[code: 403]"},
      {"404",
       HttpReply::text(404, "Not Found"),
       "Could not flush buffer: HTTP endpoint does not support ILP."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQuestDb store({.script = {c.reply}});
    Sender sender = Sender::from_conf(conf_for(store));
    sender.row("tarvoClientes", k_row, TimestampNanos{1000});
    std::string message = c.message;
    // Only the first @ is replaced, and only the 413 case has one.
    if (const auto at = message.find('@'); at != std::string::npos) {
      message.replace(at, 1, endpoint_of(store));
    }
    EXPECT_THAT([&] { sender.flush(); }, ThrowsMessage<IngressError>(message));
    EXPECT_EQ(store.requests().size(), 1U); // 4xx is not retried
    // A refused request keeps its row buffered rather than dropping it.
    EXPECT_EQ(sender.pending_rows(), 1U);
  }
}

// The store expects another password, and its plain 401 reply gets the same authentication wording
// as a 403.
TEST_F(SenderTest, WrongCredentialsGetThePlainText401AsIngressError) {
  FakeQuestDb store(with_password("other"));
  Sender sender = Sender::from_conf(conf_for(store));
  sender.row("tarvoClientes", k_row, TimestampNanos{1000});
  EXPECT_THAT([&] { sender.flush(); },
              ThrowsMessage<IngressError>(
                  "Could not flush buffer: HTTP endpoint authentication error: "
                  "Unauthorized [code: 401]"));
}

// Nothing listens on unused_port, and retry_timeout=0 allows a single attempt. The match stops
// after the port, because the library's text continues past it.
TEST_F(SenderTest, TransportFailureNamesTheEndpoint) {
  const std::uint16_t port = test_support::unused_port();
  Sender sender = Sender::from_conf(
      "http::addr=127.0.0.1:" + std::to_string(port) + ";retry_timeout=0;");
  sender.row("tarvoClientes", k_row, TimestampNanos{1000});
  EXPECT_THAT(
      [&] { sender.flush(); },
      ThrowsMessage<IngressError>(StartsWith(
          "Could not flush buffer: http://127.0.0.1:" + std::to_string(port)
          + "/write: Failed to connect to 127.0.0.1 port "
          + std::to_string(port))));
}

// A hundred 503 replies keep the store busy for every attempt in the window. Flush stops on the
// 300 ms retry timeout and reports the last 503. The elapsed time must be at least the timeout and
// under two seconds, and more than three requests show that it kept retrying.
TEST_F(SenderTest, RetriesStopAfterTheRetryTimeout) {
  FakeQuestDb store(
      {.script = std::vector<HttpReply>(100, HttpReply::text(503, "busy"))});
  Sender sender = Sender::from_conf(conf_for(store, "retry_timeout=300;"));
  sender.row("tarvoClientes", k_row, TimestampNanos{1000});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT([&] { sender.flush(); },
              ThrowsMessage<IngressError>(
                  "Could not flush buffer: " + endpoint_of(store)
                  + " answered HTTP 503 text/plain: busy"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  EXPECT_GT(store.requests().size(), 3U);
}

// request_timeout=200 bounds each request and retry_timeout=0 forbids a second one. The silent
// store therefore yields an IngressError carrying the library's words, matched through
// with_library_cause.
TEST_F(SenderTest, SilentStoreTimesOutPerRequest) {
  FakeQuestDb store({.script = {HttpReply::never_answer()}});
  Sender sender = Sender::from_conf(
      conf_for(store, "request_timeout=200;retry_timeout=0;"));
  sender.row("tarvoClientes", k_row, TimestampNanos{1000});
  EXPECT_THAT([&] { sender.flush(); },
              ThrowsMessage<IngressError>(test_support::with_library_cause(
                  "Could not flush buffer: " + endpoint_of(store) + ": <cause>")));
}

// The configuration sets no timeouts, so the 300 ms guard in scope ends the wait, and flush throws
// its TimeoutException rather than an IngressError.
TEST_F(SenderTest, RunsBoundStopsASilentStore) {
  FakeQuestDb store({.script = {HttpReply::never_answer()}});
  Sender sender = Sender::from_conf(conf_for(store));
  sender.row("tarvoClientes", k_row, TimestampNanos{1000});
  const runtime::deadline::Guard bound(std::chrono::milliseconds(300),
                                       "tempo esgotado");
  EXPECT_THROW(sender.flush(), runtime::TimeoutException);
}

// The 75,000th row triggers a flush inside row() itself. Nothing is posted after 74,999 rows;
// afterwards one POST holds all 75,000 and nothing is pending.
TEST_F(SenderTest, FlushesOnItsOwnEvery75000Rows) {
  FakeQuestDb store({});
  Sender sender = Sender::from_conf(conf_for(store));
  for (int i = 0; i < 74'999; ++i) {
    sender.row("tarvoClientes", k_row, TimestampNanos{1000});
  }
  EXPECT_TRUE(store.requests().empty());
  sender.row("tarvoClientes", k_row, TimestampNanos{1000});
  EXPECT_EQ(sender.pending_rows(), 0U);
  const auto requests = store.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(test_support::parse_ilp(requests[0].body).size(), 75'000U);
}

// close() with nothing buffered sends nothing, and afterwards both row and flush throw.
TEST_F(SenderTest, ClosedSenderRefusesRows) {
  Sender sender = Sender::from_conf("http::addr=127.0.0.1:9;");
  sender.close();
  EXPECT_THROW(sender.row("t", k_row, TimestampNanos{1}), IngressError);
  EXPECT_THROW(sender.flush(), IngressError);
}

// Each text must fail in from_conf with an IngressError containing the message, and HasSubstr lets
// the full text add detail around it. Keys are case sensitive, so ADDR counts as a missing addr. A
// port must be all digits, and request_timeout must be at least 1.
TEST(SenderConf, MalformedOrUnsupportedTextsAreIngressErrors) {
  struct Case {
    const char* conf;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"", "Config parse error"},
      {"http", "Config parse error: missing \"::\""},
      {"http:addr=h:1;", "Config parse error: missing \"::\""},
      {"::addr=h:1;", "Config parse error: bad service name"},
      {"ftp::addr=h:1;", "Config parse error: invalid service \"ftp\""},
      {"https::addr=h:1;tls_verify=unsafe_off;",
       "\"tls_verify\" unsafe_off is not supported by this client"},
      {"tcp::addr=h:1;", "\"tcp\" is not supported by this client"},
      {"tcps::addr=h:1;", "\"tcps\" is not supported by this client"},
      {"http::addr=h:1;ba d=x;", "Config parse error: invalid character"},
      {"http::addr=h:1;key", "Config parse error: incomplete key-value pair"},
      {"http::addr=h:1;=x;", "Config parse error: empty key"},
      {"http::addr=h:1;addr=h:2;",
       "Config parse error: duplicate key \"addr\""},
      {"http::addr=h:1;password=a\tb;username=u;",
       "Config parse error: invalid control character"},
      {"http::username=u;password=p;",
       "Missing \"addr\" parameter in config string"},
      {"http::ADDR=h:1;", "Missing \"addr\" parameter in config string"},
      {"http::addr=h:1;username=u;",
       "Basic authentication parameter \"username\" is present, but "
       "\"password\" is missing."},
      {"http::addr=h:1;password=p;",
       "Basic authentication parameter \"password\" is present, but "
       "\"username\" is missing."},
      {"http::addr=h:;", "\"addr\" must be an integer"},
      {"http::addr=h:90x;", "\"addr\" must be an integer"},
      {"http::addr=:9000;", "\"addr\" has no host"},
      {"http::addr=h:1;request_timeout=0;",
       "\"request_timeout\" must be an integer of at least 1"},
      {"http::addr=h:1;auto_flush=maybe;",
       "\"auto_flush\" must be \"on\" or \"off\""},
      {"http::addr=h:1;protocol_version=2;",
       "\"protocol_version\" 2 is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    EXPECT_THAT([&] { (void)Sender::from_conf(c.conf); },
                ThrowsMessage<IngressError>(HasSubstr(c.message)));
  }
}

// a;;b decodes to the password a;b, which is the one the store expects, so an authorized request
// proves the escape. The last pair here has no closing semicolon and is still accepted.
TEST(SenderConf, DoubledSemicolonIsALiteralSemicolonAndUnknownKeysAreIgnored) {
  FakeQuestDb store(with_password("a;b"));
  Sender sender =
      Sender::from_conf("http::addr=127.0.0.1:" + std::to_string(store.port())
                        + ";password=a;;b;username=korviadmin;tls_verify=on;"
                          "protocol_version=1");
  sender.row("tarvoClientes", k_row, TimestampNanos{1000});
  sender.flush();
  const auto requests = store.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_TRUE(requests[0].authorized);
}

// The store listens on 9000 at its own loopback address, so an addr with no port reaches it only
// if 9000 is the default.
TEST(SenderConf, AddrWithoutPortMeans9000) {
  FakeQuestDb store({"127.0.1.40", 9000, {}});
  Sender sender = Sender::from_conf(
      "http::addr=127.0.1.40;username=korviadmin;password=sentinelKQ");
  sender.row("tarvoClientes", k_row, TimestampNanos{1000});
  sender.flush();
  EXPECT_EQ(store.requests().size(), 1U);
}

} // namespace
