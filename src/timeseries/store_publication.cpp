#include "timeseries/store_publication.h"

#include "console/text_form.h"
#include "model/calendar.h"
#include "text/utf8.h"
#include "timeseries/ingress.h"
#include "timeseries/store_columns.h"
#include "timeseries/table_upkeep.h"

#include <array>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace timeseries {
namespace {

// Each kind becomes its own field; nothing is converted but the date-time,
// which is carried as the instant it denotes.
FieldValue field_value(const model::Value& value, std::string_view column) {
  struct Visitor {
    std::string_view column;
    FieldValue operator()(const model::Null&) const { return std::monostate{}; }
    FieldValue operator()(std::int64_t v) const { return v; }
    FieldValue operator()(double v) const { return v; }
    FieldValue operator()(const std::string& v) const { return v; }
    FieldValue operator()(const model::Date&) const {
      throw std::invalid_argument("column " + std::string(column)
                                  + ": a date has no field kind");
    }
    FieldValue operator()(const model::DateTime& v) const {
      return TimestampMicros{local_micros(v)};
    }
  };
  return std::visit(Visitor{column}, value);
}

// The ingestion client's configuration for the access: the text every run
// sent before the operator could choose, when nothing is chosen.
std::string ingestion_conf(const StoreTarget& target,
                           const StoreAccess& access) {
  std::string conf = std::string(access.https ? "https" : "http")
                     + "::addr=" + target.ip + ":" + target.port + ";";
  if (access.auth == StoreAuth::fixed_pair) {
    conf += std::string("username=") + k_fixed_user
            + ";password=" + k_fixed_password + ";";
  }
  if (access.https && !access.ca_file.empty()) {
    conf += "tls_roots=";
    for (const char c : access.ca_file) {
      conf += c == ';' ? std::string(";;") : std::string(1, c);
    }
    conf += ';';
  }
  return conf;
}

} // namespace

std::int64_t get_timestamp(const WallClock& clock) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(clock().time_since_epoch()).count();
  const auto whole_seconds =
      micros >= 0 ? micros / 1'000'000 : -((-micros + 999'999) / 1'000'000);
  const auto fraction = micros - whole_seconds * 1'000'000;
  // Kept in double precision on purpose: the stored values have always been
  // formed this way, 256 ns apart at present-day instants.
  const double seconds =
      static_cast<double>(whole_seconds) + static_cast<double>(fraction) / 1e6;
  return static_cast<std::int64_t>(seconds * 1e9);
}

std::int64_t local_micros(const model::DateTime& local) {
  const std::time_t seconds = model::local_seconds(local).value_or(-1);
  return static_cast<std::int64_t>(seconds) * 1'000'000 + local.microsecond;
}

model::Record store_row(const billing::Client& client,
                          std::string_view tarvo_identification) {
  // In k_store_columns' order; the last column, the run's timestamp, is not
  // the client's.
  std::array<model::Value, k_store_columns.size() - 1> values{
      client.id,
      client.razao_social,
      client.cpf_cnpj,
      client.valor_divida,
      client.titulos_em_atraso,
      client.contato,
      client.primeiro_vencimento,
      client.dias_atraso,
      client.cidade,
      client.pop,
      client.bairro,
      client.data_cadastro,
      client.data_criacao_titulo,
      std::string(tarvo_identification),
  };
  model::Record row;
  row.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    row.push_back({std::string(k_store_columns[i].name), std::move(values[i])});
  }
  return row;
}

void publish_to_store(const StoreTarget& target,
                      std::span<const billing::Client> clients,
                      std::ostream& out,
                      std::ostream& err,
                      const StoreAccess& access) {
  upkeep_table(target.ip, out, access);
  // QuestDB reads a timestamp field in microseconds, so the run's value goes
  // as one, truncated from the nanoseconds get_timestamp forms.
  const TimestampMicros run_timestamp{get_timestamp() / 1000};
  try {
    Sender sender = Sender::from_conf(ingestion_conf(target, access), access);
    // One odd client (a registration before 1970, say) must not cost every
    // other client's row, run after run.
    sender.isolate_refused_rows([&clients, &err](const RefusedRow& refused) {
      err << ("Erro: o QuestDB recusou a linha do cliente "
              + console::text_form(clients[refused.number].id) + ": "
              + text::well_formed_utf8(refused.reason) + "\n");
    });
    std::vector<Column> columns;
    for (const billing::Client& client : clients) {
      // One client's row at a time, so a large run never holds them all.
      const model::Record row = store_row(client, target.identification);
      columns.resize(row.size() + 1);
      for (std::size_t i = 0; i < row.size(); ++i) {
        columns[i].name = row[i].key;
        columns[i].value = field_value(row[i].value, row[i].key);
      }
      columns.back().name = k_store_columns.back().name;
      columns.back().value = run_timestamp;
      sender.row(k_store_table, columns, TimestampNanos::now());
    }
    sender.flush();
    sender.close();
  } catch (const IngressError& e) {
    // The message may quote a setting byte for byte; the line stays UTF-8.
    err << ("Erro: " + text::well_formed_utf8(e.what()) + "\n");
  }
}

} // namespace timeseries
