/*
 * Tests run_query, which sends one SQL text to a store's /exec endpoint on port 9000 and returns
 * the reply parsed as JSON. It also tests the helpers that judge failed transfers, recognise TLS
 * record headers and summarise replies. A JSON body comes back whatever the status. A transfer
 * failure writes one "Error: " line to the given stream and returns no value, and a body that is
 * not JSON throws ReplyError naming what came back.
 */
#include "runtime/deadline.h"
#include "support/fake_questdb.h"
#include "support/library_words.h"
#include "timeseries/reply_error.h"
#include "timeseries/sql_client.h"
#include "timeseries/tls_failure.h"

#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

using test_support::FakeQuestDb;
using test_support::HttpReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Pair;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;
using test_support::with_library_cause;
using timeseries::run_query;

// Fake store at port 9000 on the given address. run_query takes no port, and each test uses a
// different address so the stores stay apart.
FakeQuestDb store_on(const char* address,
                     test_support::HttpScript script = {}) {
  return FakeQuestDb({address, 9000, std::move(script)});
}

class SqlClientTest : public ::testing::Test {
protected:
  // Receives what run_query prints. Tests expect it empty on success and holding one Error line
  // after a transport failure.
  std::ostringstream out;
};

TEST_F(SqlClientTest, QueryIsFormEncodedFirstThenFmtJson) {
  auto store = store_on("127.0.1.1", {HttpReply::json(R"({"ddl":"OK"})")});
  // The leading newline and spaces are kept. In the expected query, spaces become +, reserved
  // characters and the two UTF-8 bytes of é become lowercase %xx, and ~ stays as it is.
  const std::string sql = "\n  SELECT a+b, 'x;y' FROM t WHERE c = 1 & d ~ é%  ";
  const auto reply = run_query("127.0.1.1", sql, out);

  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, nlohmann::json::parse(R"({"ddl":"OK"})"));
  const auto requests = store.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/exec");
  EXPECT_EQ(requests[0].raw_query,
            "query=%0a++SELECT+a%2bb%2c+%27x%3by%27+FROM+t+WHERE+c+%3d+1+%26+d+"
            "~+%c3%a9%25++"
            "&fmt=json");
  // Decoded by the fake store, the parameters give back the exact SQL text, with query before fmt.
  EXPECT_THAT(requests[0].params,
              ElementsAre(Pair("query", sql), Pair("fmt", "json")));
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(out.str(), "");
}

// No credentials are passed to run_query, yet the request must carry the store's Basic header.
TEST_F(SqlClientTest, SendsTheStoresBasicCredentials) {
  auto store = store_on("127.0.1.2");
  (void)run_query("127.0.1.2", "SHOW COLUMNS FROM tarvoClientes", out);
  const auto requests = store.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].header("Authorization"),
            "Basic " + test_support::base64("korviadmin:sentinelKQ"));
  EXPECT_TRUE(requests[0].authorized);
}

// A 400 with a JSON body is the store's SQL error. It is returned like any other reply and printed
// nowhere.
TEST_F(SqlClientTest, ErrorStatusWithJsonBodyIsReturnedSilently) {
  const std::string body =
      R"({"query":"SHOW COLUMNS FROM tarvoClientes","error":"table does not exist [table=tarvoClientes]","position":18})";
  auto store = store_on("127.0.1.3", {HttpReply::json(body, 400)});
  const auto reply =
      run_query("127.0.1.3", "SHOW COLUMNS FROM tarvoClientes", out);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, nlohmann::json::parse(body));
  EXPECT_EQ(out.str(), "");
}

TEST_F(SqlClientTest, NothingListeningPrintsOneErrorLineAndReturnsNoValue) {
  const auto reply = run_query("127.0.9.1", "SELECT 1", out);
  EXPECT_FALSE(reply.has_value());
  EXPECT_THAT(out.str(), with_library_cause("Error: <cause>\n"));
}

// An empty host fails before any store is reached. Only the shape of the single line is checked,
// because its words come from the library.
TEST_F(SqlClientTest, EmptyAddressIsARequestFailure) {
  const auto reply = run_query("", "SELECT 1", out);
  EXPECT_FALSE(reply.has_value());
  EXPECT_THAT(out.str(), MatchesRegex("Error: [^\n]+\n"));
}

// Three calls use the three replies in order. The HTML page is reduced to its text in the message,
// and the empty body is named as empty. Both calls throw and print nothing, so out ends holding
// the one line from the third call.
TEST_F(SqlClientTest, BodiesThatAreNotJsonThrowWhatCameBack) {
  auto store =
      store_on("127.0.1.4",
               {HttpReply::text(200, "<html>proxy</html>", "text/html"),
                HttpReply::text(200, ""),
                HttpReply::close_without_reply()});
  using timeseries::ReplyError;
  EXPECT_THAT([&] { run_query("127.0.1.4", "SELECT 1", out); },
              ThrowsMessage<ReplyError>("http://127.0.1.4:9000/exec answered "
                                        "HTTP 200 text/html: proxy"));
  EXPECT_THAT([&] { run_query("127.0.1.4", "SELECT 1", out); },
              ThrowsMessage<ReplyError>("http://127.0.1.4:9000/exec answered "
                                        "HTTP 200 text/plain and an empty "
                                        "body"));
  // A connection closed without reply is the client's failure, not a body.
  EXPECT_FALSE(run_query("127.0.1.4", "SELECT 1", out).has_value());
  EXPECT_THAT(out.str(), with_library_cause("Error: <cause>\n"));
}

