#pragma once

#include "billing/database_settings.h"
#include "billing/records.h"

namespace billing {

/// Reads the billing database (connection closed before anything is built)
/// and turns its rows into the run's clients and totals. Throws DbError,
/// RecordError or runtime::TimeoutException.
Collection collect_clients(const DatabaseSettings& database);

} // namespace billing
