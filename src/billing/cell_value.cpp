/*
 * Turns one text-format libpq result cell into a model::Value chosen by the column's type OID.
 * Each type has a small parser that consumes a string_view front to back. A parse that fails or
 * leaves text over throws DbError through throw_bad_value. A timestamptz is moved to the local
 * time of its instant through the model calendar helpers.
 */
#include "billing/cell_value.h"

#include "billing/db_error.h"
#include "model/calendar.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

namespace billing {
namespace {

// Type OIDs of the server's catalogue (pg_type).
constexpr Oid k_int8 = 20;
constexpr Oid k_int2 = 21;
constexpr Oid k_int4 = 23;
constexpr Oid k_oid = 26;
constexpr Oid k_float4 = 700;
constexpr Oid k_float8 = 701;
constexpr Oid k_date = 1082;
constexpr Oid k_timestamp = 1114;
constexpr Oid k_timestamptz = 1184;
constexpr Oid k_numeric = 1700;

[[noreturn]] void throw_bad_value(std::string_view kind,
                                  std::string_view text) {
  throw DbError("ler resultado do banco de dados: valor " + std::string(kind)
                + " inválido: " + std::string(text));
}

template <typename T>
bool read_number(std::string_view& text, std::size_t digits, T& out) {
  if (text.size() < digits) {
    return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + digits, out);
  if (ec != std::errc() || end != text.data() + digits) {
    return false;
  }
  text.remove_prefix(digits);
  return true;
}

bool expect(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) {
    return false;
  }
  text.remove_prefix(1);
  return true;
}

// ISO dates as DateStyle ISO writes them: YYYY-MM-DD, more year digits past
// 9999.
bool read_date(std::string_view& text, model::Date& date) {
  const auto dash = text.find('-');
  // The year runs up to the first dash and needs at least four digits: "2024-03-05" gives 2024, 3
  // and 5, "12345-01-02" gives year 12345, and a text starting with a dash fails.
  return dash != std::string_view::npos && dash >= 4
         && read_number(text, dash, date.year) && expect(text, '-')
         && read_number(text, 2, date.month) && expect(text, '-')
         && read_number(text, 2, date.day);
}

bool read_time(std::string_view& text, model::DateTime& t) {
  if (!(expect(text, ' ') && read_number(text, 2, t.hour) && expect(text, ':')
        && read_number(text, 2, t.minute) && expect(text, ':')
        && read_number(text, 2, t.second))) {
    return false;
  }
  // The fraction is optional; its first six digits give the microseconds and any later ones are
  // dropped: ".5" gives 500000 and ".1234567" gives 123456.
  if (!text.empty() && text.front() == '.') {
    text.remove_prefix(1);
    int digits = 0;
    int micro = 0;
    while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
      if (digits < 6) {
        micro = micro * 10 + (text.front() - '0');
      }
      ++digits;
      text.remove_prefix(1);
    }
    for (; digits < 6; ++digits) {
      micro *= 10;
    }
    t.microsecond = micro;
  }
  return true;
}

// Reads the wall-clock fields as UTC with timegm, then subtracts the offset to get the instant:
// 10:00:00 at +02 becomes 08:00 UTC, and local_tm turns that instant into local time. An empty
// result from local_tm gives a zero-filled tm.
model::DateTime local_of_utc_offset(model::DateTime t, int offset_seconds) {
  std::tm utc = model::tm_of(t);
  const std::time_t instant = timegm(&utc) - offset_seconds;
  const std::tm local = model::local_tm(instant).value_or(std::tm{});
  return model::date_time_of(local, t.microsecond);
}

// "+HH", "-HH:MM" or "+HH:MM:SS" after a timestamptz.
bool read_offset(std::string_view& text, int& seconds) {
  if (text.empty() || (text.front() != '+' && text.front() != '-')) {
    return false;
  }
  const int sign = text.front() == '-' ? -1 : 1;
  text.remove_prefix(1);
  int hours = 0;
  int minutes = 0;
  int secs = 0;
  if (!read_number(text, 2, hours)) {
    return false;
  }
  // Minutes and seconds are each optional, but a colon must be followed by two digits. For
  // example, "-03:30" gives -(3*3600 + 30*60) = -12600.
  if (expect(text, ':') && !read_number(text, 2, minutes)) {
    return false;
  }
  if (expect(text, ':') && !read_number(text, 2, secs)) {
    return false;
  }
  seconds = sign * (hours * 3600 + minutes * 60 + secs);
  return true;
}

// The whole text must be one base-10 integer that fits in int64; empty text, a leading plus or an
// overflowing value throws.
std::int64_t integer_value(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw_bad_value("inteiro", text);
  }
  return v;
}

// `text` is NUL-terminated (libpq ends every value so).
double real_value(std::string_view text) {
  // strtod reads NaN, Infinity and -Infinity as the server writes them.
  char* end = nullptr;
  const double v = std::strtod(text.data(), &end);
  if (end != text.data() + text.size()) {
    throw_bad_value("real", text);
  }
  return v;
}

model::Date date_value(std::string_view text) {
  std::string_view rest = text;
  model::Date d;
  // Any text after the day, such as a time part, makes the value invalid.
  if (!read_date(rest, d) || !rest.empty()) {
    throw_bad_value("data", text);
  }
  return d;
}

// A timestamptz (with_offset) becomes the local date-time of its instant.
model::DateTime date_time_value(std::string_view text, bool with_offset) {
  std::string_view rest = text;
  model::DateTime t;
  if (!read_date(rest, t.date) || !read_time(rest, t)) {
    throw_bad_value("data e hora", text);
  }
  int offset = 0;
  // The order is fixed: date, then time, then for a timestamptz the offset, after which nothing
  // may remain.
  if (with_offset && !read_offset(rest, offset)) {
    throw_bad_value("data e hora", text);
  }
  if (!rest.empty()) {
    throw_bad_value("data e hora", text);
  }
  return with_offset ? local_of_utc_offset(t, offset) : t;
}

} // namespace

model::Value cell_value(const PGresult* result, int row, int column) {
  // NULL is tested first: libpq gives an empty string for a null cell, which would otherwise be
  // parsed as the column's type.
  if (PQgetisnull(result, row, column) != 0) {
    return model::Null{};
  }
  // The length comes from PQgetlength rather than a search for the terminator.
  const std::string_view text(
      PQgetvalue(result, row, column),
      static_cast<std::size_t>(PQgetlength(result, row, column)));
  switch (PQftype(result, column)) {
  case k_int2:
  case k_int4:
  case k_int8:
  case k_oid:
    return integer_value(text);
  case k_float4:
  case k_float8:
  case k_numeric:
    return real_value(text);
  case k_date:
    return date_value(text);
  case k_timestamp:
    return date_time_value(text, false);
  case k_timestamptz:
    return date_time_value(text, true);
  // Any other type, such as text or boolean, is kept as its unchanged text.
  default:
    return std::string(text);
  }
}

} // namespace billing
