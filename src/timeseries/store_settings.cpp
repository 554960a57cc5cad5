/*
 * Turns the store's environment variables into a StoreAccess, checking them in a fixed order. The
 * reader's failure callback throws StoreSettingsError, so the first bad setting ends the call. The
 * TLS mode and CA file are settled first. Then a token file, when set, excludes user and password
 * and returns at once. Otherwise a user and a password file must come together.
 */
#include "timeseries/store_settings.h"

#include "settings/reader.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace timeseries {
namespace {

// Basic authentication joins user and password with ':', and a header
// ends at a line break: neither may be in the user name.
bool is_control(char c) {
  // Bytes below 0x20 and DEL are refused; bytes of 0x80 and above, as in UTF-8 names, pass.
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}

constexpr std::string_view k_user = "QUESTDB_USER";
constexpr std::string_view k_password_file = "QUESTDB_PASSWORD_FILE";
constexpr std::string_view k_token_file = "QUESTDB_TOKEN_FILE";
constexpr std::string_view k_connect = "QUESTDB_TLS_CONNECT";
constexpr std::string_view k_ca_file = "QUESTDB_TLS_CA_FILE";

constexpr std::array<std::string_view, 5> k_variables{
    k_user, k_password_file, k_token_file, k_connect, k_ca_file};

} // namespace

std::span<const std::string_view> store_variables() {
  return k_variables;
}

StoreAccess store_access(const StoreEnvironment& environment) {
  const settings::Reader reader(
      environment, [](const std::string& variable, const std::string& message) {
        throw StoreSettingsError(variable, message);
      });
  StoreAccess access;
  const auto connect = reader.find(k_connect);
  // An unset mode passes here and leaves plain HTTP; any value but the two named is rejected.
  if (connect && *connect != "unencrypted" && *connect != "https") {
    reader.reject(k_connect, *connect, "esperado unencrypted ou https");
  }
  // Comparing the optional with "https" gives false when the variable is unset.
  access.https = connect == "https";
  if (!access.https) {
    reader.refuse_set(std::array{k_ca_file},
                      std::string(k_connect) + "=unencrypted");
  }
  if (const auto ca_file = reader.find(k_ca_file)) {
    reader.require_readable(k_ca_file, *ca_file);
    access.ca_file = *ca_file;
  }

  const auto user = reader.find(k_user);
  const auto password_file = reader.find(k_password_file);
  // Once a token is chosen, the user checks below never run and auth is bearer.
  if (const auto token_file = reader.find(k_token_file)) {
    reader.refuse_set(std::array{k_user, k_password_file},
                      k_token_file,
                      "o token substitui usuário e senha");
    access.auth = StoreAuth::bearer;
    access.secret = reader.secret_line(k_token_file, *token_file);
    return access;
  }
  // A password file without a user is incomplete.
  if (password_file) {
    reader.require(k_user, k_password_file);
  }
  if (user) {
    if (user->find(':') != std::string::npos
        || std::any_of(user->begin(), user->end(), is_control)) {
      reader.reject(k_user,
                    *user,
                    "o usuário não pode conter ':' nem caracteres de controle");
    }
    access.auth = StoreAuth::basic;
    access.user = *user;
    // With a user, the password file becomes mandatory, and its first line is the secret.
    access.secret =
        reader.secret_line(k_password_file, reader.require(k_password_file, k_user));
  }
  // With neither token nor user, auth keeps StoreAccess's default.
  return access;
}

} // namespace timeseries
