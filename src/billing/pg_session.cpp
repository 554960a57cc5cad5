#include "billing/pg_session.h"

#include "billing/db_error.h"
#include "runtime/socket_wait.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <poll.h>
#include <system_error>

namespace billing {
namespace {

// libpq messages end in '\n' and may span lines ("...failed: ...\n\tIs the
// server running...?"); make them one line so the error report stays one line.
std::string one_line(std::string message) {
  std::string out;
  for (const char c : message) {
    if (c == '\n' || c == '\t') {
      if (!out.empty() && out.back() != ' ') {
        out.push_back(' ');
      }
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && out.back() == ' ') {
    out.pop_back();
  }
  return out;
}

std::string pq_message(const PGconn* conn) {
  return one_line(PQerrorMessage(conn));
}

using Clock = std::chrono::steady_clock;

// Waits until the socket is ready, the run's bound passes (TimeoutException)
// or, when given, the step's own limit passes (returns false). A failed
// poll() ends the step: the same wait would only fail again.
bool wait_socket(PGconn* conn,
                 short events,
                 std::string_view step,
                 std::optional<Clock::time_point> limit = std::nullopt) {
  const int fd = PQsocket(conn);
  if (fd < 0) {
    throw DbError(std::string(step) + ": conexão perdida com o banco de dados");
  }
  try {
    return runtime::wait_socket(fd, events, limit);
  } catch (const std::system_error& e) {
    throw DbError(std::string(step) + ": poll: " + e.code().message());
  }
}

// libpq leaves connect_timeout (or PGCONNECT_TIMEOUT) to the caller when the
// connection is driven by PQconnectPoll; it is honoured here as libpq would:
// whole seconds, at least 2, none when zero or negative.
std::optional<Clock::time_point> connect_limit(PGconn* conn) {
  std::optional<Clock::time_point> limit;
  const PgConninfo options(PQconninfo(conn));
  if (!options) {
    return limit;
  }
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "connect_timeout" && o->val != nullptr
        && *o->val != '\0') {
      char* end = nullptr;
      const long seconds = std::strtol(o->val, &end, 10);
      if (end != o->val && seconds > 0) {
        limit = Clock::now() + std::chrono::seconds(std::max(seconds, 2L));
      }
    }
  }
  return limit;
}

bool succeeded(const PGresult* result) {
  const auto status = PQresultStatus(result);
  return status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
}

void consume_input(PGconn* conn, std::string_view step) {
  if (PQconsumeInput(conn) == 0) {
    throw DbError(std::string(step) + ": " + pq_message(conn));
  }
}

// Queues the statement in libpq: as plain text, or with its $1.. values.
void send_statement(PGconn* conn,
                    std::string_view step,
                    const std::string& sql,
                    const std::vector<std::string>& params) {
  int sent = 0;
  if (params.empty()) {
    sent = PQsendQuery(conn, sql.c_str());
  } else {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) {
      values.push_back(p.c_str());
    }
    sent = PQsendQueryParams(conn,
                             sql.c_str(),
                             static_cast<int>(values.size()),
                             nullptr,
                             values.data(),
                             nullptr,
                             nullptr,
                             0);
  }
  if (sent == 0) {
    throw DbError(std::string(step) + ": " + pq_message(conn));
  }
}

// libpq's rule for a non-blocking send: wait for either direction and read
// what the server sends meanwhile, so that neither side stalls on a full
// buffer.
void flush_statement(PGconn* conn, std::string_view step) {
  while (PQflush(conn) == 1) {
    wait_socket(conn, POLLOUT | POLLIN, step);
    consume_input(conn, step);
  }
}

// Every result of the statement, waited for; the one that speaks for it.
PgResult collect_result(PGconn* conn, std::string_view step) {
  PgResult last;
  for (;;) {
    while (PQisBusy(conn) != 0) {
      wait_socket(conn, POLLIN, step);
      consume_input(conn, step);
    }
    PgResult next(PQgetResult(conn));
    if (!next) {
      return last;
    }
    // Keep the first failure: later results only repeat it.
    if (!last || succeeded(last.get())) {
      last = std::move(next);
    }
  }
}

// The statement's result, or DbError with the server's words and SQLSTATE.
PgResult checked(PgResult last, std::string_view step) {
  if (!last) {
    throw DbError(std::string(step) + ": o servidor não devolveu resultado");
  }
  if (!succeeded(last.get())) {
    const std::string message = one_line(PQresultErrorMessage(last.get()));
    const char* state = PQresultErrorField(last.get(), PG_DIAG_SQLSTATE);
    throw DbError(std::string(step) + ": " + message,
                  state != nullptr ? state : "");
  }
  return last;
}

// A PGDATESTYLE in the environment outranks the startup option; only then is
// one SET needed, so a normal run sends nothing but its two statements.
void settle_session(PGconn* conn) {
  const char* style = PQparameterStatus(conn, "DateStyle");
  if (style == nullptr || std::string_view(style).substr(0, 3) != "ISO") {
    run_statement(conn,
                  "ajustar sessão do banco de dados",
                  "SET DateStyle TO 'ISO, MDY'");
  }
}

} // namespace

PgConn open_billing_connection(const DatabaseSettings& database) {
  // The five identifying parameters come from the command line; the session
  // also asks for UTF-8 text and ISO dates in its startup packet, so that
  // names and dates read the same whatever the server's or the
  // environment's defaults (PGCLIENTENCODING, PGDATESTYLE).
  const std::array<const char*, 8> keywords{"host",
                                            "port",
                                            "dbname",
                                            "user",
                                            "password",
                                            "client_encoding",
                                            "options",
                                            nullptr};
  const std::array<const char*, 8> values{database.host.c_str(),
                                          database.port.c_str(),
                                          database.name.c_str(),
                                          database.user.c_str(),
                                          database.password.c_str(),
                                          "UTF8",
                                          "-c DateStyle=ISO,MDY",
                                          nullptr};
  PgConn conn(PQconnectStartParams(keywords.data(), values.data(), 0));
  if (!conn) {
    throw DbError("conectar ao banco de dados: memória insuficiente");
  }
  constexpr std::string_view step = "conectar ao banco de dados";
  const auto limit = connect_limit(conn.get());
  for (;;) {
    bool ready = true;
    switch (PQconnectPoll(conn.get())) {
    case PGRES_POLLING_OK:
      settle_session(conn.get());
      return conn;
    case PGRES_POLLING_FAILED:
      throw DbError(std::string(step) + ": " + pq_message(conn.get()));
    case PGRES_POLLING_READING:
      ready = wait_socket(conn.get(), POLLIN, step, limit);
      break;
    case PGRES_POLLING_WRITING:
    case PGRES_POLLING_ACTIVE:
      ready = wait_socket(conn.get(), POLLOUT, step, limit);
      break;
    }
    if (!ready) {
      // libpq's own words for it.
      throw DbError(std::string(step) + ": timeout expired");
    }
  }
}

PgResult run_statement(PGconn* conn,
                       std::string_view step,
                       const std::string& sql,
                       const std::vector<std::string>& params) {
  send_statement(conn, step, sql, params);
  flush_statement(conn, step);
  return checked(collect_result(conn, step), step);
}

} // namespace billing
