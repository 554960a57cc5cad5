/*
 * Runs a real QuestDB for tests through a start/stop script and queries it over its HTTP /exec
 * endpoint with curl and basic authentication. The constructor starts the server in a folder
 * inside its scratch directory and throws if the start fails. The destructor stops it.
 * wait_applied polls wal_tables() until the table's writer has caught up with its sequencer, and
 * count waits that way before counting rows.
 */
#include "support/questdb_server.h"

#include "support/run_program.h"

#include <stdexcept>
#include <thread>

namespace test_support {

// m_dir reads m_scratch, which is declared before m_dir and so is already built.
QuestDbServer::QuestDbServer(std::string address,
                             std::string user,
                             std::string password)
    : m_address(std::move(address)),
      m_user(std::move(user)),
      m_password(std::move(password)),
      m_dir(m_scratch.path() + "questdb") {
  const auto r = support::run_program(
      TARVO_QUESTDB_SCRIPT,
      {"questdb", "start", m_dir, m_address, m_user, m_password});
  if (r.status != 0) {
    // The stop runs even after a failed start, so a half-started server does not outlive the test.
    support::run_program(TARVO_QUESTDB_SCRIPT, {"questdb", "stop", m_dir});
    throw std::runtime_error("no QuestDB on " + m_address + ": " + r.err);
  }
}

QuestDbServer::~QuestDbServer() {
  support::run_program(TARVO_QUESTDB_SCRIPT, {"questdb", "stop", m_dir});
}

// -G with --data-urlencode puts the encoded statement in the URL's query string. A nonzero status
// covers curl's own failures, such as the 10-second limit. A reply that is not JSON makes parse
// throw.
nlohmann::json QuestDbServer::sql(const std::string& statement) const {
  // curl rather than the collector's own client: the check must not share
  // the code it checks.
  const auto r = support::run_program(
      "/usr/bin/curl",
      {"curl", "-sS", "--max-time", "10", "-G", "-u", m_user + ":" + m_password,
       "--data-urlencode", "query=" + statement,
       "http://" + m_address + ":9000/exec"});
  if (r.status != 0) {
    throw std::runtime_error("SQL to " + m_address + " failed: " + r.err);
  }
  return nlohmann::json::parse(r.out);
}

// A table counts as applied when writerTxn equals sequencerTxn and it is not suspended. An empty
// dataset, such as a table not yet created, keeps the loop waiting. The server is queried at least
// once before the deadline check, then every 100 ms.
void QuestDbServer::wait_applied(const std::string& table,
                                 std::chrono::seconds bound) const {
  const auto until = std::chrono::steady_clock::now() + bound;
  const std::string query =
      "SELECT writerTxn, sequencerTxn, suspended FROM wal_tables() "
      "WHERE name = '"
      + table + "'";
  for (;;) {
    const auto reply = sql(query);
    const auto& rows = reply.at("dataset");
    if (!rows.empty() && rows[0][0] == rows[0][1] && rows[0][2] == false) {
      return;
    }
    if (std::chrono::steady_clock::now() > until) {
      throw std::runtime_error("the writes to " + table
                               + " were not applied in time: "
                               + reply.dump());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::size_t QuestDbServer::count(const std::string& table) const {
  // Waiting first makes the count include every write already sent.
  wait_applied(table);
  return sql("SELECT count() FROM '" + table + "'")
      .at("dataset")
      .at(0)
      .at(0)
      .get<std::size_t>();
}

} // namespace test_support
