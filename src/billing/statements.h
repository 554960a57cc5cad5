#pragma once

#include <string>
#include <string_view>

namespace billing {

/// The overdue-clients statement: one row of thirteen columns per client with
/// overdue titles, over the whole database.
extern const std::string_view OVERDUE_CLIENTS_SQL;

/// The open-titles statement with its LIKE pattern as parameter $1.
extern const std::string_view OPEN_TITLES_SQL;

/// The pattern bound as $1: "%" + pop_id + "%", so "%" and "_" inside pop_id
/// stay wildcards.
std::string open_titles_pattern(std::string_view pop_id);

} // namespace billing
