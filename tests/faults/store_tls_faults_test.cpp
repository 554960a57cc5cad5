// The store behind a TLS-terminating nginx, as QuestDB's documentation
// advises for its open-source edition: the operator's credentials over
// https, and the checks that keep a run from talking to the wrong server.
#include "faults/fault_matrix.h"
#include "faults/fault_run.h"
#include "faults/tcp_peers.h"
#include "faults/tls_peers.h"
#include "support/library_words.h"
#include "support/questdb_server.h"
#include "timeseries/ilp_parser.h"

#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using faults::outcome;
using test_support::FakeQuestDb;
using test_support::FakeTrapper;
using ::testing::MatchesRegex;

constexpr int k_file = 8;
constexpr std::string_view k_peer = "store over TLS (nginx)";

class StoreTls : public faults::FaultRun {};

TEST_F(StoreTls, CredentialsAndCertificateChecksThroughARealProxy) {
  // Without an nginx binary the test is skipped rather than failed: every case here needs a real
  // TLS proxy in front of the fakes.
  if (faults::NginxTls::binary().empty()) {
    GTEST_SKIP() << "nginx is not installed (scripts/install_deps)";
  }
  // Each call to fault_address passes k_file and its own line, so the proxy and the store get
  // separate addresses. nginx listens on one and the fakes on the other, and both can use port
  // 9000.
  const auto proxy = faults::fault_address(k_file, __LINE__);
  const auto store = faults::fault_address(k_file, __LINE__);
  // rows_port is only a free port on the proxy's address. nginx forwards it to the rows fake's
  // ephemeral port, so the /write URL the program names is never the fake's own.
  const auto rows_port = faults::unused_port(proxy);
  const faults::TlsFiles files(proxy);
  std::ofstream(files.path("password")) << "s3nha:secreta\n";
  // The token ends in CRLF while the fake takes only "qt1-token", so the token case passes only if
  // the run strips the line ending before sending it.
  std::ofstream(files.path("token")) << "qt1-token\r\n";
  const std::string https = "QUESTDB_TLS_CONNECT=https";
  const std::string ca = "QUESTDB_TLS_CA_FILE=" + files.path("ca.pem");
  const std::string user = "QUESTDB_USER=coletor";
  const std::string password =
      "QUESTDB_PASSWORD_FILE=" + files.path("password");
  // A refused certificate: twice for the SQL requests, once for the rows,
  // each naming its endpoint; libcurl's own words follow the verdict.
  const auto sql_lines = [&](const std::string& verdict) {
    // Each refused SQL request prints one such line on standard output, naming the proxy's
    // :9000/exec endpoint, the verdict and then libcurl's cause.
    const std::string line = "Error: https://" + proxy
                             + ":9000/exec: negociação TLS: " + verdict + ": "
                             + std::string(test_support::k_cause) + "\n";
    // The SQL endpoint is asked twice and each refusal prints its line. A refused store does not
    // fail the run, so "OK" still follows.
    return line + line + "OK\n";
  };
  const auto rows_line = [&](const std::string& verdict) {
    // The ingestion failure goes to standard error and names the proxy's rows_port, not the fake's
    // own port.
    return "Erro: Could not flush buffer: https://" + proxy + ":"
           + std::to_string(rows_port) + "/write: negociação TLS: " + verdict
           + ": " + std::string(test_support::k_cause) + "\n";
  };
  const std::string other_ca =
      "o certificado do servidor não é de uma AC confiável (QUESTDB_TLS_CA_"
      "FILE, ou as do sistema sem ela)";
  const std::string other_name =
      "o certificado do servidor não vale para o endereço QUEST_DB_IP";
  // One row of the matrix: the environment the run gets, which certificate nginx presents, what
  // the fakes accept and the exact outputs expected.
  struct Case {
    const char* fault;
    std::vector<std::string> env;
    const char* cert;  // the proxy's certificate
    // An empty token makes both fakes check the "coletor" user and its pair instead.
    std::string token; // the store takes this token, or else the pair
    int status;
    std::string out;
    std::string err; // with out "OK" and no error: everything reached the store
  };
  // The TLS refusals keep status 0 because only the store is lost. Plain HTTP to the TLS port gets
  // nginx's 400 page, which the run reports as "Falha na execução" with status 1.
  const std::vector<Case> cases{
      {"https, CA file, user and password",
       {https, ca, user, password},
       "store",
       {},
       0,
       "OK\n",
       ""},
      {"https, CA file, token",
       {https, ca, "QUESTDB_TOKEN_FILE=" + files.path("token")},
       "store",
       "qt1-token",
       0,
       "OK\n",
       ""},
      {"credentials refused (certificate from another CA)",
       {https,
        "QUESTDB_TLS_CA_FILE=" + files.path("other_ca.pem"),
        user,
        password},
       "store",
       {},
       0,
       sql_lines(other_ca),
       rows_line(other_ca)},
      {"credentials refused (certificate for another name)",
       {https, ca, user, password},
       "store_other_name",
       {},
       0,
       sql_lines(other_name),
       rows_line(other_name)},
      {"garbage (plain HTTP to the TLS port)",
       {user, password},
       "store",
       {},
       1,
       "",
       "Falha na execução: http://" + proxy
           + ":9000/exec answered HTTP 400 text/html: The plain HTTP request "
             "was sent to HTTPS port\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // The SQL fake sits on the store address at 9000 with the complete table, so the program finds
    // its table already made.
    FakeQuestDb sql({store,
                     9000,
                     faults::complete_table(),
                     "coletor",
                     "s3nha:secreta",
                     c.token});
    // The rows fake takes an ephemeral port (0) and starts with no table; only its port is handed
    // to nginx.
    FakeQuestDb rows({store, 0, {}, "coletor", "s3nha:secreta", c.token});
    // nginx maps proxy:9000 to store:9000 and proxy:rows_port to the rows fake. It presents the
    // case's certificate, so "store_other_name" fails the name check while "store" passes.
    const faults::NginxTls nginx(
        proxy,
        {{9000, store, 9000}, {rows_port, store, rows.port()}},
        files.path(std::string(c.cert) + ".pem"),
        files.path(std::string(c.cert) + ".key"));
    FakeTrapper trapper;
    // The settings point the program at the proxy alone, so every store request must cross nginx
    // and its certificate.
    const auto r = run(settings(proxy, std::to_string(rows_port)),
                       faults::zabbix_server_of(trapper),
                       {.env = c.env, .stdout_to = std::nullopt});
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.out, test_support::with_library_cause(c.out));
    EXPECT_THAT(r.err, test_support::with_library_cause(c.err));
    // A certificate refusal is final, so even the rows, which are otherwise retried for 10 s, must
    // give up well under this bound.
    EXPECT_LT(r.elapsed, std::chrono::seconds(5)); // a refusal is not retried
    EXPECT_EQ(trapper.received().size(), faults::k_fixture_sends);
    auto requests = sql.requests();
    const auto written = rows.requests();
    requests.insert(requests.end(), written.begin(), written.end());
    // Every request that did reach a fake must have passed its credential check. In the refused
    // cases the list is empty and the loop checks nothing.
    for (const auto& request : requests) {
      EXPECT_TRUE(request.authorized) << request.header("Authorization");
    }
    // "Taken" is read from an empty standard error: only then did requests pass nginx. In every
    // refused case none may, which the count of zero enforces.
    const bool taken = c.err.empty();
    EXPECT_EQ(requests.size(), taken ? 2U : 0U);
    // The body is parsed only when exactly one /write arrived. The fixture holds 11 clients, so 11
    // rows.
    if (taken && written.size() == 1) {
      EXPECT_EQ(test_support::parse_ilp(written[0].body).size(), 11U);
    }
    faults::record(k_peer,
                   c.fault,
                   outcome(r, taken ? "11 rows taken" : "store untouched"),
                   r.elapsed);
  }
}

