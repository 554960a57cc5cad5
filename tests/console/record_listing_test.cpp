/*
 * Tests print_dict_list, which writes each record as a block of key lines followed by a blank
 * line. Keys and values are padded to the widest entry of their own block, counted in code points.
 * A Null value prints the key alone. A record with no entries throws ListingError, leaving on the
 * stream whatever blocks were already written.
 */
#include "console/record_listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>

namespace console {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

std::string listing(const std::vector<model::Record>& records) {
  std::ostringstream out;
  print_dict_list(out, records);
  return out.str();
}

// The key column is the longest key plus one space. The value column is 19 wide because "FERRAGENS
// AÇO FORTE" has 19 code points, although Ç takes two bytes.
TEST(RecordListing, PadsKeysAndValuesByCodePoints) {
  const model::Record record{
      {"{#CLIENTE_ID}", std::int64_t{1520}},
      {"{#RAZAOSOCIAL}", std::string("FERRAGENS AÇO FORTE")},
      {"{#VALOR_DIVIDA}", 150.0}};
  EXPECT_EQ(listing({record}),
            "{#CLIENTE_ID}   1520               \n"
            "{#RAZAOSOCIAL}  FERRAGENS AÇO FORTE\n"
            "{#VALOR_DIVIDA} 150.0              \n"
            "\n");
}

TEST(RecordListing, EachBlockAlignedOnItsOwn) {
  const std::vector<model::Record> records{
      {{"a", std::int64_t{1}}, {"bbb", std::string("x")}},
      {{"cc", std::string("long value")}}};
  EXPECT_EQ(listing(records),
            "a   1\n"
            "bbb x\n"
            "\n"
            "cc long value\n"
            "\n");
}

// The Null value counts as four wide, like "None", so "7" and "ab" are padded to four. The Null
// line itself gets neither padding nor a separator.
TEST(RecordListing, NullGivesTheKeyAloneAndCountsFourWide) {
  const model::Record record{{"{#ID}", std::int64_t{7}},
                             {"{#NOME_LONGO}", model::Null{}},
                             {"{#X}", std::string("ab")}};
  EXPECT_EQ(listing({record}),
            "{#ID}         7   \n"
            "{#NOME_LONGO}\n"
            "{#X}          ab  \n"
            "\n");
}

TEST(RecordListing, EmptyValuesLeaveTheSeparatorOnly) {
  const model::Record record{{"k", std::string()}, {"key", std::string()}};
  // Keys are padded to 3 and followed by one space; an empty value adds nothing after that.
  EXPECT_EQ(listing({record}), "k   \nkey \n\n");
}

TEST(RecordListing, EmptyListPrintsNothing) {
  EXPECT_EQ(listing({}), "");
}

TEST(RecordListing, RecordWithoutEntriesStopsAfterTheBlocksBefore) {
  std::ostringstream out;
  const std::vector<model::Record> records{
      {{"k", std::int64_t{1}}}, {}, {{"never", std::int64_t{2}}}};
  EXPECT_THAT([&] { print_dict_list(out, records); },
              ThrowsMessage<ListingError>(HasSubstr("registro sem entradas")));
  // The block written before the empty record stays, and the record after it is never printed.
  EXPECT_EQ(out.str(), "k 1\n\n");
}

} // namespace
} // namespace console
