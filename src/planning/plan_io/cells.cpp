/*
 * Turns plan values into CSV cell text and back. Texts that a spreadsheet would read as a formula
 * get one leading quote from guard_cell, which unguard_cell takes off again. Lists, numbers and
 * custom field values build on that pair, and write_csv_row applies the CSV quoting last, so a
 * cell must not be quoted before it gets there.
 */
#include "planning/plan_io/cells.hpp"

#include <charconv>
#include <cmath>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"

namespace rez::plan_io {

namespace {

// Skipping the leading quotes makes the guard reversible: '=x becomes ''=x, and unguard_cell,
// seeing a formula behind the quotes, takes off exactly one.
bool cells_formula_start(std::string_view text) {
  const std::size_t at = text.find_first_not_of('\'');
  if (at == std::string_view::npos) return false;
  const char c = text[at];
  return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
}

}  // namespace

std::string guard_cell(std::string_view text) {
  return cells_formula_start(text) ? "'" + std::string(text) : std::string(text);
}

std::string unguard_cell(std::string_view cell) {
  if (cell.starts_with('\'') && cells_formula_start(cell)) return std::string(cell.substr(1));
  return std::string(cell);
}

std::string list_cell(const std::vector<std::string>& items) {
  // The plain form is used only when list_from_cell would split it back into the same texts, so an
  // empty text, one with a semicolon or outer spaces, or a first text opening with [ forces JSON.
  bool plain = items.empty() || !items.front().starts_with('[');
  for (const auto& s : items)
    if (s.empty() || s.find(';') != std::string::npos || text::trim(s) != s) plain = false;
  if (plain) {
    std::string out;
    for (const auto& s : items) out += (out.empty() ? "" : "; ") + s;
    return guard_cell(out);
  }
  json::Array a;
  for (const auto& s : items) a.emplace_back(s);
  return json::write(json::Value(std::move(a)));
}

Result<std::vector<std::string>> list_from_cell(std::string_view cell) {
  const std::string un = unguard_cell(cell);
  const std::string t(text::trim(un));
  std::vector<std::string> out;
  if (t.empty()) return out;
  if (t.starts_with('[')) {
    auto v = json::parse(t);
    if (!v) return fail("'" + t + "' is not a list: " + v.error().message);
    if (!v->is_array()) return fail("'" + t + "' is not a list: not a JSON list");
    for (const auto& e : v->as_array()) {
      if (!e.is_string()) return fail("'" + t + "' is not a list: every element must be a text");
      out.push_back(e.as_string());
    }
    return out;
  }
  std::size_t i = 0;
  while (i <= t.size()) {
    // After the last part `end` is the size, so `i` passes it and the loop ends; "a;;b" gives a
    // and b, as empty parts are dropped.
    const std::size_t end = std::min(t.find(';', i), t.size());
    std::string part(text::trim(std::string_view(t).substr(i, end - i)));
    if (!part.empty()) out.push_back(std::move(part));
    i = end + 1;
  }
  return out;
}

std::string number_cell(std::optional<double> n) {
  if (!n || !std::isfinite(*n)) return "";
  std::string s = json::write(json::Value(*n));
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

std::string field_value_cell(const json::Value* value) {
  if (!value || value->is_null()) return "";
  if (value->is_string()) return guard_cell(value->as_string());
  if (value->is_array()) {
    std::vector<std::string> items;
    for (const auto& e : value->as_array()) items.push_back(e.is_string() ? e.as_string() : json::write(e));
    return list_cell(items);
  }
  return json::write(*value);
}

void write_csv_row(std::string& out, const std::vector<std::string>& cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    const std::string& c = cells[i];
    if (c.find_first_of(",\"\n\r") == std::string::npos) {
      out += c;
      continue;
    }
    out += '"';
    for (char ch : c) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  }
  out += "\r\n";
}

std::optional<std::uint64_t> id_number(std::string_view id) {
  const std::size_t us = id.rfind('_');
  std::string_view tail = us == std::string_view::npos ? id : id.substr(us + 1);
  if (tail.starts_with('+')) tail.remove_prefix(1);
  if (tail.empty()) return std::nullopt;
  std::uint64_t n = 0;
  // from_chars takes no plus sign for itself, hence the prefix step above; letters left over or a
  // number past 64 bits give no number instead of a partial one.
  auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), n);
  if (ec != std::errc() || end != tail.data() + tail.size()) return std::nullopt;
  return n;
}

}  // namespace rez::plan_io
