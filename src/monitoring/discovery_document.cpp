/*
 * Builds the low-level discovery JSON. discovery_form turns a client into a six-entry record,
 * DiscoveryDocument::add appends each record as a JSON object to one growing text, and finish
 * closes the array and resets the builder for another document. Values are written per variant
 * alternative, reusing the console's float and date text and the JSON string escaper.
 */
#include "monitoring/discovery_document.h"

#include "console/text_form.h"
#include "text/json_string.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <variant>

namespace monitoring {
namespace {

void append_integer(std::string& out, std::int64_t value) {
  std::array<char, 24> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  out.append(buf.data(), end);
}

void append_json_value(std::string& out, const model::Value& value) {
  struct Visitor {
    std::string& out;
    void operator()(model::Null) const { out += "null"; }
    void operator()(std::int64_t v) const { append_integer(out, v); }
    void operator()(double v) const {
      // JSON has no nan or infinity; null keeps the document parseable and
      // is what the server makes of a missing value anyway.
      if (!std::isfinite(v)) {
        out += "null";
        return;
      }
      // float_text gives forms such as "1200.0" or "1e+16", both valid JSON numbers.
      out += console::float_text(v);
    }
    void operator()(const std::string& v) const {
      text::append_json_string(out, v);
    }
    // JSON has no date type, so dates and date-times become quoted strings in their console text
    // form.
    void operator()(const model::Date& v) const {
      text::append_json_string(out, console::text_form(v));
    }
    void operator()(const model::DateTime& v) const {
      text::append_json_string(out, console::text_form(v));
    }
  };
  std::visit(Visitor{out}, value);
}

} // namespace

DiscoveryDocument::DiscoveryDocument() : m_text("{\"data\": [") {}

void DiscoveryDocument::add(const model::Record& form) {
  // m_first decides the separator, so the first object has no leading comma and every later one is
  // preceded by ", ".
  if (!m_first) {
    m_text += ", ";
  }
  m_first = false;
  m_text.push_back('{');
  bool first_entry = true;
  for (const auto& entry : form) {
    if (!first_entry) {
      m_text += ", ";
    }
    first_entry = false;
    text::append_json_string(m_text, entry.key);
    m_text += ": ";
    append_json_value(m_text, entry.value);
  }
  m_text.push_back('}');
}

std::string DiscoveryDocument::finish() {
  m_text += "]}";
  // The built text is moved out and the opening prefix restored, so the same builder can start a
  // new document after finish.
  std::string done = std::move(m_text);
  m_text = "{\"data\": [";
  m_first = true;
  return done;
}

std::string discovery_document(std::span<const model::Record> discovery) {
  DiscoveryDocument document;
  for (const auto& form : discovery) {
    document.add(form);
  }
  return document.finish();
}

model::Record discovery_form(const billing::Client& client) {
  model::Value contato = client.contato;
  // A null contact becomes "N/A"; any other contact is kept as it is.
  if (std::holds_alternative<model::Null>(contato)) {
    contato = std::string("N/A");
  }
  return {
      {"{#CLIENTE_ID}", client.id},
      {"{#RAZAOSOCIAL}", client.razao_social},
      {"{#CPF_CNPJ}", client.cpf_cnpj},
      {"{#VALOR_DIVIDA}", client.valor_divida},
      {"{#TITULOS_EM_ATRASO}", client.titulos_em_atraso},
      {"{#CONTATO}", std::move(contato)},
  };
}

} // namespace monitoring
