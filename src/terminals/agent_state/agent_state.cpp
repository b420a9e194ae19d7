/*
 * Works out the state of the agent in a terminal from up to three signals and gives one reading.
 * classify gathers them: hook_signal weighs the hook record, terminal_signal the escape sequences
 * the program sent, and match_prepared the text on the screen; signal_choice then picks one.
 * Screen rules come from a JSON file or the built-in table, are prepared for a single pass over
 * the text, and stay for a few seconds in a cache that callers share under a mutex. The remaining
 * functions turn the records into JSON or read them from it.
 */
#include "terminals/agent_state/agent_state.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "service/logs/logs.hpp"
#include "term/grid/grid.hpp"
#include "terminals/hook_channel/registry.hpp"
#include "terminals/pty/pty.hpp"

namespace rez::agent_state {

// The parameter only picks the overload by its type. The words must stay equal to those of
// state_word, which reading_json writes.
const json::Words<SeatState>& json_words(SeatState) {
  static const json::Words<SeatState> w{{"idle", SeatState::Idle},
                                        {"working", SeatState::Working},
                                        {"blocked", SeatState::Blocked},
                                        {"done", SeatState::Done},
                                        {"unknown", SeatState::Unknown}};
  return w;
}

std::string_view state_word(SeatState s) {
  switch (s) {
    case SeatState::Idle: return "idle";
    case SeatState::Working: return "working";
    case SeatState::Blocked: return "blocked";
    case SeatState::Done: return "done";
    // Unknown leaves the switch, so it and a number outside the enum share the word below.
    case SeatState::Unknown: break;
  }
  return "unknown";
}

json::Value reading_json(const AgentStateReading& r) {
  // A missing text is written as null, so the keys are present in either case.
  const auto opt = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); };
  json::Object o;
  o.push_back("state", std::string(state_word(r.state)));
  o.push_back("source", static_cast<std::uint64_t>(r.source));
  o.push_back("confidence", static_cast<std::uint64_t>(r.confidence));
  o.push_back("blocked", r.blocked);
  o.push_back("prompt", opt(r.prompt));
  o.push_back("hookDetail", opt(r.hook_detail));
  o.push_back("ageMs", r.age_ms);
  return json::Value(std::move(o));
}

const json::Record<HookRecord>& HookRecord::json_record() {
  static const auto r = json::record<HookRecord>(
      "HookRecord", json::field("kind", &HookRecord::kind), json::field("text", &HookRecord::text),
      json::field("at", &HookRecord::at).defaulted(), json::field("ended", &HookRecord::ended).defaulted(),
      json::field("detail", &HookRecord::detail));
  return r;
}

const json::Record<Rule>& Rule::json_record() {
  // A rule without "any" reads as an empty list, which parse_rules then refuses.
  static const auto r = json::record<Rule>("Rule", json::field("state", &Rule::state),
                                           json::field("reason", &Rule::reason).defaulted(),
                                           json::field("any", &Rule::any).defaulted());
  return r;
}

const json::Record<Rules>& Rules::json_record() {
  // A document without rows gets 30, while a Rules made in code starts at 0, with which no phrase
  // can match.
  static const auto r = json::record<Rules>("Rules", json::field("kind", &Rules::kind), json::field("rows", &Rules::rows).defaults_to(30),
                                            json::field("rules", &Rules::rules).defaulted());
  return r;
}

