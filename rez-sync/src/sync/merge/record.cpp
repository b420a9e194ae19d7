// Three-way merge of one record file (front matter and body), and of plain
// text files handed over in the record mode.
#include <cstdio>

#include "store/text/hlc.hpp"
#include "store/text/record.hpp"
#include "sync/merge/merge.hpp"
#include "sync/text_merge/text_merge.hpp"

namespace rez::merge {
namespace {

namespace record = store::record;

std::optional<record::RecordFile> read_record(std::string_view text) {
  auto r = record::parse(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Returns a view into the argument, so the string behind it must outlive the result.
std::string_view without_trailing_newlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// Leaves the stamps unset: plain text files have none, and the record path adds its own
// afterwards.
Conflict body_conflict(const MergeOptions& options, Side kept, std::string discarded) {
  Conflict c;
  c.kind = ConflictKind::Body;
  c.path = options.path;
  c.kept = kept;
  c.discarded = std::move(discarded);
  return c;
}

// id and createdAt: the base's value, else the one side's, else the value
// with the smaller compact text (ours on equal texts).
const Value* identity_value(const json::Object* base, const json::Object& ours,
                            const json::Object& theirs, std::string_view key) {
  // A base value stands even if both sides changed it. A base without the key falls through to the
  // sides.
  if (base)
    if (const auto* b = base->find(key)) return b;
  const Value* o = ours.find(key);
  const Value* t = theirs.find(key);
  if (!o || !t) return o ? o : t;
  // Does not depend on the winner, so swapping the sides gives the same value: of "2024-01-01" and
  // "2024-01-02" the first is kept either way.
  return render_value(*t) < render_value(*o) ? t : o;
}

}  // namespace

// These keys are kept out of merge_object's work because merge_record settles each by its own
// rule.
bool is_managed_key(std::string_view key) {
  return key == "updatedAt" || key == "hlc" || key == "id" || key == "createdAt";
}

// Looks at the opening only. A text that starts like a record but cannot be parsed ends up in
// parse_conflict, not in the line merge.
bool has_front_matter(std::string_view text) {
  return text.starts_with("---\n") || text == "---";
}

std::optional<std::string> text_field(const json::Object& front, std::string_view key) {
  if (const auto* v = front.find(key); v && v->is_string()) return v->as_string();
  return std::nullopt;
}

json::Object strip_stamps(const json::Object& front) {
  json::Object out;
  for (const auto& [k, v] : front)
    if (k != "updatedAt" && k != "hlc") out.push_back(k, v);
  return out;
}

// Builds a stamp just past the later one and keeps that one's device: 1700000000000-0004-aaaaaaaa
// and 1700000000001-0002-bbbbbbbb give 1700000000001-0003-bbbbbbbb. A stamp that does not parse is
// ignored; if neither does, there is no result.
std::optional<std::string> merge_stamp(const std::optional<std::string>& ours,
                                       const std::optional<std::string>& theirs) {
  std::optional<store::hlc::Stamp> o, t;
  if (ours) o = store::hlc::parse(*ours);
  if (theirs) t = store::hlc::parse(*theirs);
  if (!o && !t) return std::nullopt;
  store::hlc::Stamp s = !t ? *o : !o ? *t : (*ours < *theirs ? *t : *o);
  // The counter has four hex digits, so at ffff it carries into the wall part: 1700000000001-ffff
  // becomes 1700000000002-0000. A fifth digit would break the order of stamps compared as text.
  if (s.counter == 0xffff) {
    s.counter = 0;
    ++s.wall;
  } else {
    ++s.counter;
  }
  char head[40];
  std::snprintf(head, sizeof head, "%013llu-%04x-", static_cast<unsigned long long>(s.wall),
                static_cast<unsigned>(s.counter));
  return std::string(head) + s.device;
}

MergeOutcome merge_record(const std::optional<std::string_view>& base_in, std::string_view ours_in,
                          std::string_view theirs_in, const MergeOptions& options) {
  const std::string ours = record::normalize_text(ours_in);
  const std::string theirs = record::normalize_text(theirs_in);
  std::optional<std::string> base;
  if (base_in) base = record::normalize_text(*base_in);

  if (ours == theirs) return {ours, {}};
  if (base && *base == ours) return {theirs, {}};
  if (base && *base == theirs) return {ours, {}};

  // Plain text files: a line merge, the winner by the side times alone.
  if (!has_front_matter(ours) && !has_front_matter(theirs)) {
    // No stamps are looked for here, so the choice goes straight to the times and then the texts.
    const Side winner = side_by_times(options, ours, theirs);
    auto merged = merge_text::merge(base ? *base : std::string(), ours, theirs, winner == Side::Theirs);
    MergeOutcome out{std::move(merged.text), {}};
    if (merged.conflicted)
      out.conflicts.push_back(body_conflict(options, winner, winner == Side::Theirs ? ours : theirs));
    return out;
  }

  const auto o = read_record(ours);
  const auto t = read_record(theirs);
  if (!o && !t) return parse_conflict(side_by_times(options, ours, theirs), ours, theirs, options);
  if (!o) return parse_conflict(Side::Theirs, ours, theirs, options);
  if (!t) return parse_conflict(Side::Ours, ours, theirs, options);
  // An unreadable base counts as none, which also turns on the collision test below.
  std::optional<record::RecordFile> b;
  if (base) b = read_record(*base);
  const json::Object* bf = b ? &b->fields : nullptr;

  const auto ours_stamp = text_field(o->fields, "hlc");
  const auto theirs_stamp = text_field(t->fields, "hlc");
  const bool theirs_wins = choose_side(options, ours_stamp, theirs_stamp, ours, theirs);
  const Side winner = theirs_wins ? Side::Theirs : Side::Ours;
  const record::RecordFile& win = theirs_wins ? *t : *o;

  // Two different records created at the same path with the same id.
  if (!b) {
    const auto oid = text_field(o->fields, "id");
    const auto tid = text_field(t->fields, "id");
    const Value* oc = o->fields.find("createdAt");
    const Value* tc = t->fields.find("createdAt");
    // Needs equal text ids and two differing createdAt values. The winner's file is then kept
    // whole, since merging fields would mix two unrelated records.
    if (oid && tid && *oid == *tid && oc && tc && !(*oc == *tc)) {
      Conflict c;
      c.kind = ConflictKind::IdCollision;
      c.path = options.path;
      // Holds the shared id here, not a field path.
      c.field = *oid;
      c.kept = winner;
      c.ours_hlc = ours_stamp;
      c.theirs_hlc = theirs_stamp;
      c.discarded = theirs_wins ? ours : theirs;
      return {theirs_wins ? theirs : ours, {std::move(c)}};
    }
  }

  MergeContext ctx;
  ctx.ours_stamp = ours_stamp;
  ctx.theirs_stamp = theirs_stamp;
  ctx.options = options;
  ctx.record_conflicts = true;
  ctx.theirs_wins = theirs_wins;
  static const json::Object empty;
  const json::Object fields =
      merge_object(ctx, "", bf ? *bf : empty, o->fields, t->fields, is_managed_key);

  record::RecordFile result;
  // Rebuilds the front matter in the joint key order, putting id and createdAt back in their
  // places. A key missing from the merged fields was dropped by the merge and stays out. The two
  // stamps wait until the content is final.
  for (const auto& key : key_order(o->fields, t->fields)) {
    if (key == "updatedAt" || key == "hlc") continue;
    if (key == "id" || key == "createdAt") {
      if (const Value* v = identity_value(bf, o->fields, t->fields, key)) result.fields.push_back(key, *v);
    } else if (const Value* v = fields.find(key)) {
      result.fields.push_back(key, *v);
    }
  }

  // The body follows the same three-way rule as whole files: a change on one side only is taken
  // without a conflict, even from the side that loses elsewhere.
  if (o->body == t->body) {
    result.body = o->body;
  } else if (b && b->body == o->body) {
    result.body = t->body;
  } else if (b && b->body == t->body) {
    result.body = o->body;
  } else {
    auto merged = merge_text::merge(b ? b->body : std::string(), o->body, t->body, theirs_wins);
    result.body = std::move(merged.text);
    if (merged.conflicted) {
      Conflict c = body_conflict(options, winner, theirs_wins ? o->body : t->body);
      c.ours_hlc = ours_stamp;
      c.theirs_hlc = theirs_stamp;
      // Added after merge_object has run, so a body conflict follows the field conflicts in the
      // list.
      ctx.conflicts.push_back(std::move(c));
    }
  }

  std::optional<std::string> stamp;
  // Must run before updatedAt and hlc are appended, because the winner's fields are compared
  // without them. Content equal to the winner's keeps its stamp; anything else is a new version
  // and gets a later one. If ours changed the title and theirs the body, the result matches
  // neither and is stamped anew.
  if (result.fields == strip_stamps(win.fields) && result.body == win.body) {
    stamp = text_field(win.fields, "hlc");
  } else {
    stamp = merge_stamp(ours_stamp, theirs_stamp);
  }
  const auto ou = text_field(o->fields, "updatedAt");
  const auto tu = text_field(t->fields, "updatedAt");
  // Takes the later of the two texts whichever side won, or the only one present.
  if (ou || tu) result.fields.push_back("updatedAt", Value(!tu ? *ou : !ou ? *tu : later_text(*ou, *tu)));
  if (stamp) result.fields.push_back("hlc", Value(*stamp));

  MergeOutcome out;
  out.conflicts = std::move(ctx.conflicts);
  const auto body = without_trailing_newlines(result.body);
  // The stamps are part of this comparison, but line feeds at the end of the body are not, so a
  // difference there alone does not cause the file to be rendered again.
  if (result.fields == o->fields && body == without_trailing_newlines(o->body)) {
    out.text = ours;
  } else if (result.fields == t->fields && body == without_trailing_newlines(t->body)) {
    out.text = theirs;
  } else {
    out.text = record::render(result, record::field_order(options.path));
  }
  return out;
}

}  // namespace rez::merge
