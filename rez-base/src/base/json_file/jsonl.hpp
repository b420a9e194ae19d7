#pragma once
// Append-only logs stored as JSON lines: one compact JSON value per line,
// each ended by one line feed. They are forgiving: a log that cannot be
// written loses the entry without a report, and one that cannot be read
// reads as empty. Appends rely on the file's append mode; no lock is taken.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"

namespace rez::jsonl {

namespace fs = std::filesystem;

// One line of a log (without its line break) as the JSON value it holds;
// nothing for a line that is not one whole JSON value (a blank line
// included), which readers skip.
std::optional<json::Value> parse_line(std::string_view line);

// Appends the line and a line feed, creating the folders and the file.
void append_line(const fs::path& path, std::string line);

// Appends each prepared text as one line (one write per line).
void append_texts(const fs::path& path, const std::vector<std::string>& lines);

// The file's lines (CR before LF removed), the last `n` only; empty when
// the file is missing, unreadable or not UTF-8.
std::vector<std::string> tail_lines(const fs::path& path, std::size_t n);

// Appends each record as compact JSON. `to_value` gives the record's JSON
// value, or nothing when the record cannot be written (it is skipped).
template <class T, class ToValue>
void append_records(const fs::path& path, const std::vector<T>& records, ToValue&& to_value) {
  std::vector<std::string> lines;
  lines.reserve(records.size());
  for (const auto& r : records) {
    std::optional<json::Value> v = to_value(r);
    if (v) lines.push_back(json::write(*v));
  }
  append_texts(path, lines);
}

inline void append_values(const fs::path& path, const std::vector<json::Value>& values) {
  append_records(path, values, [](const json::Value& v) { return std::optional<json::Value>(v); });
}

// The records of the last `n` lines, oldest first. `from_value` gives the
// record, or nothing for a line that is not one (it is skipped but still
// counts towards `n`).
template <class T, class FromValue>
std::vector<T> read_tail(const fs::path& path, std::size_t n, FromValue&& from_value) {
  std::vector<T> out;
  for (const auto& line : tail_lines(path, n)) {
    auto v = parse_line(line);
    if (!v) continue;
    std::optional<T> rec = from_value(*v);
    if (rec) out.push_back(std::move(*rec));
  }
  return out;
}

inline std::vector<json::Value> read_tail_values(const fs::path& path, std::size_t n) {
  return read_tail<json::Value>(path, n, [](const json::Value& v) { return std::optional<json::Value>(v); });
}

}  // namespace rez::jsonl
