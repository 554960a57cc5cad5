/*
 * Helpers shared by the fault tests. They build the program's command line and its ZABBIX_SERVER
 * value from run settings and doubles, and start a pair of store doubles on one address. They also
 * check UTF-8 and condense a run's result into one line for the fault matrix. FaultRun::settings
 * fills the settings from the fixture environment, and FaultRun::run turns them into arguments
 * through argv_of, with the trapper address added to the environment. FakeStore counts rows by
 * parsing every body its rows double received.
 */
#include "faults/fault_run.h"

#include "timeseries/ilp_parser.h"

#include <algorithm>

namespace faults {
namespace {

// Keeps the first max_code_points UTF-8 code points of text, counting one at each byte that is not
// a continuation byte (10xxxxxx), and appends an ellipsis only when more follow. With max 2 and
// "abc", n reaches 2 after "ab" and the lead "c" returns "ab…"; with "ab" the loop ends and "ab"
// comes back unchanged.
std::string abbreviated(std::string_view text, std::size_t max_code_points) {
  std::string out;
  std::size_t n = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) {
      if (n == max_code_points) {
        // The limit is checked at the next lead byte, so the continuation bytes of the last kept
        // code point are already in out and no character is split.
        return out + "…";
      }
      ++n;
    }
    out.push_back(c);
  }
  return out;
}

} // namespace

std::vector<std::string> argv_of(const cli::RunSettings& s) {
  return {TARVO_BINARY,
          s.mode,
          s.host,
          s.db_ip,
          s.db_port,
          s.db_name,
          s.db_user,
          s.db_password,
          s.pop_id,
          s.quest_db_ip,
          s.quest_db_port,
          s.zabbix_host};
}

std::string zabbix_server_of(const test_support::FakeTrapper& trapper) {
  // The host is fixed to loopback, so this fits only a trapper double listening on this machine.
  return "127.0.0.1:" + std::to_string(trapper.port());
}

FakeStore::FakeStore(const std::string& address,
                     test_support::HttpScript sql_script,
                     test_support::HttpScript rows_script,
                     std::string rows_password,
                     std::string sql_password) {
  using test_support::FakeQuestDb;
  // The rows double is given port 0 and gets a port of its own; rows_port() reads it back for the
  // settings.
  rows = std::make_unique<FakeQuestDb>(
      FakeQuestDb::Options{.address = address,
                           .port = 0,
                           .script = std::move(rows_script),
                           .user = "korviadmin",
                           .password = std::move(rows_password)});
  // The SQL double must sit on 9000, the port named in the program's /exec URL in the failure
  // messages of the store tests. Separate scripts and passwords let each endpoint be faulted
  // alone.
  sql = std::make_unique<FakeQuestDb>(
      FakeQuestDb::Options{.address = address,
                           .port = 9000,
                           .script = std::move(sql_script),
                           .user = "korviadmin",
                           .password = std::move(sql_password)});
}

std::size_t FakeStore::rows_received() const {
  std::size_t n = 0;
  for (const auto& request : rows->requests()) {
    // Text fields may hold line feeds: count what the store would read.
    n += test_support::parse_ilp(request.body).size();
  }
  return n;
}

test_support::HttpScript complete_table() {
  // One listing reply with 15 columns; in the store tests such a reply leads to a single SQL query
  // and no creation statement.
  return {test_support::HttpReply::column_listing(15)};
}

// The lead byte's high bits give the sequence length n from 1 to 4. A stray continuation byte or a
// lead of 0xF8 and above gives 0 and fails, and so does a sequence that runs past the end.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t n = lead < 0x80U              ? 1
                          : (lead & 0xE0U) == 0xC0U ? 2
                          : (lead & 0xF0U) == 0xE0U ? 3
                          : (lead & 0xF8U) == 0xF0U ? 4
                                                    : 0;
    if (n == 0 || i + n > text.size()) {
      return false;
    }
    // Strips the length marker from the lead: 0x7F >> n leaves 5, 4 or 3 payload bits for n = 2,
    // 3, 4, so lead 0xC3 with n = 2 keeps 0x03.
    unsigned cp = n == 1 ? lead : lead & (0x7FU >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0U) != 0x80U) {
        return false;
      }
      // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
      cp = (cp << 6U) | (b & 0x3FU);
    }
    // The smallest code point each length may encode; anything below is an overlong form, so C0 80
    // (decoding to 0 with n = 2, under 0x80) fails.
    constexpr unsigned k_min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < k_min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

std::string first_line(std::string_view text) {
  // With no line feed, find returns npos and substr keeps the whole text.
  return std::string(text.substr(0, text.find('\n')));
}

std::string outcome(const support::RunResult& r, std::string_view extra) {
  // A nonzero signal takes precedence, so only one of signal and exit status is shown.
  std::string out = r.signal != 0 ? "SIGNAL " + std::to_string(r.signal)
                                  : "exit " + std::to_string(r.status);
  if (!r.out.empty()) {
    out += "; out: " + abbreviated(first_line(r.out), 90);
    // Counts line feeds: output with two terminated lines gives 2 and the suffix "(+1 lines)",
    // while one line feed or none adds nothing.
    const auto lines = std::count(r.out.begin(), r.out.end(), '\n');
    if (lines > 1) {
      out += " (+" + std::to_string(lines - 1) + " lines)";
    }
  }
  if (!r.err.empty()) {
    out += "; err: " + abbreviated(first_line(r.err), 90);
    // A run that warned before it failed (a failover wait) ends with its
    // error line: the matrix shows that one too.
    const auto last = r.err.rfind('\n', r.err.size() - 2);
    if (last != std::string::npos) {
      out +=
          "; last err: " + abbreviated(first_line(r.err.substr(last + 1)), 90);
    }
  }
  if (!extra.empty()) {
    out += "; ";
    out += extra;
  }
  return out;
}

// Discovery-mode settings against the fixture database in m_env, with pop 1, host pop-centro and
// an empty host field; tests pass the rows double's port instead of the 9009 default.
cli::RunSettings FaultRun::settings(const std::string& store_address,
                                    const std::string& rows_port) const {
  cli::RunSettings s;
  s.mode = "discovery_clientes";
  s.host = "";
  s.db_ip = m_env.host;
  s.db_port = m_env.port;
  s.db_name = m_env.database;
  s.db_user = m_env.user;
  s.db_password = m_env.password;
  s.pop_id = "1";
  s.quest_db_ip = store_address;
  s.quest_db_port = rows_port;
  s.zabbix_host = "pop-centro";
  return s;
}

support::RunResult FaultRun::run(const cli::RunSettings& s,
                                 const std::string& zabbix_server,
                                 const support::RunOptions& options) const {
  // Works on a copy so the caller's options stay as they were, with the server variable added
  // after any entries they already hold.
  support::RunOptions with_server = options;
  with_server.env.push_back("ZABBIX_SERVER=" + zabbix_server);
  return support::run_program(TARVO_BINARY, argv_of(s), with_server);
}

} // namespace faults
