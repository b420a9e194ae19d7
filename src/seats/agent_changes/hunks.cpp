/*
 * Turns an old and a new text, or a stored JSON value, into hunks and prints hunks as a unified
 * diff. line_hunks compares line by line and adds context, while replace_hunk and added_file_hunks
 * sign whole texts without comparing. Each hunk line starts with its sign, and unified_diff counts
 * additions and removals from that character alone. It also ends each line itself, so the makers
 * split or strip newlines first. A hunk whose four numbers are 0 has no known place and gets a
 * bare header.
 */
#include "seats/agent_changes/hunks.hpp"

#include <algorithm>
#include <cmath>

#include "base/json/record.hpp"
#include "sync/text_merge/text_merge.hpp"

namespace rez::agent_changes {

// Built on the first call and shared afterwards. The names must stay the same as those
// hunk_from_json looks up, or written hunks no longer read back.
const json::Record<ChangeHunk>& ChangeHunk::json_record() {
  static const auto r = json::record<ChangeHunk>(
      "ChangeHunk", json::field("lines", &ChangeHunk::lines), json::field("oldStart", &ChangeHunk::oldStart),
      json::field("oldLines", &ChangeHunk::oldLines), json::field("newStart", &ChangeHunk::newStart),
      json::field("newLines", &ChangeHunk::newLines));
  return r;
}

namespace {

std::string signed_line_hunks(char sign, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::string s(1, sign);
  s += line;
  return s;
}

// Yields one piece more than there are newlines: "x\n" gives "x" and "", and an empty text gives
// one empty piece. The pieces are views into t and must not outlive it.
std::vector<std::string_view> pieces_hunks(std::string_view t) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    const auto nl = t.find('\n', at);
    if (nl == std::string_view::npos) {
      out.push_back(t.substr(at));
      return out;
    }
    out.push_back(t.substr(at, nl - at));
    at = nl + 1;
  }
}

}  // namespace

// Relies on the changes being in ascending order, with base_start..base_end a half-open range of
// old lines, empty for a pure insertion. Equal texts give no hunks.
std::vector<ChangeHunk> line_hunks(std::string_view old_text, std::string_view new_text) {
  const auto a = merge_text::split_lines(old_text);
  const auto b = merge_text::split_lines(new_text);
  const auto changes = merge_text::diff_lines(a, b);
  std::vector<ChangeHunk> out;
  std::size_t budget = 0;
  std::size_t i = 0;
  while (i < changes.size() && out.size() < kMaxHunks) {
    // A group: changes whose gaps of unchanged lines are at most twice the context.
    std::size_t j = i;
    while (j + 1 < changes.size() && changes[j + 1].base_start - changes[j].base_end <= 2 * kHunkContext) ++j;
    // Where the new text stands at the group's first change.
    std::ptrdiff_t delta = 0;
    for (std::size_t k = 0; k < i; ++k)
      delta += static_cast<std::ptrdiff_t>(changes[k].lines.size()) -
               static_cast<std::ptrdiff_t>(changes[k].base_end - changes[k].base_start);
    // The test keeps the unsigned subtraction from wrapping for a change in the first three lines.
    const std::size_t old_from = changes[i].base_start >= kHunkContext ? changes[i].base_start - kHunkContext : 0;
    const std::size_t old_to = std::min(a.size(), changes[j].base_end + kHunkContext);
    ChangeHunk h;
    // pos walks the old lines, and new_count counts context and added lines but not removed ones.
    // One replaced line amid full context gives 8 entries, 7 old and 7 new.
    std::size_t pos = old_from, new_count = 0;
    for (std::size_t k = i; k <= j; ++k) {
      for (; pos < changes[k].base_start; ++pos, ++new_count) h.lines.push_back(signed_line_hunks(' ', a[pos]));
      for (; pos < changes[k].base_end; ++pos) h.lines.push_back(signed_line_hunks('-', a[pos]));
      for (const auto& l : changes[k].lines) {
        h.lines.push_back(signed_line_hunks('+', l));
        ++new_count;
      }
    }
    // This cannot run into the next group, whose first change lies more than 6 lines on and takes
    // 3 of them as its own context.
    for (; pos < old_to; ++pos, ++new_count) h.lines.push_back(signed_line_hunks(' ', a[pos]));
    // A hunk is kept whole or not at all, and the first that does not fit ends the list.
    if (budget + h.lines.size() > kHunkLineBudget) break;
    budget += h.lines.size();
    const auto new_from = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(old_from) + delta);
    h.oldStart = static_cast<std::uint32_t>(old_from + 1);
    h.oldLines = static_cast<std::uint32_t>(old_to - old_from);
    h.newStart = static_cast<std::uint32_t>(new_from + 1);
    h.newLines = static_cast<std::uint32_t>(new_count);
    out.push_back(std::move(h));
    i = j + 1;
  }
  return out;
}

