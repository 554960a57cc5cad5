#include "timeseries/table_upkeep.h"

#include "console/colours.h"
#include "console/text_form.h"
#include "runtime/deadline.h"
#include "text/utf8.h"
#include "timeseries/sql_client.h"
#include "timeseries/store_columns.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace timeseries {

// The trailing blanks after the bairro and dataCriacaoTitulo lines and the
// last line of eight blanks are part of the statement as the store has always
// received it; so it is written out rather than built from k_store_columns,
// and a test holds the two together.
const std::string_view k_create_table =
    "\n"
    "        CREATE TABLE 'tarvoClientes' (\n"
    "        idCliente INT,\n"
    "        razaoSocial SYMBOL capacity 1048576 CACHE index capacity 256,\n"
    "        cpfCnpj SYMBOL capacity 1048576 CACHE,\n"
    "        valorDivida DOUBLE,\n"
    "        titulosDivida INT,\n"
    "        contatoCliente SYMBOL capacity 1048576 CACHE,\n"
    "        primeiroVencimento TIMESTAMP,\n"
    "        diasAtraso INT,\n"
    "        cidade SYMBOL capacity 512 CACHE,\n"
    "        pop SYMBOL capacity 512 CACHE,\n"
    "        bairro SYMBOL capacity 2048 CACHE,        \n"
    "        dataCadastro TIMESTAMP,\n"
    "        dataCriacaoTitulo TIMESTAMP,          \n"
    "        tarvoIdentification SYMBOL capacity 8 CACHE,\n"
    "        timestamp TIMESTAMP\n"
    "        ) timestamp (dataCadastro) PARTITION BY WEEK WAL\n"
    "        DEDUP UPSERT KEYS (idCliente, dataCadastro);\n"
    "        ";

namespace {

// The column's own statement, from the one list the row's names come from
// too.
std::string add_column_statement(const StoreColumn& column) {
  return "ALTER TABLE " + std::string(k_store_table) + " ADD COLUMN "
         + std::string(column.name) + " "
         + std::string(column.type_when_added());
}

class UpkeepFailure : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Only the number of listed columns counts; no name is compared.
std::size_t listed_columns(const std::optional<nlohmann::json>& listing) {
  if (!listing || !listing->is_object()) {
    throw UpkeepFailure("no column listing");
  }
  const auto dataset = listing->find("dataset");
  if (dataset == listing->end()
      || !(dataset->is_array() || dataset->is_object())) {
    throw UpkeepFailure("no countable dataset");
  }
  return dataset->size();
}

// The error a statement's reply carries, on one line, if it carries one.
std::optional<std::string>
refusal_of(const std::optional<nlohmann::json>& reply) {
  if (!reply || !reply->is_object()) {
    return std::nullopt;
  }
  const auto error = reply->find("error");
  if (error == reply->end()) {
    return std::nullopt;
  }
  std::string message =
      error->is_string() ? error->get<std::string>() : error->dump();
  for (char& c : message) {
    if (static_cast<unsigned char>(c) < 0x20) {
      c = ' ';
    }
  }
  return text::well_formed_utf8(message);
}

// The first words of a statement, its blanks and line breaks folded:
// enough to say which statement a line is about.
std::string statement_head(std::string_view statement) {
  std::string head;
  std::size_t words = 0;
  std::size_t at = 0;
  while (words < 3) {
    at = statement.find_first_not_of(" \t\r\n", at);
    if (at == std::string_view::npos) {
      break;
    }
    const std::size_t end = std::min(statement.find_first_of(" \t\r\n", at),
                                     statement.size());
    head += (words == 0 ? "" : " ");
    head += statement.substr(at, end - at);
    at = end;
    ++words;
  }
  return head;
}

} // namespace

UpkeepAction upkeep_action(const std::optional<nlohmann::json>& listing) {
  try {
    return listed_columns(listing) < k_store_columns.size()
               ? UpkeepAction::add_columns
               : UpkeepAction::nothing;
  } catch (const UpkeepFailure&) {
    return UpkeepAction::create_table;
  }
}

void upkeep_table(std::string_view quest_db_ip,
                  std::ostream& out,
                  const StoreAccess& access) {
  try {
    const auto listing =
        run_query(quest_db_ip,
                  "SHOW COLUMNS FROM " + std::string(k_store_table),
                  out,
                  access);
    const UpkeepAction action = upkeep_action(listing);
    if (action == UpkeepAction::create_table) {
      throw UpkeepFailure("no countable column listing");
    }
    if (action == UpkeepAction::add_columns) {
      out << (std::string(console::YELLOW)
              + "O QuestDB se encontra com a tabela desatualizada, atualizando "
                "tabela!"
              + std::string(console::RESET) + "\n");
      for (const StoreColumn& column : k_store_columns) {
        // Refusals are not read: a column that exists is refused and that is
        // fine.
        (void)run_query(quest_db_ip, add_column_statement(column), out, access);
      }
    }
  } catch (const runtime::TimeoutException&) {
    throw; // the run's bound ends the run, it is no reason to create the table
  } catch (...) {
    // Whatever went wrong (no reply, no dataset, a body that is not JSON), the
    // remedy is the creation statement; its own failure goes to the caller.
    const auto created =
        run_query(quest_db_ip, std::string(k_create_table), out, access);
    // Left unsaid, a refusal would let the first row create a table of the
    // store's own making: no deduplication, another designated timestamp.
    if (const auto refusal = refusal_of(created)) {
      out << ("Error: " + statement_head(k_create_table) + " (...): "
              + *refusal + "\n");
    }
  }
}

} // namespace timeseries
