/*
 * Decodes the fuzzer's bytes in a fixed order into integers, doubles, texts and model values.
 * Every reader is built on byte(), which gives 0 without advancing once the input is used up, so
 * no read can fail.
 */
#include "checks/fuzz_input.h"

#include <bit>

namespace fuzz_checks {

std::uint8_t FuzzInput::byte() {
  if (empty()) {
    return 0;
  }
  return m_data[m_at++];
}

std::uint64_t FuzzInput::u64() {
  std::uint64_t value = 0;
  for (unsigned shift = 0; shift < 64; shift += 8) {
    value |= static_cast<std::uint64_t>(byte()) << shift;
  }
  return value;
}

std::int64_t FuzzInput::i64() {
  return std::bit_cast<std::int64_t>(u64());
}

double FuzzInput::real() {
  return std::bit_cast<double>(u64());
}

std::string FuzzInput::text(std::size_t max_len) {
  // The length comes from one byte and is clamped first to max_len, then to what is left: with
  // max_len 255 and 3 bytes left, a length byte of 10 gives a 3-byte text.
  std::size_t length = byte();
  if (length > max_len) {
    length = max_len;
  }
  if (length > left()) {
    length = left();
  }
  std::string out(m_data + m_at, m_data + m_at + length);
  m_at += length;
  return out;
}

std::string FuzzInput::rest() {
  std::string out(m_data + m_at, m_data + m_size);
  m_at = m_size;
  return out;
}

model::Value FuzzInput::value() {
  const auto date = [this] {
    model::Date d;
    // Only the low 32 bits of the u64 become the year; month and day take one byte each, read as
    // signed, so each is -128 to 127.
    d.year = static_cast<int>(static_cast<std::int32_t>(u64()));
    d.month = static_cast<int>(static_cast<std::int8_t>(byte()));
    d.day = static_cast<int>(static_cast<std::int8_t>(byte()));
    return d;
  };
  // The kind is byte % 6: 0 null, 1 integer, 2 float, 3 text, 4 date, and 5 a date-time.
  switch (byte() % 6) {
  case 0:
    return model::Null{};
  case 1:
    return i64();
  case 2:
    return real();
  case 3:
    return text();
  case 4:
    return date();
  default: {
    model::DateTime t;
    t.date = date();
    t.hour = static_cast<int>(static_cast<std::int8_t>(byte()));
    t.minute = static_cast<int>(static_cast<std::int8_t>(byte()));
    t.second = static_cast<int>(static_cast<std::int8_t>(byte()));
    t.microsecond = static_cast<int>(static_cast<std::int32_t>(u64()));
    return t;
  }
  }
}

model::Record FuzzInput::record(std::size_t max_entries) {
  model::Record out;
  // With the default of 16 this gives 0 to 16 entries; an exhausted input reads byte 0 and so
  // yields an empty record.
  const std::size_t entries = byte() % (max_entries + 1);
  for (std::size_t i = 0; i < entries && !empty(); ++i) {
    std::string key = text();
    model::Value v = value();
    out.push_back({std::move(key), std::move(v)});
  }
  return out;
}

} // namespace fuzz_checks
