/*
 * Reads one fenced json, csv or tsv block into named rows and reports what is wrong with it.
 * read_data_block checks the language, then the form of the id, then whether an earlier block has
 * it, and keeps nothing if one of these fails. Past that point the block is kept even when its
 * content is refused, so its id stays taken. CSV and TSV text is split by read_records and typed
 * cell by cell, while JSON comes typed from the parser. Both ways hand their rows to one counter
 * that applies the row limit.
 */
#include "ui/mdx_check/data_blocks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "ui/mdx_check/props.hpp"

namespace rez::mdx_check {

namespace {

bool is_digit_data(char c) { return c >= '0' && c <= '9'; }

// The whole text is a JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool json_number_form(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  // A leading zero ends the integer part at once, so "007" stops after its first character and
  // fails the end test below, while "0.5" goes on to the fraction.
  if (s[i] == '0') {
    ++i;
  } else if (is_digit_data(s[i])) {
    while (i < s.size() && is_digit_data(s[i])) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t from = i;
    while (i < s.size() && is_digit_data(s[i])) ++i;
    if (i == from) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t from = i;
    while (i < s.size() && is_digit_data(s[i])) ++i;
    if (i == from) return false;
  }
  return i == s.size();
}

// Text that matches none of the forms exactly stays a string: "True" is text, and so is "01". An
// empty cell is null whether or not it was quoted, since quotes are gone by now.
json::Value typed_cell(const std::string& cell) {
  if (cell.empty()) return nullptr;
  if (cell == "true") return true;
  if (cell == "false") return false;
  if ((cell[0] == '-' || is_digit_data(cell[0])) && json_number_form(cell)) {
    const double d = std::strtod(cell.c_str(), nullptr);
    // A number too large for a double, such as 1e999, comes back from strtod as infinity, which
    // JSON cannot write, so the cell keeps its text.
    if (std::isfinite(d)) return json_number(d);
  }
  return cell;
}

// One record of a CSV or TSV text: its fields and the line it takes.
struct CsvRecord {
  std::vector<std::string> fields;
};

// The records of a CSV or TSV text; false when a field holds a line break.
bool read_records(std::string_view text, char sep, std::vector<CsvRecord>& out) {
  // A leading UTF-8 byte order mark would otherwise become part of the first header name and keep
  // an opening quote there from being seen.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  CsvRecord rec;
  std::string field;
  bool quoted = false;
  bool line_has = false;  // anything was read on this record
  bool field_started = false;
  const auto end_field = [&] {
    rec.fields.push_back(std::move(field));
    // The string was just moved from, so it is cleared to give the next field a known empty start.
    field.clear();
    field_started = false;
  };
  const auto end_record = [&] {
    end_field();
    out.push_back(std::move(rec));
    rec = CsvRecord{};
    line_has = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      line_has = true;
      if (c == '"') {
        // Inside quotes a doubled quote stands for one quote character, and the second is skipped
        // so that it does not close the field. Separators and line breaks are plain content here.
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field.push_back(c);
      }
      continue;
    }
    // A quote opens quoting only at the start of a field. Later it is an ordinary character, and
    // text after a closing quote is appended: "q"z reads as qz.
    if (c == '"' && !field_started && field.empty()) {
      quoted = true;
      field_started = true;
      line_has = true;
    } else if (c == sep) {
      end_field();
      line_has = true;
    } else if (c == '\n' || c == '\r') {
      // CRLF counts as one line end. Taken as two, it would add a blank record after each line and
      // shift the line numbers worked out from record positions.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      end_record();
    } else {
      field.push_back(c);
      field_started = true;
      line_has = true;
    }
  }
  // Closes a last record that has no line break. A text ending in a line break adds no extra
  // record, while one ending in a separator still gets its empty last field.
  if (!field.empty() || !rec.fields.empty() || line_has) end_record();
  // The caller derives a record's line from its index, which holds only while a record takes
  // exactly one line. That is why a quoted line break refuses the whole text.
  for (const auto& r : out)
    for (const auto& f : r.fields)
      if (f.find_first_of("\r\n") != std::string::npos) return false;
  return true;
}

}  // namespace

