#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace timeseries {

/// A request the store refused, as the sender acts on it.
struct Refusal {
  std::string message; ///< the IngressError's
  /// The store's JSON refusal names the request's first bad line (from 1,
  /// counted as the store reads lines, an escaped line break inside a string
  /// not ending one) and gives its reason; 0 when it names none.
  std::size_t line = 0;
  std::string reason; ///< on one line
};

/// The refusal in HTTP `status` with reply `body`, the body parsed once for
/// both the message (as refusal_message words it) and the line it names.
Refusal read_refusal(long status,
                     const std::string& body,
                     std::string_view endpoint,
                     std::string_view content_type);

/// The IngressError message for a flush the store refused with HTTP `status`
/// and reply `body`: "Could not flush buffer: " then, for 404, that the
/// endpoint does not support ILP; for 401 and 403, the authentication error
/// with the body and the code; for a JSON error body, its message, id, code
/// and line; otherwise what came back, as reply_summary words it for
/// `endpoint` and the reply's `content_type`.
std::string refusal_message(long status,
                            const std::string& body,
                            std::string_view endpoint,
                            std::string_view content_type);

} // namespace timeseries