// What a failed transfer means, and whether to try it again, comes from
// libcurl's code, the certificate check's result and the first record the
// server sent, never from their words; the refusals themselves are met
// through a real nginx in the fault suite.
TEST(TransferVerdict, OneTableForTheVerdictAndTheRetry) {
  using timeseries::PeerRecord;
  using timeseries::TlsVerdict;
  // One row per failure: the libcurl code, the certificate check result and the kind of the
  // server's first record, checked against the expected verdict and whether a retry can help.
  struct Case {
    const char* name;
    CURLcode code;
    long verify_result;
    PeerRecord first_record;
    TlsVerdict verdict;
    bool retry_can_help;
  };
  const auto tls = PeerRecord::tls;
  // The same code can split by the other inputs. CURLE_SSL_CONNECT_ERROR gives not_tls with no
  // retry when the first record was not TLS, and interrupted with a retry otherwise.
  // CURLE_PEER_FAILED_VERIFICATION splits by the check result. Only the interrupted handshakes and
  // the plain connect failure are worth retrying.
  const std::vector<Case> cases{
      {"name checked by libcurl after the chain", CURLE_PEER_FAILED_VERIFICATION,
       1, tls, TlsVerdict::name_mismatch, false},
      {"chain from another CA", CURLE_PEER_FAILED_VERIFICATION, 20, tls,
       TlsVerdict::untrusted, false},
      {"self-signed", CURLE_PEER_FAILED_VERIFICATION, 18, tls,
       TlsVerdict::untrusted, false},
      {"expired", CURLE_PEER_FAILED_VERIFICATION, 10, tls, TlsVerdict::expired,
       false},
      {"CA file without certificates", CURLE_SSL_CACERT_BADFILE, 0,
       PeerRecord::none_seen, TlsVerdict::ca_file, false},
      {"plain HTTP answered", CURLE_SSL_CONNECT_ERROR, 1, PeerRecord::not_tls,
       TlsVerdict::not_tls, false},
      {"connection closed in the handshake", CURLE_SSL_CONNECT_ERROR, 1,
       PeerRecord::none_seen, TlsVerdict::interrupted, true},
      {"alert from a TLS server", CURLE_SSL_CONNECT_ERROR, 1, tls,
       TlsVerdict::interrupted, true},
      {"client certificate", CURLE_SSL_CERTPROBLEM, 0, PeerRecord::none_seen,
       TlsVerdict::other, false},
      {"client certificate demanded", CURLE_SSL_CLIENTCERT, 0, tls,
       TlsVerdict::other, false},
      {"CRL file", CURLE_SSL_CRL_BADFILE, 0, PeerRecord::none_seen,
       TlsVerdict::other, false},
      {"not TLS at all", CURLE_COULDNT_CONNECT, 0, PeerRecord::none_seen,
       TlsVerdict::none, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verdict =
        timeseries::transfer_verdict(c.code, c.verify_result, c.first_record);
    EXPECT_EQ(verdict.tls, c.verdict);
    EXPECT_EQ(verdict.retry_can_help, c.retry_can_help);
  }
}

// Each byte string is built with an explicit length so its zero bytes stay. The check must accept
// the three TLS cases and refuse the rest, including a header too short to be complete.
TEST(TransferVerdict, FirstRecordHeadersThatNoTlsServerSends) {
  struct Case {
    const char* name;
    std::string bytes;
    bool tls;
  };
  const std::vector<Case> cases{
      {"server hello", std::string("\x16\x03\x03\x00\x7a", 5), true},
      {"alert", std::string("\x15\x03\x01\x00\x02", 5), true},
      {"largest record", std::string("\x17\x03\x03\x48\x00", 5), true},
      {"plain HTTP", "HTTP/", false},
      {"oversized record", std::string("\x16\x03\x03\x48\x01", 5), false},
      {"unknown record type", std::string("\x30\x03\x03\x00\x10", 5), false},
      {"short", std::string("\x16\x03\x03\x00", 4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
    EXPECT_EQ(timeseries::is_tls_record_header({bytes, c.bytes.size()}), c.tls);
  }
}

// Proxies' HTML pages are read through real ones in the fault suite.
TEST(ReplySummary, OneLineOfBoundedText) {
  // The expected summary follows the prefix "E answered HTTP 400". An empty type is named as
  // missing, and the charset parameter is dropped. Line breaks, tabs and spaces collapse to one
  // space, trailing CR LF and control bytes leave nothing. The third body is 161 bytes, 159 x and
  // the two bytes of é; it comes back as the 159 x plus an ellipsis, so é is never split.
  struct Case {
    const char* type;
    std::string body;
    std::string summary; // after "E answered HTTP 400 "
  };
  const std::vector<Case> cases{
      {"", "Unauthorized\r\n", "without a content type: Unauthorized"},
      {"text/plain; charset=utf-8", "a\n\t b\x01", "text/plain: a b"},
      {"text/plain",
       std::string(159, 'x') + "é",
       "text/plain: " + std::string(159, 'x') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    EXPECT_EQ(timeseries::reply_summary("E", 400, c.type, c.body),
              "E answered HTTP 400 " + c.summary);
  }
}

// The store never answers, so the 300 ms guard throws with its own message well within 3 s, and
// nothing is printed.
TEST_F(SqlClientTest, SilentStoreIsStoppedByTheRunsBoundOnly) {
  auto store = store_on("127.0.1.5", {HttpReply::never_answer()});
  const runtime::deadline::Guard bound(std::chrono::milliseconds(300),
                                       "tempo esgotado");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(
      [&] { (void)run_query("127.0.1.5", "SELECT 1", out); },
      ::testing::ThrowsMessage<runtime::TimeoutException>("tempo esgotado"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(out.str(), "");
}

} // namespace
