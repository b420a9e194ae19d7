/*
 * Compares two texts of one file and tells the difference as data and as a short summary.
 * diff_file normalizes both texts, then picks a comparison by path and content: JSON and record
 * fields go through the recursive diff_json, bodies through chunk_diff, and what does not parse or
 * fit falls back to hunk_lines. words starts from that result and replaces a changed body with a
 * word-level one, matching lines unique to both texts first and spending one shared budget on the
 * stretches between them. The summary is built last, from whatever fields, body and lines were
 * filled in.
 */
#include "sync/diff/diff.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "store/text/record.hpp"
#include "sync/text_merge/text_merge.hpp"

namespace rez::sync::diff {

namespace {

using json::Value;

// The line is a view into one of the compared texts, so those texts must outlive the operations.
struct Op {
  std::string_view line;
  ChunkOp op;
};

// The line operations turning a into b.
std::vector<Op> line_ops(std::string_view a, std::string_view b) {
  const auto al = merge_text::split_lines(a);
  const auto bl = merge_text::split_lines(b);
  const auto hunks = merge_text::diff_lines(al, bl);
  std::vector<Op> ops;
  std::size_t i = 0;
  // A hunk replaces lines base_start to base_end of a with its own lines, and i carries the place
  // in a from hunk to hunk. For x, y, z against x, w, z this gives equal x, delete y, insert w,
  // and the loop after it adds equal z.
  for (const auto& h : hunks) {
    for (; i < h.base_start; ++i) ops.push_back({al[i], ChunkOp::Equal});
    for (; i < h.base_end; ++i) ops.push_back({al[i], ChunkOp::Delete});
    for (const auto& l : h.lines) ops.push_back({l, ChunkOp::Insert});
  }
  for (; i < al.size(); ++i) ops.push_back({al[i], ChunkOp::Equal});
  return ops;
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = text::decode_step(s.substr(i));
    // A decoded length of 0 counts as one byte, so the loop moves on whatever the input holds.
    const std::size_t len = d.len ? d.len : 1;
    if (text::is_whitespace(d.cp)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      cur.clear();
    } else {
      cur.append(s.substr(i, len));
    }
    i += len;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string join(const std::vector<std::string>& w, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += w[i];
  }
  return out;
}

// Null is not plain, so an array holding a null is not compared as a set of values.
bool plain(const Value& v) { return v.is_bool() || v.is_number() || v.is_string(); }
bool all_plain(const json::Array& a) {
  for (const auto& v : a)
    if (!plain(v)) return false;
  return true;
}
bool contains(const json::Array& a, const Value& v) {
  for (const auto& x : a)
    if (x == v) return true;
  return false;
}
// Gives null when v is not an object or has no "id". The pointer leads into v and lasts only as
// long as v does.
const std::string* id_of(const Value& v) {
  const auto* o = v.get_object();
  if (!o) return nullptr;
  const auto* id = o->find("id");
  return id ? id->get_string() : nullptr;
}

std::string child(const std::string& parent, const std::string& key) { return parent.empty() ? key : parent + "." + key; }

bool ends_ws(std::string_view s) { return !s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r'); }
bool starts_ws(std::string_view s) { return !s.empty() && (s[0] == ' ' || s[0] == '\n' || s[0] == '\t' || s[0] == '\r'); }

// Shows changes as [-old-]{+new+} with up to four words of unchanged text on each side. Returns an
// empty string when nothing changed, which summary takes as "no body section".
std::string render_chunks(const std::vector<DiffChunk>& chunks) {
  bool any = false;
  for (const auto& c : chunks) any |= c.op != ChunkOp::Equal;
  if (!any) return "";
  std::string out;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto& c = chunks[i];
    if (c.op == ChunkOp::Insert) {
      out += "{+" + std::string(text::trim_end(c.text)) + "+}";
    } else if (c.op == ChunkOp::Delete) {
      out += "[-" + std::string(text::trim_end(c.text)) + "-]";
    } else {
      const auto w = words(c.text);
      const std::size_t n = w.size();
      const std::string whole = text::replace_all(c.text, "\n", " \u23CE ");
      if (n == 0) {
        out += ' ';
      } else if (i == 0) {
        // The first chunk only leads up to a change, so its last four words are kept: "the quick
        // brown fox jumps over" becomes "…brown fox jumps over". A trailing space is put back
        // because join drops it and the change mark would stick to the word.
        out += n < 5 ? whole : "\u2026" + join(w, n - 4, n) + (ends_ws(c.text) ? " " : "");
      } else if (i + 1 == chunks.size()) {
        out += n < 5 ? whole : std::string(starts_ws(c.text) ? " " : "") + join(w, 0, 4) + "\u2026";
      } else {
        // A chunk between two changes keeps four words at both ends. Up to eight words these ends
        // would cover it all, so it is shown whole.
        out += n < 9 ? whole
                     : std::string(starts_ws(c.text) ? " " : "") + join(w, 0, 4) + " \u2026 " + join(w, n - 4, n) +
                           (ends_ws(c.text) ? " " : "");
      }
    }
  }
  // Splitting and joining again turns each run of whitespace into one space, so line breaks inside
  // changed chunks become spaces too. A blank line in unchanged text leaves two line marks side by
  // side, and such a pair becomes one.
  return text::replace_all(join(words(out), 0, words(out).size()), "\u23CE \u23CE", "\u23CE");
}

std::string summary_line(const FieldChange& f) {
  // Only two arrays of plain values were compared as sets by diff_json, so only for them do empty
  // added and removed lists mean that no value came or went.
  const bool arrays = f.before && f.after && f.before->is_array() && f.after->is_array() &&
                      all_plain(f.before->as_array()) && all_plain(f.after->as_array());
  if (arrays && f.added.empty() && f.removed.empty() && !(*f.before == *f.after)) return f.key + ": reordered";
  // Only the values that came or went are shown: ["a","b"] to ["b","c"] reads "tags: +c, -a".
  if (arrays && (!f.added.empty() || !f.removed.empty())) {
    std::string items;
    for (const auto& v : f.added) items += (items.empty() ? "+" : ", +") + show_value(v);
    for (const auto& v : f.removed) items += (items.empty() ? "-" : ", -") + show_value(v);
    return f.key + ": " + items;
  }
  return f.key + ": " + (f.before ? show_value(*f.before) : "(none)") + " \u2192 " +
         (f.after ? show_value(*f.after) : "(none)");
}

std::string summary(FileDiff& d) {
  std::vector<std::string> parts;
  for (const auto& f : d.fields) parts.push_back(summary_line(f));
  if (const auto body = render_chunks(d.body); !body.empty()) parts.push_back("body:\n  " + body);
  for (const auto& l : d.lines) parts.push_back(std::string(1, l.op) + " " + l.text);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "\n" : "") + parts[i];
  // The texts can differ while nothing is listed, because diff_json skips the top-level stamps.
  // The kind tells that case from equal texts.
  if (out.empty()) return d.kind == DiffKind::Same ? "no change" : "no visible change (only the stamps moved)";
  return out;
}

std::vector<std::string> text_lines(std::string_view s) {
  std::vector<std::string> out;
  for (auto l : merge_text::split_lines(s)) {
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
    out.emplace_back(l);
  }
  return out;
}

bool markdown(std::string_view p) { return p.ends_with(".md") || p.ends_with(".mdx"); }

// Describes a file that exists on one side only. It writes d.text itself, so summary is not called
// for created and deleted files.
FileDiff one_side(std::string_view path, const std::string& t, bool created) {
  FileDiff d;
  d.kind = created ? DiffKind::Created : DiffKind::Deleted;
  const char mark = created ? '+' : '-';
  // Other paths get an error in place of a record and take the plain listing below. Markdown that
  // does not parse as a record ends there as well.
  auto rec = markdown(path) ? store::record::parse(t) : std::unexpected(store::yaml::ParseError{});
  if (markdown(path) && rec) {
    for (const auto& [k, v] : rec->fields) {
      // These fields are left out of both the field list and the shown lines.
      if (k == "hlc" || k == "updatedAt" || k == "createdAt" || k == "id") continue;
      FieldChange f{k, created ? ChangeOp::Added : ChangeOp::Removed, {}, {}, {}, {}};
      (created ? f.after : f.before) = v;
      d.fields.push_back(f);
      std::string shown;
      if (v.is_array() && all_plain(v.as_array())) {
        for (const auto& x : v.as_array()) shown += (shown.empty() ? "" : ", ") + show_value(x);
      } else {
        shown = show_value(v);
      }
      d.lines.push_back({k + ": " + shown, mark});
    }
    const auto body = text_lines(text::trim(rec->body));
    // Three body lines are shown, and a fourth line or more adds a single ellipsis. The plain
    // listing below shows four lines and no ellipsis.
    for (std::size_t i = 0; i < body.size() && i < 3; ++i) d.lines.push_back({body[i], mark});
    if (body.size() >= 4) d.lines.push_back({"\u2026", mark});
  } else {
    const auto lines = text_lines(t);
    for (std::size_t i = 0; i < lines.size() && i < 4; ++i) d.lines.push_back({lines[i], mark});
  }
  d.text = created ? "new file" : "deleted file";
  // The line break is added even when no lines follow, so an empty new file gives "new file\n".
  d.text += "\n";
  for (std::size_t i = 0; i < d.lines.size(); ++i)
    d.text += (i ? "\n" : "") + std::string(1, d.lines[i].op) + " " + d.lines[i].text;
  return d;
}

std::string_view kind_word(DiffKind k) {
  // Indexed by the enumerator's number, so the words must stay in the order of DiffKind.
  constexpr std::string_view names[] = {"record", "json", "text", "lines", "created", "deleted", "same"};
  return names[static_cast<int>(k)];
}

}  // namespace

