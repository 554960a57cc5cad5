/*
 * Encodes rows as line protocol text. The free functions escape names and format each field type.
 * LineBuffer::add_row checks names against the store's rules and caches the checked, escaped table
 * name and each column's "name=" prefix by position. It appends one line per row and records where
 * each line starts, so remove_row can cut a line out without scanning for '\n'. add_row either
 * appends a whole row or leaves the text as it was, so text() holds only complete lines.
 */
#include "timeseries/line_protocol.h"

#include "console/text_form.h"
#include "timeseries/ingress_error.h"

#include <array>
#include <charconv>
#include <cmath>

namespace timeseries {
namespace {

void append_int(std::string& out, std::int64_t value) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec; // 24 chars always hold an int64
  out.append(digits, end);
}

// Byte classes, looked up once per byte: the encoder runs over every text
// of every row, so a table beats a chain of comparisons.
enum ByteClass : unsigned char {
  k_forbidden_in_name = 1,   // in no table or column name
  k_forbidden_in_column = 2, // in no column name ('.', '-')
  k_escaped_in_name = 4,     // needs a backslash in a name
  k_escaped_in_string = 8,   // needs a backslash in a string field
};

// Flags are OR-ed per byte, so one byte can belong to several classes. The table is built at
// compile time, so each lookup is one index.
constexpr std::array<unsigned char, 256> make_byte_classes() {
  std::array<unsigned char, 256> classes{};
  const auto mark = [&classes](std::string_view bytes, ByteClass cls) {
    for (const char c : bytes) {
      classes[static_cast<unsigned char>(c)] |= cls;
    }
  };
  // Every byte from 0x00 to 0x0F is forbidden in names, besides the bytes listed below.
  for (std::size_t c = 0; c <= 0x0F; ++c) {
    classes[c] |= k_forbidden_in_name;
  }
  mark("?,'\"\\/:)(+*%~\r\n\x7F", k_forbidden_in_name);
  mark(".-", k_forbidden_in_column);
  mark(" ,=\n\r\\", k_escaped_in_name);
  mark("\"\\\n\r", k_escaped_in_string);
  return classes;
}

constexpr std::array<unsigned char, 256> k_byte_classes = make_byte_classes();

// The cast to unsigned char keeps bytes of 0x80 and up from indexing with a negative value.
bool has_class(char c, unsigned char mask) {
  return (k_byte_classes[static_cast<unsigned char>(c)] & mask) != 0;
}

bool is_forbidden_in_any_name(unsigned char c) {
  return has_class(static_cast<char>(c), k_forbidden_in_name);
}

// Appends text with a backslash before each byte of the class, copying the
// runs between them whole.
void append_escaped(std::string& out,
                    std::string_view text,
                    unsigned char mask) {
  // run marks the start of text not yet copied. On a matching byte, the text before it is copied,
  // a backslash is added, and run is set to that byte, so the byte goes out with the next run:
  // "a,b" with the name mask gives a\,b.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (has_class(text[i], mask)) {
      out.append(text.data() + run, i - run);
      out.push_back('\\');
      run = i;
    }
  }
  out.append(text.data() + run, text.size() - run);
}

bool has_bom(std::string_view name) {
  // Searches the whole name, not only its start.
  return name.find("\xEF\xBB\xBF") != std::string_view::npos;
}

std::string quoted(std::string_view name) {
  return "\"" + std::string(name) + "\"";
}

// The store makes a directory of each table and a file of each column, so
// names carry the file system's restrictions.
void check_table_name(std::string_view name) {
  if (name.empty()) {
    throw IngressError(
        "Bad string \"\": Table names must have a non-zero length.");
  }
  // Length is counted in bytes, so a name of multi-byte UTF-8 characters reaches the limit with
  // fewer characters.
  if (name.size() > k_max_name_len) {
    throw IngressError("Bad name: " + quoted(name)
                       + ": Too long (max 127 characters)");
  }
  // A dot is allowed only between other bytes: leading, trailing or doubled dots are refused, so
  // "a.b" passes and "a..b" fails at byte position 2.
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool bad_dot =
        c == '.' && (i == 0 || i + 1 == name.size() || name[i - 1] == '.');
    if (is_forbidden_in_any_name(c) || bad_dot) {
      throw IngressError("Bad string " + quoted(name)
                         + ": Table names can't contain a "
                         + quoted(name.substr(i, 1))
                         + " character, which was found at byte position "
                         + std::to_string(i) + ".");
    }
  }
  if (has_bom(name)) {
    throw IngressError("Bad string " + quoted(name)
                       + ": Table names can't contain a UTF-8 BOM.");
  }
}

void check_column_name(std::string_view name) {
  if (name.empty()) {
    throw IngressError(
        "Bad string \"\": Column names must have a non-zero length.");
  }
  if (name.size() > k_max_name_len) {
    throw IngressError("Bad name: " + quoted(name)
                       + ": Too long (max 127 characters)");
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // Column names also refuse every '.' and '-', wherever they stand.
    if (is_forbidden_in_any_name(c)
        || has_class(name[i], k_forbidden_in_column)) {
      throw IngressError("Bad string " + quoted(name)
                         + ": Column names can't contain a "
                         + quoted(name.substr(i, 1))
                         + " character, which was found at byte position "
                         + std::to_string(i) + ".");
    }
  }
  if (has_bom(name)) {
    throw IngressError("Bad string " + quoted(name)
                       + ": Column names can't contain a UTF-8 BOM.");
  }
}