// The case numbers are the hook status as reported_hook casts it, so the two must change together.
// The text counts only for a Blocked verdict, as signal_choice copies it to the prompt in no other
// case.
Signal hook_signal(const HookRecord& h) {
  Signal s;
  s.source = Source::Hook;
  s.at = h.at;
  static constexpr std::string_view kAsking[] = {"permission_request", "permission_prompt", "elicitation_dialog",
                                                 "ask_user_question"};
  switch (h.kind) {
    case 0: s.state = SeatState::Idle; break;
    case 1: s.state = SeatState::Working; break;
    case 2:
      s.state = SeatState::Blocked;
      s.text = h.text;
      break;
    case 3: {
      // Kind 3 depends on its text: "permission_prompt" gives Blocked, another text or none gives
      // Idle.
      const bool asking = h.text && std::find(std::begin(kAsking), std::end(kAsking), *h.text) != std::end(kAsking);
      s.state = asking ? SeatState::Blocked : SeatState::Idle;
      s.text = h.text;
      break;
    }
    case 4: s.state = SeatState::Done; break;
    case 5:
      s.state = SeatState::Blocked;
      s.text = "error";
      break;
    default: s.state = SeatState::Unknown; break;
  }
  // An ended session's state is unknown; its detail says what it last was.
  if (h.ended) s.state = SeatState::Unknown;
  // signal_choice passes over an Unknown signal, so the terminal or the screen can still decide
  // after the session has ended.
  return s;
}

// ------------------------------------------------------------------ rules

Result<Rules, std::string> parse_rules(std::string_view text) {
  auto r = json::read<Rules>(text);
  if (!r) return std::unexpected(r.error().detail());
  const auto& k = r->kind;
  const bool kind_ok = !k.empty() && k.size() <= 32 && std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (!kind_ok) return std::unexpected("the kind " + k + " is not a kind");
  for (const auto& rule : r->rules) {
    const bool phrases_ok = !rule.any.empty() && std::all_of(rule.any.begin(), rule.any.end(), [](const std::string& p) {
      return !p.empty() && p.size() <= 200;
    });
    if (!phrases_ok) return std::unexpected(std::string("every rule needs one or more non-empty phrases of 200 characters or fewer"));
  }
  return std::move(*r);
}

namespace {

Rule rule(SeatState s, std::string reason, std::vector<std::string> any) { return Rule{s, std::move(reason), std::move(any)}; }

// Order carries meaning: the first matching phrase wins, so the Blocked rules stand before Working
// and Working before Idle. A prompt box hint that stays on screen during work therefore does not
// hide the spinner.
const std::map<std::string, Rules, std::less<>>& builtins() {
  using S = SeatState;
  static const std::map<std::string, Rules, std::less<>> sets = {
      {"claude",
       {"claude",
        30,
        {rule(S::Blocked, "first-run question",
              {"text style that looks best", "select login method", "paste code here if prompted",
               "opening browser to sign in", "browser didn't open", "quick safety check", "new mcp server found",
               "new mcp servers found", "custom api key in your environment", "running in bypass permissions mode"}),
         rule(S::Blocked, "dialog",
              {"do you want to proceed?", "do you want to make this edit", "do you want to create", "do you want to run",
               "do you trust the files in this folder", "yes, proceed", "no, exit", "press enter to continue",
               "waiting for your answer", "\u276f 1. yes", "allow once"}),
         rule(S::Working, "spinner", {"esc to interrupt", "ctrl+c to interrupt", "(esc to cancel)"}),
         rule(S::Idle, "prompt box",
              {"? for shortcuts", "bypass permissions on", "accept edits on", "plan mode on", "auto mode on",
               "(shift+tab to cycle)", "\u2502 > "})}}},
      {"codex",
       {"codex",
        30,
        {rule(S::Blocked, "first-run question",
              {"choose how you want to use codex", "finish signing in via your browser", "trust this folder?",
               "trust and continue"}),
         rule(S::Blocked, "approval",
              {"allow command?", "yes, proceed (y)", "would you like to run the following command", "press enter to confirm",
               "approve", "do you trust the contents of this directory"}),
         rule(S::Working, "spinner", {"esc to interrupt", "working ("}),
         rule(S::Idle, "composer",
              {"send   ctrl", "\u23ce send", "context left", "ask codex", "/ for commands", "\u203a "})}}},
      {"pi",
       {"pi",
        20,
        {rule(S::Blocked, "question", {"(y/n)", "press enter to continue", "waiting for approval"}),
         rule(S::Working, "spinner", {"esc to interrupt", "working..."}),
         rule(S::Idle, "editor", {"ready", "ctrl+c to exit", "/ for commands"})}}},
      {"gemini",
       {"gemini",
        30,
        {rule(S::Blocked, "confirmation",
              {"allow once", "allow always", "waiting for user confirmation", "apply this change?"}),
         rule(S::Working, "spinner", {"esc to cancel", "(esc to cancel"}),
         rule(S::Idle, "prompt box", {"type your message", "? for shortcuts"})}}},
  };
  return sets;
}

// An edited rules file can take this long to have an effect.
constexpr std::int64_t kRulesKeptMs = 5000;

// A kind's rules with every phrase lowered once, and indexed by its first
// two bytes: a status look matches the screen against all of them, several
// times a second per seat, in one pass over the screen's text.
struct Prepared {
  Rules rules;
  // rule and index lead back to the phrase as the rule wrote it.
  struct Phrase {
    std::string lowered;
    std::uint32_t rule = 0, index = 0;
  };
  std::vector<Phrase> phrases;                                  // in rule order, then phrase order
  // 1024 words of 64 bits hold one bit for each two-byte key. "es" has the key 0x6573, or 25971,
  // so it sets bit 51 of word 405. A clear bit lets the scan pass a position without searching
  // by_start.
  std::vector<std::uint64_t> starts = std::vector<std::uint64_t>(1024);  // a bit per first two bytes
  std::vector<std::pair<std::uint16_t, std::uint32_t>> by_start;  // (first two bytes, phrase), sorted
  std::vector<std::uint32_t> single;                               // phrases of one byte
};

std::uint16_t pair_key(const char* at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(at[0]) << 8 | static_cast<unsigned char>(at[1]));
}

