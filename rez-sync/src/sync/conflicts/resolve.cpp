/*
 * Settles a recorded conflict by changing the live file it names and then marking the record
 * resolved. resolve checks the paths, picks the step for the action and the conflict's kind, and
 * hands over to write_body or put_field where the live file must be edited in part. The live file
 * is written first and the record last, so a failed write leaves the conflict open. The field_path
 * functions find and change a value inside nested maps and lists, and show_live uses them to show
 * the present state.
 */
#include "sync/conflicts/resolve.hpp"

#include <array>

#include "base/json/parse.hpp"
#include "store/text/names.hpp"
#include "store/text/record.hpp"
#include "sync/path_rules/path_rules.hpp"
#include "sync/merge/merge.hpp"

namespace rez::sync::field_path {
namespace {

using json::Value;

// The first element of the list that is a map whose "id" is this text.
template <class List>
auto find_by_id(List& list, std::string_view id) -> decltype(list.begin()) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    // Elements that are not maps, or whose "id" is not text, are passed over; of two equal ids the
    // first is used.
    if (const auto* o = it->get_object()) {
      if (const Value* v = o->find("id"); v && v->is_string() && v->as_string() == id) return it;
    }
  }
  return list.end();
}

// Goes one segment down per call: "items.t_2.title" takes the key "items", then the list element
// whose id is "t_2", then its key "title". An empty new_value means removal. False means that
// nothing was changed; new_value is moved from only where it is put in.
bool set_at(Value& value, const std::vector<std::string>& segs, std::size_t i, std::optional<Value>& new_value) {
  const std::string& seg = segs[i];
  const bool last = i + 1 == segs.size();
  if (auto* map = value.get_object()) {
    if (last) {
      if (new_value) {
        map->set(seg, std::move(*new_value));
        return true;
      }
      return map->erase(seg);
    }
    if (Value* next = map->find(seg)) return set_at(*next, segs, i + 1, new_value);
    // A missing key is built as a map on the side and attached only when the rest worked. Setting
    // "a.b" to 1 in {} gives {"a":{"b":1}}, while removing "a.b" there fails and leaves no empty
    // "a" behind.
    Value fresh{json::Object{}};
    if (!set_at(fresh, segs, i + 1, new_value)) return false;
    map->push_back(seg, std::move(fresh));
    return true;
  }
  if (value.is_array()) {
    auto& list = value.as_array();
    auto it = find_by_id(list, seg);
    if (it != list.end()) {
      if (!last) return set_at(*it, segs, i + 1, new_value);
      if (new_value) {
        *it = std::move(*new_value);
      } else {
        list.erase(it);
      }
      return true;
    }
    // A whole element may be put back at the end of the list, but a path leading into a missing
    // element fails, as does removing one.
    if (last && new_value) {
      list.push_back(std::move(*new_value));
      return true;
    }
    return false;
  }
  return false;
}

}  // namespace

// Splits at each dot, so "items.t_2" gives two segments and a text without a dot gives itself. The
// result has at least one segment, and a key that contains a dot cannot be named.
std::vector<std::string> segments(std::string_view field) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto dot = field.find('.', start);
    out.emplace_back(field.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Walks like set_at but makes nothing. The pointer leads into value itself and holds only as long
// as value lives unchanged.
const json::Value* lookup(const json::Value& value, const std::vector<std::string>& segs) {
  const Value* at = &value;
  for (const auto& seg : segs) {
    if (const auto* map = at->get_object()) {
      at = map->find(seg);
    } else if (const auto* list = at->get_array()) {
      auto it = find_by_id(*list, seg);
      at = it == list->end() ? nullptr : &*it;
    } else {
      at = nullptr;
    }
    if (!at) return nullptr;
  }
  return at;
}

bool set(json::Value& value, const std::vector<std::string>& segs, std::optional<json::Value> new_value) {
  // set_at reads segs[i] at once, so an empty list has to be stopped here.
  if (segs.empty()) return false;
  return set_at(value, segs, 0, new_value);
}

}  // namespace rez::sync::field_path

