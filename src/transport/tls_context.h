#pragma once

#include "transport/progress.h"
#include "transport/tls_credentials.h"

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// OpenSSL's own types, declared so that only the TLS sources include its
// headers.
struct ssl_ctx_st;
struct ssl_st;
struct bio_method_st;

namespace transport {

/// What the credentials and checks of every TLS connection of a run need,
/// loaded once: the PSK, or the CA, revocation list, certificate and key
/// files, and the expected issuer and subject of the server's certificate.
/// The PSK stays in its owner's buffer (TlsCredentials::psk).
class TlsContext {
public:
  /// Loads `credentials`. Throws TransportError whose step names the file
  /// that cannot be used (Step::ca_file …, Step::key_pair); never quotes the
  /// key.
  explicit TlsContext(TlsCredentials credentials);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  const TlsCredentials& credentials() const { return m_credentials; }
  ssl_ctx_st* native() const { return m_ctx.get(); }
  /// The BIO method of every session's socket: the connection's own
  /// descriptor, written with MSG_NOSIGNAL so a peer that has gone away is
  /// an error, not a signal. Owned here.
  const bio_method_st* socket_bio_method() const {
    return m_socket_bio_method.get();
  }

private:
  struct CtxFree {
    void operator()(ssl_ctx_st* ctx) const noexcept;
  };
  struct MethodFree {
    void operator()(bio_method_st* method) const noexcept;
  };
  void use_psk();
  void use_certificates();

  TlsCredentials m_credentials;
  std::unique_ptr<ssl_ctx_st, CtxFree> m_ctx;
  std::unique_ptr<bio_method_st, MethodFree> m_socket_bio_method;
};

/// One TLS session over a connected non-blocking socket. Each call makes as
/// much progress as the socket allows and says what it waits for; the
/// caller polls. Failures throw TransportError (Step::handshake, write,
/// read).
class TlsSession {
public:
  TlsSession(const TlsContext& context, int fd);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  /// One step of the handshake; Wait::none once it is done and the server's
  /// certificate passed the checks asked for.
  Progress handshake();
  Progress write(std::string_view bytes);
  Progress read(std::span<unsigned char> out);

private:
  struct SslFree {
    void operator()(ssl_st* ssl) const noexcept;
  };
  void check_server_certificate() const;
  const TlsContext& m_context;
  std::unique_ptr<ssl_st, SslFree> m_ssl;
};

} // namespace transport