std::string show_value(const Value& v) {
  std::string s;
  if (v.is_null()) s = "null";
  else if (v.is_string()) s = text::replace_all(v.as_string(), "\n", " \u23CE ");
  else s = json::write(v);
  // The ellipsis counts as a character: 81 characters become 79 and the ellipsis, 80 in all, while
  // a text of exactly 80 is left whole.
  if (text::char_count(s) > 80) s = std::string(text::truncate_chars(s, 79)) + "\u2026";
  return s;
}

// Walks both values together and appends one change per differing place, with a dotted path such
// as "l.a.v". A null pointer means the value is absent on that side, which is not the same as a
// JSON null.
void diff_json(const std::string& path, const Value* a, const Value* b, std::vector<FieldChange>& out) {
  if ((!a && !b) || (a && b && *a == *b)) return;
  if (!a) {
    out.push_back({path, ChangeOp::Added, std::nullopt, *b, {}, {}});
    return;
  }
  if (!b) {
    out.push_back({path, ChangeOp::Removed, *a, std::nullopt, {}, {}});
    return;
  }
  if (a->is_array() && b->is_array()) {
    const auto& aa = a->as_array();
    const auto& ba = b->as_array();
    // Arrays of plain values are compared as sets. The change is recorded even when both lists
    // stay empty, because the arrays are known to differ and summary_line then reports a new
    // order.
    if (all_plain(aa) && all_plain(ba)) {
      FieldChange f{path, ChangeOp::Changed, *a, *b, {}, {}};
      for (const auto& v : ba)
        if (!contains(aa, v)) f.added.push_back(v);
      for (const auto& v : aa)
        if (!contains(ba, v)) f.removed.push_back(v);
      out.push_back(std::move(f));
      return;
    }
    // Elements are paired by id only if each element of both arrays has one. An empty array passes
    // this test, so [] against [{"id":"a"}] gives one added element under its id.
    bool ids = true;
    for (const auto* arr : {&aa, &ba})
      for (const auto& v : *arr) ids = ids && id_of(v);
    if (ids) {
      std::vector<std::string> order;
      auto seen = [&](const std::string& id) { return std::find(order.begin(), order.end(), id) != order.end(); };
      // The new side's ids come first, in their order, followed by those found only on the old
      // side, so removed elements are listed last.
      for (const auto& v : ba) order.push_back(*id_of(v));
      for (const auto& v : aa)
        if (!seen(*id_of(v))) order.push_back(*id_of(v));
      auto first = [](const json::Array& arr, const std::string& id) -> const Value* {
        for (const auto& v : arr)
          if (*id_of(v) == id) return &v;
        return nullptr;
      };
      std::vector<std::string> done;
      for (const auto& id : order) {
        // An id that occurs again is skipped, as first finds the same element for it each time and
        // the same changes would be listed twice.
        if (std::find(done.begin(), done.end(), id) != done.end()) continue;
        done.push_back(id);
        // An id missing on one side passes a null pointer, which the top of this function turns
        // into an added or removed element.
        diff_json(child(path, id), first(aa, id), first(ba, id), out);
      }
      return;
    }
    out.push_back({path, ChangeOp::Changed, *a, *b, {}, {}});
    return;
  }
  if (a->is_object() && b->is_object()) {
    const auto& ao = a->as_object();
    const auto& bo = b->as_object();
    std::vector<std::string> keys;
    for (const auto& [k, v] : bo) keys.push_back(k);
    for (const auto& [k, v] : ao)
      if (!bo.contains(k)) keys.push_back(k);
    for (const auto& k : keys) {
      // The stamps are skipped at the top level only. A nested "a.updatedAt" is data like any
      // other field and is reported.
      if (path.empty() && (k == "hlc" || k == "updatedAt")) continue;
      diff_json(child(path, k), ao.find(k), bo.find(k), out);
    }
    return;
  }
  // Two plain values, or values of different types such as an object and an array, are reported
  // whole.
  out.push_back({path, ChangeOp::Changed, *a, *b, {}, {}});
}

