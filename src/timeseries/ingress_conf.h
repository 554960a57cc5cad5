#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace timeseries {

/// What a configuration string asks of the ingestion client, defaults where
/// it is silent (those of QuestDB's own clients).
struct IngressSettings {
  std::string host;
  std::string port = "9000";
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> token;
  bool https = false;
  std::string tls_roots; // empty: the system's trusted roots
  std::int64_t request_timeout_ms = 10'000;
  std::int64_t request_min_throughput = 102'400; // bytes per second
  std::int64_t retry_timeout_ms = 10'000;
  std::size_t auto_flush_rows = 75'000; // 0: no automatic flush
  std::size_t max_buf_size = 100 * 1024 * 1024;
};

/// Reads a configuration string as QuestDB's clients write it:
/// "http::addr=host:port;key=value;" (";;" for a literal ';'), services http
/// and https only. Throws IngressError naming what is wrong; never quotes a
/// password or token.
IngressSettings ingress_settings(std::string_view conf);

} // namespace timeseries
