/*
 * A Zabbix trapper double: one background thread accepts loopback connections one at a time, reads
 * a single ZBXD-framed request from each, records it, and answers as the next scripted Reply says.
 * serve drives the loop. accept_one closes and reopens the listener by the limits a test has set,
 * Tls optionally runs a PSK handshake, read_request and decode split the frame and its JSON, and
 * the write and pause helpers produce each reply variant. The script, its cursor, the counters,
 * the limits and the recorded requests are shared with the test thread under m_mutex. Every
 * blocking wait polls the stop token in 20 ms slices so destruction ends it promptly.
 */
#include "support/fake_trapper.h"

#include "support/sockets.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <system_error>
#include <utility>

namespace test_support {
namespace {

// Short polls so that destruction (stop request) is noticed promptly.
constexpr int k_poll_ms = 20;

// Writes the low byte first, so 0x0000010A becomes the bytes 0x0A, 0x01, 0x00, 0x00. This is the
// byte order of the frame's length and reserved fields.
std::string u32le(std::uint32_t v) {
  std::string out;
  for (unsigned shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((v >> shift) & 0xFFU));
  }
  return out;
}

// Reads s[at] to s[at+3] with no bounds check, so the caller must already hold four bytes there.
// read_request calls it only after all 13 header bytes have arrived.
std::uint32_t read_u32le(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i]))
         << (8U * i);
  }
  return v;
}

void decode(Request& request);

// Lets a Channel's unique_ptr free its SSL session when the Channel is destroyed.
struct SslFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
using Ssl = std::unique_ptr<SSL, SslFree>;

// One accepted connection, read and written in plain or through its TLS
// session.
struct Channel {
  transport::Fd fd;
  Ssl ssl; // none: plain
};

// SSL_pending is checked first because OpenSSL may already hold decrypted bytes that poll on the
// socket cannot see. Returns false only when a stop is requested. A hangup also wakes poll, and
// the read that follows then returns 0.
bool wait_readable(const Channel& channel, const std::stop_token& stop) {
  if (channel.ssl && SSL_pending(channel.ssl.get()) > 0) {
    return true;
  }
  while (!stop.stop_requested()) {
    pollfd pfd{channel.fd.get(), POLLIN, 0};
    if (::poll(&pfd, 1, k_poll_ms) > 0) {
      return true;
    }
  }
  return false;
}

// Up to `size` bytes into buf; 0 at the end of the stream or on an error.
std::size_t receive(const Channel& channel, char* buf, std::size_t size) {
  if (channel.ssl) {
    std::size_t got = 0;
    // Any result other than 1, a clean TLS close included, is reported as 0.
    return SSL_read_ex(channel.ssl.get(), buf, size, &got) == 1 ? got : 0;
  }
  // An orderly shutdown (0) and an error (-1) both become 0.
  const ssize_t n = ::recv(channel.fd.get(), buf, size, 0);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Appends up to `size` more bytes to out; false at end of stream or stop.
bool read_into(const Channel& channel,
               std::string& out,
               std::size_t size,
               const std::stop_token& stop) {
  while (size > 0) {
    if (!wait_readable(channel, stop)) {
      return false;
    }
    char buf[4096];
    // The read is capped at the bytes still wanted, so it never consumes data beyond the frame
    // being read.
    const std::size_t n = receive(channel, buf, std::min(size, sizeof buf));
    if (n == 0) {
      return false;
    }
    out.append(buf, n);
    size -= n;
  }
  return true;
}

// Loops because send and SSL_write_ex may write only part of the buffer. It gives up silently at
// the first failure. MSG_NOSIGNAL turns a peer's close into an error return rather than a SIGPIPE.
void write_all(const Channel& channel, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    std::size_t n = 0;
    if (channel.ssl) {
      if (SSL_write_ex(
              channel.ssl.get(), bytes.data() + sent, bytes.size() - sent, &n)
          != 1) {
        return;
      }
    } else {
      const ssize_t written = ::send(channel.fd.get(),
                                     bytes.data() + sent,
                                     bytes.size() - sent,
                                     MSG_NOSIGNAL);
      if (written <= 0) {
        return;
      }
      n = static_cast<std::size_t>(written);
    }
    sent += n;
  }
}

