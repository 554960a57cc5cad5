/*
 * Turns environment lookups into values or refusals: find refuses an empty value, require and
 * refuse_set enforce what a mode needs or excludes, and secret_line and require_readable quote the
 * variable and its path, so that every failure reaches the hop's Refusal with the variable's name.
 */
#include "settings/reader.h"

#include <algorithm>

namespace settings {
namespace {

// Bytes below 0x20 and DEL; the cast to unsigned char keeps bytes above 0x7F, which are negative
// as a signed char, from counting as control characters.
bool is_control(char c) {
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}

} // namespace

std::optional<std::string> Reader::find(std::string_view name) const {
  const auto it = m_environment.find(name);
  if (it == m_environment.end()) {
    return std::nullopt;
  }
  // Reached only for a variable that is set; reject throws, so an empty string is never returned.
  if (it->second.empty()) {
    reject(name, it->second, "vazia");
  }
  return it->second;
}

std::string Reader::require(std::string_view name,
                            std::string_view needed_by) const {
  auto value = find(name);
  if (!value) {
    m_refuse(std::string(name),
             std::string(name) + " é obrigatória com " + std::string(needed_by));
  }
  return *value;
}

void Reader::refuse_set(std::span<const std::string_view> names,
                        std::string_view mode,
                        std::string_view why) const {
  for (const auto name : names) {
    if (m_environment.find(name) != m_environment.end()) {
      m_refuse(std::string(name),
               std::string(name) + " não se aplica a " + std::string(mode)
                   + (why.empty() ? "" : ": " + std::string(why)));
    }
  }
}

void Reader::reject(std::string_view name,
                    std::string_view value,
                    const std::string& reason) const {
  m_refuse(std::string(name),
           std::string(name) + "=\"" + std::string(value) + "\": " + reason);
  // A Refusal must throw; should one return, the run must still not go on.
  throw std::logic_error("settings refusal returned");
}

SecretBytes Reader::secret_line(std::string_view name,
                                const std::string& path) const {
  SecretBytes bytes;
  try {
    bytes = read_secret_file(path, k_max_secret_file);
  } catch (const SecretFileError& e) {
    // The message quotes the path, never the file's contents.
    reject(name, path, e.what());
  }
  std::string_view line = bytes.view();
  // Cuts at the first LF, or keeps the whole buffer when there is none, since find gives npos and
  // substr then takes everything.
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  // Checked after the CR is removed, so a file that starts with CRLF counts as empty.
  if (line.empty()) {
    reject(name, path, "arquivo vazio");
  }
  if (std::any_of(line.begin(), line.end(), is_control)) {
    // A NUL or control character inside would end a header early or start
    // another one.
    reject(name, path, "a primeira linha do arquivo tem caracteres de controle");
  }
  // Kept in the file's own buffer: the rest is wiped, nothing is copied.
  bytes.truncate(line.size());
  return bytes;
}

void Reader::require_readable(std::string_view name,
                              const std::string& path) const {
  try {
    settings::require_readable(path);
  } catch (const SecretFileError& e) {
    reject(name, path, e.what());
  }
}

} // namespace settings
