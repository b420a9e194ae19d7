/*
 * Keeps what is known about each tab in one bounded map and answers questions about it at a given
 * time. Changes reach an entry through entry_for, which makes room first and marks the entry as
 * touched, and answers are built by snapshot, which leaves out facts that have grown too old
 * without erasing them. The functions take the registry and the time as arguments, so the caller
 * locks the mutex and reads the clock. The second half works on screen rows: divider_drag_span
 * finds where to grab, drag_reports turns that into mouse reports, and write_drag sends them to
 * the terminal that terminal_for_tab picked.
 */
#include "terminals/tab_ui/tab_ui.hpp"

#include <algorithm>
#include <chrono>

#include "base/clock/clock.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "terminals/pty/pty.hpp"
#include "terminals/terminal_control/input.hpp"

namespace rez::tab_ui {

const json::Record<PendingIn>& PendingIn::json_record() {
  // Built on the first call and shared by reference afterwards. The quoted names are the keys on
  // the wire, so changing one changes what senders must send.
  static const auto r = json::record<PendingIn>(
      "PendingIn", json::field("id", &PendingIn::id), json::field("kind", &PendingIn::kind),
      json::field("title", &PendingIn::title), json::field("detail", &PendingIn::detail),
      json::field("agent", &PendingIn::agent), json::field("at", &PendingIn::at))
      .deny_unknown();
  return r;
}
const json::Record<PutBody>& PutBody::json_record() {
  static const auto r = json::record<PutBody>(
      "PutBody", json::field("want", &PutBody::want), json::field("shown", &PutBody::shown),
      json::field("note", &PutBody::note), json::field("columns", &PutBody::columns),
      json::field("limit", &PutBody::limit), json::field("docked", &PutBody::docked),
      json::field("pending", &PutBody::pending))
      .deny_unknown();
  return r;
}
const json::Record<WidthBody>& WidthBody::json_record() {
  static const auto r =
      json::record<WidthBody>("WidthBody", json::field("columns", &WidthBody::columns)).deny_unknown();
  return r;
}

namespace {

// The opt_ helpers turn an absent value into an explicit null, so view_json can write its keys
// whether or not there is a value.
json::Value opt_int(const std::optional<std::int64_t>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
json::Value opt_u16(const std::optional<std::uint16_t>& v) {
  return v ? json::Value(static_cast<std::uint64_t>(*v)) : json::Value(nullptr);
}
json::Value opt_bool(const std::optional<bool>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
json::Value opt_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

bool plain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
// Each accepted character is one ASCII byte, so the byte size is also the character count. "/" is
// not accepted, which is what lets tab_key use it as a separator.
bool plain(std::string_view s, std::size_t max) {
  return !s.empty() && s.size() <= max && std::all_of(s.begin(), s.end(), plain_char);
}

// Control characters count in either mode. Zero-width characters, direction marks and U+FEFF count
// only with invisible_too.
bool blanked(char32_t c, bool invisible_too) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (!invisible_too) return false;
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0xFEFF;
}

std::string clean(std::string_view in, std::size_t max, bool invisible_too) {
  std::string out;
  bool gap = false;
  while (!in.empty()) {
    const auto d = text::decode_step(in);
    in.remove_prefix(d.len);
    if (blanked(d.cp, invisible_too) || text::is_whitespace(d.cp)) {
      // A gap is only remembered here and written before the next kept character. Leading gaps are
      // dropped because out is still empty, and trailing ones because nothing follows: "  a \t b "
      // becomes "a b".
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    text::append_utf8(out, d.cp);
  }
  return std::string(text::truncate_chars(out, max));
}

// Room is made before the insert, so the map does not grow past kMaxTabs. The reference survives
// inserts of other keys, since std::map does not move its nodes, but not the erasing of its own
// entry.
TabUiEntry& entry_for(TabUiRegistry& r, std::string_view key) {
  make_room(r, key);
  auto it = r.entries.find(key);
  if (it == r.entries.end()) it = r.entries.emplace(std::string(key), TabUiEntry{}).first;
  it->second.touched = ++r.touches;
  return it->second;
}

// Zero means never set. The limit is inclusive: a report exactly for_ms old still counts.
bool believed(std::int64_t at, std::int64_t now, std::int64_t for_ms) { return at != 0 && now - at <= for_ms; }

// Compares in order and leaves out `at`, so the same prompts sent again with new times are not a
// change, while a reordered list is.
bool same_prompts(const std::vector<PendingPrompt>& a, const std::vector<PendingPrompt>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].id != b[i].id || a[i].kind != b[i].kind || a[i].title != b[i].title || a[i].detail != b[i].detail ||
        a[i].agent != b[i].agent)
      return false;
  return true;
}

std::vector<char32_t> chars_of(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    const auto d = text::decode_step(s);
    out.push_back(d.cp);
    s.remove_prefix(d.len);
  }
  return out;
}

// Answers true only for ranges listed as narrow; anything else counts as not one column, so
// divider_at gives up rather than miscounts. The kWide characters lie inside those ranges and must
// therefore be tested first.
bool one_column(char32_t c) {
  if (c < 0x80) return true;
  static constexpr char32_t kWide[] = {0x231A, 0x231B, 0x23E9, 0x23EA, 0x23EB, 0x23EC, 0x23F0, 0x23F3,
                                       0x2705, 0x270A, 0x270B, 0x2728, 0x274C, 0x274E, 0x2753, 0x2757};
  if (std::find(std::begin(kWide), std::end(kWide), c) != std::end(kWide)) return false;
  static constexpr std::pair<char32_t, char32_t> kNarrow[] = {{0x00A0, 0x02FF}, {0x2000, 0x200A}, {0x2010, 0x205F},
                                                              {0x2061, 0x20CF}, {0x2100, 0x23FF}, {0x2500, 0x25FF},
                                                              {0x2700, 0x27BF}, {0x2800, 0x28FF}};
  for (auto [lo, hi] : kNarrow)
    if (c >= lo && c <= hi) return true;
  return false;
}

// Columns and rows are 1-based. `end` is 'M' for a press or a move and 'm' for a release:
// report(0, 80, 21, 'M') gives ESC, then "[<0;80;21M".
std::string report(int button, std::uint64_t col, std::uint64_t row, char end) {
  return "\x1b[<" + std::to_string(button) + ";" + std::to_string(col) + ";" + std::to_string(row) + end;
}

}  // namespace