// Reads the 13-byte header, and only when it starts with "ZBXD" reads as many payload bytes as the
// length field at offset 5 gives. For example, a length of 57 makes raw 70 bytes. A short or
// foreign header leaves raw as whatever arrived.
Request read_request(const Channel& channel, const std::stop_token& stop) {
  Request request;
  if (read_into(channel, request.raw, 13, stop)
      && request.raw.compare(0, 4, "ZBXD") == 0) {
    read_into(channel, request.raw, read_u32le(request.raw, 5), stop);
  }
  decode(request);
  return request;
}

// Parses everything after the 13-byte header as JSON. Every "data" row needs string host, key and
// value fields, or the exception leaves items empty. The list is assigned only after every row
// succeeds, so no partial list is kept.
void decode(Request& request) {
  if (request.raw.size() < 13) {
    return;
  }
  try {
    const auto body = nlohmann::json::parse(request.raw.substr(13));
    std::vector<Item> items;
    for (const auto& row : body.at("data")) {
      items.push_back({row.at("host").get<std::string>(),
                       row.at("key").get<std::string>(),
                       row.at("value").get<std::string>()});
    }
    request.items = std::move(items);
  } catch (const nlohmann::json::exception&) {
    // Left empty: the test compares the raw bytes.
    return;
  }
  // An empty "data" array leaves these three fields empty.
  if (!request.items.empty()) {
    request.host = request.items[0].host;
    request.key = request.items[0].key;
    request.value = request.items[0].value;
  }
}

// The trapper's "success" reply with its counts, as Zabbix words them.
std::string success_bytes(std::size_t processed, std::size_t failed) {
  // For example, processed 3 and failed 0 give "processed: 3; failed: 0; total: 3" inside a frame
  // with the default header.
  return Reply::framed(R"({"response":"success","info":"processed: )"
                       + std::to_string(processed)
                       + "; failed: " + std::to_string(failed)
                       + "; total: " + std::to_string(processed + failed)
                       + R"(; seconds spent: 0.000050"})")
      .bytes();
}

// Waits `pause` in short steps; false when a stop was requested meanwhile.
bool pause_for(std::chrono::milliseconds pause, const std::stop_token& stop) {
  // Sleeps in steps of at most 20 ms, with the last step rounded up to whole milliseconds: 45 ms
  // runs as 20, 20 and 5.
  const auto until = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < until) {
    if (stop.stop_requested()) {
      return false;
    }
    std::this_thread::sleep_for(
        std::min(std::chrono::milliseconds(k_poll_ms),
                 std::chrono::ceil<std::chrono::milliseconds>(
                     until - std::chrono::steady_clock::now())));
  }
  return !stop.stop_requested();
}

} // namespace

// These are the exact bytes serve writes for ok() to a one-value request, so a test can compare
// against them.
std::string Reply::ok_bytes() {
  return success_bytes(1, 0);
}

// Setting header.length lets a test build a frame whose length field differs from the payload. The
// payload "{}" with the default header gives 4+1+4+4+2 = 15 bytes.
Reply Reply::framed(std::string_view payload, Header header) {
  std::string bytes("ZBXD");
  bytes.push_back(static_cast<char>(header.flags));
  bytes +=
      u32le(header.length.value_or(static_cast<std::uint32_t>(payload.size())));
  bytes += u32le(header.reserved);
  bytes += payload;
  return raw(std::move(bytes));
}

Reply Reply::redirect(std::string_view address, std::uint64_t revision) {
  // Member order as Zabbix 7.0.9 writes it.
  return framed(R"({"redirect":{"revision":)" + std::to_string(revision)
                + R"(,"address":")" + std::string(address)
                + R"("},"response":"failed"})");
}

// The server side of TLS with a pre-shared key, as Zabbix offers it.
struct FakeTrapper::Tls {
  struct CtxFree {
    void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
  };
  TrapperPsk psk;
  // The raw key bytes, decoded from key_hex two digits at a time.
  std::vector<unsigned char> key;
  std::unique_ptr<SSL_CTX, CtxFree> ctx;

