/*
 * Opens one billing connection and runs two statements on it in order: the overdue-clients text as
 * a plain statement, then the open-titles text with the POP pattern bound as $1.
 */
#include "billing/queries.h"

#include "billing/pg_session.h"
#include "billing/statements.h"

namespace billing {

BillingRows fetch_billing_rows(const DatabaseSettings& database) {
  const PgConn conn = open_billing_connection(database);
  BillingRows rows;
  rows.clientes_data = run_statement(conn.get(),
                                     "consultar clientes em atraso",
                                     std::string(OVERDUE_CLIENTS_SQL));
  // This runs only after the first statement returned; if either throws, no rows are returned.
  rows.titulos_valor_em_aberto =
      run_statement(conn.get(),
                    "consultar títulos em aberto",
                    std::string(OPEN_TITLES_SQL),
                    {open_titles_pattern(database.pop_id)});
  return rows;
}

} // namespace billing
