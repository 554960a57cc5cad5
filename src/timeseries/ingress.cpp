#include "timeseries/ingress.h"

#include "runtime/deadline.h"
#include "timeseries/curl_handles.h"
#include "timeseries/ingress_conf.h"
#include "timeseries/ingress_refusal.h"
#include "timeseries/request_options.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace timeseries {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool is_retriable_status(long status) {
  switch (status) {
  case 500:
  case 503:
  case 504:
  case 507:
  case 509:
  case 523:
  case 524:
  case 529:
  case 599:
    return true;
  default:
    return false;
  }
}

} // namespace

TimestampNanos TimestampNanos::now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return {std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch)
              .count()};
}

struct Sender::Impl {
  IngressSettings settings;
  std::string url;      // with the query
  std::string endpoint; // without it, as error messages name it
  LineBuffer buffer;
  CurlSlist headers; // before easy: the handle must go first
  CurlEasy easy;     // kept so that the connection is reused between flushes
  std::minstd_rand jitter{static_cast<std::minstd_rand::result_type>(
      Clock::now().time_since_epoch().count())};

  // Numbers of the buffered rows, in buffer order, as RefusedRow gives them.
  std::vector<std::size_t> row_numbers;
  std::size_t next_row_number = 0;
  std::function<void(const RefusedRow&)> report_refused;

  struct Attempt {
    bool ok = false;
    bool retriable = false;
    std::string message;
    std::size_t refused_line = 0; // as Refusal::line: 0 when none is named
    std::string reason;
  };

  // Whether the refusal is one row's and can cost that row alone.
  bool can_isolate(const Attempt& attempt, std::size_t isolated) const {
    return report_refused && attempt.refused_line >= 1
           && attempt.refused_line <= buffer.rows()
           && isolated < k_max_refused_rows;
  }

  // The request for the buffered rows, on the kept handle.
  void prepare_post(CURL* handle) const {
    const std::string& body = buffer.text();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle,
                     CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    // Each try may take request_timeout plus the time the body needs at the
    // minimum throughput, the official client's rule.
    std::int64_t timeout_ms = settings.request_timeout_ms;
    if (settings.request_min_throughput > 0) {
      timeout_ms += static_cast<std::int64_t>(body.size()) * 1000
                    / settings.request_min_throughput;
    }
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
    curl_easy_setopt(handle,
                     CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.request_timeout_ms));
  }

  Attempt post_once() {
    CURL* handle = easy.get();
    prepare_post(handle);
    std::string reply;
    const TransferResult result = perform_bounded(handle, reply);
    if (result.code != CURLE_OK) {
      return {false,
              result.verdict.retry_can_help,
              "Could not flush buffer: " + endpoint + ": " + result.error,
              0,
              {}};
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) {
      return {true, false, {}, 0, {}};
    }
    const char* type = nullptr;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type);
    Refusal refusal =
        read_refusal(status, reply, endpoint, type == nullptr ? "" : type);
    return {false,
            is_retriable_status(status),
            std::move(refusal.message),
            refusal.line,
            std::move(refusal.reason)};
  }

  Attempt post_with_retries(std::size_t isolated) {
    const auto start = Clock::now();
    const milliseconds budget(settings.retry_timeout_ms);
    std::int64_t interval_ms = 10;
    Attempt attempt = post_once();
    // A refusal that names a row is the same on every try: it is not waited
    // out when that row can go alone.
    while (!attempt.ok && attempt.retriable && !can_isolate(attempt, isolated)
           && settings.retry_timeout_ms > 0
           && Clock::now() - start <= budget) {
      const auto jitter_ms = static_cast<std::int64_t>(jitter() % 11) - 5;
      const int pause_ms = static_cast<int>(interval_ms + jitter_ms);
      // The pause too must end within the run's bound.
      std::this_thread::sleep_for(
          milliseconds(runtime::deadline::wait_ms(pause_ms)));
      interval_ms = std::min<std::int64_t>(interval_ms * 2, 1000);
      attempt = post_once();
    }
    return attempt;
  }

  // Nothing of a refused request was stored, so the rows but the named one
  // can be sent again as they are.
  void post_isolating_refused_rows() {
    std::size_t isolated = 0;
    for (;;) {
      const Attempt attempt = post_with_retries(isolated);
      if (attempt.ok) {
        return;
      }
      if (!can_isolate(attempt, isolated)) {
        throw IngressError(attempt.message);
      }
      const std::size_t index = attempt.refused_line - 1;
      report_refused({row_numbers[index], attempt.reason});
      buffer.remove_row(index);
      row_numbers.erase(row_numbers.begin()
                        + static_cast<std::ptrdiff_t>(index));
      ++isolated;
      if (buffer.rows() == 0) {
        return;
      }
    }
  }
};