  // Each hex pair becomes one byte ("1f" gives 0x1F), and the loop bound skips a trailing odd
  // digit. The cipher list allows only PSK key exchanges. The object stores itself as the
  // context's app data so the static callback can reach the key. A failure throws out of the
  // FakeTrapper constructor.
  explicit Tls(TrapperPsk given) : psk(std::move(given)) {
    for (std::size_t i = 0; i + 1 < psk.key_hex.size(); i += 2) {
      key.push_back(static_cast<unsigned char>(
          std::stoi(psk.key_hex.substr(i, 2), nullptr, 16)));
    }
    ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx || SSL_CTX_set_cipher_list(ctx.get(), "kECDHEPSK:kPSK") != 1) {
      throw std::runtime_error("fake trapper: no TLS context");
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_app_data(ctx.get(), this);
    SSL_CTX_set_psk_server_callback(ctx.get(), &Tls::find_key);
  }

  // OpenSSL's PSK callback: it returns the key length to accept, or 0 to refuse. The identity must
  // match exactly, and a key longer than OpenSSL's buffer is also refused.
  static unsigned int find_key(SSL* ssl,
                               const char* identity,
                               unsigned char* out,
                               unsigned int max) {
    const auto* tls =
        static_cast<const Tls*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (identity == nullptr || tls->psk.identity != identity
        || tls->key.size() > max) {
      return 0; // an unknown identity: the handshake fails
    }
    std::copy(tls->key.begin(), tls->key.end(), out);
    return static_cast<unsigned int>(tls->key.size());
  }

  // The handshake on a fresh connection; none when it fails.
  Ssl accept(int fd) const {
    // Blocking, but bounded: a client that never finishes its handshake
    // must not keep the double from stopping.
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The error queue is cleared on failure so later OpenSSL calls on this thread do not report a
    // stale error.
    Ssl ssl(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      return Ssl();
    }
    return ssl;
  }
};

FakeTrapper::FakeTrapper(Script script)
    : m_script(std::move(script)), m_listener(listen_on("127.0.0.1", m_port)) {
  // The thread starts in the body, after every member (m_tls included) is built, so serve never
  // sees a half-built object.
  m_thread = std::jthread([this](const std::stop_token& stop) { serve(stop); });
}

FakeTrapper::FakeTrapper(Script script, TrapperPsk psk)
    : m_script(std::move(script)), m_listener(listen_on("127.0.0.1", m_port)),
      m_tls(std::make_unique<Tls>(std::move(psk))) {
  m_thread = std::jthread([this](const std::stop_token& stop) { serve(stop); });
}

FakeTrapper::~FakeTrapper() {
  // serve's loops notice the stop within about one 20 ms slice, so the join does not wait long.
  m_thread.request_stop();
  if (m_thread.joinable()) {
    m_thread.join();
  }
}

std::vector<Request> FakeTrapper::received() const {
  const std::lock_guard lock(m_mutex);
  // Returns a copy, so the caller reads it without the lock while the serving thread appends.
  return m_received;
}

void FakeTrapper::follow(Script script) {
  const std::lock_guard lock(m_mutex);
  m_script = std::move(script);
  // The cursor restarts, so the next connection gets the new script's first reply.
  m_next = 0;
}

void FakeTrapper::stop_listening_after(std::size_t accepted) {
  const std::lock_guard lock(m_mutex);
  m_listen_limit = accepted;
}

void FakeTrapper::listen_again_after(std::chrono::milliseconds gap) {
  const std::lock_guard lock(m_mutex);
  m_reopen_gap = gap;
}

// Looks at the next reply without consuming it; serve uses this to decide before reading the
// request.
Reply FakeTrapper::peek_reply() const {
  const std::lock_guard lock(m_mutex);
  if (m_next < m_script.size()) {
    return m_script[m_next];
  }
  return Reply::ok();
}

// Past the end the cursor stays put and every connection gets ok().
Reply FakeTrapper::next_reply() {
  const std::lock_guard lock(m_mutex);
  if (m_next < m_script.size()) {
    return m_script[m_next++];
  }
  return Reply::ok();
}

