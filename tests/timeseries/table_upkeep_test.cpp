/*
 * Checks upkeep_table against a FakeQuestDb that serves scripted HTTP replies, comparing the SQL
 * it sends, in order, and the text it writes to the output stream. Every run starts with the
 * column listing. An absent table or an unreadable listing leads to the CREATE statement. Listings
 * of 0, 3 or 14 columns lead to the notice and all fifteen ALTERs, and 15 or 16 columns lead to
 * nothing more. Further tests pin the creation text byte for byte, check it against
 * k_store_columns, and check that an unreachable store only prints errors while a creation reply
 * that is not JSON throws ReplyError.
 */
#include "support/fake_questdb.h"
#include "timeseries/reply_error.h"
#include "timeseries/store_columns.h"
#include "timeseries/table_upkeep.h"
#include "support/library_words.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

using test_support::FakeQuestDb;
using test_support::HttpReply;
using timeseries::upkeep_table;

// The first statement of every upkeep run, which listing_then puts first in each expected
// sequence.
const std::string k_listing = "SHOW COLUMNS FROM tarvoClientes";
// Wrapped in ANSI colour escapes and ended by a newline; it is written only when ALTERs are sent.
const std::string k_notice = "\x1b[0;93mO QuestDB se encontra com a tabela "
                             "desatualizada, atualizando tabela!\x1b[0;0m\n";

// Written out by hand: the store has always been sent exactly these bytes.
const std::string k_creation =
    "\n        CREATE TABLE 'tarvoClientes' (\n        idCliente INT,\n"
    "        razaoSocial SYMBOL capacity 1048576 CACHE index capacity 256,\n"
    "        cpfCnpj SYMBOL capacity 1048576 CACHE,\n        valorDivida "
    "DOUBLE,\n"
    "        titulosDivida INT,\n        contatoCliente SYMBOL capacity "
    "1048576 CACHE,\n"
    "        primeiroVencimento TIMESTAMP,\n        diasAtraso INT,\n"
    "        cidade SYMBOL capacity 512 CACHE,\n        pop SYMBOL capacity "
    "512 CACHE,\n"
    "        bairro SYMBOL capacity 2048 CACHE,        \n        dataCadastro "
    "TIMESTAMP,\n"
    "        dataCriacaoTitulo TIMESTAMP,          \n"
    "        tarvoIdentification SYMBOL capacity 8 CACHE,\n        timestamp "
    "TIMESTAMP\n"
    "        ) timestamp (dataCadastro) PARTITION BY WEEK WAL\n"
    "        DEDUP UPSERT KEYS (idCliente, dataCadastro);\n        ";

const std::vector<std::string> k_alters = {
    "ALTER TABLE tarvoClientes ADD COLUMN idCliente INT",
    "ALTER TABLE tarvoClientes ADD COLUMN razaoSocial SYMBOL capacity 1048576 "
    "CACHE index capacity 256",
    "ALTER TABLE tarvoClientes ADD COLUMN cpfCnpj SYMBOL capacity 1048576 "
    "CACHE",
    "ALTER TABLE tarvoClientes ADD COLUMN valorDivida DOUBLE",
    "ALTER TABLE tarvoClientes ADD COLUMN titulosDivida INT",
    "ALTER TABLE tarvoClientes ADD COLUMN contatoCliente SYMBOL capacity "
    "1048576",
    "ALTER TABLE tarvoClientes ADD COLUMN primeiroVencimento TIMESTAMP",
    "ALTER TABLE tarvoClientes ADD COLUMN diasAtraso INT",
    "ALTER TABLE tarvoClientes ADD COLUMN cidade SYMBOL capacity 512 CACHE",
    "ALTER TABLE tarvoClientes ADD COLUMN pop SYMBOL capacity 512 CACHE",
    "ALTER TABLE tarvoClientes ADD COLUMN bairro SYMBOL capacity 2048 CACHE",
    "ALTER TABLE tarvoClientes ADD COLUMN dataCadastro TIMESTAMP",
    "ALTER TABLE tarvoClientes ADD COLUMN dataCriacaoTitulo TIMESTAMP",
    "ALTER TABLE tarvoClientes ADD COLUMN tarvoIdentification SYMBOL capacity "
    "8 CACHE",
    "ALTER TABLE tarvoClientes ADD COLUMN timestamp TIMESTAMP",
};

// The 400 reply body for a missing table; later cases reuse it as a generic refusal.
const std::string k_absent =
    R"({"query":"SHOW COLUMNS FROM tarvoClientes","error":"table does not exist [table=tarvoClientes]","position":18})";

} // namespace

