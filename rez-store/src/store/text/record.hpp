#pragma once
// Record files: a "---" line, front matter in the store's YAML dialect, a
// "---" line, then a Markdown body ending in one line feed. Text is UTF-8
// in Normalization Form C with "\n" line breaks and no byte order mark;
// what is read is brought to that form first.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/text/yaml.hpp"

namespace rez::store::record {

struct RecordFile {
  yaml::Map fields;  // the front matter, in document order
  std::string body;  // everything after the closing "---" line
  bool operator==(const RecordFile&) const = default;
};

// Front matter and body cut out of a file's text (views into that text).
struct FrontMatter {
  std::string_view front;
  std::string_view body;
};

// Reads a record file. YAML failures count lines of the file.
Result<RecordFile, yaml::ParseError> parse(std::string_view text);

// Writes a record: id, kind, parent, title; then the caller's keys; then
// every other key in the fields' order; then createdAt, updatedAt, hlc.
std::string render(const RecordFile& record, std::span<const std::string_view> keys = {});
std::string render(const RecordFile& record, const std::vector<std::string>& keys);
// The same from a front matter and a body held apart.
std::string render(const yaml::Map& fields, std::string_view body, std::span<const std::string_view> keys = {});

// The keys records at this store-relative path place after the first four
// (empty for paths of no known shape). The list lives for the process.
std::span<const std::string_view> key_order_for_path(std::string_view path);
inline std::span<const std::string_view> field_order(std::string_view path) {
  return key_order_for_path(path);
}

// Removes one leading U+FEFF, turns "\r\n" and "\r" into "\n", and brings
// the text to NFC.
std::string normalize_text(std::string_view text);
// The same without the NFC step.
std::string unify_line_ends(std::string_view text);
// True when normalize_text would change the text.
bool needs_normalizing(std::string_view text);

Result<FrontMatter, yaml::ParseError> split_front_matter(std::string_view text);

// Whether the front matter holds a comment line (false when it cannot be split).
bool has_comment_lines(std::string_view text);

// Changes string fields line by line, keeping every other byte of the
// header (hand-written comments survive). None when the change cannot be
// made that way; the caller then writes the whole record with render.
std::optional<std::string> set_fields_in_place(
    std::string_view text, const std::vector<std::pair<std::string, std::string>>& fields);

// The front-matter lines of one string entry.
std::string render_field(std::string_view key, std::string_view value);

// For each name, in the given order: the name and its section text, if any.
std::vector<std::pair<std::string, std::optional<std::string>>> split_sections(
    std::string_view body, const std::vector<std::string>& names);
// "## name" sections of the non-blank texts, separated by a blank line.
std::string join_sections(const std::vector<std::pair<std::string, std::string>>& sections);

}  // namespace rez::store::record
