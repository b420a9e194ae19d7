// Three-way merge of one JSON file: normalisation, the cases that need no
// parsing, unreadable sides, the file's stamps and the written form.
#include "base/json/parse.hpp"
#include "store/text/record.hpp"
#include "sync/merge/merge.hpp"

namespace rez::merge {
namespace {

// Drops the parser's error, since callers need to know only whether the text could be read.
std::optional<Value> read_document(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Files whose field and delete-edit conflicts are merged but not reported.
bool reports_conflicts(std::string_view path) {
  // Compares the last path component exactly, case included: docs/checks.json is silent,
  // Checks.json is not. Parse conflicts do not pass through this test and are listed for these
  // names too.
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name != "state.json" && name != "checks.json" && name != "outline.json";
}

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// The caller has already placed the cursor after a key or an indent, so the opening bracket is
// written without one; only inner lines and the closing bracket are indented.
void write_pretty(std::string& out, const Value& v, int depth) {
  if (const auto* o = v.get_object(); o && !o->empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& [k, member] : *o) {
      if (!first) out += ",\n";
      first = false;
      indent(out, depth + 1);
      out += render_value(Value(k));
      out += ": ";
      write_pretty(out, member, depth + 1);
    }
    out += '\n';
    indent(out, depth);
    out += '}';
  } else if (const auto* a = v.get_array(); a && !a->empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& e : *a) {
      if (!first) out += ",\n";
      first = false;
      indent(out, depth + 1);
      write_pretty(out, e, depth + 1);
    }
    out += '\n';
    indent(out, depth);
    out += ']';
  } else {
    out += render_value(v);  // scalars, {} and []
  }
}

}  // namespace

std::string pretty_json(const Value& v) {
  std::string out;
  write_pretty(out, v, 0);
  out += '\n';
  return out;
}

std::optional<std::string> top_stamp(const Value& document) {
  if (const auto* h = document.find("hlc"); h && h->is_string()) return h->as_string();
  return std::nullopt;
}

// Keeps one text whole and stores the other whole in discarded, so nothing of the losing side is
// lost. No stamps are set.
MergeOutcome parse_conflict(Side kept, std::string_view ours, std::string_view theirs,
                            const MergeOptions& options) {
  MergeOutcome out;
  out.text = std::string(kept == Side::Theirs ? theirs : ours);
  Conflict c;
  c.kind = ConflictKind::Parse;
  c.path = options.path;
  c.kept = kept;
  c.discarded = std::string(kept == Side::Theirs ? ours : theirs);
  out.conflicts.push_back(std::move(c));
  return out;
}

Side side_by_times(const MergeOptions& options, std::string_view ours, std::string_view theirs) {
  // Times 5 and 7 keep theirs. With equal times, or one missing, the texts decide: "aaa" against
  // "bbb" also keeps theirs.
  if (options.ours_time && options.theirs_time && *options.ours_time != *options.theirs_time)
    return *options.ours_time < *options.theirs_time ? Side::Theirs : Side::Ours;
  return ours < theirs ? Side::Theirs : Side::Ours;
}

MergeOutcome merge_json(const std::optional<std::string_view>& base_in, std::string_view ours_in,
                        std::string_view theirs_in, const MergeOptions& options) {
  const std::string ours = store::record::normalize_text(ours_in);
  const std::string theirs = store::record::normalize_text(theirs_in);
  std::optional<std::string> base;
  if (base_in) base = store::record::normalize_text(*base_in);

  // These shortcuts come before parsing, so a side that alone changed is taken as it is, without a
  // conflict, even when it is not valid JSON.
  if (ours == theirs) return {ours, {}};
  if (base && *base == ours) return {theirs, {}};
  if (base && *base == theirs) return {ours, {}};

  const auto od = read_document(ours);
  const auto td = read_document(theirs);
  if (!od && !td) return parse_conflict(side_by_times(options, ours, theirs), ours, theirs, options);
  // A readable side beats an unreadable one whatever the times say; they matter only when both are
  // unreadable.
  if (!od) return parse_conflict(Side::Theirs, ours, theirs, options);
  if (!td) return parse_conflict(Side::Ours, ours, theirs, options);
  // A base that does not parse stays empty, and the sides are then merged as if there were none.
  std::optional<Value> bd;
  if (base) bd = read_document(*base);

  MergeContext ctx;
  ctx.ours_stamp = top_stamp(*od);
  ctx.theirs_stamp = top_stamp(*td);
  ctx.options = options;
  ctx.record_conflicts = reports_conflicts(options.path);
  ctx.theirs_wins = choose_side(options, ctx.ours_stamp, ctx.theirs_stamp, ours, theirs);

  const auto merged = merge_value(ctx, "", bd ? &*bd : nullptr, &*od, &*td);
  MergeOutcome out;
  out.conflicts = std::move(ctx.conflicts);
  const Value* m = merged ? &*merged : nullptr;
  // A result equal to one side returns that side's text, so its own spacing survives: { "a":1,
  // "b":2 } comes back with both spaces. Ours is tested first, and only a result matching neither
  // is reprinted.
  if (values_equal(m, &*od)) {
    out.text = ours;
  } else if (values_equal(m, &*td)) {
    out.text = theirs;
  } else {
    out.text = pretty_json(merged ? *merged : Value());
  }
  return out;
}

}  // namespace rez::merge
