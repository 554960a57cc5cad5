/*
 * Fetches the billing rows, converts each cell of the clientes_data result into a model::Value row
 * handed to add_overdue_row, and frees that result. It then reads the two cells of the first row
 * of the open-titles result into set_open_titles.
 */
#include "billing/collect.h"

#include "billing/cell_value.h"
#include "billing/queries.h"
#include "runtime/deadline.h"

#include <array>

namespace billing {

Collection collect_clients(const DatabaseSettings& database) {
  BillingRows rows = fetch_billing_rows(database);
  Collection collection;
  const PGresult* overdue = rows.clientes_data.get();
  const int n_rows = PQntuples(overdue);
  const int n_columns = PQnfields(overdue);
  collection.clients.reserve(static_cast<std::size_t>(n_rows));
  // One row buffer is reused, and each cell is overwritten before add_overdue_row sees it.
  std::vector<model::Value> row(static_cast<std::size_t>(n_columns));
  for (int r = 0; r < n_rows; ++r) {
    for (int c = 0; c < n_columns; ++c) {
      row[static_cast<std::size_t>(c)] = cell_value(overdue, r, c);
    }
    add_overdue_row(collection, row);
    // The deadline is checked at rows 0, 4096, 8192 and so on.
    if (r % 4096 == 0) {
      runtime::deadline::check();
    }
  }
  rows.clientes_data.reset();

  const PGresult* open = rows.titulos_valor_em_aberto.get();
  // Only the first row's first two cells are read, so fewer rows or columns throw RecordError.
  if (PQntuples(open) < 1 || PQnfields(open) < 2) {
    throw RecordError(
        "montar registros: consulta de títulos em aberto sem resultado");
  }
  const std::array<model::Value, 2> open_row{cell_value(open, 0, 0),
                                             cell_value(open, 0, 1)};
  set_open_titles(collection, open_row);
  return collection;
}

} // namespace billing