TEST_F(StoreTls, TheOperatorsPairOverHttpsToARealStore) {
  // The same run as the first case above, against QuestDB itself, through
  // nginx on both endpoints: the table created and every row stored but
  // client 8's, whose registration before 1970 the store refuses.
  const auto proxy = faults::fault_address(k_file, __LINE__);
  // The real store gets its own address so nginx can listen on 9000 at the proxy without a clash.
  const auto store = faults::fault_address(k_file, __LINE__);
  const auto rows_port = faults::unused_port(proxy);
  const faults::TlsFiles files(proxy);
  std::ofstream(files.path("password")) << "s3nha:secreta\n";
  // The real QuestDB is started with the same user and pair the run reads from the password file.
  const test_support::QuestDbServer questdb(store, "coletor", "s3nha:secreta");
  // Both proxy ports lead to the store's 9000, because one real QuestDB port serves /exec and
  // /write alike, unlike the two fakes above.
  const faults::NginxTls nginx(proxy,
                               {{9000, store, 9000}, {rows_port, store, 9000}},
                               files.path("store.pem"),
                               files.path("store.key"));
  FakeTrapper trapper;
  const auto r =
      run(settings(proxy, std::to_string(rows_port)),
          faults::zabbix_server_of(trapper),
          // Client 8 registered at 1969-12-31 23:59:59: before 1970 in UTC.
          {.env = {"TZ=UTC",
                   "QUESTDB_TLS_CONNECT=https",
                   "QUESTDB_TLS_CA_FILE=" + files.path("ca.pem"),
                   "QUESTDB_USER=coletor",
                   "QUESTDB_PASSWORD_FILE=" + files.path("password")},
           .stdout_to = std::nullopt});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "OK\n");
  // Only client 8's row is refused, with the store's own "before 1970" words inside a single line.
  EXPECT_THAT(r.err, MatchesRegex("Erro: o QuestDB recusou a linha do cliente "
                                  "8: [^\n]*before 1970[^\n]*\n"));
  // 10 rows: the fixture's 11 clients less client 8.
  EXPECT_EQ(questdb.count("tarvoClientes"), 10U);
  faults::record(k_peer,
                 "QuestDB 9.3 behind it: https, the operator's pair",
                 outcome(r, "table created, 10 rows stored, 1 refused"),
                 r.elapsed);
}

