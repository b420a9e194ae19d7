/*
 * Turns a memory note between a JSON value, a NoteRecord and the text of its Markdown file, and
 * puts that text on disk. Both ways in, from a value and from file text, end in note_from_value,
 * so they obey the same type rules. One table of fields drives reading and the order of the JSON
 * form. Nothing is thrown for a bad note: each refusal goes back as a sentence.
 */
#include "memory/memory/note.hpp"

#include <system_error>

#include "base/filesys/replace.hpp"
#include "base/paths/paths.hpp"
#include "store/text/names.hpp"
#include "store/text/record.hpp"

namespace rez::memory {

namespace {

using Failure = std::unexpected<std::string>;

enum class Want { Text, List, Number, TextOrNull };
struct FieldRule {
  const char* key;
  Want want;
};
// The order here is the key order of note_to_value and of any record built by note_from_value. A
// key outside this table, other than id and body, is dropped on reading.
constexpr FieldRule kFields[] = {
    {"title", Want::Text},   {"kind", Want::Text},         {"scope", Want::Text},
    {"tags", Want::List},    {"confidence", Want::Number}, {"created", Want::Text},
    {"updated", Want::Text}, {"sources", Want::List},      {"supersededBy", Want::TextOrNull},
    {"links", Want::List},
};

// Null passes for Number as well as for TextOrNull, and is then kept as null, which differs from a
// missing key.
bool fits(const json::Value& v, Want w) {
  switch (w) {
    case Want::Text: return v.is_string();
    case Want::List: return v.is_array();
    case Want::Number: return v.is_number() || v.is_null();
    case Want::TextOrNull: return v.is_string() || v.is_null();
  }
  return false;
}

const char* expected(Want w) {
  switch (w) {
    case Want::Text: return "a string";
    case Want::List: return "a sequence";
    case Want::Number: return "a number";
    case Want::TextOrNull: return "a string or null";
  }
  return "";
}

}  // namespace

// Stops at the first problem: id first, then the table from top to bottom, then body. With both
// title and tags of the wrong type, only title is named.
Result<NoteRecord, std::string> note_from_value(const json::Value& v) {
  const auto* o = v.get_object();
  if (!o) return Failure(std::string("invalid type: expected struct Note"));
  const auto* id = o->find("id");
  if (!id) return Failure(std::string("missing field `id`"));
  if (!id->is_string()) return Failure(std::string("id: invalid type: expected a string"));
  NoteRecord n;
  n.id = id->as_string();
  for (const auto& rule : kFields) {
    const auto* f = o->find(rule.key);
    // A missing field is no error and leaves no entry, so writing the note back does not invent
    // one.
    if (!f) continue;
    if (!fits(*f, rule.want)) return Failure(std::string(rule.key) + ": invalid type: expected " + expected(rule.want));
    n.fields.push_back(rule.key, *f);
  }
  if (const auto* b = o->find("body")) {
    if (!b->is_string()) return Failure(std::string("body: invalid type: expected a string"));
    n.body = b->as_string();
  }
  return n;
}

json::Value note_to_value(const NoteRecord& n) {
  json::Object o;
  o.push_back("id", n.id);
  // Walks the table rather than n.fields, so the key order holds however the record was filled.
  // note_text follows the record's own order instead.
  for (const auto& rule : kFields)
    if (const auto* f = n.fields.find(rule.key)) o.push_back(rule.key, *f);
  o.push_back("body", n.body);
  return json::Value(std::move(o));
}

std::string note_text(const NoteRecord& n) {
  json::Object front;
  front.push_back("id", n.id);
  for (const auto& m : n.fields) front.push_back(m.first, m.second);
  std::string body = n.body;
  // The file must end in a newline; parse_note takes one off again. Body `a` is stored as `a` plus
  // newline and reads back as `a`.
  if (body.empty() || body.back() != '\n') body.push_back('\n');
  return store::record::render(front, body);
}

Result<NoteRecord, std::string> parse_note(std::string_view text) {
  auto rec = store::record::parse(text);
  if (!rec) return Failure(rec.error().to_string());
  json::Object all = rec->fields;
  std::string body = rec->body;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  // The body joins the front matter fields so that note_from_value checks the whole note in one
  // pass.
  all.set("body", json::Value(std::move(body)));
  return note_from_value(json::Value(std::move(all)));
}

Result<void, std::string> write_note(const std::filesystem::path& folder, const NoteRecord& n) {
  // The id becomes a file name, so it is checked before any folder is made or path is built;
  // `../x` stops here.
  if (!store::is_valid_id(n.id)) return Failure("'" + n.id + "' cannot be a memory note's file name");
  std::error_code ec = paths::create_service_dirs(folder);
  if (ec) return Failure("create " + folder.string() + ": " + ec.message());
  auto target = folder / (n.id + ".md");
  // Staged in the same folder as the target, because a rename cannot cross file systems.
  auto tmp = folder / (n.id + ".md.tmp");
  auto r = filesys::replace(tmp, target, note_text(n));
  if (!r) return Failure("write " + target.string() + ": " + std::generic_category().message(r.error().error));
  return {};
}

}  // namespace rez::memory
