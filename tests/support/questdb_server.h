#pragma once

#include "support/scratch_dir.h"

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace test_support {

/// A real QuestDB server (scripts/questdb) on address:9000 that requires
/// user and password, its data in a folder of its own; stopped by its PID
/// and removed when the object goes. Throws std::runtime_error, with the
/// script's words, when it cannot be fetched or started: a test that needs
/// it fails, it does not skip.
class QuestDbServer {
public:
  QuestDbServer(std::string address, std::string user, std::string password);
  ~QuestDbServer();
  QuestDbServer(const QuestDbServer&) = delete;
  QuestDbServer& operator=(const QuestDbServer&) = delete;

  /// The reply to one SQL statement on /exec, with the server's pair.
  nlohmann::json sql(const std::string& statement) const;

  /// Waits, up to `bound`, until every write to `table` is applied and can
  /// be read (the server applies its write-ahead log on its own time);
  /// throws std::runtime_error past the bound.
  void wait_applied(const std::string& table,
                    std::chrono::seconds bound = std::chrono::seconds(30)) const;

  /// Rows of `table`, once applied.
  std::size_t count(const std::string& table) const;

private:
  std::string m_address;
  std::string m_user;
  std::string m_password;
  ScratchDir m_scratch;
  std::string m_dir;
};

} // namespace test_support
