/*
 * Compares a collection of database records with the same collection from files and reports
 * counts, hashes and a limited list of differences. Both sides are indexed by a key the caller
 * chooses. A first pass over the database side finds equal, different and missing records, a
 * second over the files finds extra ones. The raw records play no part in the verdict; they only
 * explain fields that the typed form does not keep.
 */
#include "upgrade/from_pg/compare.hpp"

#include <map>
#include <set>

#include "base/json/record.hpp"
#include "store/index/index.hpp"
#include "upgrade/from_pg/canonical.hpp"

namespace rez::from_pg {

namespace {

// False counts as empty like null, "" and empty containers, but a number never does, so a dropped
// 0 is still reported.
bool empty_value(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return true;
    case json::Kind::Bool: return !v.as_bool();
    case json::Kind::String: return v.as_string().empty();
    case json::Kind::Array: return v.as_array().empty();
    case json::Kind::Object: return v.as_object().empty();
    default: return false;
  }
}

void collect_dropped(const json::Value& raw, const json::Value& typed, const std::string& path,
                     std::vector<std::string>& out) {
  if (raw.is_array() && typed.is_array()) {
    const auto& a = raw.as_array();
    const auto& b = typed.as_array();
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
      collect_dropped(a[i], b[i], path + "/" + std::to_string(i), out);
    return;
  }
  if (raw.is_object() && typed.is_object()) {
    const auto& t = typed.as_object();
    for (const auto& [k, v] : raw.as_object()) {
      // A kept member is searched deeper; a missing one is named only when it held something. Raw
      // {"a":{"x":1,"y":""}} against typed {"a":{}} gives "/a/x" alone.
      if (const auto* tv = t.find(k)) collect_dropped(v, *tv, path + "/" + k, out);
      else if (!empty_value(v)) out.push_back(path + "/" + k);
    }
  }
}

bool is_index(std::string_view seg) {
  if (!seg.empty() && seg.front() == '+') seg.remove_prefix(1);
  return !seg.empty() && seg.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string field_name(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Takes the first segment that is not an index: "/0/title" and "/3/title" both give "title". A
  // path of indexes alone gives the empty text.
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto end = path.find('/', pos);
    auto seg = path.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!is_index(seg)) return std::string(seg);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return {};
}

std::map<std::string, const json::Value*> keyed(const std::vector<json::Value>& items, const ItemKey& key) {
  std::map<std::string, const json::Value*> m;
  // The last item of a repeated key wins, so the map's size counts distinct keys. It points into
  // `items`, which must outlive it.
  for (const auto& it : items) m[key(it)] = &it;
  return m;
}

}  // namespace

const json::Record<Difference>& Difference::json_record() {
  using R = Difference;
  // Built once, on the first call. The quoted names are the JSON form and can differ from the
  // members': `postgres_hash` is "postgresHash".
  static const auto r = json::record<R>(
      "RowDifference", json::field("id", &R::id),
      json::field("kind", &R::kind),
      json::field("field", &R::field),
      json::field("postgres", &R::postgres),
      json::field("files", &R::files),
      json::field("postgresHash", &R::postgres_hash),
      json::field("filesHash", &R::files_hash));
  return r;
}

json::Value Difference::to_json() const { return json::to_value(*this); }

const json::Record<CollectionComparison>& CollectionComparison::json_record() {
  using R = CollectionComparison;
  static const auto r = json::record<R>(
      "CollectionVerify", json::field("name", &R::name),
      json::field("postgres", &R::postgres),
      json::field("files", &R::files),
      json::field("equal", &R::equal),
      json::field("differing", &R::differing),
      json::field("postgresHash", &R::postgres_hash),
      json::field("filesHash", &R::files_hash),
      json::field("differences", &R::differences),
      json::field("explained", &R::explained));
  return r;
}

json::Value CollectionComparison::to_json() const { return json::to_value(*this); }

