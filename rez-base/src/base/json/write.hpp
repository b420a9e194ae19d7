#pragma once
// JSON text from a Value. The compact form has no whitespace at all; the
// pretty form indents by two spaces and writes "key": value. Object members
// come out in their stored order. Floats are written in their shortest
// round-trip form with ".0" kept on whole values and exponent forms such as
// 1e16 and 1.5e-7; a float that is not finite is written as null.
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::json {

std::string write(const Value& v);
std::string write_pretty(const Value& v);
// Appends the compact form to out.
void write_to(std::string& out, const Value& v);
// Appends the pretty form to out.
void write_pretty_to(std::string& out, const Value& v);

// A JSON string literal: the text between double quotes with \" \\ \n \r \t
// \b \f, other control characters as \u00xx (lower-case hex); well-formed
// UTF-8 kept as it is; each maximal ill-formed subpart of the bytes written
// as one U+FFFD (as text::lossy_utf8 does), so every string and key this
// writer puts out is valid UTF-8.
std::string quote(std::string_view s);
void quote_to(std::string& out, std::string_view s);

// The shortest text that reads back as the same double: plain decimal for
// magnitudes from 1e-5 up to (not including) 1e16, exponent form otherwise;
// whole values keep ".0" ("20.0", "-0.0"). NaN and infinities give "null".
std::string format_f64(double d);
void format_f64_to(std::string& out, double d);

}  // namespace rez::json