// Integers get the 'i' suffix and timestamps 't', so 5 gives "5i". A monostate writes nothing, and
// add_row skips absent columns before calling here.
void append_field(std::string& out, const FieldValue& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    append_int(out, *integer);
    out.push_back('i');
  } else if (const auto* real = std::get_if<double>(&value)) {
    append_float_field(out, *real);
  } else if (const auto* text = std::get_if<std::string>(&value)) {
    append_string_field(out, *text);
  } else if (const auto* micros = std::get_if<TimestampMicros>(&value)) {
    append_int(out, micros->value);
    out.push_back('t');
  }
}

} // namespace

void append_name(std::string& out, std::string_view name) {
  append_escaped(out, name, k_escaped_in_name);
}

void append_string_field(std::string& out, std::string_view text) {
  out.push_back('"');
  // A line break stays a real line break after the backslash.
  append_escaped(out, text, k_escaped_in_string);
  out.push_back('"');
}

void append_float_field(std::string& out, double value) {
  // Non-finite values are written as literal words and never passed to float_text.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "Infinity" : "-Infinity";
  } else {
    // float_text writes 1e+16 where ryu writes 1e16; the store reads both.
    out += console::float_text(value);
  }
}

const std::string& LineBuffer::column_prefix(std::size_t position,
                                             std::string_view name) {
  // Positions index the columns span with absent columns included, so a column keeps its slot in
  // rows where it is left out.
  if (position >= m_prefixes.size()) {
    m_prefixes.resize(position + 1);
  }
  NamePrefix& cached = m_prefixes[position];
  // An empty prefix means a slot never filled, since a filled one holds at least '='. The name is
  // checked and escaped again only when it differs from the one cached at this position.
  if (cached.prefix.empty() || cached.name != name) {
    check_column_name(name);
    cached.name = name;
    cached.prefix.clear();
    append_name(cached.prefix, name);
    cached.prefix.push_back('=');
  }
  // The reference points into m_prefixes and stays valid only until a later call grows that
  // vector; add_row copies it into m_text before asking for the next one.
  return cached.prefix;
}

void LineBuffer::add_row(std::string_view table,
                         std::span<const Column> columns,
                         std::int64_t at_nanos) {
  // Everything appended from here is cut back to row_start if any step throws, a failed allocation
  // included, so the buffer never keeps half a row.
  const std::size_t row_start = m_text.size();
  try {
    // The cache changes only after the check passes, so a rejected name leaves the previous one
    // cached.
    if (m_table_escaped.empty() || m_table != table) {
      check_table_name(table);
      m_table = table;
      m_table_escaped.clear();
      append_name(m_table_escaped, table);
    }
    // Checked after the table name, so a row bad in both reports the name.
    if (at_nanos < 0) {
      throw IngressError("Timestamp " + std::to_string(at_nanos)
                         + " is negative. It must be >= 0.");
    }
    m_text += m_table_escaped;
    // The first present field follows a space and each later one a comma. For table cpu, columns
    // a=1, b absent and c=2 at 7 give "cpu a=1i,c=2i 7" and a line break.
    char separator = ' ';
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const Column& column = columns[i];
      if (std::holds_alternative<std::monostate>(column.value)) {
        continue;
      }
      const std::string& prefix = column_prefix(i, column.name);
      m_text.push_back(separator);
      separator = ',';
      m_text += prefix;
      append_field(m_text, column.value);
    }
    // A separator still ' ' means no column had a value.
    if (separator == ' ') {
      throw IngressError("State error: Bad call to `at`, should have called "
                         "`symbol` or `column` before.");
    }
    m_text.push_back(' ');
    append_int(m_text, at_nanos);
    m_text.push_back('\n');
  } catch (...) {
    m_text.resize(row_start);
    throw;
  }
  // Recorded only once the line is complete, so rows() counts whole lines only.
  m_starts.push_back(row_start);
}

void LineBuffer::remove_row(std::size_t index) {
  // at() throws out_of_range for a bad index before anything changes. A row ends where the next
  // one begins, or at the end of the text for the last row.
  const std::size_t begin = m_starts.at(index);
  const std::size_t end =
      index + 1 < m_starts.size() ? m_starts[index + 1] : m_text.size();
  m_text.erase(begin, end - begin);
  m_starts.erase(m_starts.begin() + static_cast<std::ptrdiff_t>(index));
  // Each later start moves back by the removed length: with starts {0,10,25} and 40 bytes of text,
  // removing row 1 erases bytes 10 to 24 and leaves {0,10}.
  for (std::size_t i = index; i < m_starts.size(); ++i) {
    m_starts[i] -= end - begin;
  }
}

} // namespace timeseries
