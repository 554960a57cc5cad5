#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace text {

/// One well-formed UTF-8 sequence: the code point and its length in bytes.
struct Utf8Sequence {
  char32_t code_point;
  std::size_t length;
};

/// The well-formed sequence that starts `utf8` (not empty); nullopt when its
/// first byte starts none: a continuation or invalid lead byte, an overlong
/// form, a surrogate, a value above U+10FFFF, a sequence cut short.
std::optional<Utf8Sequence> first_sequence(std::string_view utf8);

/// The text with every byte that starts no well-formed UTF-8 sequence
/// replaced by U+FFFD, so that a line quoting outside text stays UTF-8.
std::string well_formed_utf8(std::string_view text);

/// Length of UTF-8 text in code points: every byte that is not a continuation
/// byte.
std::size_t code_points(std::string_view utf8);

} // namespace text
