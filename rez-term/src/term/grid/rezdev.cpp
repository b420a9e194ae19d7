// rezdev term: feeds standard input into one terminal grid and prints its
// state as JSON.
//   rezdev term [--cols N] [--rows N] [--scrollback N] [--answer] [--resize CxR]...
//               [--chunk N] [--ansi N] [--transcript N] [--events [--times]]
//   --events adds the output events and the scanner's counters ("signals").
//               [--search TEXT [--regex] [--case] [--oldest] [--limit N] [--context N]]
#include <algorithm>
#include <charconv>
#include <iostream>
#include <optional>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "term/grid/grid.hpp"
#include "term/snapshot/info_json.hpp"

namespace {

using rez::json::Array;
using rez::json::Object;
using rez::json::Value;

// The whole text has to be digits that fit 64 bits: an empty string, "-1", "+5", "12x" and an
// overflowing number all come back as nullopt, so callers need no check of their own.
std::optional<std::uint64_t> number_grid(const std::string& s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

Value rows_json(const std::vector<rez::grid::RowText>& rows) {
  Array a;
  for (auto& r : rows) a.push_back(Object{{"text", r.text}, {"wrapped", r.wrapped}});
  return a;
}

// Optional members that are not set leave their key out of the object rather than printing null,
// so a reader tests for presence.
Value status_json(const rez::osc::AgentStatus& s) {
  Object o{{"id", s.id}};
  if (s.app) o.push_back("app", *s.app);
  if (s.title) o.push_back("title", *s.title);
  if (s.msg) o.push_back("msg", *s.msg);
  if (s.progress) o.push_back("progress", unsigned(*s.progress));
  static const char* kinds[] = {"permission", "question", "auth"};
  // The bound protects the table lookup as well as choosing the output: a status without a kind
  // carries 255, which gets no "kind" key.
  if (s.kind < 3) o.push_back("kind", kinds[s.kind]);
  static const char* states[] = {"idle", "working", "done", "blocked", "error"};
  o.push_back("state", s.state < 5 ? states[s.state] : "unknown");
  return o;
}

// Visits the payload and picks the branch at compile time. A payload type with no branch, such as
// the bell, still prints its kind and, when asked, its time.
Value event_json(const rez::osc::OutputEvent& e, bool times) {
  namespace ev = rez::osc::ev;
  Object o{{"kind", std::string(e.kind())}};
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, rez::osc::Progress>) {
          o.push_back("state", unsigned(p.state));
          if (p.has_percent) o.push_back("percent", unsigned(p.percent));
        } else if constexpr (std::is_same_v<T, ev::Mark>) {
          o.push_back("markKind", p.kind);
          // Only kind 1 means that the shell gave a readable exit code, so the zero stored for
          // other kinds is not printed as if it were one.
          if (p.kind == 1) o.push_back("exitCode", p.exit_code);
        } else if constexpr (std::is_same_v<T, ev::CommandStarted>) {
          o.push_back("commandLine", p.command_line ? Value(*p.command_line) : Value(nullptr));
        } else if constexpr (std::is_same_v<T, ev::Notification>) {
          o.push_back("text", p.text);
        } else if constexpr (std::is_same_v<T, ev::CwdChanged>) {
          o.push_back("folder", p.folder);
        } else if constexpr (std::is_same_v<T, ev::Status>) {
          o.push_back("status", status_json(p.status));
        } else if constexpr (std::is_same_v<T, ev::StatusRemoved>) {
          o.push_back("id", p.id);
          o.push_back("reason", p.reason);
        }
      },
      e.payload);
  if (times) o.push_back("at", e.at);
  return o;
}