// Groups line operations into unchanged and changed chunks, joining changes that stand close
// together. The equal and deleted chunks together give back a, and the equal and inserted ones
// give back b.
std::vector<DiffChunk> chunk_diff(std::string_view a, std::string_view b) {
  struct Block {
    bool change = false;
    std::string equal, del, ins;
  };
  std::vector<Block> blocks;
  for (const auto& op : line_ops(a, b)) {
    const bool change = op.op != ChunkOp::Equal;
    // A new block starts only when the text turns from changed to unchanged or back, so the two
    // sorts alternate. The joining loop relies on that.
    if (blocks.empty() || blocks.back().change != change) blocks.push_back({change, {}, {}, {}});
    auto& bl = blocks.back();
    (op.op == ChunkOp::Equal ? bl.equal : op.op == ChunkOp::Delete ? bl.del : bl.ins) += op.line;
  }
  for (std::size_t i = 1; i + 1 < blocks.size();) {
    // Up to two unchanged words between two changes are too little to read as context. The
    // unchanged text goes into both sides of the joined block: "a\n\nb\n" against "x\n\ny\n"
    // becomes one deletion and one insertion, each with the blank line inside.
    if (blocks[i - 1].change && !blocks[i].change && blocks[i + 1].change && words(blocks[i].equal).size() <= 2) {
      Block joined{true, {}, blocks[i - 1].del + blocks[i].equal + blocks[i + 1].del,
                   blocks[i - 1].ins + blocks[i].equal + blocks[i + 1].ins};
      blocks[i - 1] = std::move(joined);
      // i stays where it is: it now points at the unchanged block after the joined one, so a chain
      // of near changes folds into one block.
      blocks.erase(blocks.begin() + static_cast<long>(i), blocks.begin() + static_cast<long>(i) + 2);
    } else {
      ++i;
    }
  }
  std::vector<DiffChunk> out;
  for (const auto& bl : blocks) {
    if (!bl.change) {
      out.push_back({bl.equal, ChunkOp::Equal});
      continue;
    }
    if (!bl.del.empty()) out.push_back({bl.del, ChunkOp::Delete});
    if (!bl.ins.empty()) out.push_back({bl.ins, ChunkOp::Insert});
  }
  return out;
}

