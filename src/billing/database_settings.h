#pragma once

#include <string>

namespace billing {

/// What a run reads the billing database with, each the unchanged text the
/// operator gave: where and as whom to connect, and the POP whose open
/// titles are totalled.
struct DatabaseSettings {
  std::string host;
  std::string port;
  std::string name;
  std::string user;
  std::string password;
  std::string pop_id;
};

} // namespace billing