// Absent optional fields are left out here, unlike in view_json, where they appear as null.
json::Value prompt_json(const PendingPrompt& p) {
  json::Object o;
  o.push_back("id", p.id);
  o.push_back("kind", p.kind);
  o.push_back("title", p.title);
  if (p.detail) o.push_back("detail", *p.detail);
  if (p.agent) o.push_back("agent", *p.agent);
  if (p.at) o.push_back("at", *p.at);
  return json::Value(std::move(o));
}

json::Value view_json(const TabUiView& v) {
  json::Object o;
  o.push_back("tab", v.tab);
  o.push_back("project", v.project);
  o.push_back("want", v.want ? json::Value(*v.want == Want::Show ? "show" : "hide") : json::Value(nullptr));
  o.push_back("wantAt", opt_int(v.want_at));
  o.push_back("shown", opt_bool(v.shown));
  o.push_back("shownAt", opt_int(v.shown_at));
  o.push_back("note", opt_text(v.note));
  o.push_back("seenAt", opt_int(v.seen_at));
  o.push_back("columns", opt_u16(v.columns));
  o.push_back("limit", opt_u16(v.limit));
  o.push_back("docked", opt_bool(v.docked));
  o.push_back("columnsAt", opt_int(v.columns_at));
  json::Array pending;
  for (const auto& p : v.pending) pending.push_back(prompt_json(p));
  o.push_back("pending", json::Value(std::move(pending)));
  o.push_back("pendingAt", opt_int(v.pending_at));
  o.push_back("rev", v.rev);
  o.push_back("updatedAt", v.updated_at);
  return json::Value(std::move(o));
}

// The object is never deleted, so no destructor can run at exit while another thread still uses
// the map or its mutex.
TabUiRegistry& registry() {
  static TabUiRegistry* r = new TabUiRegistry;  // lives until the process ends
  return *r;
}

bool is_plain_id(std::string_view s) { return plain(s, 128); }