std::vector<DiffLine> hunk_lines(std::string_view a, std::string_view b) {
  const auto ops = line_ops(a, b);
  std::vector<DiffLine> out;
  auto changed = [&](std::size_t i) { return i < ops.size() && ops[i].op != ChunkOp::Equal; };
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // An unchanged line is kept only next to a changed one, giving one line of context on each
    // side. Nothing marks the place where lines were left out.
    if (ops[i].op == ChunkOp::Equal && !changed(i + 1) && !(i > 0 && changed(i - 1))) continue;
    std::string_view l = ops[i].line;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
    out.push_back({std::string(l), ops[i].op == ChunkOp::Equal ? ' ' : ops[i].op == ChunkOp::Delete ? '-' : '+'});
  }
  return out;
}

namespace {

// Runs of whitespace and runs of everything else, in text order: the units a
// change in words is made of, so "one two" and "one 2" differ by one word.
std::vector<std::string_view> word_tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  int last = -1;  // 1 whitespace, 0 not
  for (std::size_t i = 0; i < s.size();) {
    const auto d = text::decode_step(s.substr(i));
    const std::size_t len = d.len ? d.len : 1;
    const int ws = text::is_whitespace(d.cp) ? 1 : 0;
    // A token ends where whitespace meets non-whitespace. No byte is dropped, so the tokens put
    // together give s back.
    if (last != -1 && ws != last) {
      out.push_back(s.substr(start, i - start));
      start = i;
    }
    last = ws;
    i += len;
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

// Keeps two rules for the chunks of a word comparison: none is empty, and no two neighbours have
// the same op. Text from separate stretches therefore flows into one chunk.
void append_chunk(std::vector<DiffChunk>& out, std::string_view text, ChunkOp op) {
  if (text.empty()) return;
  if (!out.empty() && out.back().op == op) {
    out.back().text += text;
    return;
  }
  out.push_back({std::string(text), op});
}

// The word changes of one changed stretch (what was deleted, what was
// inserted) appended to out; false, with nothing appended, when comparing
// them would cost more word pairs than the budget has left.
bool word_changes(std::string_view del, std::string_view ins, std::size_t& budget, std::vector<DiffChunk>& out) {
  const auto a = word_tokens(del), b = word_tokens(ins);
  if (!a.empty() && !b.empty()) {
    // Dividing the budget avoids a product that could overflow. "one two three" has five tokens,
    // spaces included, so two such texts cost 25 pairs. When one side is empty there is nothing to
    // compare and no cost.
    if (a.size() > budget / b.size()) return false;
    budget -= a.size() * b.size();
  }
  std::vector<DiffChunk> mine;
  std::size_t i = 0;
  for (const auto& h : merge_text::diff_lines(a, b)) {
    for (; i < h.base_start; ++i) append_chunk(mine, a[i], ChunkOp::Equal);
    std::string gone;
    for (; i < h.base_end; ++i) gone += a[i];
    std::string came;
    for (const auto& t : h.lines) came += t;
    append_chunk(mine, gone, ChunkOp::Delete);
    append_chunk(mine, came, ChunkOp::Insert);
  }
  for (; i < a.size(); ++i) append_chunk(mine, a[i], ChunkOp::Equal);
  // Going through append_chunk again joins the first chunk with an equal one already at the end of
  // out.
  for (auto& c : mine) append_chunk(out, c.text, c.op);
  return true;
}

// The line pairs that stand once in each text, in an order both agree on
// (the longest such run): the fixed points between which the words of the
// two texts are compared, so a long text with scattered changes costs what
// its changed stretches cost, not the product of its lengths.
std::vector<std::pair<std::size_t, std::size_t>> unique_anchors(const std::vector<merge_text::Line>& a,
                                                                const std::vector<merge_text::Line>& b) {
  struct Seen {
    int in_a = 0, in_b = 0;
    // Overwritten at each occurrence in b, so it is used only when in_b is 1.
    std::size_t at_b = 0;
  };
  std::unordered_map<std::string_view, Seen> seen;
  seen.reserve(a.size() + b.size());
  for (const auto& l : a) ++seen[l].in_a;
  for (std::size_t j = 0; j < b.size(); ++j) {
    Seen& s = seen[b[j]];
    ++s.in_b;
    s.at_b = j;
  }
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (const Seen& s = seen[a[i]]; s.in_a == 1 && s.in_b == 1) pairs.emplace_back(i, s.at_b);
  // The longest run increasing in b (patience sorting), kept by predecessor.
  std::vector<std::size_t> tails, before(pairs.size(), SIZE_MAX);
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    auto it = std::lower_bound(tails.begin(), tails.end(), pairs[k].second,
                               [&](std::size_t t, std::size_t j) { return pairs[t].second < j; });
    if (it != tails.begin()) before[k] = *std::prev(it);
    if (it == tails.end())
      tails.push_back(k);
    else
      *it = k;
  }
  std::vector<std::pair<std::size_t, std::size_t>> run;
  // SIZE_MAX marks a pair with nothing before it, or no pairs at all. The links lead from the end
  // to the start, hence the reverse.
  for (std::size_t k = tails.empty() ? SIZE_MAX : tails.back(); k != SIZE_MAX; k = before[k]) run.push_back(pairs[k]);
  std::reverse(run.begin(), run.end());
  return run;
}

// The words of two texts, compared between their unique common lines; false
// when a stretch between two of them is past what the budget has left.
bool anchored_words(std::string_view a, std::string_view b, std::size_t& budget, std::vector<DiffChunk>& out) {
  const auto al = merge_text::split_lines(a), bl = merge_text::split_lines(b);
  // The byte offset of line i, or the text's size past the last line. The subtraction needs the
  // lines to be views into this same text.
  auto at = [](std::string_view text, const std::vector<merge_text::Line>& lines, std::size_t i) {
    return i < lines.size() ? static_cast<std::size_t>(lines[i].data() - text.data()) : text.size();
  };
  std::size_t ia = 0, ib = 0;
  auto stretch = [&](std::size_t ea, std::size_t eb) {
    const std::string_view sa = a.substr(at(a, al, ia), at(a, al, ea) - at(a, al, ia));
    const std::string_view sb = b.substr(at(b, bl, ib), at(b, bl, eb) - at(b, bl, ib));
    // Equal stretches, empty ones among them, are settled here without touching the budget.
    if (sa == sb) {
      append_chunk(out, sa, ChunkOp::Equal);
      return true;
    }
    return word_changes(sa, sb, budget, out);
  };
  for (const auto& [i, j] : unique_anchors(al, bl)) {
    // On failure out already holds the chunks of earlier stretches, so the caller must discard it.
    if (!stretch(i, j)) return false;
    append_chunk(out, al[i], ChunkOp::Equal);
    ia = i + 1;
    ib = j + 1;
  }
  // The stretch after the last anchor, which is both whole texts when they share no unique line.
  return stretch(al.size(), bl.size());
}

}  // namespace

