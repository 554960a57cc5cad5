#include "timeseries/ingress_refusal.h"

#include "timeseries/reply_error.h"

#include <nlohmann/json.hpp>

namespace timeseries {
namespace {

// The store's messages break lines ("errors encountered on line(s):\nerror
// in line 2: ..."); a report line must stay one line.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') {
      c = ' ';
    }
  }
  return text;
}

std::string without_trailing_line_break(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

// The store's JSON error: message, then id, code and (for parse errors) line.
// `json` is `body` parsed, or discarded when it is not JSON.
std::string message_of(long status,
                       const nlohmann::json& json,
                       const std::string& body,
                       std::string_view endpoint,
                       std::string_view content_type) {
  if (status == 404) {
    return "Could not flush buffer: HTTP endpoint does not support ILP.";
  }
  if (status == 401 || status == 403) {
    // The store answers these in plain text ending with a line break; the
    // message must stay one line.
    const std::string text = without_trailing_line_break(body);
    return "Could not flush buffer: HTTP endpoint authentication error"
           + (text.empty() ? std::string() : ": " + text)
           + " [code: " + std::to_string(status) + "]";
  }
  const auto text = json.is_object() ? json.find("message") : json.end();
  if (text == json.end() || !text->is_string()) {
    return "Could not flush buffer: "
           + reply_summary(endpoint, status, content_type, body);
  }
  const auto member = [&json](const char* name) {
    const auto it = json.find(name);
    if (it == json.end()) {
      return std::string();
    }
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  std::string message = "Could not flush buffer: " + member("message")
                        + " [id: " + member("errorId")
                        + ", code: " + member("code");
  if (json.contains("line")) {
    message += ", line: " + member("line");
  }
  return message + "]";
}

} // namespace

Refusal read_refusal(long status,
                     const std::string& body,
                     std::string_view endpoint,
                     std::string_view content_type) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  Refusal refusal{
      message_of(status, json, body, endpoint, content_type), 0, {}};
  if (!json.is_object()) {
    return refusal;
  }
  const auto line = json.find("line");
  const auto reason = json.find("message");
  if (line != json.end() && line->is_number_unsigned() && reason != json.end()
      && reason->is_string()) {
    refusal.line = line->get<std::size_t>();
    refusal.reason = one_line(reason->get<std::string>());
  }
  return refusal;
}

std::string refusal_message(long status,
                            const std::string& body,
                            std::string_view endpoint,
                            std::string_view content_type) {
  return read_refusal(status, body, endpoint, content_type).message;
}

} // namespace timeseries