// On each pass it closes the listener once the limit is reached. A closed listener is either
// reopened after a one-time gap or ends serving with nullopt. Each accepted connection is counted
// under the lock.
std::optional<transport::Fd>
FakeTrapper::accept_one(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    {
      const std::lock_guard lock(m_mutex);
      // Also covers a limit set after the count was already reached, a limit of 0 included.
      if (m_listen_limit && m_accepted >= *m_listen_limit) {
        m_listener.reset();
      }
    }
    if (!m_listener) {
      std::optional<std::chrono::milliseconds> gap;
      {
        const std::lock_guard lock(m_mutex);
        // The exchange consumes the gap, so the listener reopens only once. Clearing the limit
        // keeps the reopened listener from closing again at once.
        gap = std::exchange(m_reopen_gap, std::nullopt);
        if (gap) {
          m_listen_limit.reset();
        }
      }
      if (!gap || !pause_for(*gap, stop)) {
        return std::nullopt;
      }
      std::uint16_t port = m_port;
      m_listener = listen_on("127.0.0.1", port);
      continue;
    }
    pollfd pfd{m_listener.get(), POLLIN, 0};
    // Timeouts and poll errors both loop back, so the stop token is checked every 20 ms.
    if (::poll(&pfd, 1, k_poll_ms) <= 0) {
      continue;
    }
    transport::Fd connection(
        ::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // A failed accept4 falls through and the loop retries.
    if (connection) {
      const std::lock_guard lock(m_mutex);
      ++m_accepted;
      // Closed before this connection is served, so the client's next
      // connect is refused rather than racing the close.
      if (m_listen_limit && m_accepted >= *m_listen_limit) {
        m_listener.reset();
      }
      return connection;
    }
  }
  return std::nullopt;
}

void FakeTrapper::serve(const std::stop_token& stop) {
  // Holds never_answer connections open until serve returns, which happens at destruction.
  std::vector<Channel> held;
  for (;;) {
    auto accepted = accept_one(stop);
    // nullopt means either a stop or a listener closed for good; the stop check tells them apart.
    if (!accepted) {
      if (stop.stop_requested()) {
        return;
      }
      // Listener closed: keep held connections open until destruction.
      while (!stop.stop_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(k_poll_ms));
      }
      return;
    }
    if (peek_reply().kind() == Reply::Kind::close_before_reading) {
      (void)next_reply();
      const std::lock_guard lock(m_mutex);
      m_received.push_back(Request{});
      continue; // the connection closes here, its request unread
    }
    Channel channel{std::move(*accepted), Ssl()};
    if (m_tls) {
      channel.ssl = m_tls->accept(channel.fd.get());
      if (!channel.ssl) {
        (void)next_reply();
        const std::lock_guard lock(m_mutex);
        m_received.push_back(Request{});
        continue; // the handshake failed: nothing was read
      }
    }
    Request request = read_request(channel, stop);
    // A request that did not parse still counts as one value.
    const std::size_t values = std::max<std::size_t>(request.items.size(), 1);
    {
      const std::lock_guard lock(m_mutex);
      m_received.push_back(std::move(request));
    }
    const Reply reply = next_reply();
    switch (reply.kind()) {
    case Reply::Kind::ok:
      // A request with 3 items gets "processed: 3"; one that did not parse reports 1.
      write_all(channel, success_bytes(values, 0));
      break;
    case Reply::Kind::failed_items:
      write_all(channel, success_bytes(0, values));
      break;
    case Reply::Kind::failure:
      write_all(
          channel,
          Reply::framed(
              R"({"response":"failed","info":"cannot parse as a valid JSON object"})")
              .bytes());
      break;
    case Reply::Kind::close_early:
      // Nothing is written.
      break;
    case Reply::Kind::never_answer:
      // Moved into held so that it is not closed at the end of this iteration.
      held.push_back(std::move(channel));
      break;
    case Reply::Kind::raw:
      write_all(channel, reply.bytes());
      break;
    case Reply::Kind::slow:
      // A stop during the delay leaves the reply unwritten.
      if (pause_for(reply.pause(), stop)) {
        write_all(channel, Reply::ok_bytes());
      }
      break;
    case Reply::Kind::trickle:
      // The pause comes before every byte, the first included. A stop part-way leaves a partial
      // reply.
      for (const char byte : Reply::ok_bytes()) {
        if (!pause_for(reply.pause(), stop)) {
          break;
        }
        write_all(channel, std::string(1, byte));
      }
      break;
    case Reply::Kind::cut:
      // substr clamps a cut_at past the end, so the whole reply is written.
      write_all(channel, Reply::ok_bytes().substr(0, reply.cut_at()));
      break;
    case Reply::Kind::close_before_reading:
      break; // handled before the request is read
    }
  }
}

} // namespace test_support