FileDiff diff_file(std::string_view path, const std::optional<std::string>& old_text,
                   const std::optional<std::string>& new_text) {
  // Both sides are normalized first, so a change of line endings from CRLF to LF or a leading byte
  // order mark alone counts as no change.
  const auto a = old_text ? std::optional(store::record::normalize_text(*old_text)) : std::nullopt;
  const auto b = new_text ? std::optional(store::record::normalize_text(*new_text)) : std::nullopt;
  FileDiff d;
  if (!a && !b) {
    d.text = "no change";
    return d;
  }
  if (!a) return one_side(path, *b, true);
  if (!b) return one_side(path, *a, false);
  if (*a == *b) {
    d.text = "no change";
    return d;
  }
  auto lines = [&] {
    d.kind = DiffKind::Lines;
    d.lines = hunk_lines(*a, *b);
  };
  if (path.ends_with(".json")) {
    auto av = json::parse(*a), bv = json::parse(*b);
    if (!av || !bv) {
      lines();
    } else {
      d.kind = DiffKind::Json;
      diff_json("", &*av, &*bv, d.fields);
    }
  } else {
    const bool fa = a->size() >= 4 && a->starts_with("---\n");
    const bool fb = b->size() >= 4 && b->starts_with("---\n");
    // The front matter decides here, not the path: any non-JSON file that opens with "---" on both
    // sides is tried as a record.
    if (fa && fb) {
      auto ra = store::record::parse(*a), rb = store::record::parse(*b);
      if (!ra || !rb) {
        lines();
      } else {
        d.kind = DiffKind::Record;
        const Value va(ra->fields), vb(rb->fields);
        diff_json("", &va, &vb, d.fields);
        // Whitespace at the end of a body is not compared.
        const auto ta = text::trim_end(ra->body), tb = text::trim_end(rb->body);
        if (ta != tb) d.body = chunk_diff(ta, tb);
      }
    } else if (fa != fb || !markdown(path)) {
      lines();
    } else {
      d.kind = DiffKind::Text;
      d.body = chunk_diff(text::trim_end(*a), text::trim_end(*b));
    }
  }
  d.text = summary(d);
  return d;
}

