#pragma once

#include "timeseries/first_record.h"

#include <curl/curl.h>
#include <string>

namespace timeseries {

/// What a failed TLS handshake with the store means to the operator, decided
/// from libcurl's result code, the certificate check's own result
/// (CURLINFO_SSL_VERIFYRESULT) and the first record the server sent, never
/// from the words of a message.
enum class TlsVerdict {
  none,          ///< not a TLS failure
  name_mismatch, ///< a trusted certificate for another name than QUEST_DB_IP
  untrusted,     ///< a certificate from no trusted CA
  expired,       ///< a trusted certificate past its validity
  ca_file,       ///< QUESTDB_TLS_CA_FILE holds no usable certificate
  not_tls,       ///< the server answered in something other than TLS
  interrupted,   ///< the handshake ended otherwise
  other,         ///< another of libcurl's TLS failures
};

/// What a failed transfer means, and whether sending it again can help.
struct TransferVerdict {
  TlsVerdict tls = TlsVerdict::none;
  /// False when the server's certificate, a port that does not speak TLS or
  /// the client's own TLS settings failed it: each fails every try alike.
  bool retry_can_help = true;
};

/// The verdict for a transfer that ended with `code`, whose certificate check
/// gave `verify_result` (an X509_V_ code; 0 when the chain was trusted or not
/// checked) and whose server sent `first_record` first. One table decides
/// both halves.
TransferVerdict
transfer_verdict(CURLcode code, long verify_result, PeerRecord first_record);

/// The text for a failed transfer: for a TLS failure, what failed in the
/// operator's terms followed by libcurl's own `detail`; for any other
/// failure, `detail` unchanged.
std::string transfer_failure_text(TlsVerdict verdict,
                                  const std::string& detail);

} // namespace timeseries