Sender::Sender(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Sender::Sender(Sender&&) noexcept = default;
Sender& Sender::operator=(Sender&&) noexcept = default;
Sender::~Sender() = default;

Sender Sender::from_conf(std::string_view conf) {
  return from_conf(conf, StoreAccess{});
}

Sender Sender::from_conf(std::string_view conf, const StoreAccess& access) {
  auto impl = std::make_unique<Impl>();
  impl->settings = ingress_settings(conf);
  const IngressSettings& s = impl->settings;
  const bool own_credentials = access.auth != StoreAuth::fixed_pair;
  if (own_credentials && (s.username || s.token)) {
    throw IngressError("Credentials given both in the config string and by "
                       "the caller.");
  }
  impl->endpoint =
      (s.https ? "https://" : "http://") + s.host + ":" + s.port + "/write";
  impl->url = impl->endpoint + "?precision=n";
  impl->easy = make_easy();
  append_header(impl->headers, "Content-Type: text/plain; charset=utf-8");
  // libcurl would otherwise wait for "100 Continue" before large bodies.
  append_header(impl->headers, "Expect:");
  CURL* handle = impl->easy.get();
  if (s.https) {
    set_tls(handle, s.tls_roots);
  }
  if (own_credentials) {
    set_credentials(handle, access);
  } else if (s.username) {
    curl_easy_setopt(
        handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(handle, CURLOPT_USERNAME, s.username->c_str());
    curl_easy_setopt(handle, CURLOPT_PASSWORD, s.password->c_str());
  } else if (s.token) {
    append_header(impl->headers, ("Authorization: Bearer " + *s.token).c_str());
  }
  return Sender(std::move(impl));
}

void Sender::row(std::string_view table,
                 std::span<const Column> columns,
                 TimestampNanos at) {
  if (!m_impl) {
    throw IngressError("Sender is closed");
  }
  LineBuffer& buffer = m_impl->buffer;
  buffer.add_row(table, columns, at.value);
  m_impl->row_numbers.push_back(m_impl->next_row_number++);
  const std::size_t batch = m_impl->settings.auto_flush_rows;
  if (buffer.rows() == 1 && batch != 0) {
    // Room for a whole batch of rows like the first, so the text is not
    // moved (and held twice) each time it outgrows its memory; pages never
    // written cost nothing.
    buffer.reserve(std::min(m_impl->settings.max_buf_size,
                            buffer.text().size() * batch / 8 * 9));
  }
  if (m_impl->settings.auto_flush_rows != 0
      && m_impl->buffer.rows() >= m_impl->settings.auto_flush_rows) {
    flush();
  }
}

void Sender::flush() {
  if (!m_impl) {
    throw IngressError("Sender is closed");
  }
  LineBuffer& buffer = m_impl->buffer;
  if (buffer.rows() == 0) {
    return;
  }
  if (buffer.text().size() > m_impl->settings.max_buf_size) {
    throw IngressError("Could not flush buffer: Buffer size of "
                       + std::to_string(buffer.text().size())
                       + " exceeds maximum configured allowed size of "
                       + std::to_string(m_impl->settings.max_buf_size)
                       + " bytes.");
  }
  m_impl->post_isolating_refused_rows();
  buffer.clear();
  m_impl->row_numbers.clear();
}

void Sender::isolate_refused_rows(
    std::function<void(const RefusedRow&)> report) {
  if (!m_impl) {
    throw IngressError("Sender is closed");
  }
  m_impl->report_refused = std::move(report);
}

std::size_t Sender::pending_rows() const {
  return m_impl ? m_impl->buffer.rows() : 0;
}

void Sender::close() noexcept {
  m_impl.reset();
}

} // namespace timeseries