namespace {

// Reads back the query parameter of each request the fake received, in arrival order.
std::vector<std::string> sent_sql(const FakeQuestDb& store) {
  std::vector<std::string> sql;
  for (const auto& request : store.requests()) {
    sql.push_back(request.param("query"));
  }
  return sql;
}

std::vector<std::string> listing_then(std::vector<std::string> rest) {
  rest.insert(rest.begin(), k_listing);
  return rest;
}

struct UpkeepCase {
  const char* name;
  test_support::HttpScript script;
  std::vector<std::string> expected_sql;
  std::string expected_out;
};

TEST(TableUpkeep, FollowsTheStateTable) {
  // After the 502 non-JSON reply to the third ALTER, upkeep falls back to the creation statement.
  // The expected SQL is therefore three ALTERs and then CREATE.
  std::vector<std::string> first_three(k_alters.begin(), k_alters.begin() + 3);
  first_three.push_back(k_creation);
  const std::vector<UpkeepCase> cases = {
      {"table absent",
       {HttpReply::json(k_absent, 400)},
       listing_then({k_creation}),
       ""},
      {"fourteen columns",
       {HttpReply::column_listing(14)},
       listing_then(k_alters),
       k_notice},
      {"no columns",
       {HttpReply::column_listing(0)},
       listing_then(k_alters),
       k_notice},
      {"fifteen columns",
       {HttpReply::column_listing(15)},
       listing_then({}),
       ""},
      {"sixteen columns",
       {HttpReply::column_listing(16)},
       listing_then({}),
       ""},
      {"listing not JSON",
       {HttpReply::text(200, "<html/>")},
       listing_then({k_creation}),
       ""},
      {"dataset not countable",
       {HttpReply::json(R"({"dataset":15})")},
       listing_then({k_creation}),
       ""},
      {"third ALTER answered with non-JSON",
       {HttpReply::column_listing(14),
        HttpReply::json(R"({"ddl":"OK"})"),
        HttpReply::json(R"({"ddl":"OK"})"),
        HttpReply::text(502, "Bad Gateway", "text/html")},
       listing_then(first_three),
       k_notice},
      {"creation refused: one line with the store's error",
       {HttpReply::json(k_absent, 400),
        HttpReply::json(
            R"({"query":"CREATE TABLE","error":"Could not create table, Write permission denied","position":22})",
            400)},
       listing_then({k_creation}),
       "Error: CREATE TABLE 'tarvoClientes' (...): Could not create table, "
       "Write permission denied\n"},
      {"creation answered OK: nothing said",
       {HttpReply::json(k_absent, 400), HttpReply::json(R"({"ddl":"OK"})")},
       listing_then({k_creation}),
       ""},
      {"refused ALTERs are not read",
       {HttpReply::column_listing(3),
        HttpReply::json(k_absent, 400),
        HttpReply::json(k_absent, 400)},
       listing_then(k_alters),
       k_notice},
  };
  std::uint8_t host = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // host is promoted to int here, so to_string prints the number and not a character.
    const std::string address = "127.0.1." + std::to_string(host++);
    FakeQuestDb store({address, 9000, c.script});
    std::ostringstream out;
    // Constructed before upkeep runs, so the fake is listening when the listing is sent.
    upkeep_table(address, out);
    EXPECT_EQ(sent_sql(store), c.expected_sql);
    EXPECT_EQ(out.str(), c.expected_out);
  }
}

TEST(TableUpkeep, CreationStatementIsSentByteForByte) {
  FakeQuestDb store({"127.0.1.30", 9000, {HttpReply::json(k_absent, 400)}});
  std::ostringstream out;
  upkeep_table("127.0.1.30", out);
  const auto requests = store.requests();
  // Two requests: the listing that found no table, then the creation.
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[1].param("query"), k_creation);
  // The library's constant must match the hand-written text as well.
  EXPECT_EQ(std::string(timeseries::k_create_table), k_creation);
}

// The statement is written out, blanks and all; the columns it declares must
// be the ones the ALTER statements add and the rows carry.
TEST(TableUpkeep, CreationStatementDeclaresTheColumnTable) {
  std::vector<std::string> declared;
  std::istringstream lines{std::string(timeseries::k_create_table)};
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    // Skips blank lines, including the empty first line of the statement.
    const std::size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) {
      continue;
    }
    // Trims leading spaces and trailing spaces and commas. For example, "        bairro SYMBOL
    // capacity 2048 CACHE,        " becomes "bairro SYMBOL capacity 2048 CACHE".
    const std::string text =
        line.substr(first, line.find_last_not_of(" ,") + 1 - first);
    // The closing ")" line ends the column list before it can be collected.
    inside = inside && !text.starts_with(")");
    if (inside) {
      declared.push_back(text);
    }
    // Set only after the push, so the CREATE TABLE line itself is not collected.
    inside = inside || text.starts_with("CREATE TABLE");
  }
  std::vector<std::string> expected;
  for (const timeseries::StoreColumn& column : timeseries::k_store_columns) {
    // Each expected line is the column's name and type joined by one space, in k_store_columns
    // order.
    expected.push_back(std::string(column.name) + " "
                       + std::string(column.type));
  }
  EXPECT_EQ(declared, expected);
}

TEST(TableUpkeep, UnreachableStorePrintsTwoErrorLinesAndEndsNormally) {
  std::ostringstream out;
  // No fake serves this address. Upkeep still returns, writing two Error lines whose causes come
  // from the HTTP library.
  upkeep_table("127.0.9.2", out);
  EXPECT_THAT(out.str(),
              test_support::with_library_cause("Error: <cause>\nError: <cause>\n"));
}

TEST(TableUpkeep, CreationStatementThatGetsNoJsonThrows) {
  // A 200 reply with an empty body answers the creation statement.
  FakeQuestDb store(
      {"127.0.1.31",
       9000,
       {HttpReply::json(k_absent, 400), HttpReply::text(200, "")}});
  std::ostringstream out;
  // Unlike a listing that is not JSON, which leads on to creation, a creation reply that is not
  // JSON throws.
  EXPECT_THROW(upkeep_table("127.0.1.31", out), timeseries::ReplyError);
  // Nothing is sent after the failed creation.
  EXPECT_EQ(sent_sql(store), listing_then({k_creation}));
}

} // namespace