Result<std::string, api::ApiError> tab_key(std::string_view tab, const std::optional<std::string>& project) {
  if (!plain(tab, 64))
    return std::unexpected(
        api::ApiError{400, "'" + std::string(tab) + "' is not a tab id (letters, digits, _ and -, at most 64)"});
  if (!project)
    return std::unexpected(
        api::ApiError{400, "send the project the tab belongs to (?project=...): tab ids repeat across projects"});
  if (!is_plain_id(*project))
    return std::unexpected(
        api::ApiError{400, "'" + *project + "' is not a project id (letters, digits, _ and -, at most 128)"});
  // Neither part can contain "/", so snapshot can split the key at the first slash, and the prefix
  // "a/" in list_waiting_tabs cannot match project "ab".
  return *project + "/" + std::string(tab);
}

std::string clean_text(std::string_view text, std::size_t max) { return clean(text, max, true); }

// All or nothing: one prompt with a bad id, kind or title refuses the whole list. The size limit
// is checked before duplicates are dropped, so thirteen copies of one prompt are refused too.
Result<std::vector<PendingPrompt>, api::ApiError> check_pending(const std::vector<PendingIn>& in, std::int64_t now) {
  if (in.size() > kMaxPending)
    return std::unexpected(api::ApiError{400, "pending holds at most " + std::to_string(kMaxPending) +
                                                  " prompts, not " + std::to_string(in.size())});
  std::vector<PendingPrompt> out;
  for (const auto& p : in) {
    PendingPrompt k;
    k.id = clean_text(p.id, 128);
    if (k.id.empty()) return std::unexpected(api::ApiError{400, "a pending prompt needs an id"});
    if (p.kind != "ask" && p.kind != "permission" && p.kind != "plan")
      return std::unexpected(api::ApiError{
          400, "a pending prompt's kind is ask, permission or plan, not '" + clean_text(p.kind, 24) + "'"});
    k.kind = p.kind;
    k.title = clean_text(p.title, 200);
    if (k.title.empty()) return std::unexpected(api::ApiError{400, "a pending prompt needs a title"});
    // Ids are compared after cleaning, and the first prompt with an id wins. Later ones are
    // dropped without an error, but only once their own kind and title have passed.
    if (std::any_of(out.begin(), out.end(), [&](const PendingPrompt& e) { return e.id == k.id; })) continue;
    if (p.detail)
      if (auto d = clean_text(*p.detail, 400); !d.empty()) k.detail = std::move(d);
    if (p.agent)
      if (auto a = clean_text(*p.agent, 64); !a.empty()) k.agent = std::move(a);
    // A time that is zero, negative or more than a day ahead is dropped, and the prompt is kept
    // without it. Testing for a positive value first also keeps the subtraction from overflowing.
    if (p.at && *p.at > 0 && *p.at - now <= kAtAheadMs) k.at = p.at;
    out.push_back(std::move(k));
  }
  return out;
}

api::ApiError conflict(std::string sentence) { return api::ApiError{409, std::move(sentence)}; }

void make_room(TabUiRegistry& r, std::string_view key) {
  // A key already present needs no room, so updating a known tab in a full registry evicts
  // nothing.
  if (r.entries.size() < kMaxTabs || r.entries.find(key) != r.entries.end()) return;
  auto oldest = std::min_element(r.entries.begin(), r.entries.end(),
                                 [](const auto& a, const auto& b) { return a.second.touched < b.second.touched; });
  r.entries.erase(oldest);
}

// Wishes, widths and prompts each have their own age limit, while shown, note and seen_at do not
// expire. Expiry happens only in the view: the entry stays as it is, and neither rev nor
// updated_at moves when a fact lapses.
TabUiView snapshot(const TabUiEntry& e, std::string_view key, std::int64_t now) {
  TabUiView v;
  const auto slash = key.find('/');
  v.project = std::string(key.substr(0, slash));
  v.tab = slash == std::string_view::npos ? std::string() : std::string(key.substr(slash + 1));
  if (e.want && now - e.want_at <= kWishMs) {
    v.want = e.want;
    v.want_at = e.want_at;
  }
  if (e.shown) {
    v.shown = e.shown;
    v.shown_at = e.shown_at;
  }
  v.note = e.note;
  if (e.seen_at != 0) v.seen_at = e.seen_at;
  // A report with all three fields absent counts as no report, so its time is not shown either.
  const bool reported = e.width.columns || e.width.limit || e.width.docked;
  if (reported && now - e.columns_at <= kWidthMs) {
    v.columns = e.width.columns;
    v.limit = e.width.limit;
    v.docked = e.width.docked;
    v.columns_at = e.columns_at;
  }
  if (!e.pending.empty() && believed(e.pending_at, now, kPendingMs)) {
    v.pending = e.pending;
    v.pending_at = e.pending_at;
  }
  v.rev = e.rev;
  v.updated_at = e.updated_at;
  return v;
}

