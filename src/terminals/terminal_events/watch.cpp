#include "terminals/terminal_events/watch.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>

#include "base/json/record.hpp"
#include "base/text/label.hpp"
#include "base/text/text.hpp"
#include "term/vt/rowtext.hpp"

namespace rez::terminal_events {

const json::Record<PatternSpec>& PatternSpec::json_record() {
  static const auto r = json::record<PatternSpec>(
      "PatternSpec", json::field("id", &PatternSpec::id), json::field("text", &PatternSpec::text),
      json::field("regex", &PatternSpec::regex).defaulted(),
      json::field("caseSensitive", &PatternSpec::case_sensitive).defaulted(),
      json::field("cooldownMs", &PatternSpec::cooldown_ms).defaulted().skip_if_empty())
                            .deny_unknown();
  return r;
}

const json::Record<Watchers>& Watchers::json_record() {
  static const auto r = json::record<Watchers>("Watchers", json::field("idleSec", &Watchers::idle_sec).defaulted().skip_if_empty(),
                                               json::field("patterns", &Watchers::patterns).defaulted())
                            .deny_unknown();
  return r;
}

namespace {

// The compiled program and the lazy automaton's cache share one budget in
// RE2: a 256 KiB program and a 1 MiB cache.
constexpr std::int64_t kPatternMemory = 0x40000 + 0x100000;
constexpr std::int64_t kCooldownDefault = 30000, kCooldownLeast = 1000;
constexpr std::size_t kExcerptChars = 160;

bool good_id(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

std::int64_t cooldown_of(const PatternSpec& p) {
  if (!p.cooldown_ms) return kCooldownDefault;
  return std::max<std::int64_t>(kCooldownLeast, static_cast<std::int64_t>(std::min<std::uint64_t>(*p.cooldown_ms, INT64_MAX)));
}

Event active_event() { return {"active", {}}; }

// Whether the expression can be searched for in rows joined by "\n":
// where ^ and $ then match at every line's ends and nothing matches a "\n",
// a match found is a match inside one row. Refused when it names the text's
// own ends or sets the m flag itself.
bool joinable(std::string_view expr) {
  for (std::size_t i = 0; i + 1 < expr.size(); ++i) {
    if (expr[i] == '\\' && (expr[i + 1] == 'A' || expr[i + 1] == 'z')) return false;
    if (expr[i] == '(' && expr[i + 1] == '?') {
      for (std::size_t j = i + 2; j < expr.size() && expr[j] != ')' && expr[j] != ':'; ++j)
        if (expr[j] == 'm') return false;
    }
  }
  return true;
}

std::shared_ptr<const re2::RE2> lines_expression(const std::string& expr, const RE2::Options& base) {
  if (!joinable(expr)) return nullptr;
  RE2::Options opts = base;
  opts.set_never_nl(true);
  auto re = std::make_shared<const RE2>("(?m)(?:" + expr + ")", opts);
  return re->ok() ? re : nullptr;
}

}  // namespace

Result<std::vector<PatternWatcher>, std::string> compile_watchers(const Watchers& w) {
  if (w.patterns.size() > kMaxPatterns)
    return std::unexpected("at most " + std::to_string(kMaxPatterns) + " patterns per terminal");
  std::vector<PatternWatcher> out;
  for (std::size_t i = 0; i < w.patterns.size(); ++i) {
    const auto& p = w.patterns[i];
    for (std::size_t j = 0; j < i; ++j)
      if (w.patterns[j].id == p.id) return std::unexpected("pattern id '" + p.id + "' is used twice");
    if (!good_id(p.id)) return std::unexpected("pattern id '" + p.id + "' must be 1-32 letters, digits, '_', '-' or '.'");
    if (p.text.empty() || p.text.size() > 512) return std::unexpected("pattern '" + p.id + "' must be 1-512 bytes");
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_case_sensitive(p.case_sensitive);
    opts.set_max_mem(kPatternMemory);
    const std::string expr = p.regex ? p.text : RE2::QuoteMeta(p.text);
    auto re = std::make_shared<const RE2>(expr, opts);
    if (!re->ok()) return std::unexpected("pattern '" + p.id + "': " + re->error());
    auto lines = lines_expression(expr, opts);
    out.push_back(PatternWatcher{p, false, 0, std::move(re), std::move(lines)});
  }
  if (w.idle_sec && *w.idle_sec > kMaxIdleSec) return std::unexpected(std::string("idleSec is at most 86400"));
  return out;
}

void install_watchers(WatchState& st, const Watchers& w, std::vector<PatternWatcher> compiled) {
  st.idle_ms = w.idle_sec ? static_cast<std::int64_t>(*w.idle_sec) * 1000 : kDefaultIdleMs;
  for (auto& n : compiled) {
    for (const auto& old : st.patterns) {
      if (old.spec == n.spec) {
        n.fired = old.fired;
        n.last_fired_at = old.last_fired_at;
        break;
      }
    }
  }
  st.patterns = std::move(compiled);
}

Watchers view_of(const WatchState& st) {
  Watchers w;
  if (st.idle_ms != kDefaultIdleMs) w.idle_sec = static_cast<std::uint64_t>(st.idle_ms / 1000);
  for (const auto& p : st.patterns) w.patterns.push_back(p.spec);
  return w;
}

std::vector<Row> logical_rows(const std::vector<vt::RowText>& lines, std::uint64_t first_row) {
  std::vector<Row> out;
  bool continues = false;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (continues && !out.empty())
      out.back().text += lines[n].text;
    else
      out.push_back(Row{first_row + n, lines[n].text});
    continues = lines[n].wrapped;
  }
  return out;
}

namespace {

// A logical row of a look, its text in the look's buffer.
struct RowView {
  std::uint64_t row = 0;
  std::string_view text;
};

// The lines lie back to back in one buffer, so a row joined across soft
// wraps is one span of it.
void logical_views(const vt::RowTexts& lines, std::uint64_t first_row, std::vector<RowView>& out) {
  out.clear();
  const std::string_view all(lines.text);
  bool continues = false;
  for (std::size_t n = 0; n < lines.lines.size(); ++n) {
    const std::size_t from = lines.begin_of(n), to = lines.lines[n].end;
    if (continues && !out.empty())
      out.back().text = all.substr(static_cast<std::size_t>(out.back().text.data() - all.data()),
                                   out.back().text.size() + (to - from));
    else
      out.push_back(RowView{first_row + n, all.substr(from, to - from)});
    continues = lines.lines[n].wrapped;
  }
}

// The rows of this look whose text it holds more often than the previous
// look did, in order; the previous look becomes this one. One open-address
// table of both looks' counts, kept per thread with every slot free between
// calls: a call frees the slots it took, and reads only those.
void new_rows(WatchState& st, const std::vector<RowView>& rows, std::vector<const RowView*>& fresh) {
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t now = 0, before = 0;
    bool used = false;
  };
  thread_local std::vector<Slot> table;
  thread_local std::vector<std::size_t> taken;
  std::size_t size = 16;
  while (size < 2 * (rows.size() + st.previous.size())) size *= 2;
  if (table.size() < size) table.assign(size, Slot{});
  taken.clear();
  taken.reserve(rows.size() + st.previous.size());
  fresh.clear();
  fresh.reserve(rows.size());
  const std::size_t mask = table.size() - 1;
  // The slots taken are freed however the call ends.
  struct Free {
    ~Free() {
      for (std::size_t i : taken) table[i] = Slot{};
    }
  } free_taken;
  const auto slot = [&](std::uint64_t h) -> Slot& {
    std::size_t i = static_cast<std::size_t>(h ^ (h >> 29)) & mask;
    while (table[i].used && table[i].hash != h) i = (i + 1) & mask;
    Slot& s = table[i];
    if (!s.used) {
      s.used = true;
      s.hash = h;
      taken.push_back(i);
    }
    return s;
  };
  for (const auto& [h, count] : st.previous) slot(h).before = count;
  const std::hash<std::string_view> hash;
  for (const auto& r : rows) {
    Slot& s = slot(hash(r.text));
    if (++s.now > s.before) fresh.push_back(&r);
  }
  std::size_t kept = 0;
  for (std::size_t i : taken) kept += table[i].now > 0;
  st.previous.clear();
  st.previous.reserve(kept);
  for (std::size_t i : taken)
    if (table[i].now > 0) st.previous.emplace_back(table[i].hash, table[i].now);
}

// The new rows, one per line of one text, for the expressions that search
// them all at once: a search per watcher instead of one per row.
struct JoinedRows {
  std::string text;
  std::vector<std::size_t> starts;  // of each row's line