FileDiff words(std::string_view path, const std::optional<std::string>& old_text,
               const std::optional<std::string>& new_text, std::size_t word_pairs) {
  FileDiff d = diff_file(path, old_text, new_text);
  // Created, deleted, unchanged and line-wise results are returned as they are. Past this point
  // both texts exist, so they can be dereferenced below.
  if ((d.kind != DiffKind::Text && d.kind != DiffKind::Record) || d.body.empty()) return d;
  // The two bodies as the comparison above read them.
  const std::string a = store::record::normalize_text(*old_text), b = store::record::normalize_text(*new_text);
  std::string body_a, body_b;
  if (d.kind == DiffKind::Record) {
    // diff_file parsed the same normalized text to reach the kind Record, so the result is used
    // without a check.
    body_a = std::string(text::trim_end(store::record::parse(a)->body));
    body_b = std::string(text::trim_end(store::record::parse(b)->body));
  } else {
    body_a = std::string(text::trim_end(a));
    body_b = std::string(text::trim_end(b));
  }
  std::vector<DiffChunk> fine;
  std::size_t budget = word_pairs;
  if (anchored_words(body_a, body_b, budget, fine)) {
    d.body = std::move(fine);
  } else {
    // Too far apart to compare word by word in bounded time: the lines.
    d.kind = DiffKind::Lines;
    // The fields go too, because the line listing covers the whole texts, front matter included.
    d.fields.clear();
    d.body.clear();
    d.lines = hunk_lines(a, b);
  }
  // The summary still describes the body that was just replaced, so it is built again.
  d.text = summary(d);
  return d;
}