// Only a poll creates an entry. Another read of an unknown tab answers from an empty entry with
// rev 0 and stores nothing, but a read of a known tab still counts as a touch and delays its
// eviction. Neither kind moves rev.
TabUiView view_tab(TabUiRegistry& r, std::string_view key, bool poll, std::int64_t now) {
  if (poll) {
    auto& e = entry_for(r, key);
    e.seen_at = now;
    return snapshot(e, key, now);
  }
  auto it = r.entries.find(key);
  if (it == r.entries.end()) return snapshot(TabUiEntry{}, key, now);
  it->second.touched = ++r.touches;
  return snapshot(it->second, key, now);
}

TabUiView apply_wish(TabUiRegistry& r, std::string_view key, std::optional<Want> want, std::optional<bool> shown,
                     const std::optional<std::string>& note, std::int64_t now) {
  auto& e = entry_for(r, key);
  if (want) {
    e.want = want;
    e.want_at = now;
  }
  if (shown) {
    e.shown = shown;
    e.shown_at = now;
    // The note belongs to the latest shown report: a new report without one clears the old note,
    // and a note sent without shown is ignored.
    e.note.reset();
    if (note)
      if (auto n = clean(*note, 160, false); !n.empty()) e.note = std::move(n);
  }
  // A wish is dropped once a report agrees with it, but only a report at least as new as the wish.
  // With shown = true from time 1000 and a Show wish at 2000, the wish stays until a report
  // arrives at 2000 or later. Sent together in one call they carry the same time, so an agreeing
  // pair clears at once.
  if (e.want && e.shown && ((*e.want == Want::Show) == *e.shown) && e.shown_at >= e.want_at) {
    e.want.reset();
    e.want_at = 0;
  }
  ++e.rev;
  e.updated_at = now;
  return snapshot(e, key, now);
}

TabUiView apply_width_report(TabUiRegistry& r, std::string_view key, const WidthReport& report, std::int64_t now) {
  auto& e = entry_for(r, key);
  e.width = report;
  e.columns_at = now;
  // Once the action's own time is over, a width report releases the hold early instead of letting
  // kHoldAfterMs run out. A report that arrives during the action leaves the hold in place.
  if (now >= e.action_ends_at) e.hold_until = 0;
  ++e.rev;
  e.updated_at = now;
  return snapshot(e, key, now);
}

std::pair<TabUiView, bool> apply_pending(TabUiRegistry& r, std::string_view key, std::vector<PendingPrompt> list,
                                         std::int64_t now) {
  auto& e = entry_for(r, key);
  const bool was_believed = believed(e.pending_at, now, kPendingMs);
  // A lapsed list had already vanished from the views, so it is compared as if empty: the same
  // prompts arriving again after the lapse are a change, and an empty list is not.
  const bool changed = was_believed ? !same_prompts(e.pending, list) : !list.empty();
  e.pending = std::move(list);
  // Stamped even when nothing changed, so repeating the same list keeps it believed without moving
  // rev.
  e.pending_at = now;
  if (changed) {
    ++e.rev;
    e.updated_at = now;
  }
  return {snapshot(e, key, now), changed};
}

// The tab must already have an entry; none is created here. Test and grant are one step only while
// the caller holds the mutex. An action of 300 ms granted at 1000 ends at 1300 and holds the tab
// until 1800, unless a width report from 1300 on frees it sooner.
bool begin_action(TabUiRegistry& r, std::string_view key, std::int64_t now, std::int64_t duration_ms) {
  auto it = r.entries.find(key);
  if (it == r.entries.end() || now < it->second.hold_until) return false;
  it->second.action_ends_at = now + duration_ms;
  it->second.hold_until = now + duration_ms + kHoldAfterMs;
  it->second.touched = ++r.touches;
  return true;
}

