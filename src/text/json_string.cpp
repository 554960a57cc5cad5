#include "text/json_string.h"

#include "text/utf8.h"

#include <cstdint>

namespace text {
namespace {

constexpr char32_t k_replacement = 0xFFFD;

void append_unit_escape(std::string& out, std::uint32_t unit) {
  constexpr std::string_view digits = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out.push_back(digits[(unit >> static_cast<unsigned>(shift)) & 0xFU]);
  }
}

void append_code_point_escape(std::string& out, char32_t cp) {
  if (cp > 0xFFFF) {
    // Splits the code point into a UTF-16 surrogate pair; for example, U+1F600 gives v 0xF600,
    // high 0xD800 + 0x3D = 0xD83D and low 0xDC00 + 0x200 = 0xDE00.
    const auto v = static_cast<std::uint32_t>(cp) - 0x10000U;
    append_unit_escape(out, 0xD800U + (v >> 10U));
    append_unit_escape(out, 0xDC00U + (v & 0x3FFU));
    return;
  }
  append_unit_escape(out, static_cast<std::uint32_t>(cp));
}

void append_ascii(std::string& out, char c) {
  switch (c) {
  case '"':
    out += "\\\"";
    break;
  case '\\':
    out += "\\\\";
    break;
  case '\n':
    out += "\\n";
    break;
  case '\r':
    out += "\\r";
    break;
  case '\t':
    out += "\\t";
    break;
  case '\b':
    out += "\\b";
    break;
  case '\f':
    out += "\\f";
    break;
  default:
    if (const auto byte = static_cast<unsigned char>(c);
        byte < 0x20U || byte == 0x7FU) {
      append_unit_escape(out, byte);
    } else {
      out.push_back(c);
    }
  }
}

} // namespace

void append_json_string(std::string& out, std::string_view utf8) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < utf8.size()) {
    if (static_cast<unsigned char>(utf8[i]) < 0x80U) {
      append_ascii(out, utf8[i]);
      ++i;
    } else if (const auto sequence = first_sequence(utf8.substr(i))) {
      append_code_point_escape(out, sequence->code_point);
      i += sequence->length;
    } else {
      // The text must stay valid JSON (and valid UTF-16 once unescaped), so
      // a byte that starts no well-formed sequence is replaced, one
      // replacement character per byte.
      append_code_point_escape(out, k_replacement);
      ++i;
    }
  }
  out.push_back('"');
}

} // namespace text
