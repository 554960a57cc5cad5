#pragma once

#include <curl/curl.h>
#include <span>

namespace timeseries {

/// What the server sent first on a TLS connection, as OpenSSL read it.
enum class PeerRecord {
  none_seen, ///< no whole record header came, or the transfer was not TLS
  tls,       ///< the header of a TLS record
  not_tls,   ///< five bytes no TLS server starts with: plain HTTP, say
};

/// Whether `header`, the first five bytes of a record, could start a TLS
/// server's reply: a record type TLS defines, protocol major version 3 and a
/// length TLS allows for an encrypted record.
bool is_tls_record_header(std::span<const unsigned char> header);

/// For as long as it lives, watches the first record the server sends on
/// each TLS connection that `handle` opens (libcurl over OpenSSL), so that a
/// port answering in something other than TLS is told by what it sent.
/// Neither copied nor moved: libcurl holds its address until it goes.
class FirstRecordWatch {
public:
  explicit FirstRecordWatch(CURL* handle);
  ~FirstRecordWatch();
  FirstRecordWatch(const FirstRecordWatch&) = delete;
  FirstRecordWatch& operator=(const FirstRecordWatch&) = delete;

  /// The first record of the connection opened last; none_seen when no
  /// connection got as far as one.
  PeerRecord seen() const { return m_seen; }

private:
  CURL* m_handle;
  PeerRecord m_seen = PeerRecord::none_seen;
};

} // namespace timeseries