std::vector<std::pair<std::string, TabUiView>> list_waiting_tabs(const TabUiRegistry& r, std::string_view project,
                                                                 std::int64_t now) {
  std::vector<std::pair<std::string, TabUiView>> out;
  const std::string prefix = std::string(project) + "/";
  // The map is ordered by key, so a project's tabs lie next to each other and the scan stops at
  // the first other prefix. Listing does not touch the entries, so it does not protect them from
  // eviction.
  for (auto it = r.entries.lower_bound(prefix); it != r.entries.end() && it->first.starts_with(prefix); ++it) {
    auto v = snapshot(it->second, it->first, now);
    if (!v.pending.empty()) out.emplace_back(it->first.substr(prefix.size()), std::move(v));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// seen_at is stamped only by polls, so a tab that merely sends reports does not count as
// listening.
bool mod_listens(const TabUiView& v, std::int64_t now) { return v.seen_at && now - *v.seen_at <= kListensMs; }

std::optional<std::string> prompt_refusal(const std::vector<std::string>& rows, std::uint64_t cursor_row,
                                          std::uint64_t cursor_col) {
  static constexpr std::string_view kMark = "\u276F";
  // Searches from the bottom up, and the lowest row that starts with a prompt mark decides alone;
  // marks higher up are not looked at.
  for (std::size_t i = rows.size(); i-- > 0;) {
    const std::string_view row = rows[i];
    const std::string_view rest = text::trim_start(row);
    if (!rest.starts_with(kMark) && !rest.starts_with("> ")) continue;
    // The 0-based column where input starts: the indent plus two, for the mark and the space after
    // it.
    const std::uint64_t input_col = text::char_count(row.substr(0, row.size() - rest.size())) + 2;
    std::string_view typed = rest;
    for (;;) {
      if (typed.starts_with(kMark))
        typed.remove_prefix(kMark.size());
      else if (typed.starts_with(">"))
        typed.remove_prefix(1);
      else
        break;
    }
    typed = text::trim(typed);
    if (typed.empty()) return std::nullopt;
    std::string_view word = typed.substr(0, std::min(typed.size(), typed.find_first_of(" \t")));
    // A first word of digits and dots, as in "1. Yes", is taken as a menu choice. This comes
    // before the cursor test, so a menu is refused wherever the cursor stands.
    if (word.ends_with('.')) {
      while (word.ends_with('.')) word.remove_suffix(1);
      if (!word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "the program is asking a question that wants a key";
    }
    // Text with the cursor still at or before the input start does not count as typed. For an
    // unindented row the start is column 2: a cursor at 2 means free, at 7 it means something was
    // typed.
    if (i == cursor_row && cursor_col <= input_col) return std::nullopt;
    return "there is something typed in the prompt";
  }
  return "REZ cannot see the program's prompt on this screen";
}

// The index into the decoded characters equals the screen column only if each character before it
// is one column wide, so any other character there makes the answer false.
bool divider_at(std::string_view row, std::uint64_t column) {
  if (column == 0) return false;
  const auto chars = chars_of(row);
  if (chars.size() < column) return false;
  for (std::uint64_t i = 0; i + 1 < column; ++i)
    if (!one_column(chars[i])) return false;
  return chars[column - 1] == U'\u2502';
}

Result<DividerSpan, std::string> divider_drag_span(std::uint64_t columns, std::uint64_t width, std::uint64_t wanted,
                                                   const std::vector<std::string>& rows, std::size_t count) {
  if (width >= columns)
    return std::unexpected("the pane's width (" + std::to_string(width) + ") does not fit a terminal " +
                           std::to_string(columns) + " columns wide");
  if (wanted >= columns)
    return std::unexpected(std::to_string(wanted) + " columns do not fit a terminal " + std::to_string(columns) +
                           " columns wide");
  // The pane lies to the right of the divider. With 120 columns, a width of 40 and 50 wanted, the
  // divider goes from column 80 to 70. The checks above keep these unsigned subtractions from
  // wrapping and both results at 1 or more.
  const std::uint64_t from = columns - width, to = columns - wanted;
  const auto n = static_cast<std::int64_t>(count);
  const std::int64_t m = n / 2;
  const auto tries = [&](std::int64_t r) {
    // Leaves out the top two and the bottom six rows, so a count below 9 finds nothing. The check
    // against rows.size() is needed because count may be larger than the rows given.
    return r > 1 && r < n - 6 && r < static_cast<std::int64_t>(rows.size()) &&
           divider_at(rows[static_cast<std::size_t>(r)], from);
  };
  // Goes outward from the middle, trying the lower row first: for a count of 40 that is 20, 21,
  // 19, 22, 18 and so on.
  for (std::int64_t d = 0; d <= n; ++d) {
    for (std::int64_t r : {m + d, m - d}) {
      if (d == 0 && r != m) continue;
      if (tries(r)) return DividerSpan{static_cast<std::uint64_t>(r + 1), from, to};
      if (d == 0) break;
    }
  }
  return std::unexpected(
      std::string("the pane's divider is not where the pane's width says it is (the pane moved a moment ago: try again)"));
}

std::vector<std::string> drag_reports(std::uint64_t from, std::uint64_t to, std::uint64_t row) {
  std::vector<std::string> out{report(0, from, row, 'M')};
  const auto f = static_cast<std::int64_t>(from), t = static_cast<std::int64_t>(to);
  // At most four moves, and no more than the distance. If both columns are equal, s is 0 and the
  // loop with its division is skipped, leaving a press and a release. From 80 to 70 the moves are
  // 78, 75, 73 and 70, so the last one lands on the target. Signed numbers are needed for drags to
  // the left.
  const std::int64_t s = std::min<std::int64_t>(t > f ? t - f : f - t, 4);
  for (std::int64_t k = 1; k <= s; ++k) out.push_back(report(32, static_cast<std::uint64_t>(f + k * (t - f) / s), row, 'M'));
  out.push_back(report(0, to, row, 'm'));
  return out;
}

Result<pty::TerminalInfo, api::ApiError> terminal_for_tab(std::string_view tab, std::string_view project) {
  std::optional<pty::TerminalInfo> best;
  for (auto& t : pty::list_terminals()) {
    if (t.tab_id != tab || t.project_id != project || t.exit_code || t.is_run) continue;
    // With equal start times the one later in the list wins.
    if (!best || t.started_at >= best->started_at) best = std::move(t);
  }
  if (!best) return std::unexpected(api::ApiError{404, "No terminal is open for this tab."});
  return std::move(*best);
}

namespace {
// The tab's own actions take the terminal's claim like every other writer,
// so they never type into what a person or a seat is typing.
constexpr std::string_view kWriter = "tab-ui";
}  // namespace

// Sleeps between its two writes, so calling it with the registry's mutex held would stall the
// other tabs as well.
Result<bool, std::string> type_open_command(const std::string& terminal_id) {
  using terminal_input::Wrote;
  auto w = terminal_input::write_as(terminal_id, kWriter, "/interactive");
  if (w.wrote == Wrote::Busy) return false;
  if (w.wrote == Wrote::Failed) return std::unexpected(std::move(w.error));
  clock::sleep_for(std::chrono::milliseconds(250));
  w = terminal_input::write_as(terminal_id, kWriter, "\r");
  // Busy is an error here rather than false, because the command text is already in the terminal
  // and false promises that nothing was written.
  if (w.wrote == Wrote::Busy) return std::unexpected(std::string(kBusy));
  if (w.wrote == Wrote::Failed) return std::unexpected(std::move(w.error));
  return true;
}

Result<bool, std::string> write_drag(const std::string& terminal_id, const std::vector<std::string>& reports) {
  using terminal_input::Wrote;
  std::optional<std::string> first_error;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const bool last = i + 1 == reports.size();
    // After an error the moves are skipped, but the last report must still go: it is the release,
    // and without it the program would go on seeing the button as held.
    if (first_error && !last) continue;
    if (i > 0) clock::sleep_for(std::chrono::milliseconds(30));
    auto w = terminal_input::write_as(terminal_id, kWriter, reports[i]);
    if (w.wrote == Wrote::Busy && i == 0) return false;  // nothing pressed, nothing to release
    if (w.wrote == Wrote::Busy && !first_error) first_error = std::string(kBusy);
    // Only the first error is kept, so a failure of the release does not replace the one that
    // broke the drag.
    if (w.wrote == Wrote::Failed && !first_error) first_error = std::move(w.error);
  }
  if (first_error) return std::unexpected(*first_error);
  return true;
}

}  // namespace rez::tab_ui

REZ_JSON_RECORD(rez::tab_ui::PendingIn);
REZ_JSON_RECORD(rez::tab_ui::PutBody);
REZ_JSON_RECORD(rez::tab_ui::WidthBody);
