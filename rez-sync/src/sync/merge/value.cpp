// The three-way merge of JSON values: objects member by member, arrays of
// objects by their "id", arrays of scalars as sets, and everything else by
// the one side choice that holds for the whole file.
#include <algorithm>
#include <unordered_map>

#include "base/json/write.hpp"
#include "sync/merge/merge.hpp"
#include "sync/merge/order.hpp"

namespace rez::merge {
namespace {

// Lets merge_value know a key by name at whatever depth it stands: "a.b.updatedAt" gives
// "updatedAt", and a path without a dot is returned whole.
std::string_view last_segment(std::string_view path) {
  const auto dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

std::optional<Value> copy(const Value* v) {
  if (!v) return std::nullopt;
  return *v;
}

// The element's "id" when it is a non-empty string.
const std::string* element_id(const Value& v) {
  const auto* id = v.find("id");
  if (!id || !id->is_string() || id->as_string().empty()) return nullptr;
  return &id->as_string();
}

// Null is not counted as a scalar, so a list that holds one is not merged as a set.
bool is_scalar(const Value& v) { return v.is_bool() || v.is_number() || v.is_string(); }

// Ids of a list when every element has one and none repeats.
bool ids_of(const json::Array& list, std::vector<std::string_view>& ids,
            std::unordered_map<std::string_view, const Value*>& by_id) {
  // The ids view strings inside the list and the map points at its elements, so the list must
  // outlive both and stay unchanged. An empty list passes, which lets an array without a base
  // still merge by id.
  for (const auto& v : list) {
    const auto* id = element_id(v);
    if (!id || !by_id.emplace(*id, &v).second) return false;
    ids.push_back(*id);
  }
  return true;
}

// Compares elements by their JSON text, so the string "1" and the number 1 stay different. A
// repeated element gives false, because a set could not keep the count.
bool texts_of(const json::Array& list, std::vector<std::string>& texts) {
  std::unordered_set<std::string> seen;
  for (const auto& v : list) {
    if (!is_scalar(v)) return false;
    auto t = render_value(v);
    if (!seen.insert(t).second) return false;
    texts.push_back(std::move(t));
  }
  return true;
}

void add_conflict(MergeContext& ctx, ConflictKind kind, std::string_view path, Side kept,
                  std::optional<std::string> discarded, std::optional<std::string> live) {
  Conflict c;
  c.kind = kind;
  c.path = ctx.options.path;
  c.field = std::string(path);
  c.kept = kept;
  c.ours_hlc = ctx.ours_stamp;
  c.theirs_hlc = ctx.theirs_stamp;
  c.discarded = std::move(discarded);
  c.live = std::move(live);
  ctx.conflicts.push_back(std::move(c));
}

std::optional<std::string> render_opt(const Value* v) {
  if (!v) return std::nullopt;
  return render_value(*v);
}

// Gives none when one of the lists has an element without a usable id or an id twice. That is
// settled before ctx is touched, so merge_array can go on to merge_as_sets without a stray
// conflict left behind.
std::optional<json::Array> merge_by_id(MergeContext& ctx, std::string_view path,
                                       const json::Array& base, const json::Array& ours,
                                       const json::Array& theirs) {
  std::vector<std::string_view> bi, oi, ti;
  std::unordered_map<std::string_view, const Value*> bm, om, tm;
  if (!ids_of(base, bi, bm) || !ids_of(ours, oi, om) || !ids_of(theirs, ti, tm))
    return std::nullopt;

  auto find = [](const auto& m, std::string_view id) -> const Value* {
    auto it = m.find(id);
    return it == m.end() ? nullptr : it->second;
  };
  // The keys view ids inside the three input arrays. keep and kept are filled together, because
  // kept.at below throws for an id that only keep holds.
  std::unordered_map<std::string_view, Value> kept;
  order::KeepSet keep;
  std::unordered_set<std::string_view> visited;
  auto visit = [&](std::string_view id) {
    // An id may stand in all three lists but is settled once; a second pass would report its
    // conflicts twice.
    if (!visited.insert(id).second) return;
    const Value* b = find(bm, id);
    const Value* o = find(om, id);
    const Value* t = find(tm, id);
    const auto epath = field_path(path, id);
    std::optional<Value> result;
    if (o && t) {
      // b is null when both sides added the same id. Two objects are then merged as if the base
      // were empty.
      result = merge_value(ctx, epath, b, o, t);
    } else if (o || t) {
      const Value* one = o ? o : t;
      if (!b) {
        result = *one;  // added on one side
      } else if (*one == *b) {
        // deleted on the other side, left alone here: dropped
      } else {
        result = *one;  // deleted on one side, edited on the other: the edit stays
        // The losing side is a deletion, so the entry has a live text but no discarded one. The
        // element stays whichever side wins elsewhere.
        if (ctx.record_conflicts)
          add_conflict(ctx, ConflictKind::DeleteEdit, epath, o ? Side::Ours : Side::Theirs,
                       std::nullopt, render_value(*one));
      }
    }
    if (result) {
      keep.insert(id);
      kept.emplace(id, std::move(*result));
    }
  };
  // This order decides the order in which conflicts are reported, not the order of the elements,
  // which merge_order gives below.
  for (auto id : bi) visit(id);
  for (auto id : oi) visit(id);
  for (auto id : ti) visit(id);

  json::Array out;
  // The values are moved out, so this relies on merge_order naming an id once and naming only ids
  // in keep.
  for (auto id : order::merge_order(bi, oi, ti, keep, ctx.theirs_wins))
    out.push_back(std::move(kept.at(id)));
  return out;
}

std::optional<json::Array> merge_as_sets(MergeContext& ctx, const json::Array& base,
                                         const json::Array& ours, const json::Array& theirs) {
  std::vector<std::string> bt, ot, tt;
  if (!texts_of(base, bt) || !texts_of(ours, ot) || !texts_of(theirs, tt)) return std::nullopt;
  // These sets, and the views made later, point into bt, ot and tt, which must not change from
  // here on.
  const std::unordered_set<std::string_view> bs(bt.begin(), bt.end()), os(ot.begin(), ot.end()),
      ts(tt.begin(), tt.end());
  order::KeepSet keep;
  std::unordered_map<std::string_view, const Value*> value_of;
  auto consider = [&](const std::vector<std::string>& texts, const json::Array& values) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::string_view t = texts[i];
      value_of.emplace(t, &values[i]);
      const bool in_base = bs.contains(t);
      // An element of the base stays only if both sides still have it; a new one stays if either
      // side has it. With base [1,2], ours [1,3] and theirs [1,2,4], 2 goes and 1, 3 and 4 stay.
      // No conflict can arise this way.
      if (in_base ? (os.contains(t) && ts.contains(t)) : (os.contains(t) || ts.contains(t)))
        keep.insert(t);
    }
  };
  consider(bt, base);
  consider(ot, ours);
  consider(tt, theirs);
  const std::vector<std::string_view> bv(bt.begin(), bt.end()), ov(ot.begin(), ot.end()),
      tv(tt.begin(), tt.end());
  json::Array out;
  for (auto t : order::merge_order(bv, ov, tv, keep, ctx.theirs_wins))
    out.push_back(*value_of.at(t));
  return out;
}

}  // namespace