namespace rez::sync::conflict {
namespace {

using json::Value;
namespace record = store::record;

// The same order that build_record uses, so a record keeps its layout when it is resolved.
constexpr std::array<std::string_view, 6> kResolveRecordKeys = {"path", "field", "liveHlc", "lostHlc", "status", "absent"};

constexpr std::string_view kNotText =
    "the other version is not kept as text (it is a file that is not text); it is in the project's history: "
    "`git log -- <path>`";
constexpr std::string_view kOneValue = "a field has one value: keep the live one or take the other";
constexpr std::string_view kNothingToMerge = "a deleted-and-edited file is kept or deleted; there is nothing to merge";
constexpr std::string_view kBothKept =
    "both items are kept (one under a new id): edit or delete either one, then keep what is live";

using Outcome = std::optional<std::string>;

std::string without_trailing_newlines_resolve(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return std::string(s);
}

// Reads the file again rather than rendering r, so that the body and any fields ConflictRecord
// does not hold are kept.
Outcome mark_resolved(ConflictFiles& files, const ConflictRecord& r, const StampSource& next_stamp,
                      std::uint64_t now_ms) {
  const auto text = files.read(r.file);
  if (!text) return "the conflict record is gone";
  auto rec = record::parse(*text);
  if (!rec) return rec.error().to_string();
  rec->fields.set("status", "resolved");
  rec->fields.set("updatedAt", sync_time::rfc3339_ms(now_ms));
  // A stamp of its own, taken after the live file's, as the record is a changed file too.
  rec->fields.set("hlc", next_stamp());
  return files.write(r.file, record::render(rec->fields, rec->body, kResolveRecordKeys));
}

Outcome write_body(ConflictFiles& files, const ConflictRecord& r, const std::optional<std::string>& live,
                   std::string_view body, const StampSource& next_stamp, std::uint64_t now_ms) {
  if (!live) return r.path + " is not there any more";
  std::string content;
  std::optional<record::RecordFile> rec;
  if (store::is_markdown_path(r.path)) {
    if (auto parsed = record::parse(*live)) rec = std::move(*parsed);
  }
  // With readable front matter only the body is replaced, and the live file's other fields stay.
  // Otherwise the given body becomes the whole file.
  if (rec) {
    rec->fields.set("hlc", next_stamp());
    rec->fields.set("updatedAt", sync_time::rfc3339_ms(now_ms));
    content = record::render(rec->fields, body, record::key_order_for_path(r.path));
  } else {
    content = std::string(body);
  }
  if (auto err = files.write(r.path, content)) return err;
  return mark_resolved(files, r, next_stamp, now_ms);
}

Outcome put_field(ConflictFiles& files, const ConflictRecord& r, const std::optional<std::string>& live,
                  const StampSource& next_stamp, std::uint64_t now_ms) {
  if (!live) return r.path + " is not there any more, so the other value cannot be put in it";
  if (!r.field) return "the record names no field";
  const auto segs = field_path::segments(*r.field);
  std::optional<Value> value;
  // An absent value means the other side did not have the field, so value stays empty and set
  // removes it. Otherwise the text is JSON: "\"Old title\"" becomes the string Old title.
  if (!r.absent) {
    auto v = json::parse(r.discarded);
    if (!v) return "the kept value is not readable";
    value = std::move(*v);
  }
  const std::string no_such = r.path + " has no " + *r.field + " to change";
  std::string content;
  if (store::is_markdown_path(r.path)) {
    auto rec = record::parse(*live);
    if (!rec) return r.path + " does not parse: " + rec.error().to_string();
    Value front(std::move(rec->fields));
    if (!field_path::set(front, segs, std::move(value))) return no_such;
    auto& fields = front.as_object();
    // Stamped only after the value went in, so a field that cannot be changed uses up no stamp.
    fields.set("hlc", next_stamp());
    fields.set("updatedAt", sync_time::rfc3339_ms(now_ms));
    content = record::render(fields, rec->body, record::key_order_for_path(r.path));
  } else {
    auto doc = json::parse(*live);
    if (!doc) return r.path + " does not parse: " + doc.error().text();
    if (!field_path::set(*doc, segs, std::move(value))) return no_such;
    // A JSON file is stamped only if it already has "hlc" at the top; the key is not added to
    // files without one.
    if (auto* top = doc->get_object(); top && top->contains("hlc")) top->set("hlc", next_stamp());
    content = merge::pretty_json(*doc);
  }
  if (auto err = files.write(r.path, content)) return err;
  return mark_resolved(files, r, next_stamp, now_ms);
}

bool changeable(std::string_view path) { return integrate::path_allowed(path); }

}  // namespace

LiveView show_live(ConflictFiles& files, const ConflictRecord& r) {
  LiveView view;
  auto text = files.read(r.path);
  if (!text) return view;
  view.exists = true;
  if (store::is_markdown_path(r.path)) {
    if (auto rec = record::parse(*text)) {
      // Set only when the markdown parses; a file that does not parse still shows as existing,
      // with its text.
      view.body = without_trailing_newlines_resolve(rec->body);
      if (r.field) {
        const Value front(std::move(rec->fields));
        // Copied, because front ends with this block.
        if (const Value* v = field_path::lookup(front, field_path::segments(*r.field))) view.value = *v;
      }
    }
  } else if (r.field) {
    if (auto doc = json::parse(*text)) {
      if (const Value* v = field_path::lookup(*doc, field_path::segments(*r.field))) view.value = *v;
    }
  }
  // Moved last, since the parsing above still reads it.
  view.text = std::move(text);
  return view;
}

std::optional<std::string> resolve(ConflictFiles& files, const ConflictRecord& r, const ResolveAction& action,
                                   const StampSource& next_stamp, std::uint64_t now_ms) {
  if (r.status == Status::Resolved) return "this conflict is already resolved";
  // Both paths are written to, so both are checked, and the record must lie under "conflicts/" so
  // that marking it cannot rewrite some other file. The 10 is the length of that prefix.
  if (!changeable(r.path) || r.file.size() < 10 || !r.file.starts_with("conflicts/") || !changeable(r.file))
    return r.path + " is not a path REZ will change";
  // A missing live file is no error yet: keeping, deleting and replacing the whole file work
  // without it.
  const auto live = files.read(r.path);

  using K = ResolveAction::Kind;
  // Works for every kind, as only the record changes.
  if (action.kind == K::Keep) return mark_resolved(files, r, next_stamp, now_ms);
  switch (r.kind) {
    case ConflictKind::Body:
      // No text was kept, so taking it would only empty the live body.
      if (action.kind == K::Take && r.absent) return std::string(kNotText);
      return write_body(files, r, live, action.kind == K::Take ? r.discarded : action.text, next_stamp, now_ms);
    case ConflictKind::Field:
      if (action.kind == K::Merged) return std::string(kOneValue);
      return put_field(files, r, live, next_stamp, now_ms);
    case ConflictKind::DeleteEdit:
      if (action.kind == K::Merged) return std::string(kNothingToMerge);
      // The edited file is the live one, so taking the other side means deleting it.
      if (auto err = files.remove(r.path)) return err;
      return mark_resolved(files, r, next_stamp, now_ms);
    case ConflictKind::IdCollision:
      // Both items are in place already, so only keeping can close this one.
      return std::string(kBothKept);
    case ConflictKind::Parse: {
      if (action.kind == K::Take && r.absent) return std::string(kNotText);
      // The text replaces the whole file as it stands, without the front matter and stamp handling
      // of write_body.
      if (auto err = files.write(r.path, action.kind == K::Take ? r.discarded : action.text)) return err;
      return mark_resolved(files, r, next_stamp, now_ms);
    }
  }
  return std::string(kBothKept);
}

}  // namespace rez::sync::conflict
