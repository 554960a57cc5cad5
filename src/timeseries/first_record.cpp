#include "timeseries/first_record.h"

#include <openssl/ssl.h>

namespace timeseries {
namespace {

// TLS 1.2's largest record on the wire: 2^14 bytes of plain text plus what
// encryption may add (RFC 5246, 6.2.3); TLS 1.3 allows less.
constexpr std::size_t k_max_record_length = (1U << 14) + 2048;

// OpenSSL hands over each record header it reads before judging it, so the
// bytes are seen even when OpenSSL then ends the handshake over them.
void on_message(int write_p,
                int /*version*/,
                int content_type,
                const void* buf,
                size_t len,
                SSL* ssl,
                void* arg) {
  if (write_p != 0 || content_type != SSL3_RT_HEADER) {
    return;
  }
  // Only the first record says whether the peer speaks TLS. Letting go of
  // the connection here also means that one kept for the next transfer
  // never calls back into a watch that has gone.
  SSL_set_msg_callback(ssl, nullptr);
  SSL_set_msg_callback_arg(ssl, nullptr);
  const std::span header(static_cast<const unsigned char*>(buf), len);
  *static_cast<PeerRecord*>(arg) =
      is_tls_record_header(header) ? PeerRecord::tls : PeerRecord::not_tls;
}

// libcurl calls this for each new TLS connection, before the handshake.
CURLcode on_ssl_ctx(CURL* /*handle*/, void* ssl_ctx, void* seen) {
  if (seen != nullptr) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    *static_cast<PeerRecord*>(seen) = PeerRecord::none_seen;
    SSL_CTX_set_msg_callback(ctx, &on_message);
    SSL_CTX_set_msg_callback_arg(ctx, seen);
  }
  return CURLE_OK;
}

} // namespace

bool is_tls_record_header(std::span<const unsigned char> header) {
  if (header.size() != SSL3_RT_HEADER_LENGTH) {
    return false;
  }
  const unsigned type = header[0];
  const std::size_t length = (std::size_t{header[3]} << 8) | header[4];
  return type >= SSL3_RT_CHANGE_CIPHER_SPEC && type <= SSL3_RT_APPLICATION_DATA
         && header[1] == SSL3_VERSION_MAJOR && length <= k_max_record_length;
}

FirstRecordWatch::FirstRecordWatch(CURL* handle) : m_handle(handle) {
  // A libcurl built on another TLS library refuses the callback; the watch
  // then sees nothing and a port that is not TLS reads as an interrupted
  // handshake.
  (void)curl_easy_setopt(m_handle, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
  (void)curl_easy_setopt(m_handle, CURLOPT_SSL_CTX_DATA, &m_seen);
}

FirstRecordWatch::~FirstRecordWatch() {
  curl_easy_setopt(m_handle, CURLOPT_SSL_CTX_DATA, nullptr);
  curl_easy_setopt(m_handle, CURLOPT_SSL_CTX_FUNCTION, nullptr);
}

} // namespace timeseries