TEST_F(StoreTls, HttpsToAPlainHttpPortIsNamedForEachEndpoint) {
  // The store (or a proxy) answers in plain HTTP: the verdict comes from
  // OpenSSL's error code, each line names its endpoint, and the rows are
  // not tried again, since that port will not start to speak TLS.
  const auto address = faults::fault_address(k_file, __LINE__);
  // A bare 400 reply, the bytes a plain HTTP server sends once the TLS ClientHello arrives in
  // place of a request.
  const std::string http = "HTTP/1.1 400 Bad Request\r\n\r\n";
  // The SQL peer must be on 9000 because the program always asks /exec on that port; the rows peer
  // takes whatever port the settings name.
  const faults::GarbagePeer sql(address, http, 9000);
  const faults::GarbagePeer rows(address, http);
  FakeTrapper trapper;
  const auto r = run(settings(address, std::to_string(rows.port())),
                     faults::zabbix_server_of(trapper),
                     {.env = {"QUESTDB_TLS_CONNECT=https"},
                      .stdout_to = std::nullopt});
  const std::string verdict =
      "negociação TLS: o servidor não responde em TLS (porta HTTP sem TLS?): "
      + std::string(test_support::k_cause) + "\n";
  const std::string sql_line =
      "Error: https://" + address + ":9000/exec: " + verdict;
  // Both endpoints failing is still only a lost store, so the status stays 0.
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, test_support::with_library_cause(sql_line + sql_line + "OK\n"));
  EXPECT_THAT(r.err,
              test_support::with_library_cause(
                  "Erro: Could not flush buffer: https://" + address + ":"
                  + std::to_string(rows.port()) + "/write: " + verdict));
  // The bound shows the rows were not retried for the 10 s budget a transport failure would get.
  EXPECT_LT(r.elapsed, std::chrono::seconds(5));
  faults::record(k_peer,
                 "garbage (https to a plain HTTP port)",
                 outcome(r, "named per endpoint, not retried"),
                 r.elapsed);
}

TEST_F(StoreTls, UnusableSettingsEndTheRunBeforeTheDatabaseIsRead) {
  const auto address = faults::fault_address(k_file, __LINE__);
  // The database address is a SilentPeer, so any attempt to read it shows up as an accepted
  // connection.
  const faults::SilentPeer database(address);
  FakeTrapper trapper;
  auto s = settings(address);
  s.db_ip = address;
  s.db_port = std::to_string(database.port());
  // QUESTDB_USER with no password file is the unusable combination under test.
  const support::RunOptions options{.env = {"QUESTDB_USER=coletor"},
                                    .stdout_to = std::nullopt};
  const auto r = run(s, faults::zabbix_server_of(trapper), options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Falha na execução: QUESTDB_PASSWORD_FILE é obrigatória com "
            "QUESTDB_USER\n");
  // No connection accepted proves the store settings were checked before the database was opened.
  EXPECT_EQ(database.accepted(), 0);
  // The trapper got nothing either, so the check also comes before any send to Zabbix.
  EXPECT_TRUE(trapper.received().empty());
  // The debug report publishes nothing and reads no store setting.
  auto debug = settings(address);
  // With zabbix_host "debug" the same options end with status 0, so the password rule is not
  // applied to the debug report.
  debug.zabbix_host = "debug";
  EXPECT_EQ(run(debug, faults::zabbix_server_of(trapper), options).status, 0);
}

} // namespace
