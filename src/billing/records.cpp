/*
 * Turns billing result rows into Client records and the run's totals. add_overdue_row reads the
 * thirteen columns by position, cleans place names with place_name and dates with local_date_time,
 * and adds the row's title count and debt to the running totals. set_open_titles copies the
 * open-titles pair into the totals as read. A value of an unexpected type throws RecordError.
 */
#include "billing/records.h"

#include "model/calendar.h"

#include <ctime>

namespace billing {
namespace {

// Accepts only the int64 alternative. A float or null count is rejected rather than converted, so
// the overdue title total stays an integer.
std::int64_t count_of(const model::Value& value, std::string_view what) {
  if (const auto* n = std::get_if<std::int64_t>(&value)) {
    return *n;
  }
  throw RecordError("montar registros: " + std::string(what)
                    + " não é um número inteiro");
}

// Integers widen to double, so an amount read as an integer still adds to a float sum. Null never
// reaches here because add_overdue_row handles it first.
double amount_of(const model::Value& value) {
  if (const auto* d = std::get_if<double>(&value)) {
    return *d;
  }
  if (const auto* n = std::get_if<std::int64_t>(&value)) {
    return static_cast<double>(*n);
  }
  throw RecordError("montar registros: valor em atraso não é um número");
}

} // namespace

std::string place_name(const model::Value& value, std::string_view fallback) {
  const auto* text = std::get_if<std::string>(&value);
  if (text == nullptr || text->empty()) {
    return std::string(fallback);
  }
  std::string out;
  out.reserve(text->size());
  // The filtering works byte by byte. UTF-8 multibyte text passes through intact, because none of
  // the dropped ASCII characters can occur inside a multibyte sequence.
  for (const char c : *text) {
    switch (c) {
    case '(':
    case ')':
    case '[':
    case ']':
    case '\'':
    case '-':
    case '.':
      break;
    default:
      out.push_back(c);
    }
  }
  return out;
}

model::Value local_date_time(const model::Value& value) {
  model::DateTime in;
  if (const auto* d = std::get_if<model::Date>(&value)) {
    in.date = *d;
  } else if (const auto* t = std::get_if<model::DateTime>(&value)) {
    in = *t;
  } else if (std::holds_alternative<model::Null>(value)) {
    return model::Null{};
  } else {
    throw RecordError("montar registros: data inválida");
  }
  // Either conversion can come back empty, and both cases lead to the one RecordError that names
  // the date.
  const auto seconds = model::local_seconds(in);
  const auto local =
      seconds ? model::local_tm(*seconds) : std::optional<std::tm>{};
  if (!local) {
    throw RecordError(
        "montar registros: data fora do alcance do fuso horário local: "
        + std::to_string(in.date.year) + "-" + std::to_string(in.date.month)
        + "-" + std::to_string(in.date.day));
  }
  return model::date_time_of(*local);
}

void add_overdue_row(Collection& collection,
                     std::span<const model::Value> row) {
  // This is only a lower bound: columns past the thirteenth are ignored.
  if (row.size() < k_overdue_columns) {
    throw RecordError("montar registros: linha com "
                      + std::to_string(row.size()) + " colunas, esperadas 13");
  }
  Client c;
  c.id = row[0];
  c.razao_social = row[1];
  c.cpf_cnpj = row[2];
  c.titulos_em_atraso = row[3];
  auto& totals = collection.totals;
  // The running total starts from the Totals default of integer 0. It is checked as strictly as
  // the row's count, so a total holding any other type makes this throw.
  totals.titulos_totais_em_atraso =
      count_of(totals.titulos_totais_em_atraso, "total de títulos")
      + count_of(row[3], "quantidade de títulos em atraso");
  // A null amount is stored as integer 0 and leaves the debt total untouched. A run whose amounts
  // are all null keeps valor_total_divida as integer 0.
  if (std::holds_alternative<model::Null>(row[4])) {
    c.valor_divida = std::int64_t{0};
  } else {
    c.valor_divida = row[4];
    const double amount = amount_of(row[4]);
    // The first non-null amount replaces the integer 0 with a double, and later ones add to it:
    // amounts 10.5 then 4 give totals 10.5, then 14.5.
    if (const auto* sum = std::get_if<double>(&totals.valor_total_divida)) {
      totals.valor_total_divida = *sum + amount;
    } else {
      totals.valor_total_divida = amount;
    }
  }
  c.contato = row[5];
  c.primeiro_vencimento = local_date_time(row[6]);
  c.dias_atraso = row[7];
  c.cidade = place_name(row[8], "Sem cidade");
  c.pop = place_name(row[9], "Sem pop");
  c.bairro = place_name(row[10], "Sem bairro");
  c.data_cadastro = local_date_time(row[11]);
  c.data_criacao_titulo = local_date_time(row[12]);
  // The client is pushed last, so a row that throws midway adds no client.
  collection.clients.push_back(std::move(c));
}

void set_open_titles(Collection& collection,
                     std::span<const model::Value> row) {
  if (row.size() < 2) {
    throw RecordError(
        "montar registros: resultado de títulos em aberto sem as duas colunas");
  }
  // No type check is made here, so a null amount, when no title matched, is stored as null.
  collection.totals.titulos_totais_em_aberto = row[0];
  collection.totals.valor_total_em_aberto = row[1];
}

} // namespace billing