std::shared_ptr<const Prepared> prepare(Rules rules) {
  auto p = std::make_shared<Prepared>();
  for (std::uint32_t r = 0; r < rules.rules.size(); ++r)
    for (std::uint32_t k = 0; k < rules.rules[r].any.size(); ++k) {
      // Numbers run on across the rules, so a lower number is an earlier rule or an earlier phrase
      // of the same rule. match_prepared takes its precedence from this.
      const auto i = static_cast<std::uint32_t>(p->phrases.size());
      auto& ph = p->phrases.emplace_back(Prepared::Phrase{text::to_lower(rules.rules[r].any[k]), r, k});
      // Too short for a two-byte key: one byte is searched for separately, and a phrase that
      // lowers to nothing is left out, since it would be found in any text.
      if (ph.lowered.size() < 2) {
        if (!ph.lowered.empty()) p->single.push_back(i);
        continue;
      }
      const auto key = pair_key(ph.lowered.data());
      p->starts[key >> 6] |= std::uint64_t{1} << (key & 63);
      p->by_start.emplace_back(key, i);
    }
  // Brings equal keys together with their phrase numbers rising, as the binary search in
  // match_prepared needs.
  std::sort(p->by_start.begin(), p->by_start.end());
  // Moved only after the loops, which still read the phrases from it.
  p->rules = std::move(rules);
  return p;
}

