#include "timeseries/tls_failure.h"

#include <array>
#include <openssl/x509_vfy.h>
#include <optional>

namespace timeseries {
namespace {

// What libcurl's certificate check result holds before the chain's own
// result is read into it.
constexpr long k_chain_not_read = !X509_V_OK;

// One row of the table; an absent condition matches anything.
struct Rule {
  CURLcode code;
  std::optional<long> verify_result;
  std::optional<PeerRecord> first_record;
  TransferVerdict verdict;
};

constexpr TransferVerdict fails_again(TlsVerdict tls) {
  return {tls, false};
}
constexpr TransferVerdict may_pass(TlsVerdict tls) {
  return {tls, true};
}

// The first row that matches decides. OpenSSL checks the chain during the
// handshake and libcurl keeps its result; libcurl checks the name itself once
// the chain has passed, and until it reads the chain's result it holds
// !X509_V_OK (1): a certificate refused with that, or with X509_V_OK, failed
// on its name. Settings of the client's own (a CA or CRL file, an engine, a
// cipher list, a client certificate) fail every try alike; so do the server's
// certificate and a port that answers in something other than TLS. A
// handshake cut short, or a connection that did not close cleanly, may go
// through on a new connection. One row a line, so it reads as a table.
// clang-format off
constexpr std::array k_rules{
    Rule{CURLE_PEER_FAILED_VERIFICATION, X509_V_OK, {}, fails_again(TlsVerdict::name_mismatch)},
    Rule{CURLE_PEER_FAILED_VERIFICATION, k_chain_not_read, {}, fails_again(TlsVerdict::name_mismatch)},
    Rule{CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_HAS_EXPIRED, {}, fails_again(TlsVerdict::expired)},
    Rule{CURLE_PEER_FAILED_VERIFICATION, {}, {}, fails_again(TlsVerdict::untrusted)},
    Rule{CURLE_SSL_CACERT_BADFILE, {}, {}, fails_again(TlsVerdict::ca_file)},
    Rule{CURLE_SSL_CONNECT_ERROR, {}, PeerRecord::not_tls, fails_again(TlsVerdict::not_tls)},
    Rule{CURLE_SSL_CONNECT_ERROR, {}, {}, may_pass(TlsVerdict::interrupted)},
    Rule{CURLE_SSL_CERTPROBLEM, {}, {}, fails_again(TlsVerdict::other)},
    Rule{CURLE_SSL_CIPHER, {}, {}, fails_again(TlsVerdict::other)},
    Rule{CURLE_SSL_ENGINE_NOTFOUND, {}, {}, fails_again(TlsVerdict::other)},
    Rule{CURLE_SSL_ENGINE_SETFAILED, {}, {}, fails_again(TlsVerdict::other)},
    Rule{CURLE_SSL_ENGINE_INITFAILED, {}, {}, fails_again(TlsVerdict::other)},
    Rule{CURLE_SSL_ISSUER_ERROR, {}, {}, fails_again(TlsVerdict::other)},
    Rule{CURLE_SSL_CRL_BADFILE, {}, {}, fails_again(TlsVerdict::other)},
    Rule{CURLE_SSL_PINNEDPUBKEYNOTMATCH, {}, {}, fails_again(TlsVerdict::other)},
    Rule{CURLE_SSL_INVALIDCERTSTATUS, {}, {}, fails_again(TlsVerdict::other)},
    Rule{CURLE_SSL_CLIENTCERT, {}, {}, fails_again(TlsVerdict::other)},
    Rule{CURLE_SSL_SHUTDOWN_FAILED, {}, {}, may_pass(TlsVerdict::other)},
};
// clang-format on

bool matches(const Rule& rule,
             CURLcode code,
             long verify_result,
             PeerRecord first_record) {
  return rule.code == code
         && (!rule.verify_result || *rule.verify_result == verify_result)
         && (!rule.first_record || *rule.first_record == first_record);
}

} // namespace

TransferVerdict
transfer_verdict(CURLcode code, long verify_result, PeerRecord first_record) {
  for (const Rule& rule : k_rules) {
    if (matches(rule, code, verify_result, first_record)) {
      return rule.verdict;
    }
  }
  // Not TLS's doing: a refused or dropped connection, a time-out; the
  // transport's failures are what retries are for.
  return {};
}

std::string transfer_failure_text(TlsVerdict verdict,
                                  const std::string& detail) {
  switch (verdict) {
  case TlsVerdict::name_mismatch:
    return "negociação TLS: o certificado do servidor não vale para o "
           "endereço QUEST_DB_IP: "
           + detail;
  case TlsVerdict::untrusted:
    return "negociação TLS: o certificado do servidor não é de uma AC "
           "confiável (QUESTDB_TLS_CA_FILE, ou as do sistema sem ela): "
           + detail;
  case TlsVerdict::expired:
    return "negociação TLS: o certificado do servidor expirou: " + detail;
  case TlsVerdict::ca_file:
    return "negociação TLS: QUESTDB_TLS_CA_FILE não tem certificados PEM "
           "utilizáveis: "
           + detail;
  case TlsVerdict::not_tls:
    return "negociação TLS: o servidor não responde em TLS (porta HTTP sem "
           "TLS?): "
           + detail;
  case TlsVerdict::interrupted:
    return "negociação TLS interrompida: " + detail;
  case TlsVerdict::other:
    return "negociação TLS: " + detail;
  case TlsVerdict::none:
    break;
  }
  return detail;
}

} // namespace timeseries
