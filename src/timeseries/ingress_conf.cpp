/*
 * Turns a QuestDB-style configuration string into IngressSettings. split_conf breaks the string
 * into a service name and a map of raw key-value texts, rejecting syntax faults; is_https then
 * checks the service. Four readers then each pull their own keys from the map with take, validate
 * them and overwrite the struct's defaults. The readers never remove keys, so their order only
 * decides which fault is reported first, and a key none of them asks for is not looked at.
 */
#include "timeseries/ingress_conf.h"

#include "timeseries/ingress_error.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

namespace timeseries {
namespace {

// Gives every syntax complaint the common prefix; is_https spells the same prefix out by hand.
[[noreturn]] void throw_parse_error(const std::string& what) {
  throw IngressError("Config parse error: " + what);
}

// Accepts only ASCII letters, digits and '_'. The same test bounds the service name and each key,
// so a key ends at the first other byte, which must then be '='.
bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
         || (c >= '0' && c <= '9') || c == '_';
}

// service::key=value;key=value; with ";;" for a literal ';'. Keys are
// case-sensitive; the last ';' may be left out.
std::pair<std::string, std::map<std::string, std::string>>
split_conf(std::string_view conf) {
  const std::size_t colons = conf.find("::");
  // The empty check comes before the missing-separator check, so "" gets its own message rather
  // than the missing "::" one.
  if (conf.empty()) {
    throw_parse_error("empty config string");
  }
  if (colons == std::string_view::npos) {
    throw_parse_error("missing \"::\" after the service name");
  }
  std::string service(conf.substr(0, colons));
  if (service.empty()
      || !std::all_of(service.begin(), service.end(), is_key_char)) {
    throw_parse_error("bad service name \"" + service + "\"");
  }
  std::map<std::string, std::string> params;
  std::size_t at = colons + 2;
  // Each pass reads one key=value pair. An empty remainder, as in "http::", leaves params empty,
  // and read_address then reports the missing addr.
  while (at < conf.size()) {
    const std::size_t key_start = at;
    while (at < conf.size() && is_key_char(conf[at])) {
      ++at;
    }
    if (at == conf.size()) {
      throw_parse_error("incomplete key-value pair at position "
                        + std::to_string(key_start));
    }
    // A non-key byte is reported before an empty key is, so "http::;x=1" complains of ';' at
    // position 6, while "http::=1" gets the empty-key message.
    if (conf[at] != '=') {
      throw_parse_error("invalid character " + std::string(1, conf[at])
                        + " in key at position " + std::to_string(at));
    }
    if (at == key_start) {
      throw_parse_error("empty key at position " + std::to_string(at));
    }
    std::string key(conf.substr(key_start, at - key_start));
    ++at;
    std::string value;
    while (at < conf.size()) {
      const char c = conf[at];
      if (c == ';') {
        // A doubled ';' is one literal ';' and the value goes on: "a=x;;y;" yields "x;y". A single
        // ';' ends the value, and reaching the end of the string ends the last value without one.
        if (at + 1 < conf.size() && conf[at + 1] == ';') {
          value.push_back(';');
          at += 2;
          continue;
        }
        ++at;
        break;
      }
      // Bytes below 0x20 and DEL are refused anywhere in a value; bytes of 0x80 and up pass
      // through, so UTF-8 text is kept.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        throw_parse_error("invalid control character in value at position "
                          + std::to_string(at));
      }
      value.push_back(c);
      ++at;
    }
    // A repeated key throws rather than letting either value win.
    if (!params.emplace(key, std::move(value)).second) {
      throw_parse_error("duplicate key \"" + key + "\"");
    }
  }
  return {std::move(service), std::move(params)};
}

// from_chars takes only an optional '-' and decimal digits, so "+5", " 5" and "5ms" fail (the last
// by not reaching the end), as does a value beyond int64. All give the same message naming the key
// and the text.
std::int64_t parse_count(const std::string& key,
                         const std::string& text,
                         std::int64_t minimum) {
  std::int64_t value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()
      || value < minimum) {
    throw IngressError("\"" + key + "\" must be an integer of at least "
                       + std::to_string(minimum) + ", not \"" + text + "\"");
  }
  return value;
}

// The service, which must be plain HTTP or HTTPS: the ingestion port's TCP
// protocol is not spoken here.
bool is_https(const std::string& service) {
  // tcp and tcps get their own message; any other unknown service is simply invalid.
  if (service == "tcp" || service == "tcps") {
    throw IngressError(
        "Config parse error: service \"" + service
        + "\" is not supported by this client; use \"http\" or \"https\"");
  }
  if (service != "http" && service != "https") {
    throw IngressError("Config parse error: invalid service \"" + service
                       + "\"");
  }
  return service == "https";
}

