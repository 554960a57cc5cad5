/*
 * Tests the billing record helpers: local_date_time turns Date and DateTime values into
 * whole-second local DateTimes, place_name picks a default or strips punctuation, and
 * add_overdue_row folds rows into a Collection's clients and totals. Tests that depend on the
 * local zone use the LocalZone fixture, which pins TZ for each test and puts the previous setting
 * back afterwards.
 */
#include "billing/records.h"

#include <cstdlib>
#include <ctime>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace billing {
namespace {

using model::Date;
using model::DateTime;
using model::Null;
using model::Value;

class LocalZone : public ::testing::Test {
protected:
  void SetUp() override {
    // TZ is read before it is overwritten so TearDown can tell an unset variable from one that was
    // set.
    const char* old = std::getenv("TZ");
    m_old = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    setenv("TZ", "America/Sao_Paulo", 1);
    // tzset makes the C library reread TZ; without it the new zone would not take effect in this
    // process.
    tzset();
  }
  void TearDown() override {
    if (m_old) {
      setenv("TZ", m_old->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

private:
  std::optional<std::string> m_old;
};

// A Date becomes midnight, microseconds are dropped, a time inside the spring-forward gap moves
// one hour later, a time before 1970 is kept as is, and Null passes through.
TEST_F(LocalZone, DateConversionDropsFractionsAndShiftsGapTimes) {
  EXPECT_EQ(local_date_time(Date{2024, 3, 5}),
            Value(DateTime{{2024, 3, 5}, 0, 0, 0, 0}));
  EXPECT_EQ(local_date_time(DateTime{{2023, 1, 2}, 10, 20, 30, 750000}),
            Value(DateTime{{2023, 1, 2}, 10, 20, 30, 0}));
  // 2018-11-04 00:00 to 01:00 does not exist in Sao Paulo: clocks went forward.
  EXPECT_EQ(local_date_time(DateTime{{2018, 11, 4}, 0, 30, 0, 0}),
            Value(DateTime{{2018, 11, 4}, 1, 30, 0, 0}));
  EXPECT_EQ(local_date_time(DateTime{{1969, 12, 31}, 23, 59, 59, 0}),
            Value(DateTime{{1969, 12, 31}, 23, 59, 59, 0}));
  EXPECT_EQ(local_date_time(Null{}), Value(Null{}));
}

// The default applies only to Null or an empty string: "-" loses its only character and gives "",
// and blanks are kept. Removal takes '.', '-', '(', ')', '[', ']' and the apostrophe, but keeps
// commas, slashes, bars and accented letters.
TEST(PlaceName, DefaultOnlyForNullOrEmptyThenRemovals) {
  EXPECT_EQ(place_name(Null{}, "Sem pop"), "Sem pop");
  EXPECT_EQ(place_name(std::string(), "Sem bairro"), "Sem bairro");
  EXPECT_EQ(place_name(std::string("P.O.P-(1)"), "Sem pop"), "POP1");
  EXPECT_EQ(place_name(std::string("-"), "Sem cidade"), "");
  EXPECT_EQ(place_name(std::string("   "), "Sem bairro"), "   ");
  EXPECT_EQ(
      place_name(std::string("[Bairro] d'Água, Zona/Sul | São José."), "x"),
      "Bairro dÁgua, Zona/Sul | São José");
}

// Builds a 13-value row in which only positions 0, 3, 4 and 5 vary between calls.
std::vector<Value> row(Value id, Value count, Value amount, Value contato) {
  return {id,
          std::string("Nome"),
          Null{},
          count,
          amount,
          contato,
          Date{2024, 3, 5},
          std::int64_t{10},
          Null{},
          std::string("P.O.P-(1)"),
          std::string(),
          Null{},
          Null{}};
}

// A Null amount leaves both the client's debt and the total as the integer 0, not 0.0; the first
// real amount turns the total into 150.0. The title counts add up: 2 + 1 = 3.
TEST_F(LocalZone, TotalsKeepTheIntegerZeroUntilAnAmountIsAdded) {
  Collection c;
  EXPECT_EQ(c.totals.valor_total_divida, Value(std::int64_t{0}));
  add_overdue_row(c, row(std::int64_t{1}, std::int64_t{2}, Null{}, Null{}));
  EXPECT_EQ(c.totals.valor_total_divida, Value(std::int64_t{0}));
  EXPECT_EQ(c.clients[0].valor_divida, Value(std::int64_t{0}));
  add_overdue_row(
      c, row(std::int64_t{2}, std::int64_t{1}, 150.0, std::string("a@b")));
  EXPECT_EQ(c.totals.valor_total_divida, Value(150.0));
  EXPECT_EQ(c.totals.titulos_totais_em_atraso, Value(std::int64_t{3}));
}

TEST_F(LocalZone, RowsThatCannotBecomeRecordsAreErrors) {
  Collection c;
  // Twelve values is one fewer than a full row.
  EXPECT_THROW(add_overdue_row(c, std::vector<Value>(12)), RecordError);
  EXPECT_THROW(
      add_overdue_row(
          c, row(std::int64_t{1}, std::string("dois"), Null{}, Null{})),
      RecordError);
  // Neither failed row leaves a partial client behind.
  EXPECT_TRUE(c.clients.empty());
}

} // namespace
} // namespace billing