  void fill(const std::vector<const RowView*>& rows) {
    text.clear();
    starts.clear();
    for (const RowView* r : rows) {
      if (!starts.empty()) text.push_back('\n');
      starts.push_back(text.size());
      text.append(r->text);
    }
  }
  std::size_t row_at(std::size_t offset) const {
    return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin()) - 1;
  }
};

// The first of the rows from `from` on that the watcher's expression
// matches, with the match; rows.size() for none. The joined search only
// finds the row: its match is taken from the row's own search, and a row it
// names that does not match on its own is passed over.
std::size_t first_match(const PatternWatcher& w, const std::vector<const RowView*>& rows, const JoinedRows* joined,
                        re2::StringPiece& m) {
  std::size_t i = 0;
  while (i < rows.size()) {
    if (joined && w.lines_re) {
      re2::StringPiece hit;
      const re2::StringPiece all(joined->text);
      if (!w.lines_re->Match(all, joined->starts[i], all.size(), RE2::UNANCHORED, &hit, 1)) return rows.size();
      i = std::max(i, joined->row_at(static_cast<std::size_t>(hit.data() - all.data())));
    }
    const re2::StringPiece text(rows[i]->text.data(), rows[i]->text.size());
    if (w.re->Match(text, 0, text.size(), RE2::UNANCHORED, &m, 1)) return i;
    ++i;
  }
  return rows.size();
}