// The starts stay 0, because the two texts do not tell where in a file they stand.
ChangeHunk replace_hunk(std::string_view old_text, std::string_view new_text) {
  ChangeHunk h;
  const auto o = pieces_hunks(old_text);
  const auto n = pieces_hunks(new_text);
  for (auto p : o) h.lines.push_back("-" + std::string(p));
  for (auto p : n) h.lines.push_back("+" + std::string(p));
  h.oldLines = static_cast<std::uint32_t>(o.size());
  h.newLines = static_cast<std::uint32_t>(n.size());
  return h;
}

// One final newline is dropped, so "a\nb\n" is two lines, not three. A text over the budget is cut
// to its first 20000 lines, and newLines counts those kept.
std::vector<ChangeHunk> added_file_hunks(std::string_view text) {
  if (text.empty()) return {};
  if (text.ends_with('\n')) text.remove_suffix(1);
  auto p = pieces_hunks(text);
  if (p.size() > kHunkLineBudget) p.resize(kHunkLineBudget);
  ChangeHunk h;
  for (auto s : p) h.lines.push_back("+" + std::string(s));
  h.newStart = 1;
  h.newLines = static_cast<std::uint32_t>(p.size());
  return {std::move(h)};
}

// A missing member, or one that is not a whole number from 0 up, gives 0. Larger values stop at
// the 32-bit maximum: 5000000000 becomes 4294967295.
std::uint32_t json_count(const json::Value& v, std::string_view member) {
  const json::Value* x = v.is_object() ? v.as_object().find(member) : nullptr;
  if (!x) return 0;
  std::uint64_t u = 0;
  if (x->get_u64(u)) return static_cast<std::uint32_t>(std::min<std::uint64_t>(u, 4294967295u));
  double d = 0;
  // NaN fails d >= 0. The limit is tested before the cast, since converting a double out of range
  // is undefined.
  if (x->is_float() && x->get_f64(d) && d >= 0 && std::floor(d) == d)
    return d >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(d);
  return 0;
}

std::optional<ChangeHunk> hunk_from_json(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::Value* lines = v.as_object().find("lines");
  if (!lines || !lines->is_array()) return std::nullopt;
  ChangeHunk h;
  // Entries that are not strings are passed over, and a list with none left gives no hunk.
  for (const auto& e : lines->as_array())
    if (const std::string* s = e.get_string()) h.lines.push_back(*s);
  if (h.lines.empty()) return std::nullopt;
  h.oldStart = json_count(v, "oldStart");
  h.oldLines = json_count(v, "oldLines");
  h.newStart = json_count(v, "newStart");
  h.newLines = json_count(v, "newLines");
  return h;
}

UnifiedDiff unified_diff(std::string_view path, bool new_file, const std::vector<ChangeHunk>& hunks) {
  UnifiedDiff d;
  d.text = new_file ? "--- /dev/null\n+++ b/" + std::string(path) + "\n"
                    : "--- a/" + std::string(path) + "\n+++ b/" + std::string(path) + "\n";
  for (const auto& h : hunks) {
    if (h.oldStart || h.oldLines || h.newStart || h.newLines)
      d.text += "@@ -" + std::to_string(h.oldStart) + "," + std::to_string(h.oldLines) + " +" +
                std::to_string(h.newStart) + "," + std::to_string(h.newLines) + " @@\n";
    else
      d.text += "@@ @@\n";
    for (const auto& l : h.lines) {
      d.text += l;
      d.text.push_back('\n');
      if (l.starts_with('-')) ++d.removed;
      else if (l.starts_with('+')) ++d.added;
    }
  }
  return d;
}

}  // namespace rez::agent_changes
