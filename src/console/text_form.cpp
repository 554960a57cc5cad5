/*
 * Renders model values as the text that the console and the monitoring output show.
 * append_text_form dispatches on the variant's alternative to integer, float, date and date-time
 * writers that append to one string, and text_form and float_text wrap it to return a fresh
 * string. Floats start from to_chars' shortest scientific digits and are re-laid in fixed form
 * when the exponent is in the middle range.
 */
#include "console/text_form.h"

#include <array>
#include <charconv>
#include <cmath>

namespace console {
namespace {

void append_integer(std::string& out, std::int64_t value) {
  std::array<char, 24> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  out.append(buf.data(), end);
}

// Zeros go before the digits, so 7 at width 2 gives "07"; a value already as wide as the width, or
// wider, is written whole.
void append_padded(std::string& out, int value, int width) {
  std::array<char, 16> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  for (auto n = static_cast<int>(end - buf.data()); n < width; ++n) {
    out.push_back('0');
  }
  out.append(buf.data(), end);
}

void append_date(std::string& out, const model::Date& d) {
  append_padded(out, d.year, 4);
  out.push_back('-');
  append_padded(out, d.month, 2);
  out.push_back('-');
  append_padded(out, d.day, 2);
}

void append_date_time(std::string& out, const model::DateTime& t) {
  append_date(out, t.date);
  out.push_back(' ');
  append_padded(out, t.hour, 2);
  out.push_back(':');
  append_padded(out, t.minute, 2);
  out.push_back(':');
  append_padded(out, t.second, 2);
  // The fraction appears only when there are microseconds, so a whole-second time ends at the
  // seconds.
  if (t.microsecond != 0) {
    out.push_back('.');
    append_padded(out, t.microsecond, 6);
  }
}

void append_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Zero keeps its sign bit, so negative zero shows as "-0.0" and positive zero as "0.0".
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // to_chars in scientific form yields the shortest round-trip digits with
  // printf's exponent style (sign, at least two digits), e.g. "-1.2345e+02".
  std::array<char, 40> buf{};
  auto [end, ec] = std::to_chars(buf.data(),
                                 buf.data() + buf.size(),
                                 value,
                                 std::chars_format::scientific);
  const std::string_view sci(buf.data(),
                             static_cast<std::size_t>(end - buf.data()));
  const auto e_pos = sci.find('e');
  int exponent = 0;
  // The exponent is read after the 'e', skipping a leading '+' because from_chars does not accept
  // one; "-1.2345e+02" gives 2.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1),
                  sci.data() + sci.size(),
                  exponent);
  // Exponents from -4 to 15 take fixed form; 1e16 stays "1e+16" and 1e-5 stays "1e-05".
  if (exponent < -4 || exponent >= 16) {
    out += sci;
    return;
  }
  std::string digits;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  // Collects the mantissa digits without the point, so "-1.2345e+02" yields digits "12345" after
  // the sign has been written.
  for (; i < e_pos; ++i) {
    if (sci[i] != '.') {
      digits.push_back(sci[i]);
    }
  }
  const auto n = static_cast<int>(digits.size());
  // Small values get leading zeros: 1.5e-03 gives "0." plus two zeros plus "15", that is "0.0015".
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent + 1 >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  }
}

} // namespace

std::string float_text(double value) {
  std::string out;
  append_float(out, value);
  return out;
}

void append_text_form(std::string& out, const model::Value& value) {
  struct Visitor {
    std::string& out;
    void operator()(model::Null) const { out += "None"; }
    void operator()(std::int64_t v) const { append_integer(out, v); }
    void operator()(double v) const { append_float(out, v); }
    void operator()(const std::string& v) const { out += v; }
    void operator()(const model::Date& v) const { append_date(out, v); }
    void operator()(const model::DateTime& v) const {
      append_date_time(out, v);
    }
  };
  std::visit(Visitor{out}, value);
}

std::string text_form(const model::Value& value) {
  std::string out;
  append_text_form(out, value);
  return out;
}

} // namespace console
