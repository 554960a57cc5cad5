/*
 * Reads the Zabbix sender's settings from the environment through a settings::Reader whose
 * rejections become ZabbixErrors. zabbix_nodes takes ZABBIX_SERVER, or the given default when it
 * is unset, and parses it into the node list. sender_options checks the batch size and failover
 * wait as bounded decimal counts, then reads the TLS mode: each mode refuses the variables of the
 * other mode and requires its own, and PSK mode reads the key file and decodes its hex digits into
 * raw bytes. sender_variables lists every name these functions read.
 */
#include "monitoring/sender_settings.h"

#include "console/text_form.h"
#include "settings/reader.h"
#include "text/utf8.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace monitoring {
namespace {

constexpr std::string_view k_server = "ZABBIX_SERVER";
constexpr std::string_view k_batch_size = "ZABBIX_BATCH_SIZE";
constexpr std::string_view k_failover_wait = "ZABBIX_FAILOVER_WAIT";
constexpr std::string_view k_connect = "ZABBIX_TLS_CONNECT";
constexpr std::string_view k_psk_identity = "ZABBIX_TLS_PSK_IDENTITY";
constexpr std::string_view k_psk_file = "ZABBIX_TLS_PSK_FILE";
constexpr std::string_view k_ca_file = "ZABBIX_TLS_CA_FILE";
constexpr std::string_view k_crl_file = "ZABBIX_TLS_CRL_FILE";
constexpr std::string_view k_cert_file = "ZABBIX_TLS_CERT_FILE";
constexpr std::string_view k_key_file = "ZABBIX_TLS_KEY_FILE";
constexpr std::string_view k_server_issuer = "ZABBIX_TLS_SERVER_CERT_ISSUER";
constexpr std::string_view k_server_subject = "ZABBIX_TLS_SERVER_CERT_SUBJECT";

constexpr std::array<std::string_view, 2> k_psk_variables{k_psk_identity,
                                                          k_psk_file};
constexpr std::array<std::string_view, 6> k_cert_variables{k_ca_file,
                                                           k_crl_file,
                                                           k_cert_file,
                                                           k_key_file,
                                                           k_server_issuer,
                                                           k_server_subject};

// All twelve names read here, returned by sender_variables; a new variable must be added both here
// and to its mode's group above to be listed and refused.
constexpr std::array<std::string_view, 12> k_variables{k_server,
                                                       k_batch_size,
                                                       k_failover_wait,
                                                       k_connect,
                                                       k_psk_identity,
                                                       k_psk_file,
                                                       k_ca_file,
                                                       k_crl_file,
                                                       k_cert_file,
                                                       k_key_file,
                                                       k_server_issuer,
                                                       k_server_subject};

// Zabbix's limits for a pre-shared key and its identity.
constexpr std::size_t k_min_psk_digits = 32;
constexpr std::size_t k_max_psk_digits = 512;
constexpr std::size_t k_max_identity = 128;

// Every rejection the reader reports is thrown as a ZabbixError with the reader's message; the
// first argument (the variable's name) is not used.
settings::Reader reader_of(const SenderEnvironment& environment) {
  return settings::Reader(
      environment, [](const std::string&, const std::string& message) {
        throw ZabbixError(message);
      });
}

// Plain decimal digits only, from `low` to `high`: from_chars alone would
// stop at the first other character and take "25x" as 25.
std::size_t parse_count(const settings::Reader& reader,
                        std::string_view name,
                        const std::string& text,
                        std::size_t low,
                        std::size_t high,
                        const std::string& meaning) {
  std::size_t value = 0;
  // The digit check comes first because from_chars stops at the first non-digit: "25x" would parse
  // as 25, and "-1" or " 5" would fail only by chance.
  const bool digits =
      !text.empty()
      && text.find_first_not_of("0123456789") == std::string::npos;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // The range is inclusive: with low 1 and high k_max_batch_size, "0" is refused; ec also catches
  // a count too large for size_t, such as twenty nines.
  if (!digits || ec != std::errc{} || value < low || value > high) {
    reader.reject(name,
                  text,
                  "esperado um número inteiro de " + std::to_string(low)
                      + " a " + std::to_string(high) + " (" + meaning + ")");
  }
  return value;
}

// Returns -1 for anything that is not a hex digit, which lets the check below and the decoding
// loop share one function; upper and lower case both count.
int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// The key as Zabbix keeps it: the first line of the file, 32 to 512
// hexadecimal digits, decoded in place into the file's own buffer. No
// message quotes the file's contents.
settings::SecretBytes read_psk(const settings::Reader& reader,
                               const std::string& path) {
  settings::SecretBytes key = reader.secret_line(k_psk_file, path);
  const std::string_view digits = key.view();
  // An odd count cannot make whole bytes, so 33 digits are refused while 64 digits become a
  // 32-byte key; the bounds are counted in digits, not bytes.
  const bool hex = digits.size() % 2 == 0 && digits.size() >= k_min_psk_digits
                   && digits.size() <= k_max_psk_digits
                   && std::all_of(digits.begin(), digits.end(), [](char c) {
                        return hex_value(c) >= 0;
                      });
  if (!hex) {
    reader.reject(k_psk_file,
                  path,
                  "a chave deve ser a primeira linha do arquivo, um número "
                  "par de 32 a 512 dígitos hexadecimais");
  }
  // Byte i is written from digits 2i and 2i+1, which lie at or after it:
  // decoding front to back never overwrites a digit still to be read.
  unsigned char* bytes = key.data();
  // Example: "0aFF" gives size 2; byte 0 becomes 0x0a from digits 0 and 1, byte 1 becomes 0xff
  // from digits 2 and 3, and truncate drops the two digit bytes left behind.
  const std::size_t size = digits.size() / 2;
  for (std::size_t i = 0; i < size; ++i) {
    const int high = hex_value(static_cast<char>(bytes[2 * i]));
    const int low = hex_value(static_cast<char>(bytes[2 * i + 1]));
    bytes[i] = static_cast<unsigned char>(high * 16 + low);
  }
  key.truncate(size);
  return key;
}

std::optional<SenderTls> tls_options(const settings::Reader& reader) {
  SenderTls sender_tls;
  transport::TlsCredentials& tls = sender_tls.credentials;
  // An unset ZABBIX_TLS_CONNECT means no encryption, so the TLS variables are refused then just as
  // under an explicit "unencrypted".
  const std::string mode = reader.find(k_connect).value_or("unencrypted");
  const std::string with_mode = std::string(k_connect) + "=" + mode;
  if (mode == "unencrypted") {
    // A PSK or certificate variable set while the connection is unencrypted would be silently
    // ignored, so its presence is refused with the mode named in the message.
    reader.refuse_set(k_psk_variables, with_mode);
    reader.refuse_set(k_cert_variables, with_mode);
    return std::nullopt;
  }
  if (mode == "psk") {
    reader.refuse_set(k_cert_variables, with_mode);
    tls.auth = transport::TlsAuth::psk;
    tls.psk_identity = reader.require(k_psk_identity, with_mode);
    // well_formed_utf8 returns a changed string when the identity holds invalid sequences, so
    // inequality means malformed UTF-8; code_points counts characters, not bytes.
    if (text::well_formed_utf8(tls.psk_identity) != tls.psk_identity
        || text::code_points(tls.psk_identity) > k_max_identity) {
      reader.reject(k_psk_identity,
                    tls.psk_identity,
                    "a identidade deve ter até 128 caracteres UTF-8");
    }
    // Zabbix counts characters, the TLS library bytes: 128 characters
    // outside ASCII may be more than the handshake can carry.
    if (tls.psk_identity.size() > transport::k_max_psk_identity_bytes) {
      reader.reject(k_psk_identity,
                    tls.psk_identity,
                    "a identidade tem " + std::to_string(tls.psk_identity.size())
                        + " bytes em UTF-8, e o TLS aceita até "
                        + std::to_string(transport::k_max_psk_identity_bytes));
    }
    // The identity is checked before the key file is opened, so a bad identity is reported without
    // reading the secret.
    sender_tls.psk = read_psk(reader, reader.require(k_psk_file, with_mode));
    // A Zabbix server ends the handshake without a word when it knows no
    // host with the identity, or the host does not accept PSK.
    tls.closed_hint = "identidade PSK desconhecida ou o host não aceita PSK?";
    return sender_tls;
  }
  if (mode == "cert") {
    reader.refuse_set(k_psk_variables, with_mode);
    tls.auth = transport::TlsAuth::cert;
    tls.ca_file = reader.require(k_ca_file, with_mode);
    tls.cert_file = reader.require(k_cert_file, with_mode);
    tls.key_file = reader.require(k_key_file, with_mode);
    // The revocation list and the expected issuer and subject are optional in cert mode; an empty
    // string stands for not given.
    tls.crl_file = reader.find(k_crl_file).value_or("");
    tls.server_cert_issuer = reader.find(k_server_issuer).value_or("");
    tls.server_cert_subject = reader.find(k_server_subject).value_or("");
    tls.closed_hint = "certificado não aceito pelo host?";
    return sender_tls;
  }
  // Any other mode text ends here; the function has no value to return past this line, so it
  // relies on the rejection throwing.
  reader.reject(k_connect, mode, "esperado unencrypted, psk ou cert");
}

} // namespace