std::vector<std::string> dropped_fields(const json::Value& raw, const json::Value& typed) {
  std::vector<std::string> out;
  collect_dropped(raw, typed, "", out);
  return out;
}

CollectionComparison compare_collection(const std::string& name, const std::vector<json::Value>& postgres_items,
                                        const std::vector<json::Value>& file_items,
                                        const std::vector<json::Value>& raw_items, const ItemKey& key) {
  auto pg = keyed(postgres_items, key);
  auto fs = keyed(file_items, key);
  auto raw = keyed(raw_items, key);
  CollectionComparison c;
  c.name = name;
  c.postgres = pg.size();
  c.files = fs.size();
  std::string pg_text, fs_text;
  std::uint64_t explained_items = 0;
  std::set<std::string> dropped_names;
  // Limits only the list. The counters go on, so `differing` can exceed the number of differences
  // listed.
  auto room = [&] { return c.differences.size() < kMaxDifferences; };
  for (const auto& [k, item] : pg) {
    std::string h = value_hash(*item);
    // The map hands out its keys sorted, so the hash over these lines does not depend on the order
    // of the input.
    pg_text += k + "=" + h + "\n";
    if (auto f = fs.find(k); f != fs.end()) {
      std::string fh = value_hash(*f->second);
      fs_text += k + "=" + fh + "\n";
      if (fh == h) {
        ++c.equal;
      } else {
        ++c.differing;
        if (room()) {
          Difference d{k, "different"};
          // The hashes settle that the items differ; this walk only finds where. It takes an
          // integer and a float of the same value as equal, so it may find no place; then the
          // field is "/" and both items are excerpted from the top.
          auto at = first_difference_at(*item, *f->second);
          d.field = at ? at->text() : "/";
          const auto* pv = at ? at_pointer(*item, at->pointer) : nullptr;
          const auto* fv = at ? at_pointer(*f->second, at->pointer) : nullptr;
          // A member that one side lacks resolves to null there. With `title` absent from the
          // files, `postgres` shows the title and `files` an excerpt of the whole item.
          d.postgres = value_excerpt(pv ? *pv : *item);
          d.files = value_excerpt(fv ? *fv : *f->second);
          d.postgres_hash = h;
          d.files_hash = fh;
          c.differences.push_back(std::move(d));
        }
      }
    } else {
      ++c.differing;
      if (room()) {
        Difference d{k, "missing"};
        d.postgres = value_excerpt(*item);
        d.postgres_hash = h;
        c.differences.push_back(std::move(d));
      }
    }
    // Done for equal records too, since a field the typed form lost shows up only against the raw
    // record.
    if (auto r = raw.find(k); r != raw.end()) {
      auto paths = dropped_fields(*r->second, *item);
      if (!paths.empty()) {
        // A record counts once however many fields it lost, and the set keeps each field name
        // once.
        ++explained_items;
        for (const auto& p : paths) dropped_names.insert(field_name(p));
      }
    }
  }
  for (const auto& [k, item] : fs) {
    // Keys on both sides were counted in the first pass, so only extra records are left here.
    if (pg.contains(k)) continue;
    ++c.differing;
    if (room()) {
      Difference d{k, "extra"};
      d.files = value_excerpt(*item);
      d.files_hash = value_hash(*item);
      c.differences.push_back(std::move(d));
    }
  }
  c.postgres_hash = store::index::content_hash(pg_text);
  c.files_hash = store::index::content_hash(fs_text);
  // The names come out sorted: two records, one that lost "mood" and one that lost "color", give a
  // sentence that starts with "2 record(s)" and ends in "color, mood".
  if (explained_items > 0) {
    std::string names;
    for (const auto& n : dropped_names) names += (names.empty() ? "" : ", ") + n;
    c.explained.push_back(std::to_string(explained_items) + " record(s) of the " + name +
                          " carry fields that the app's own types do not keep, so the app never showed them and they "
                          "are not carried: " +
                          names);
  }
  return c;
}

}  // namespace rez::from_pg
