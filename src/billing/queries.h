#pragma once

#include "billing/database_settings.h"
#include "billing/pg_handles.h"

namespace billing {

/// What one run reads from the billing database, fetched whole. The results
/// stay valid after the connection is closed.
struct BillingRows {
  PgResult
      clientes_data; ///< one row of 13 columns per overdue client, server order
  PgResult titulos_valor_em_aberto; ///< one row: open titles count and amount
                                    ///< for the POP
};

/// Connects, runs the overdue-clients and the open-titles statements on one
/// connection, and closes it. Throws DbError or runtime::TimeoutException.
BillingRows fetch_billing_rows(const DatabaseSettings& database);

} // namespace billing