// Looks for the lowest numbered phrase in the last rows. The first two claude rules hold 10 and 11
// phrases, so "no, exit" is number 16 and "esc to interrupt" number 21: a screen showing both is
// Blocked. With no rows to look at there is no match.
std::optional<Signal> match_prepared(const Prepared& p, const std::vector<std::string>& rows, std::int64_t now_ms) {
  // Compared as 64-bit numbers before narrowing, so a huge rows value simply means the whole
  // screen.
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(p.rules.rows, rows.size()));
  const std::size_t first = rows.size() - take;
  // Counts one line feed per row, one more than the joins use; the resize after the loop cuts the
  // spare byte off.
  std::size_t size = take;
  for (std::size_t i = first; i < rows.size(); ++i) size += rows[i].size();
  // Joined with its ASCII letters lowered in one pass; a text with other
  // characters is then lowered by the Unicode rules, which leave the
  // lowered ASCII letters as they are.
  std::string text(size, '\0');
  char* out = text.data();
  unsigned char high = 0;
  for (std::size_t i = first; i < rows.size(); ++i) {
    // The line feed also keeps a phrase from matching across two rows, unless it contains one
    // itself.
    if (i > first) *out++ = '\n';
    for (const char c : rows[i]) {
      high |= static_cast<unsigned char>(c) & 0x80;
      *out++ = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  text.resize(static_cast<std::size_t>(out - text.data()));
  if (high) text = text::to_lower(text);
  // The first phrase in rule order that the text holds anywhere.
  std::uint32_t best = std::numeric_limits<std::uint32_t>::max();
  for (const auto i : p.single)
    if (i < best && text.find(p.phrases[i].lowered) != std::string::npos) best = i;
  const char* t = text.data();
  const std::size_t n = text.size();
  // Stops one byte early because the key reads two. The scan cannot end at its first hit, since an
  // earlier rule's phrase may stand further down the screen.
  for (std::size_t at = 0; at + 1 < n; ++at) {
    const auto key = pair_key(t + at);
    if (!(p.starts[key >> 6] >> (key & 63) & 1)) continue;
    // Phrase number 0 is the lowest possible, so this lands on the first entry with the key.
    auto it = std::lower_bound(p.by_start.begin(), p.by_start.end(), std::pair<std::uint16_t, std::uint32_t>{key, 0});
    for (; it != p.by_start.end() && it->first == key; ++it) {
      const auto& ph = p.phrases[it->second];
      // The length test must come before memcmp, which would otherwise read past the end of the
      // text.
      if (it->second < best && ph.lowered.size() <= n - at &&
          std::memcmp(t + at, ph.lowered.data(), ph.lowered.size()) == 0)
        best = it->second;
    }
  }
  if (best == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const auto& ph = p.phrases[best];
  const auto& rule = p.rules.rules[ph.rule];
  // The signal carries the time of the look, as the screen does not tell when the text appeared. A
  // rule without a reason is named by its phrase, in its original case.
  return Signal{rule.reason.empty() ? rule.any[ph.index] : rule.reason, now_ms, rule.state, Source::Screen};
}

struct Kept {
  std::int64_t until = 0;
  std::shared_ptr<const Prepared> rules;  // null: the kind has none
};

// Must be held for each use of cache(), but not while a rules file is read.
std::mutex& cache_lock() {
  static std::mutex m;
  return m;
}
std::map<std::string, Kept, std::less<>>& cache() {
  static std::map<std::string, Kept, std::less<>> c;
  return c;
}

// The kind's file when it is usable; a file that is there but unusable is
// reported and passed over.
std::optional<Rules> load_rules(std::string_view kind) {
  const auto dir = rules_dir();
  const std::string name = std::string(kind) + ".json";
  std::ifstream in(dir / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = parse_rules(text.str());
  if (!parsed) {
    logs::warn("agent-state", name + " in " + dir.string() + " cannot be read as screen rules (" + parsed.error() +
                                  "); not used");
    return std::nullopt;
  }
  // A copy of claude.json saved unchanged as pi.json ends here, and pi falls back to its built-in
  // set.
  if (parsed->kind != kind) {
    logs::warn("agent-state", name + " in " + dir.string() + " is for kind " + parsed->kind + "; not used");
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace

std::optional<Rules> builtin_rules(std::string_view kind) {
  const auto& b = builtins();
  if (auto it = b.find(kind); it != b.end()) return it->second;
  return std::nullopt;
}

std::filesystem::path rules_dir() {
  if (auto d = env::given("REZ_AGENT_RULES_DIR")) return *d;
  return paths::xdg_config_home() / "rez-platform" / "agent-screen-rules";
}

namespace {

std::shared_ptr<const Prepared> prepared_for_kind(std::string_view kind) {
  const auto now = clock::monotonic_ms();
  {
    std::lock_guard lk(cache_lock());
    if (auto it = cache().find(kind); it != cache().end() && now < it->second.until) return it->second.rules;
  }
  // Loaded without the lock, so a slow disk does not hold up callers whose rules are cached. Two
  // threads may load the same kind at once; the later store replaces the earlier, and the shared
  // pointer keeps the replaced rules alive for a match still using them.
  auto rules = load_rules(kind);
  if (!rules) rules = builtin_rules(kind);
  std::shared_ptr<const Prepared> p = rules ? prepare(std::move(*rules)) : nullptr;
  std::lock_guard lk(cache_lock());
  // A null is kept too, so a kind without any rules is not looked up on disk again until the time
  // is over.
  cache()[std::string(kind)] = Kept{now + kRulesKeptMs, p};
  return p;
}

}  // namespace

std::optional<Rules> rules_for_kind(std::string_view kind) {
  if (auto p = prepared_for_kind(kind)) return p->rules;
  return std::nullopt;
}

void forget_rules_cache() {
  std::lock_guard lk(cache_lock());
  cache().clear();
}

std::optional<Signal> match_rules(const Rules& rules, const std::vector<std::string>& rows, std::int64_t now_ms) {
  // Prepares the rules anew on each call, unlike classify, which uses the cached form. The
  // temporary pointer lives until the match has returned.
  return match_prepared(*prepare(rules), rows, now_ms);
}

// ------------------------------------------------------------------ the terminal

std::optional<ScreenRecord> grid_rule_screen(std::string_view id) {
  return pty::with_grid(id, [](grid::TerminalGrid& g) {
    ScreenRecord r;
    const auto& sc = g.scanner();
    r.notification = sc.notification;
    r.notification_at = sc.notification_at;
    // A negative kind means no mark has been seen, and mark_kind stays empty.
    if (sc.mark_kind >= 0) r.mark_kind = sc.mark_kind;
    r.mark_at = sc.mark_at;
    if (sc.progress) r.progress_state = sc.progress->state;
    r.progress_at = sc.progress_at;
    // Blank rows at the bottom would use up the rows a rule looks at: on a 50-row screen with text
    // in the top 12, the last 30 rows are all blank.
    auto rows = g.core().screen_rows();
    while (!rows.empty() && rows.back().text.find_first_not_of(' ') == std::string::npos) rows.pop_back();
    for (auto& row : rows) r.rows.push_back(std::move(row.text));
    return r;
  });
}

std::optional<Signal> terminal_signal(const ScreenRecord& screen, std::int64_t now_ms) {
  std::optional<Signal> out;
  // The latest signal wins. On equal times the one offered later does, so a notification beats a
  // mark, and a mark beats progress.
  const auto offer = [&](Signal s) {
    if (!out || s.at >= out->at) out = std::move(s);
  };
  if (screen.progress_state) {
    const auto st = *screen.progress_state;
    // Progress states 1 to 3 count as work; 0 and 4 give Idle.
    offer(Signal{"OSC 9;4;" + std::to_string(st), screen.progress_at,
                 st >= 1 && st <= 3 ? SeatState::Working : SeatState::Idle, Source::Terminal});
  }
  if (screen.mark_kind)
    offer(Signal{"OSC 133", screen.mark_at, *screen.mark_kind == 4 ? SeatState::Working : SeatState::Idle, Source::Terminal});
  // A notification exactly ten minutes old still counts. Progress and marks have no such limit.
  if (screen.notification && now_ms - screen.notification_at <= kNotificationMaxAgeMs) {
    // Parts of words, matched anywhere in the lowered text: "approv" finds both "Approve" and
    // "approval". A notification with none of them is taken as Done.
    static constexpr std::string_view kAsking[] = {"approv",      "permission", "confirm",  "allow",
                                                   "needs your", "waiting for", "question", "input"};
    const std::string lowered = text::to_lower(*screen.notification);
    const bool asks = std::any_of(std::begin(kAsking), std::end(kAsking),
                                  [&](std::string_view w) { return lowered.find(w) != std::string::npos; });
    offer(Signal{"OSC 9: " + *screen.notification, screen.notification_at, asks ? SeatState::Blocked : SeatState::Done,
                 Source::Terminal});
  }
  return out;
}

AgentStateReading signal_choice(const std::optional<Signal>& hook, const std::optional<std::string>& hook_detail,
                                const std::optional<Signal>& terminal, const std::optional<Signal>& screen,
                                std::int64_t now_ms, std::int64_t last_output, std::int64_t started_at) {
  const Signal* taken = nullptr;
  // Rank decides here, not time: an old hook signal beats a fresh screen match. Equal ranks keep
  // the earlier in this list.
  for (const auto* s : {&hook, &terminal, &screen}) {
    if (!*s || (*s)->state == SeatState::Unknown) continue;
    if (!taken || static_cast<int>((*s)->source) < static_cast<int>(taken->source)) taken = &**s;
  }
  AgentStateReading r;
  if (!taken) return r;
  // A terminal that has printed nothing yet is measured from its start; with neither time known,
  // the silence test is skipped.
  const std::int64_t reference = last_output > 0 ? last_output : started_at;
  // Applies to Working from any source and does not fall back to a lower signal. With the last
  // output at 100000 and now at 130000, the silence is 30000, which is enough: the reading is
  // Unknown, with confidence 1 and age 30000.
  if (taken->state == SeatState::Working && reference > 0 && now_ms - reference >= kSilenceMs) {
    r.state = SeatState::Unknown;
    r.source = Source::Silence;
    r.confidence = 1;
    r.age_ms = now_ms - reference;
    return r;
  }
  r.state = taken->state;
  r.source = taken->source;
  // Gives 4 for the hook, 3 for the terminal and 2 for the screen.
  r.confidence = static_cast<std::uint8_t>(4 - static_cast<int>(taken->source));
  r.blocked = taken->state == SeatState::Blocked;
  // A stamp can be later than now, because classify reads the clock before it looks at the grid;
  // such an age becomes 0.
  r.age_ms = std::max<std::int64_t>(0, now_ms - taken->at);
  if (r.blocked) r.prompt = taken->text;
  if (taken->source == Source::Hook && hook_detail && !hook_detail->empty()) r.hook_detail = hook_detail;
  return r;
}

std::optional<HookRecord> reported_hook(const std::optional<std::string>& session_id) {
  if (!session_id || session_id->empty()) return std::nullopt;
  auto h = hooks::latest_for_session(*session_id);
  if (!h) return std::nullopt;
  HookRecord r;
  // hook_signal switches on this number.
  r.kind = static_cast<std::uint8_t>(h->status);
  r.text = h->waiting_on;
  r.at = h->updated_at;
  r.ended = h->ended;
  r.detail = h->prompt;
  return r;
}

std::optional<AgentStateReading> classify(std::string_view id, const std::optional<std::string>& kind,
                                          const std::optional<HookRecord>& hook) {
  auto info = pty::terminal_info(id);
  if (!info) return std::nullopt;
  // An exited program still gets a reading, Unknown with confidence 0; none is kept for a terminal
  // that does not exist.
  if (info->exit_code) return AgentStateReading{};
  const auto now = clock::now_unix_ms();
  const auto screen = grid_rule_screen(info->id);
  std::optional<Signal> from_screen, from_terminal, from_hook;
  // Without a kind or a grid there is no screen signal, and the hook can still decide alone.
  if (kind && screen)
    if (auto rules = prepared_for_kind(*kind)) from_screen = match_prepared(*rules, screen->rows, now);
  if (hook) from_hook = hook_signal(*hook);
  if (screen) from_terminal = terminal_signal(*screen, now);
  const auto last_output = pty::last_activity(info->id);
  return signal_choice(from_hook, hook ? hook->detail : std::nullopt, from_terminal, from_screen, now, last_output,
                       info->started_at);
}

}  // namespace rez::agent_state

REZ_JSON_RECORD(rez::agent_state::HookRecord);
REZ_JSON_RECORD(rez::agent_state::Rules);
