/*
 * Deleters that let std::unique_ptr own libpq connections, results and conninfo arrays, releasing
 * each with its matching libpq call (PQfinish, PQclear or PQconninfoFree) when the pointer lets
 * go.
 */
#pragma once

#include <libpq-fe.h>
#include <memory>

namespace billing {

struct PgConnFree {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
struct PgResultFree {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
struct PgConninfoFree {
  void operator()(PQconninfoOption* o) const noexcept { PQconninfoFree(o); }
};
using PgConn = std::unique_ptr<PGconn, PgConnFree>;
using PgResult = std::unique_ptr<PGresult, PgResultFree>;
/// The option array PQconninfo() returns, released as one.
using PgConninfo = std::unique_ptr<PQconninfoOption, PgConninfoFree>;

} // namespace billing
