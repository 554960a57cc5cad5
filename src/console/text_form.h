#pragma once

#include "model/value.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace console {

/// Shortest text that reads back to the same double: fixed form from 1e-4 up
/// to below 1e16 (and for zero) with at least one decimal, exponent form with
/// a sign and two or more exponent digits outside; nan, inf and -inf.
std::string float_text(double value);

/// The text form of any value: integers in decimal, floats by float_text,
/// null as None, dates as YYYY-MM-DD and date-times as YYYY-MM-DD HH:MM:SS
/// (with .ffffff when the microseconds are not zero).
std::string text_form(const model::Value& value);

/// Appends text_form(value) to out.
void append_text_form(std::string& out, const model::Value& value);

} // namespace console