using Params = std::map<std::string, std::string>;

// Copies the value out and leaves params untouched, so one key can be looked up more than once.
std::optional<std::string> take(const Params& params, const char* key) {
  const auto it = params.find(key);
  if (it == params.end()) {
    return std::nullopt;
  }
  return it->second;
}

void read_address(IngressSettings& settings, const Params& params) {
  const auto addr = take(params, "addr");
  if (!addr) {
    throw IngressError("Missing \"addr\" parameter in config string");
  }
  // Split at the first ':', as the official clients do (no IPv6 literals).
  const std::size_t colon = addr->find(':');
  // With no ':', substr(0, npos) takes the whole text and port keeps its default: "db.local" gives
  // port 9000, while "db.local:9009" gives 9009. A given port must parse as an integer of at least
  // 1, so "db.local:" is refused.
  settings.host = addr->substr(0, colon);
  if (colon != std::string::npos) {
    settings.port = addr->substr(colon + 1);
    (void)parse_count("addr", settings.port, 1);
  }
  // Checked after the port, so ":9009" passes the port check and fails here, while ":x" fails on
  // the port first.
  if (settings.host.empty()) {
    throw IngressError("\"addr\" has no host: \"" + *addr + "\"");
  }
}

void read_credentials(IngressSettings& settings, const Params& params) {
  settings.username = take(params, "username");
  settings.password = take(params, "password");
  if (settings.username && !settings.password) {
    throw IngressError("Basic authentication parameter \"username\" is "
                       "present, but \"password\" is missing.");
  }
  if (settings.password && !settings.username) {
    throw IngressError("Basic authentication parameter \"password\" is "
                       "present, but \"username\" is missing.");
  }
  settings.token = take(params, "token");
  // By now username and password are known to come together, so testing username alone covers the
  // pair.
  if (settings.token && settings.username) {
    throw IngressError(
        "Use either \"token\" or \"username\" and \"password\", not both.");
  }
  // Only "on" is accepted; any other value, "off" included, is refused.
  if (const auto v = take(params, "tls_verify"); v && *v != "on") {
    throw IngressError("\"tls_verify\" " + *v
                       + " is not supported by this client, which always "
                         "verifies the server's certificate");
  }
  if (const auto v = take(params, "tls_roots")) {
    settings.tls_roots = *v;
  }
}

void read_timeouts(IngressSettings& settings, const Params& params) {
  // request_timeout must be at least 1 ms; the throughput and retry time-out may be 0.
  if (const auto v = take(params, "request_timeout")) {
    settings.request_timeout_ms = parse_count("request_timeout", *v, 1);
  }
  if (const auto v = take(params, "request_min_throughput")) {
    settings.request_min_throughput =
        parse_count("request_min_throughput", *v, 0);
  }
  if (const auto v = take(params, "retry_timeout")) {
    settings.retry_timeout_ms = parse_count("retry_timeout", *v, 0);
  }
}

void read_buffering(IngressSettings& settings, const Params& params) {
  if (const auto v = take(params, "auto_flush")) {
    if (*v == "off") {
      settings.auto_flush_rows = 0;
    } else if (*v != "on") {
      throw IngressError("\"auto_flush\" must be \"on\" or \"off\", not \"" + *v
                         + "\"");
    }
  }
  // Runs after auto_flush: once auto_flush=off has set the row count to 0, auto_flush_rows is not
  // read or checked. Otherwise "off" also sets 0, and a number must be at least 1.
  if (const auto v = take(params, "auto_flush_rows");
      v && settings.auto_flush_rows != 0) {
    settings.auto_flush_rows =
        *v == "off"
            ? 0
            : static_cast<std::size_t>(parse_count("auto_flush_rows", *v, 1));
  }
  // Must be at least 1024 bytes.
  if (const auto v = take(params, "max_buf_size")) {
    settings.max_buf_size =
        static_cast<std::size_t>(parse_count("max_buf_size", *v, 1024));
  }
  // Only "1" and "auto" pass; neither changes any setting.
  if (const auto v = take(params, "protocol_version");
      v && *v != "1" && *v != "auto") {
    throw IngressError(
        "\"protocol_version\" " + *v
        + " is not supported by this client, which writes version 1 only");
  }
}

} // namespace

// Settings start from the IngressSettings defaults; only keys present in the string overwrite
// them.
IngressSettings ingress_settings(std::string_view conf) {
  const auto [service, params] = split_conf(conf);
  IngressSettings settings;
  settings.https = is_https(service);
  // In the order they have always been checked, so that a string with
  // several faults keeps getting the same first complaint.
  read_address(settings, params);
  read_credentials(settings, params);
  read_timeouts(settings, params);
  read_buffering(settings, params);
  return settings;
}

} // namespace timeseries
