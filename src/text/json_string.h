#pragma once

#include <string>
#include <string_view>

namespace text {

/// Appends utf8 to out as a quoted JSON string in pure ASCII: every
/// character outside U+0020..U+007E escaped (\uXXXX, a surrogate pair above
/// U+FFFF; the short escapes where JSON has them), and each byte that starts
/// no well-formed UTF-8 sequence as \ufffd. The one escaping of the
/// discovery document and of the sender protocol's requests.
void append_json_string(std::string& out, std::string_view utf8);

} // namespace text
