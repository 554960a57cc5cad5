/*
 * Decodes UTF-8 one sequence at a time. first_sequence checks the lead byte, the length, each
 * continuation byte and the value's range. well_formed_utf8 copies each sequence it accepts and
 * puts U+FFFD in place of any other byte. code_points counts bytes that are not continuation bytes
 * and does not validate.
 */
#include "text/utf8.h"

namespace text {

std::optional<Utf8Sequence> first_sequence(std::string_view utf8) {
  // Reads utf8[0] without a check, so the caller must pass a non-empty view.
  const auto lead = static_cast<unsigned char>(utf8[0]);
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (lead < 0x80U) {
    return Utf8Sequence{lead, 1};
  }
  if ((lead & 0xE0U) == 0xC0U) {
    length = 2;
    cp = lead & 0x1FU;
    min = 0x80;
  } else if ((lead & 0xF0U) == 0xE0U) {
    length = 3;
    cp = lead & 0x0FU;
    min = 0x800;
  } else if ((lead & 0xF8U) == 0xF0U) {
    length = 4;
    cp = lead & 0x07U;
    min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (utf8.size() < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if ((b & 0xC0U) != 0x80U) {
      return std::nullopt;
    }
    cp = (cp << 6U) | (b & 0x3FU);
  }
  // Rejects overlong forms such as C0 80, which decodes to 0, below min 0x80. Also rejects values
  // past U+10FFFF and surrogates such as ED A0 80, which gives 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  return Utf8Sequence{cp, length};
}

std::string well_formed_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (const auto sequence = first_sequence(text.substr(i))) {
      out.append(text.substr(i, sequence->length));
      i += sequence->length;
    } else {
      out += "\xEF\xBF\xBD"; // U+FFFD, one per byte that starts nothing
      ++i;
    }
  }
  return out;
}

std::size_t code_points(std::string_view utf8) {
  std::size_t n = 0;
  for (const char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) {
      ++n;
    }
  }
  return n;
}

} // namespace text