json::Value to_json(const FileDiff& d) {
  json::Array fields, body, lines;
  // Indexed by ChangeOp, so the order must match that enum; chunk_ops below follows ChunkOp in the
  // same way.
  constexpr std::string_view ops[] = {"changed", "added", "removed"};
  for (const auto& f : d.fields) {
    json::Array added(f.added.begin(), f.added.end()), removed(f.removed.begin(), f.removed.end());
    json::Object o;
    o.push_back("key", f.key);
    o.push_back("op", ops[static_cast<int>(f.op)]);
    // An absent side is written as null, so a reader needs "op" to tell it from a value that is
    // null.
    o.push_back("before", f.before.value_or(Value()));
    o.push_back("after", f.after.value_or(Value()));
    o.push_back("added", Value(std::move(added)));
    o.push_back("removed", Value(std::move(removed)));
    fields.emplace_back(std::move(o));
  }
  constexpr std::string_view chunk_ops[] = {"equal", "insert", "delete"};
  for (const auto& c : d.body) {
    json::Object o;
    o.push_back("op", chunk_ops[static_cast<int>(c.op)]);
    o.push_back("text", c.text);
    body.emplace_back(std::move(o));
  }
  for (const auto& l : d.lines) {
    json::Object o;
    o.push_back("op", std::string(1, l.op));
    o.push_back("text", l.text);
    lines.emplace_back(std::move(o));
  }
  json::Object o;
  o.push_back("kind", kind_word(d.kind));
  o.push_back("fields", Value(std::move(fields)));
  o.push_back("body", Value(std::move(body)));
  o.push_back("lines", Value(std::move(lines)));
  o.push_back("text", d.text);
  return Value(std::move(o));
}

}  // namespace rez::sync::diff