std::optional<std::string> data_block_id(std::optional<std::string_view> meta) {
  if (!meta) return std::nullopt;
  std::string_view m = *meta;
  std::size_t i = 0;
  while (i < m.size()) {
    while (i < m.size() && (m[i] == ' ' || m[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < m.size() && m[j] != ' ' && m[j] != '\t') ++j;
    const std::string_view word = m.substr(i, j - i);
    // A bare "data=" gives an empty string, not nullopt, so the fence still counts as a data block
    // and is_plain_name turns the id down.
    if (word.size() >= 5 && word.substr(0, 5) == "data=") return std::string(word.substr(5));
    i = j;
  }
  return std::nullopt;
}

bool is_plain_name(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    // Works on bytes, so a letter outside ASCII is refused. A digit passes from the second
    // character on.
    if (!letter && !(i > 0 && is_digit_data(c))) return false;
  }
  return true;
}

void read_data_block(const FenceBlock& block, std::vector<DataBlock>& blocks, std::uint64_t data_rows,
                     std::vector<Problem>& problems) {
  const std::string id = data_block_id(block.meta).value_or("");
  const std::string lang = block.lang ? text::to_lower(*block.lang) : std::string();
  const auto at_fence = [&](std::string_view rule, std::string message, std::optional<std::string> fix) {
    problems.push_back(problem(block.line, block.col, rule, std::move(message), std::move(fix)));
  };
  // The language is tested before the id, so the suggested fence reuses the id only if it would
  // pass: data=2024 leads to the suggestion data=name.
  if (lang != "json" && lang != "csv" && lang != "tsv") {
    at_fence("data",
             "a data block must be a json, csv or tsv fence (this one is " +
                 (lang.empty() ? std::string("plain") : ticked(lang)) + ")",
             "write ```json data=" + (is_plain_name(id) ? id : std::string("name")));
    return;
  }
  if (!is_plain_name(id)) {
    at_fence("data",
             "the data id " + ticked(id) + " must be a plain name: letters, digits, _ and $, not starting with a digit",
             "write data=revenue");
    return;
  }
  for (const DataBlock& b : blocks)
    if (b.id == id) {
      at_fence("data", "the data id " + ticked(id) + " is already used on line " + std::to_string(b.line),
               "give each data block its own id");
      return;
    }
  DataBlock kept;
  kept.id = id;
  kept.lang = lang;
  kept.line = block.line;
  std::uint64_t row_count = 0;
  // Counts rows past the limit without storing them, so the cap message can give the true total.
  const auto keep_row = [&](json::Object row) {
    ++row_count;
    if (row_count <= data_rows) kept.rows.push_back(std::move(row));
  };
  if (lang == "json") {
    auto doc = json::parse(block.content);
    if (!doc) {
      at_fence("data", "the data block " + ticked(id) + " is not valid JSON", std::nullopt);
    } else {
      // The whole list is checked before a row is kept, so one bad item leaves the block with no
      // rows and no fields. An empty list passes.
      bool rows_ok = doc->is_array();
      if (rows_ok)
        for (const auto& item : doc->as_array()) {
          const json::Object* o = item.get_object();
          if (!o) {
            rows_ok = false;
            break;
          }
          for (const auto& [k, v] : *o)
            if (v.is_array() || v.is_object()) rows_ok = false;
          if (!rows_ok) break;
        }
      if (!rows_ok) {
        at_fence("data",
                 "the json in " + ticked(id) +
                     " must be a list of rows, each an object of strings, numbers, booleans or null",
                 std::nullopt);
      } else {
        for (auto& item : doc->as_array()) {
          // The fields are the union over all rows in order of first appearance, including rows
          // past the limit: {"a":1} then {"b":2,"a":null} gives a, b. This must come before the
          // row is moved away.
          for (const auto& [k, v] : item.as_object())
            if (std::find(kept.fields.begin(), kept.fields.end(), k) == kept.fields.end()) kept.fields.push_back(k);
          keep_row(std::move(item.as_object()));
        }
      }
    }
  } else {
    std::vector<CsvRecord> records;
    if (!read_records(block.content, lang == "csv" ? ',' : '\t', records)) {
      at_fence("data", "the data block " + ticked(id) + " has a field with a line break; keep each record on one line",
               std::nullopt);
    } else {
      bool have_header = false;
      for (std::size_t r = 0; r < records.size(); ++r) {
        const auto& fields = records[r].fields;
        const std::uint64_t line = block.line + 1 + r;
        // A blank line reads as one empty field. It is skipped but still counts in r, which keeps
        // later line numbers right. In a one-column block an empty cell therefore makes no row.
        if (fields.size() == 1 && fields[0].empty()) continue;
        if (!have_header) {
          std::string refused;
          for (std::size_t f = 0; f < fields.size() && refused.empty(); ++f) {
            if (fields[f].empty())
              refused = "column " + std::to_string(f + 1) + " of the header in " + ticked(id) + " has no name";
            else if (std::find(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(f), fields[f]) !=
                     fields.begin() + static_cast<std::ptrdiff_t>(f))
              refused = "the header in " + ticked(id) + " has " + ticked(fields[f]) + " twice";
          }
          if (!refused.empty()) {
            problems.push_back(problem(line, 1, "data", std::move(refused)));
            // Without a usable header no row can be keyed, so reading stops, but the block is
            // still kept, empty.
            break;
          }
          kept.fields = fields;
          have_header = true;
          continue;
        }
        if (fields.size() != kept.fields.size()) {
          problems.push_back(problem(line, 1, "data",
                                     "row has " + std::to_string(fields.size()) +
                                         (fields.size() == 1 ? " field" : " fields") + " but the header of " +
                                         ticked(id) + " has " + std::to_string(kept.fields.size())));
          // A row of the wrong width is dropped and does not count towards the limit. Reading goes
          // on, so further bad rows are reported too.
          continue;
        }
        json::Object row;
        for (std::size_t f = 0; f < fields.size(); ++f) row.push_back(kept.fields[f], typed_cell(fields[f]));
        keep_row(std::move(row));
      }
    }
  }
  if (row_count > data_rows)
    at_fence("cap",
             "the data block " + ticked(id) + " has " + std::to_string(row_count) + " rows; the limit is " +
                 std::to_string(data_rows),
             std::nullopt);
  blocks.push_back(std::move(kept));
}

}  // namespace rez::mdx_check
