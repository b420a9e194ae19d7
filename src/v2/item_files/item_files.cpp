/*
 * Turns the text of one item file into a typed record plus its leftover keys, and back into text.
 * Reading brings both formats to one JSON object, Markdown by adding the text below the front
 * matter as a body key, and then shares the id check, the shape check and the collection of extra
 * keys. Rendering goes the other way and lets the record win over an extra key of the same name.
 * The templates are defined here and instantiated at the end for the eight record types.
 */
#include "v2/item_files/item_files.hpp"

#include <array>
#include <span>
#include <string_view>

#include "base/json/parse.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "store/text/record.hpp"

namespace rez::item_file {

namespace {

// The front-matter keys each Markdown record places after id, kind, parent, title.
template <class T>
std::span<const std::string_view> key_list() {
  // Only the Markdown branch of render asks for a list, and each Markdown type has its own below.
  return {};
}
template <>
std::span<const std::string_view> key_list<BrainstormQuestion>() {
  // Static storage keeps the returned span valid after the call. The list may name keys the record
  // has no field for: rank reaches the file through the extra keys.
  static constexpr std::array<std::string_view, 6> k{"round", "status", "deferReason", "bankId", "migratedTo", "rank"};
  return k;
}
template <>
std::span<const std::string_view> key_list<Comment>() {
  static constexpr std::array<std::string_view, 4> k{"target", "author", "at", "rank"};
  return k;
}
template <>
std::span<const std::string_view> key_list<PrdSection>() {
  static constexpr std::array<std::string_view, 5> k{"level", "status", "priority", "acceptance", "rank"};
  return k;
}
template <>
std::span<const std::string_view> key_list<ScopeCard>() {
  static constexpr std::array<std::string_view, 3> k{"facet", "status", "rank"};
  return k;
}

// Removes line feeds only, so trailing spaces stay. The result is a view into s and must not
// outlive it.
std::string_view trim_trailing_lf(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// Steps shared by both file kinds once the file is an object: the id, the
// record check, the extra keys.
template <class T>
ReadResult<T> finish(std::string_view id, json::Object obj, std::string_view path) {
  // A text id must equal the name the caller gave. A missing id, or one of another type, is
  // replaced: id 7 in the file designs reads as designs.
  if (const json::Value* said = obj.find("id"); said && said->is_string()) {
    if (said->as_string() != id) return std::unexpected(is_named(path, id, said->as_string()));
  } else {
    obj.set("id", json::Value(std::string(id)));
  }
  // Works on a copy, because the members of obj are still needed to find the extra keys.
  auto rec = json::from_value<T>(json::Value(obj));
  if (!rec) return std::unexpected(does_not_parse(path, 1, "not the right shape: " + rec.error().text()));
  // A key is extra when the record's written form lacks it. This also keeps a known key that is
  // not written for its value, such as a parentId of null.
  json::Value written = json::to_value(*rec);
  Item<T> out{std::move(*rec), {}};
  const json::Object* w = written.get_object();
  for (auto& [k, v] : obj.members())
    if (!w || !w->contains(k)) out.extra.push_back(k, v);
  return out;
}

}  // namespace

std::string does_not_parse(std::string_view path, std::uint64_t line, std::string_view reason) {
  return std::string(path) + " does not parse (line " + std::to_string(line) + ": " + std::string(reason) +
         ") — fix the file; until then REZ shows its last good version, if it has one";
}

std::string is_named(std::string_view path, std::string_view id, std::string_view said) {
  return std::string(path) + " is named " + std::string(id) + " but says id: " + std::string(said);
}

template <class T>
ReadResult<T> read(std::string_view id, std::string_view text, std::string_view path) {
  if constexpr (is_markdown<T>) {
    auto parsed = store::record::parse(text);
    if (!parsed) return std::unexpected(does_not_parse(path, parsed.error().line, parsed.error().message));
    json::Object obj = std::move(parsed->fields);
    std::string_view body = trim_trailing_lf(parsed->body);
    // With nothing below the front matter no body is set here, so a Comment without a body key
    // fails the shape check, while the other Markdown records read without one.
    if (!body.empty()) obj.set("body", json::Value(std::string(body)));
    return finish<T>(id, std::move(obj), path);
  } else {
    auto v = json::parse(text);
    if (!v) return std::unexpected(does_not_parse(path, v.error().line, v.error().text()));
    if (!v->is_object()) return std::unexpected(does_not_parse(path, 1, "not a JSON object"));
    return finish<T>(id, std::move(*v->get_object()), path);
  }
}

template <class T>
std::string render(const T& record, const json::Object& extra) {
  json::Value v = json::to_value(record);
  json::Object obj = v.is_object() ? std::move(*v.get_object()) : json::Object{};
  if constexpr (is_markdown<T>) {
    std::string body;
    // The body is taken out of the object first, so that it is not written as a front-matter key
    // too.
    if (const json::Value* b = obj.find("body"); b && b->is_string()) body = b->as_string();
    obj.erase("body");
    // The body lives below the front matter, never in it.
    for (const auto& [k, val] : extra)
      if (k != "body" && !obj.contains(k)) obj.push_back(k, val);
    return store::record::render(obj, body, key_list<T>());
  } else {
    for (const auto& [k, val] : extra)
      if (!obj.contains(k)) obj.push_back(k, val);
    std::string out = json::write_pretty(json::Value(std::move(obj)));
    out += '\n';
    return store::record::normalize_text(out);
  }
}

template <class T>
json::Value to_value(const T& record) {
  return json::to_value(record);
}

// Unlike read, this compares no id with a file name and returns no extra keys; a failure carries
// just the error text, without a path.
template <class T>
Result<T, std::string> from_value(const json::Value& v) {
  auto r = json::from_value<T>(v);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

// Other source files see only the declarations, so a type left out of this list fails at link
// time. A new Markdown type also needs its is_markdown and key_list specializations.
#define REZ_ITEM_FILE(T)                                                                     \
  template ReadResult<T> read<T>(std::string_view, std::string_view, std::string_view);      \
  template std::string render<T>(const T&, const json::Object&);                             \
  template json::Value to_value<T>(const T&);                                                \
  template Result<T, std::string> from_value<T>(const json::Value&)

REZ_ITEM_FILE(Folder);
REZ_ITEM_FILE(FileMeta);
REZ_ITEM_FILE(Handoff);
REZ_ITEM_FILE(Attachment);
REZ_ITEM_FILE(BrainstormQuestion);
REZ_ITEM_FILE(Comment);
REZ_ITEM_FILE(PrdSection);
REZ_ITEM_FILE(ScopeCard);

}  // namespace rez::item_file