std::vector<Event> scan_views(WatchState& st, const std::vector<RowView>& rows, std::int64_t now_ms) {
  thread_local std::vector<const RowView*> fresh;
  thread_local JoinedRows joined;
  new_rows(st, rows, fresh);
  std::vector<Event> out;
  if (fresh.empty()) return out;
  bool filled = false;
  for (auto& w : st.patterns) {
    if (w.fired && now_ms - w.last_fired_at < cooldown_of(w.spec)) continue;
    // Joining pays from a few rows on.
    if (w.lines_re && !filled && fresh.size() > 4) {
      joined.fill(fresh);
      filled = true;
    }
    re2::StringPiece m;
    const std::size_t at = first_match(w, fresh, filled ? &joined : nullptr, m);
    if (at < fresh.size()) {
      const RowView* r = fresh[at];
      const re2::StringPiece text(r->text.data(), r->text.size());
      w.fired = true;
      w.last_fired_at = now_ms;
      const auto start = static_cast<std::size_t>(m.data() - text.data());
      json::Object f;
      f.push_back("pattern", w.spec.id);
      f.push_back("line", r->row);
      f.push_back("excerpt", excerpt(r->text, start, start + m.size()));
      out.push_back({"output_matched", std::move(f)});
    }
  }
  return out;
}

}  // namespace

std::vector<Event> scan_patterns(WatchState& st, const std::vector<Row>& rows, std::int64_t now_ms) {
  std::vector<RowView> views;
  views.reserve(rows.size());
  for (const auto& r : rows) views.push_back(RowView{r.row, r.text});
  return scan_views(st, views, now_ms);
}

std::string excerpt(std::string_view text, std::size_t match_start, std::size_t match_end) {
  // The characters with their byte offsets.
  std::vector<std::pair<std::size_t, char32_t>> chars;
  for (std::size_t at = 0; at < text.size();) {
    const auto d = text::decode_step(text.substr(at));
    chars.emplace_back(at, d.cp);
    at += std::max<std::size_t>(d.len, 1);
  }
  const std::size_t c = chars.size();
  const auto first_at_or_after = [&](std::size_t byte, std::size_t none) {
    for (std::size_t k = 0; k < c; ++k)
      if (chars[k].first >= byte) return k;
    return none;
  };
  const std::size_t i = first_at_or_after(match_start, 0);
  const std::size_t d = std::max(i, first_at_or_after(match_end, c));
  const std::size_t room = d - i <= kExcerptChars ? (kExcerptChars - (d - i)) / 2 : 0;
  const std::size_t start = i < room ? 0 : i - room;
  const std::size_t end0 = std::max(start, std::min(c, d + room));
  const std::size_t end = std::min(end0, start + kExcerptChars);
  std::string out;
  if (start > 0) out += "\u2026";
  for (std::size_t k = start; k < end; ++k) {
    const char32_t ch = chars[k].second;
    if (ch == U'\\') {
      out += "\\\\";
    } else if (text::hidden_in_label(ch)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%04x}", static_cast<unsigned>(ch));
      out += buf;
    } else {
      const std::size_t from = chars[k].first;
      const std::size_t to = k + 1 < c ? chars[k + 1].first : text.size();
      out.append(text.substr(from, to - from));
    }
  }
  if (end0 < c) out += "\u2026";
  return out;
}

std::vector<Event> watch_look(WatchState& st, const Look& look, const RowsReader& rows, const ScopeFinder& scope_of) {
  std::vector<Event> out;
  if (look.running) {
    if (!st.scope_name && st.scope_attempts < 5) {
      ++st.scope_attempts;
      if (auto name = scope_of ? scope_of(look.pid) : std::nullopt; name && name->ends_with(".scope"))
        st.scope_name = std::move(name);
    }
    if (look.last_activity > 0 && st.idle_ms > 0 && !(st.idle && look.last_activity <= st.idle_at_activity)) {
      if (st.idle) {
        st.idle = false;
        out.push_back(active_event());
      }
      if (look.now_ms >= look.last_activity + st.idle_ms) {
        st.idle = true;
        st.idle_at_activity = look.last_activity;
        json::Object f;
        f.push_back("quietMs", std::max<std::int64_t>(0, look.now_ms - look.last_activity));
        out.push_back({"idle", std::move(f)});
      }
    }
  }
  if (!st.patterns.empty() && look.bytes_fed != st.bytes_seen) {
    st.bytes_seen = look.bytes_fed;
    std::uint64_t history = 0;
    // The look's buffers are kept per thread: the loop looks at one
    // terminal after another.
    thread_local vt::RowTexts lines;
    thread_local std::vector<RowView> views;
    lines.clear();
    if (rows && rows(kLookHistory, history, lines)) {
      const std::uint64_t first = history > kLookHistory ? history - kLookHistory : 0;
      logical_views(lines, first, views);
      for (auto& e : scan_views(st, views, look.now_ms)) out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace rez::terminal_events

REZ_JSON_RECORD(rez::terminal_events::PatternSpec);
REZ_JSON_RECORD(rez::terminal_events::Watchers);
