#pragma once
// One item file to its record and back: JSON files for folders, files,
// hand-offs and attachments; Markdown with front matter for brainstorm
// questions, comments, PRD sections and scope cards. Readers keep every key
// the record does not hold (unknown keys, rank, hlc) as the item's extra
// keys and writers put them back after the record's own. A file that does
// not read gives one sentence naming the path, the line and the reason.
// Nothing here touches the disk.
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/item_files/records.hpp"

namespace rez::item_file {

template <class T>
struct Item {
  T record;
  json::Object extra;
  bool operator==(const Item&) const = default;
};

template <class T>
using ReadResult = Result<Item<T>, std::string>;

// "{path} does not parse (line {line}: {reason}) — fix the file; until then
// REZ shows its last good version, if it has one"
std::string does_not_parse(std::string_view path, std::uint64_t line, std::string_view reason);
// "{path} is named {id} but says id: {said}"
std::string is_named(std::string_view path, std::string_view id, std::string_view said);

// The reader and writer of one record type (the eight below).
template <class T>
ReadResult<T> read(std::string_view id, std::string_view text, std::string_view path);
template <class T>
std::string render(const T& record, const json::Object& extra);
// Whether the record's files are Markdown.
template <class T>
constexpr bool is_markdown = false;
template <>
inline constexpr bool is_markdown<BrainstormQuestion> = true;
template <>
inline constexpr bool is_markdown<Comment> = true;
template <>
inline constexpr bool is_markdown<PrdSection> = true;
template <>
inline constexpr bool is_markdown<ScopeCard> = true;

inline ReadResult<Folder> read_folder(std::string_view id, std::string_view text, std::string_view path) {
  return read<Folder>(id, text, path);
}
inline ReadResult<FileMeta> read_file_meta(std::string_view id, std::string_view text, std::string_view path) {
  return read<FileMeta>(id, text, path);
}
inline ReadResult<Handoff> read_handoff(std::string_view id, std::string_view text, std::string_view path) {
  return read<Handoff>(id, text, path);
}
inline ReadResult<Attachment> read_attachment(std::string_view id, std::string_view text, std::string_view path) {
  return read<Attachment>(id, text, path);
}
inline ReadResult<BrainstormQuestion> read_question(std::string_view id, std::string_view text, std::string_view path) {
  return read<BrainstormQuestion>(id, text, path);
}
inline ReadResult<Comment> read_comment(std::string_view id, std::string_view text, std::string_view path) {
  return read<Comment>(id, text, path);
}
inline ReadResult<PrdSection> read_prd_section(std::string_view id, std::string_view text, std::string_view path) {
  return read<PrdSection>(id, text, path);
}
inline ReadResult<ScopeCard> read_scope_card(std::string_view id, std::string_view text, std::string_view path) {
  return read<ScopeCard>(id, text, path);
}
inline std::string render_folder(const Folder& r, const json::Object& extra) { return render(r, extra); }
inline std::string render_file_meta(const FileMeta& r, const json::Object& extra) { return render(r, extra); }
inline std::string render_handoff(const Handoff& r, const json::Object& extra) { return render(r, extra); }
inline std::string render_attachment(const Attachment& r, const json::Object& extra) { return render(r, extra); }
inline std::string render_question(const BrainstormQuestion& r, const json::Object& extra) { return render(r, extra); }
inline std::string render_comment(const Comment& r, const json::Object& extra) { return render(r, extra); }
inline std::string render_prd_section(const PrdSection& r, const json::Object& extra) { return render(r, extra); }
inline std::string render_scope_card(const ScopeCard& r, const json::Object& extra) { return render(r, extra); }

// The record's JSON object (its written form), and a record from one.
template <class T>
json::Value to_value(const T& record);
template <class T>
Result<T, std::string> from_value(const json::Value& v);

}  // namespace rez::item_file
