/*
 * Gives JSON values one form, so that a different member order yields the same text and hash, and
 * finds where two values part. The sorted copy feeds the text, the hash and the excerpts, while
 * the comparison walks the values themselves. The pointers it makes can be followed back into a
 * value, so escaping and unescaping must change together.
 */
#include "upgrade/from_pg/canonical.hpp"

#include <algorithm>

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "store/index/index.hpp"

namespace rez::from_pg {

namespace {

json::Value canonical_copy(const json::Value& v) {
  if (const auto* o = v.get_object()) {
    // Sorts pointers, so members are not copied just to be put in order; std::string compares by
    // bytes, not by locale.
    std::vector<const json::Member*> members;
    members.reserve(o->size());
    for (const auto& m : *o) members.push_back(&m);
    std::sort(members.begin(), members.end(), [](const json::Member* a, const json::Member* b) { return a->first < b->first; });
    json::Object out;
    for (const auto* m : members) out.push_back(m->first, canonical_copy(m->second));
    return json::Value(std::move(out));
  }
  if (const auto* a = v.get_array()) {
    json::Array out;
    out.reserve(a->size());
    for (const auto& e : *a) out.push_back(canonical_copy(e));
    return json::Value(std::move(out));
  }
  return v;
}

// For example "a/b~c" becomes "a~1b~0c", so a "/" left in a pointer is a separator.
std::string escape_segment(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out.push_back(c);
  }
  return out;
}

std::string unescape_segment(std::string_view seg) {
  std::string out;
  for (std::size_t i = 0; i < seg.size(); ++i) {
    // Each pair is read once, from left to right, so "~01" gives "~1" and not "/". A "~" before
    // anything else stays as it is.
    if (seg[i] == '~' && i + 1 < seg.size() && (seg[i + 1] == '0' || seg[i + 1] == '1')) {
      out.push_back(seg[i + 1] == '0' ? '~' : '/');
      ++i;
    } else {
      out.push_back(seg[i]);
    }
  }
  return out;
}

bool numbers_equal(const json::Value& a, const json::Value& b) {
  // Two integers are compared as integers, since above 2^53 neighbours such as 9007199254740992
  // and 9007199254740993 become the same double.
  if (a.is_integer() && b.is_integer()) return a == b;
  double x = 0, y = 0;
  a.get_f64(x);
  b.get_f64(y);
  return x == y;
}

std::optional<DifferenceAt> diff(const json::Value& a, const json::Value& b, const std::string& path) {
  auto here = [&](std::string suffix = {}) { return DifferenceAt{path.empty() ? "/" : path, std::move(suffix)}; };
  // Numbers come before the kind check, so an integer 1 and a float 1.0 count as equal.
  if (a.is_number() && b.is_number()) {
    if (numbers_equal(a, b)) return std::nullopt;
    return here();
  }
  if (a.kind() != b.kind()) return here();
  if (const auto* ao = a.get_object()) {
    const auto& bo = b.as_object();
    // The sorted union of both key sets finds a member that only one side has and makes the result
    // independent of member order: {"b":1,"a":1} against {"a":2,"b":2} gives "/a".
    std::vector<std::string> keys;
    for (const auto& m : *ao) keys.push_back(m.first);
    for (const auto& m : bo) keys.push_back(m.first);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (const auto& k : keys) {
      const auto* x = ao->find(k);
      const auto* y = bo.find(k);
      std::string child = path + "/" + escape_segment(k);
      if (!x || !y) return DifferenceAt{child, {}};
      if (auto d = diff(*x, *y, child)) return d;
    }
    return std::nullopt;
  }
  if (const auto* aa = a.get_array()) {
    const auto& ba = b.as_array();
    // Length goes before the items: at the top, [1,2] against [3] gives "/ (length 2 against 1)"
    // and not "/0".
    if (aa->size() != ba.size())
      return here(" (length " + std::to_string(aa->size()) + " against " + std::to_string(ba.size()) + ")");
    for (std::size_t i = 0; i < aa->size(); ++i)
      if (auto d = diff((*aa)[i], ba[i], path + "/" + std::to_string(i))) return d;
    return std::nullopt;
  }
  if (a == b) return std::nullopt;
  return here();
}

}  // namespace

std::string canonical_text(const json::Value& v) { return json::write(canonical_copy(v)); }

std::string value_hash(const json::Value& v) { return store::index::content_hash(canonical_text(v)); }

void fill_entry_time(json::Value& entry, std::string_view time) {
  auto* o = entry.get_object();
  if (!o || time.empty()) return;
  // A `ts` of another type, or of blanks alone, counts as unusable and is replaced.
  const auto* ts = o->find("ts");
  if (ts && ts->is_string() && !text::trim(ts->as_string()).empty()) return;
  o->set("ts", json::Value(std::string(time)));
}

std::optional<DifferenceAt> first_difference_at(const json::Value& postgres, const json::Value& files) {
  return diff(postgres, files, "");
}

std::optional<std::string> first_difference(const json::Value& postgres, const json::Value& files) {
  auto d = first_difference_at(postgres, files);
  if (!d) return std::nullopt;
  return d->text();
}

// The result points into `v` and must not outlive it. One segment is taken at a time:
// "/items/1/a~1b" goes to the member items, its second item, then the key "a/b".
const json::Value* at_pointer(const json::Value& v, std::string_view pointer) {
  if (pointer.empty() || pointer == "/") return &v;
  if (pointer.front() != '/') return nullptr;
  const json::Value* cur = &v;
  std::size_t pos = 1;
  while (true) {
    auto end = pointer.find('/', pos);
    std::string seg = unescape_segment(pointer.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (const auto* o = cur->get_object()) {
      cur = o->find(seg);
    } else if (const auto* a = cur->get_array()) {
      // Only digits name an item, so "-1" or "x" in an array gives none.
      if (seg.empty() || seg.find_first_not_of("0123456789") != std::string::npos) return nullptr;
      std::size_t i = std::stoull(seg);
      cur = i < a->size() ? &(*a)[i] : nullptr;
    } else {
      cur = nullptr;
    }
    if (!cur) return nullptr;
    if (end == std::string_view::npos) return cur;
    pos = end + 1;
  }
}

std::string value_excerpt(const json::Value& v) {
  std::string t = canonical_text(v);
  // A text of exactly 160 characters stays whole; from 161 on it is cut and marked.
  if (text::char_count(t) <= 160) return t;
  return std::string(text::truncate_chars(t, 160)) + "…";
}

std::string item_id(const json::Value& v) {
  const auto* id = v.find("id");
  return id && id->is_string() ? id->as_string() : std::string();
}

// The separators stay when a member is missing: an edge from "a" to "b" without `toProject` gives
// "a>b@".
std::string dependency_key(const json::Value& edge) {
  auto member = [&](const char* k) {
    const auto* x = edge.find(k);
    return x && x->is_string() ? x->as_string() : std::string();
  };
  return member("from") + ">" + member("to") + "@" + member("toProject");
}

// The value is taken by copy or move, so a caller that passes a copy keeps its own id.
json::Value with_document_id(json::Value v) {
  if (auto* o = v.get_object()) o->set("id", json::Value("document"));
  return v;
}

std::vector<json::Value> array_at(const json::Value& v, std::string_view key) {
  const auto* a = v.find(key);
  if (!a || !a->is_array()) return {};
  return a->as_array();
}

}  // namespace rez::from_pg