// Returns true when theirs wins. Differing stamps decide first, then differing side times, then
// which side has a stamp at all, and last the greater text. If only ours has a stamp but the times
// are 5 and 9, theirs wins by time; without the times ours would win. Swapping the sides together
// with their stamps and times picks the same content, so both ends of a sync can reach the same
// result.
bool choose_side(const MergeOptions& options, const std::optional<std::string>& ours_stamp,
                 const std::optional<std::string>& theirs_stamp, std::string_view ours_text,
                 std::string_view theirs_text) {
  if (ours_stamp && theirs_stamp && *ours_stamp != *theirs_stamp)
    return *ours_stamp < *theirs_stamp;
  if (options.ours_time && options.theirs_time && *options.ours_time != *options.theirs_time)
    return *options.ours_time < *options.theirs_time;
  if (ours_stamp.has_value() != theirs_stamp.has_value()) return theirs_stamp.has_value();
  return ours_text < theirs_text;
}

// A null pointer means the value is absent. Two absent values are equal, but an absent value
// differs from a JSON null.
bool values_equal(const Value* a, const Value* b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// Returns a reference to one of its arguments, so both must outlive the result. The comparison is
// by text, which matches time order only for values written in one fixed-width form.
const std::string& later_text(const std::string& a, const std::string& b) {
  return a < b ? b : a;
}

// An empty parent is the top level and adds no dot: "" with "a" gives "a", and "a" with "b" gives
// "a.b".
std::string field_path(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string p;
  p.reserve(parent.size() + 1 + key.size());
  p.append(parent).push_back('.');
  p.append(key);
  return p;
}

std::string render_value(const Value& v) { return json::write(v); }

// Lists the keys of both sides once each. The keys they share stand in for the base order, and the
// fixed false keeps the order independent of which side wins. A key found only in the base is not
// listed: both sides dropped it, so it stays out.
std::vector<std::string> key_order(const json::Object& ours, const json::Object& theirs) {
  std::vector<std::string_view> ok, tk, common;
  order::KeepSet keep;
  for (const auto& [k, v] : ours) {
    ok.push_back(k);
    keep.insert(k);
    if (theirs.contains(k)) common.push_back(k);
  }
  for (const auto& [k, v] : theirs) {
    tk.push_back(k);
    keep.insert(k);
  }
  std::vector<std::string> out;
  for (auto k : order::merge_order(common, ok, tk, keep, false)) out.emplace_back(k);
  return out;
}

json::Object merge_object(MergeContext& ctx, std::string_view path, const json::Object& base,
                          const json::Object& ours, const json::Object& theirs,
                          const LeaveOut& leave_out) {
  json::Object out;
  for (const auto& key : key_order(ours, theirs)) {
    // leave_out may be empty, as it is when merge_value passes {}, so it is tested before the
    // call.
    if (leave_out && leave_out(key)) continue;
    auto merged = merge_value(ctx, field_path(path, key), base.find(key), ours.find(key),
                              theirs.find(key));
    // No value means the merge settled on deletion, so the key is left out.
    if (merged) out.push_back(key, std::move(*merged));
  }
  return out;
}

std::optional<json::Array> merge_array(MergeContext& ctx, std::string_view path,
                                       const json::Array& base, const json::Array& ours,
                                       const json::Array& theirs) {
  // Ids come first because they let elements be merged member by member. If the lists fit neither
  // way, the result is none and merge_value takes one side whole.
  if (auto by_id = merge_by_id(ctx, path, base, ours, theirs)) return by_id;
  return merge_as_sets(ctx, base, ours, theirs);
}

std::optional<Value> merge_value(MergeContext& ctx, std::string_view path, const Value* base,
                                 const Value* ours, const Value* theirs) {
  // These three tests also settle additions and deletions, as a null pointer takes part like a
  // value. If theirs is absent and ours equals the base, copy(theirs) gives none and the key goes.
  // Past them, the sides differ and both have changed.
  if (values_equal(ours, theirs)) return copy(ours);
  if (values_equal(ours, base)) return copy(theirs);
  if (values_equal(theirs, base)) return copy(ours);
  if (ours && theirs) {
    if (ours->is_object() && theirs->is_object()) {
      static const json::Object empty;
      // A base of another type cannot guide the merge member by member, so it counts as an empty
      // object; arrays below do the same.
      const auto& b = base && base->is_object() ? base->as_object() : empty;
      return Value(merge_object(ctx, path, b, ours->as_object(), theirs->as_object(), {}));
    }
    if (ours->is_array() && theirs->is_array()) {
      static const json::Array none;
      const auto& b = base && base->is_array() ? base->as_array() : none;
      if (auto merged = merge_array(ctx, path, b, ours->as_array(), theirs->as_array()))
        return Value(std::move(*merged));
    }
    if (ours->is_string() && theirs->is_string()) {
      const auto seg = last_segment(path);
      // Both sides normally change these two, so the later text is taken without a conflict,
      // whichever side wins the rest.
      if (seg == "hlc" || seg == "updatedAt") return Value(later_text(ours->as_string(), theirs->as_string()));
    }
  }
  // Either pointer may be null here. If the winner deleted the value, copy gives none and the
  // entry has no live text, unlike merge_by_id, where the edit stays.
  const Value* winner = ctx.theirs_wins ? theirs : ours;
  const Value* loser = ctx.theirs_wins ? ours : theirs;
  // With recording switched off the same side is chosen, just without an entry.
  if (ctx.record_conflicts)
    add_conflict(ctx, ConflictKind::Field, path, ctx.theirs_wins ? Side::Theirs : Side::Ours,
                 render_opt(loser), render_opt(winner));
  return copy(winner);
}

}  // namespace rez::merge