std::span<const std::string_view> sender_variables() {
  return k_variables;
}

std::vector<ZabbixServer> zabbix_nodes(const SenderEnvironment& environment,
                                       std::string_view default_server) {
  // A reader is built just for this lookup; only the server list is read, so other invalid
  // settings do not stop it.
  const auto server = reader_of(environment).find(k_server);
  return parse_zabbix_nodes(server ? std::string_view(*server) : default_server);
}

SenderOptions sender_options(const SenderEnvironment& environment) {
  const settings::Reader reader = reader_of(environment);
  SenderOptions options;
  // An unset batch size keeps the default that SenderOptions sets.
  if (const auto batch = reader.find(k_batch_size)) {
    options.batch_size = parse_count(reader,
                                     k_batch_size,
                                     *batch,
                                     1,
                                     k_max_batch_size,
                                     "valores por pedido ao Zabbix");
  }
  // The default bound applies with lone_server left as SenderOptions sets it; only an explicit
  // ZABBIX_FAILOVER_WAIT, even "0", sets lone_server to true below.
  options.failover.bound = k_default_failover_wait;
  if (const auto wait = reader.find(k_failover_wait)) {
    options.failover.bound = std::chrono::seconds(
        parse_count(reader,
                    k_failover_wait,
                    *wait,
                    0,
                    static_cast<std::size_t>(k_max_failover_wait.count()),
                    "segundos de espera por um failover do Zabbix; 0 não "
                    "espera"));
    // An operator who names the bound waits for a lone server too.
    options.failover.lone_server = true;
  }
  // TLS is read last, so a bad batch size or wait is reported before any TLS problem and before
  // the key file is opened.
  options.tls = tls_options(reader);
  return options;
}

} // namespace monitoring