// Every option is parsed before the grid exists, so a bad one fails without touching standard
// input. After that the order matters: feed the input, resize, then take the state that is
// printed.
int run_term(const rezdev::Args& args) {
  std::uint64_t cols = 80, rows = 24, scrollback = 1000, chunk = 0;
  bool answer = false, events = false, times = false;
  std::optional<std::uint64_t> ansi, transcript;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> resizes;
  std::optional<rez::search::ScrollbackQuery> query;
  // Moves the loop's own index on to the value, so the next turn does not read it as an option.
  // The value is taken as it is, even when it starts with two dashes.
  auto need = [&](std::size_t& i) -> std::optional<std::string> {
    if (i + 1 >= args.size()) return std::nullopt;
    return args[++i];
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // On a missing or bad number the target keeps its default and the caller returns the error.
    auto num_opt = [&](std::uint64_t& out) -> bool {
      auto v = need(i);
      if (!v) return false;
      auto n = number_grid(*v);
      if (!n) return false;
      out = *n;
      return true;
    };
    std::uint64_t tmp = 0;
    if (a == "--cols") { if (!num_opt(cols)) return rezdev::fail("--cols needs a number"); }
    else if (a == "--rows") { if (!num_opt(rows)) return rezdev::fail("--rows needs a number"); }
    else if (a == "--scrollback") { if (!num_opt(scrollback)) return rezdev::fail("--scrollback needs a number"); }
    else if (a == "--chunk") { if (!num_opt(chunk)) return rezdev::fail("--chunk needs a number"); }
    else if (a == "--ansi") { if (!num_opt(tmp)) return rezdev::fail("--ansi needs a number"); ansi = tmp; }
    else if (a == "--transcript") { if (!num_opt(tmp)) return rezdev::fail("--transcript needs a number"); transcript = tmp; }
    else if (a == "--answer") answer = true;
    else if (a == "--events") events = true;
    else if (a == "--times") times = true;
    else if (a == "--resize") {
      auto v = need(i);
      // npos covers both a missing value and one without an "x". For "20x2" the two halves are
      // "20" and "2"; "20x2x3" fails because "2x3" is no number.
      std::size_t x = v ? v->find('x') : std::string::npos;
      auto c = x != std::string::npos ? number_grid(v->substr(0, x)) : std::nullopt;
      auto r = x != std::string::npos ? number_grid(v->substr(x + 1)) : std::nullopt;
      if (!c || !r) return rezdev::fail("--resize needs COLSxROWS");
      // Clamped while still 64 bits wide: 70000 columns become 1024, where narrowing first would
      // wrap them to 4464.
      resizes.emplace_back(std::uint16_t(std::clamp<std::uint64_t>(*c, 2, 1024)),
                           std::uint16_t(std::clamp<std::uint64_t>(*r, 2, 512)));
    } else if (a == "--search") {
      auto v = need(i);
      if (!v) return rezdev::fail("--search needs a text");
      // Whichever search option comes first creates the query, so the options work in any order,
      // and --regex alone is enough to run a search.
      if (!query) query.emplace();
      query->q = *v;
    } else if (a == "--regex" || a == "--case" || a == "--oldest") {
      if (!query) query.emplace();
      if (a == "--regex") query->regex = true;
      else if (a == "--case") query->case_sensitive = true;
      else query->order = rez::search::Order::Oldest;
    } else if (a == "--limit" || a == "--context") {
      if (!num_opt(tmp)) return rezdev::fail(a + " needs a number");
      if (!query) query.emplace();
      (a == "--limit" ? query->limit : query->context) = tmp;
    } else {
      return rezdev::fail("unknown option: " + a);
    }
  }
  // Capped before the cast, since 65536 would otherwise narrow to 0.
  rez::grid::TerminalGrid grid = rez::grid::TerminalGrid::create(
      std::uint16_t(std::min<std::uint64_t>(cols, 65535)), std::uint16_t(std::min<std::uint64_t>(rows, 65535)),
      scrollback);
  grid.core().set_answer_queries(answer);
  std::string input = rezdev::read_stdin();
  std::string replies;
  Array event_list;
  // Empties the scanner's queue into the JSON list. It runs after each chunk because the queue is
  // bounded and drops its oldest events when full, so a smaller chunk loses fewer.
  auto take = [&] {
    for (auto& e : rez::osc::take_events(grid.scanner())) event_list.push_back(event_json(e, times));
  };
  // Zero means the whole input in one feed. The 1 for empty input only keeps the step from being
  // zero; the loop body does not run then.
  if (chunk == 0) chunk = input.size() ? input.size() : 1;
  // substr shortens the last piece: 10 bytes with a chunk of 3 go in as 3, 3, 3 and 1, which can
  // cut an escape sequence anywhere.
  for (std::size_t off = 0; off < input.size(); off += chunk) {
    replies += grid.feed(std::string_view(input).substr(off, chunk));
    take();
  }
  // Resizes come after all the input, in the order given, so they act on finished text and
  // everything printed below has the final size.
  for (auto [c, r] : resizes) grid.core().resize(c, r);

  Object out;
  rez::snapshot::GridInfo info = grid.info();
  out.push_back("info", rez::snapshot::to_json(info));
  out.push_back("screen", rows_json(grid.core().screen_rows()));
  out.push_back("history", rows_json(grid.core().primary_history_rows(grid.core().primary_history_lines())));
  out.push_back("cursor", *rez::snapshot::to_json(info).find("cursor"));
  auto title = grid.core().title();
  out.push_back("title", title ? Value(*title) : Value(nullptr));
  out.push_back("replies", replies);
  if (ansi) out.push_back("ansi", grid.core().render_ansi(*ansi).bytes);
  if (transcript) {
    auto t = grid.core().transcript(*transcript);
    out.push_back("transcript", Object{{"bytes", t.bytes}, {"lines", t.lines}, {"cols", unsigned(t.cols)},
                                       {"rows", unsigned(t.rows)}, {"altScreen", t.alt_screen}});
  }
  if (events) {
    out.push_back("events", std::move(event_list));
    // Taking events does not reset these counters, so they cover the whole input and not just the
    // last chunk.
    const rez::osc::OutputScanner& sc = grid.scanner();
    out.push_back("signals", Object{{"generation", sc.generation}, {"bellCount", sc.bell_count},
                                    {"droppedReports", sc.dropped_reports}, {"eventsLost", sc.events_lost}});
  }
  if (query) {
    auto r = grid.core().search(*query);
    // Nothing has been written to standard output yet, so a bad pattern leaves it empty instead of
    // ending in half an object.
    if (!r) return rezdev::fail(r.error().message);
    out.push_back("matches", rez::search::to_json(*r));
  }
  std::cout << rez::json::write_pretty(Value(std::move(out))) << "\n";
  return 0;
}

rezdev::Family family_grid("term", "feed stdin into a terminal grid and print its state", &run_term);

}  // namespace
