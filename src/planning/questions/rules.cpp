#include "planning/questions/rules.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"

namespace rez::questions {

namespace {

struct KindWords {
  std::string_view kind;
  std::vector<std::string_view> words;
};

const std::vector<KindWords>& rules_kind_aliases() {
  static const std::vector<KindWords> t = {
      {"brainstorming", {"brainstorming", "brainstorm", "idea", "ideas"}},
      {"decision", {"decision", "decide", "choice"}},
      {"process", {"process", "workflow"}},
      {"technical", {"technical", "tech", "engineering"}},
      {"design", {"design", "ui", "ux", "visual"}},
      {"approval", {"approval", "approve", "sign-off", "permission"}},
      {"info", {"info", "fyi", "note", "information"}},
  };
  return t;
}

// The phrases of the kind inference, in the order they are tried.
const std::vector<KindWords>& rules_kind_phrases() {
  static const std::vector<KindWords> t = {
      {"approval",
       {"may i", "ok to", "okay to", "approve", "approval", "permission", "sign off", "sign-off", "go ahead",
        "allowed to"}},
      {"brainstorming",
       {"brainstorm", "brainstorming", "what if", "ideas", "who uses", "who is the user", "what problem", "imagine"}},
      {"design",
       {"layout", "colour", "color", "palette", "font", "typography", "mockup", "look and feel", "screen", "design",
        "icon", "theme"}},
      {"technical",
       {"library", "framework", "database", "schema", "api", "stack", "dependency", "migration", "port", "protocol",
        "architecture", "crate", "package"}},
      {"process",
       {"process", "workflow", "review step", "code review", "stage", "release", "deadline", "milestone", "who should",
        "order of"}},
      {"info", {"fyi", "for your information", "heads up", "heads-up", "just so you know"}},
  };
  return t;
}

// Lower-cased, every character but letters, digits and '-' a space, words
// joined by single spaces, one space on each side.
std::string rules_words_of(std::string_view text) {
  const std::string lower = text::to_lower(text);
  std::string out = " ";
  bool space = true;
  std::size_t i = 0;
  while (i < lower.size()) {
    auto d = text::decode_step(std::string_view(lower).substr(i));
    const std::size_t len = d.len ? d.len : 1;
    const bool keep = d.cp == U'-' || text::is_alphanumeric(d.cp);
    if (keep) {
      out.append(lower, i, len);
      space = false;
    } else if (!space) {
      out.push_back(' ');
      space = true;
    }
    i += len;
  }
  if (!space) out.push_back(' ');
  return out;
}

// The text as the time comparison sees it.
std::string rules_time_form(std::string_view t) {
  std::string s(text::trim(t));
  while (!s.empty() && s.back() == 'Z') s.pop_back();
  if (auto dot = s.find('.'); dot != std::string::npos) s.resize(dot);
  if (s.size() > 19) s.resize(19);
  return s;
}

bool rules_option_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

const QOption* rules_option(const QuestionData& q, std::string_view id) {
  for (const auto& o : q.options)
    if (o.id == id) return &o;
  return nullptr;
}

// Comma pieces, each trimmed, empty ones skipped.
std::vector<std::string> rules_pieces(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view piece = text::trim(list.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

void rules_add_once(std::vector<std::string>& list, std::string_view v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.emplace_back(v);
}

}  // namespace

std::optional<std::string> normalize_kind(std::string_view word) {
  const std::string w = text::ascii_lower(text::trim(word));
  for (const auto& k : rules_kind_aliases())
    if (std::find(k.words.begin(), k.words.end(), w) != k.words.end()) return std::string(k.kind);
  return std::nullopt;
}

std::string infer_kind(std::string_view title, const std::optional<std::string>& body) {
  std::vector<std::string> texts{rules_words_of(title)};
  if (body) texts.push_back(rules_words_of(*body));
  for (const auto& t : texts)
    for (const auto& k : rules_kind_phrases())
      for (auto phrase : k.words)
        if (t.find(" " + std::string(phrase) + " ") != std::string::npos) return std::string(k.kind);
  return "decision";
}

std::optional<std::string> normalize_priority(std::string_view word) {
  const std::string_view w = text::trim(word);
  if (w.empty() || w == "p2" || w == "normal" || w == "medium") return "p2";
  if (w == "p1" || w == "high" || w == "urgent") return "p1";
  if (w == "p3" || w == "low") return "p3";
  return std::nullopt;
}

std::string clip(std::string_view t, std::size_t n) { return std::string(text::truncate_chars(text::trim(t), n)); }

std::string label_line(std::string_view name, std::string_view text) { return std::string(name) + ": " + clip(text, 80); }

std::optional<std::string> clip_optional(const std::optional<std::string>& t, std::size_t n) {
  if (!t) return std::nullopt;
  std::string c = clip(*t, n);
  if (c.empty()) return std::nullopt;
  return c;
}

std::optional<std::string> task_reference(std::string_view title) {
  std::string_view t = text::trim(title);
  std::size_t end = 0;
  while (end < t.size() && t[end] != ' ' && t[end] != '\t' && t[end] != '\n' && t[end] != '\r') ++end;
  std::string_view word = t.substr(0, end);
  std::string_view rest = t.substr(end);
  bool colon = false;
  if (word.ends_with(':')) {
    word.remove_suffix(1);
    colon = true;
  }
  if (word.size() < 2 || word.size() > 32) return std::nullopt;
  bool digit = false, letter = false;
  for (char c : word) {
    if (c >= '0' && c <= '9')
      digit = true;
    else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      letter = true;
    else if (c != '-' && c != '.' && c != '_')
      return std::nullopt;
  }
  if (!digit || !letter) return std::nullopt;
  if (!colon) {
    rest = text::trim_start(rest);
    static const std::string_view kMarks[] = {"\u00b7", ":", "\u2014", "\u2013", "-"};
    if (std::none_of(std::begin(kMarks), std::end(kMarks), [&](std::string_view m) { return rest.starts_with(m); }))
      return std::nullopt;
  }
  return text::ascii_lower(word);
}

int status_rank(std::string_view s) {
  if (s == "open") return 0;
  if (s == "deferred") return 1;
  if (s == "answered") return 2;
  return 3;
}

bool same_asker(const AskedBy& a, const AskedBy& b) {
  if (a.grant_id || b.grant_id) return a.grant_id == b.grant_id;
  if (a.tab_id && b.tab_id && *a.tab_id == *b.tab_id) return true;
  return a.agent && b.agent && *a.agent == *b.agent;
}

bool asker_match(const AskedBy& a, const AskedBy& b) {
  return a.tab_id == b.tab_id && a.agent == b.agent && a.view == b.view;
}

bool speaks_for(const AskedBy& asker, const AskedBy& caller) {
  if (asker.grant_id || caller.grant_id || asker.agent || asker.tab_id) return same_asker(asker, caller);
  return !caller.agent && !caller.tab_id && caller.actor == asker.actor;
}

bool one_asker(const AskedBy& a, const AskedBy& b) {
  if (a.grant_id || b.grant_id) return a.grant_id == b.grant_id;
  return a.agent == b.agent && a.tab_id == b.tab_id;
}

std::string asker_name(const AskedBy& a) {
  if (a.grant_id && a.actor.starts_with("agent:")) return a.actor;
  if (a.agent) return "agent:" + *a.agent;
  if (a.tab_id) return "tab " + *a.tab_id;
  return a.actor.empty() ? std::string("unknown") : a.actor;
}

std::string asker_bound_refusal(const AskedBy& asker, std::size_t bound, std::string_view what,
                                std::string_view then) {
  const std::string n = std::to_string(bound);
  return asker_name(asker) + " has " + n + " open " + std::string(what) + " in this project; at most " + n +
         " per asker \u2014 " + std::string(then);
}

bool at_or_after(std::string_view time, std::string_view reference) {
  // Two whole times with offsets compare as the instants they name.
  auto t = time::parse_timestamp(text::trim(time));
  auto r = time::parse_timestamp(text::trim(reference));
  if (t && r) return t->secs >= r->secs;
  const std::string a = rules_time_form(time), b = rules_time_form(reference);
  if (a.size() >= b.size()) return a.compare(0, b.size(), b) >= 0;
  return a.compare(b) >= 0;
}

std::string answer_summary(const QuestionData& q) {
  if (!q.answer) return {};
  std::vector<std::string> parts;
  for (const auto& id : q.answer->option_ids) {
    const QOption* o = rules_option(q, id);
    parts.push_back(o ? o->label : id);
  }
  if (q.answer->text) parts.push_back(*q.answer->text);
  if (parts.empty() && q.answer->data) {
    const json::Value& d = *q.answer->data;
    std::string t = d.is_string() ? d.as_string() : json::write(d);
    parts.push_back(clip(t, 160));
  }
  return text::join(parts, " \u2014 ");
}

std::string answer_line(const QuestionData& q) {
  std::string part;
  if (q.answer) {
    std::vector<std::string> labels;
    for (const auto& id : q.answer->option_ids) {
      const QOption* o = rules_option(q, id);
      labels.push_back(o ? o->label : id);
    }
    part = text::join(labels, ", ");
    if (q.answer->text) {
      if (!part.empty()) part += " \u2014 ";
      part += *q.answer->text;
    }
    if (q.answer->data) {
      if (!part.empty()) part += " ";
      part += "data=" + json::write(*q.answer->data);
    }
  }
  std::string title(text::truncate_chars(q.title, 80));
  if (text::char_count(q.title) > 80) title += "\u2026";
  const std::string raw = "[REZ] Answer to " + q.id + " \"" + title + "\": " + part + " (full record: rez_questions)";
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < raw.size();) {
    auto d = text::decode_step(std::string_view(raw).substr(i));
    const std::size_t len = d.len ? d.len : 1;
    const char32_t c = d.cp;
    const bool blank = c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) ||
                       (c >= 0x2066 && c <= 0x2069) || (c >= 0x200b && c <= 0x200f) || c == 0xfeff;
    if (blank)
      out.push_back(' ');
    else
      out.append(raw, i, len);
    ++chars;
    i += len;
  }
  if (chars > 600) {
    out = std::string(text::truncate_chars(out, 599)) + "\u2026";
  }
  return out;
}

Result<std::vector<QOption>> parse_options(const json::Value& options) {
  std::vector<QOption> out;
  if (options.is_null()) return out;
  if (!options.is_array()) return fail(std::string("options is a list of option texts or {id?, label}"));
  std::set<std::string> ids;
  std::size_t n = 0;
  for (const auto& item : options.as_array()) {
    ++n;
    QOption o;
    if (item.is_string()) {
      o.label = clip(item.as_string(), 500);
      o.id = "o" + std::to_string(n);
    } else if (item.is_object()) {
      const json::Value* label = item.find("label");
      if (!label || !label->is_string())
        return fail("option " + std::to_string(n) + " needs a label — {\"label\": \"...\"}");
      o.label = clip(label->as_string(), 500);
      const json::Value* id = item.find("id");
      if (id && !id->is_null()) {
        if (!id->is_string() || !rules_option_id_ok(id->as_string()))
          return fail("option id " + json::write(*id) +
                                 " may only contain letters, digits, '_', '-' and '.'");
        o.id = id->as_string();
      } else {
        o.id = "o" + std::to_string(n);
      }
      if (const json::Value* d = item.find("detail"); d && d->is_string() && !text::trim(d->as_string()).empty())
        o.detail = d->as_string();
      if (const json::Value* p = item.find("preview"); p && p->is_string() && !p->as_string().empty())
        o.preview = p->as_string();
    } else {
      return fail("option " + std::to_string(n) + " is neither a text nor {id?, label}");
    }
    if (o.label.empty()) return fail("option " + std::to_string(n) + " has an empty label");
    if (!ids.insert(o.id).second) return fail("option id '" + o.id + "' is given twice");
    out.push_back(std::move(o));
  }
  return out;
}

Result<QuestionFilter> parse_filter(const QuestionQuery& query) {
  QuestionFilter f;
  if (query.answered) {
    const std::string_view a = text::trim(*query.answered);
    if (a == "true" || a == "yes" || a == "1")
      f.answered = true;
    else if (a == "false" || a == "no" || a == "0")
      f.answered = false;
    else if (!a.empty())
      return fail("answered must be true or false, got '" + std::string(a) + "'");
  }
  const std::string_view status = query.status ? text::trim(*query.status) : std::string_view();
  if (status.empty()) {
    f.statuses = {"open"};
  } else {
    for (const auto& piece : rules_pieces(status)) {
      if (piece == "all") {
        f.statuses.clear();
        break;
      }
      if (piece == "pending") {
        rules_add_once(f.statuses, "open");
        rules_add_once(f.statuses, "deferred");
      } else if (piece == "history") {
        rules_add_once(f.statuses, "answered");
        rules_add_once(f.statuses, "dismissed");
      } else if (piece == "open" || piece == "answered" || piece == "deferred" || piece == "dismissed") {
        rules_add_once(f.statuses, piece);
      } else {
        return fail("status '" + piece +
                               "' must be one of: open, answered, deferred, dismissed, pending, history, all (or a "
                               "comma list)");
      }
    }
  }
  if (query.parent && !query.parent->empty()) f.parent = query.parent;
  if (query.q && !query.q->empty()) f.q = query.q;
  const std::string_view type = query.type ? text::trim(*query.type) : std::string_view();
  if (!type.empty() && type != "all") {
    for (const auto& piece : rules_pieces(type)) {
      auto k = normalize_kind(piece);
      if (!k)
        return fail("type '" + piece +
                               "' must be one of: brainstorming, decision, process, technical, design, approval, info "
                               "(or a comma list)");
      rules_add_once(f.kinds, *k);
    }
  }
  if (query.since) {
    const std::string_view s = text::trim(*query.since);
    if (!s.empty()) f.since = std::string(s);
  }
  f.limit = query.limit;
  return f;
}

bool passes(const QuestionData& q, const QuestionFilter& f) {
  if (!f.statuses.empty() && std::find(f.statuses.begin(), f.statuses.end(), q.status) == f.statuses.end())
    return false;
  if (!f.kinds.empty() && std::find(f.kinds.begin(), f.kinds.end(), q.type) == f.kinds.end()) return false;
  if (f.answered && *f.answered != q.answer.has_value()) return false;
  if (f.since && !at_or_after(q.updated_at, *f.since) && !(q.answer && at_or_after(q.answer->answered_at, *f.since)))
    return false;
  if (f.parent && q.parent != f.parent) return false;
  if (f.q) {
    const std::string needle = text::to_lower(*f.q);
    if (!needle.empty()) {
      auto has = [&](std::string_view hay) { return text::to_lower(hay).find(needle) != std::string::npos; };
      bool found = has(q.title) || (q.body && has(*q.body)) || has(answer_summary(q));
      for (const auto& o : q.options) found = found || has(o.label);
      if (!found) return false;
    }
  }
  return true;
}

std::size_t list_cap(std::uint64_t limit) {
  if (limit == 0) return 200;
  return static_cast<std::size_t>(std::min<std::uint64_t>(limit, 1000));
}

bool list_before(const QuestionData& a, const QuestionData& b) {
  const int ra = status_rank(a.status), rb = status_rank(b.status);
  if (ra != rb) return ra < rb;
  if (ra <= 1) {
    if (a.blocking != b.blocking) return a.blocking;
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.created_at > b.created_at;
  }
  return a.updated_at > b.updated_at;
}

DeliveryTarget delivery_target(const AskerPresence& p) {
  using K = DeliveryTarget::Kind;
  auto skip = [](std::string state, std::string detail) {
    return DeliveryTarget{K::Skip, {}, std::move(state), std::move(detail)};
  };
  const DeliveryTarget busy{K::Busy, {}, "queued", "the agent is busy"};
  if (p.agent) {
    if (!p.seat_state) return skip("no-pane", "the asking agent is no longer running");
    if (*p.seat_state == "idle" || *p.seat_state == "done") return DeliveryTarget{K::ToSeat, *p.agent, {}, {}};
    if (*p.seat_state == "working" || *p.seat_state == "blocked") return busy;
    return skip("skipped", "cannot tell whether the agent is at its prompt");
  }
  if (p.foreign_terminal)
    return skip("skipped", "the asker lives in a terminal REZ cannot type into \u2014 the answer is in rez_questions");
  if (!p.terminal) return skip("no-pane", "the terminal that asked is closed");
  if (p.shell == AskerPresence::Shell::Bare) return skip("skipped", "the terminal is a bare shell \u2014 no agent to tell");
  if (p.no_session) {
    if (p.shell == AskerPresence::Shell::Unknown)
      return skip("skipped", "cannot tell whether the terminal is at an agent's prompt");
    return DeliveryTarget{K::TypeOnly, *p.terminal, {}, {}};
  }
  static const std::set<std::string> kDialogs{"permission_request", "elicitation_dialog", "permission_prompt",
                                              "ask_user_question"};
  switch (p.activity) {
    case 0:
      if (p.dialog_seen && p.prompt_hint && kDialogs.contains(*p.prompt_hint))
        return skip("skipped", "the agent was last seen at a dialog that may still be open");
      return DeliveryTarget{K::TypeAndSend, *p.terminal, {}, {}};
    case 1:
    case 2:
      return busy;
    case 3:
      if (p.prompt_hint == "idle_prompt") return DeliveryTarget{K::TypeAndSend, *p.terminal, {}, {}};
      return busy;
    case 4:
      return DeliveryTarget{K::TypeAndSend, *p.terminal, {}, {}};
    default:
      return busy;
  }
}

std::string program_name(std::string_view command) {
  while (!command.empty() && command.front() == '"') command.remove_prefix(1);
  while (!command.empty() && command.back() == '"') command.remove_suffix(1);
  if (auto slash = command.find_last_of("/\\"); slash != std::string_view::npos) command.remove_prefix(slash + 1);
  std::string name = text::ascii_lower(command);
  for (std::string_view ext : {".exe", ".cmd", ".bat"})
    if (name.ends_with(ext)) {
      name.resize(name.size() - ext.size());
      break;
    }
  return name;
}

std::vector<ProcessRow> process_snapshot() {
  std::vector<ProcessRow> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream f(it->path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;  // it ended meanwhile
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long parent = 0;
    if (!(rest >> state >> parent)) continue;
    ProcessRow row{line.substr(open + 1, close - open - 1), static_cast<std::uint32_t>(std::stoul(pid)), std::nullopt};
    if (parent > 0) row.parent = static_cast<std::uint32_t>(parent);
    out.push_back(std::move(row));
  }
  return out;
}

namespace {

bool is_agent_name(std::string_view name) {
  static const std::set<std::string, std::less<>> kAgents{"claude", "codex", "gemini", "opencode",
                                                         "aider",  "cursor-agent", "amp", "grok"};
  return kAgents.contains(name);
}

bool is_shell_name(std::string_view name) {
  static const std::set<std::string, std::less<>> kShells{"bash", "zsh", "fish", "sh", "dash",
                                                         "nu",   "pwsh", "powershell", "cmd"};
  return kShells.contains(name);
}

}  // namespace

TerminalProgramKind terminal_program_kind(std::string_view command, std::uint32_t root_pid,
                                          const std::vector<ProcessRow>& snapshot) {
  using K = TerminalProgramKind;
  const std::string name = program_name(command);
  if (is_agent_name(name)) return K::Agent;
  if (!is_shell_name(name)) return K::Other;
  const auto name_of = [&](std::uint32_t pid) -> const std::string* {
    for (const auto& p : snapshot)
      if (p.pid == pid) return &p.name;
    return nullptr;
  };
  std::uint32_t current = root_pid;
  for (int steps = 0;;) {
    std::vector<const ProcessRow*> children;
    for (const auto& p : snapshot) {
      if (p.pid == current || p.parent != current) continue;
      const std::string lower = text::ascii_lower(p.name);
      if (lower == "conhost.exe" || lower == "openconsole.exe") continue;
      children.push_back(&p);
    }
    if (children.empty()) return K::BareShell;
    if (children.size() > 1) return K::BusyShell;
    ++steps;
    const std::string* own = name_of(current);
    const auto& child = *children.front();
    if (child.name.empty() || !own || text::ascii_lower(*own) != text::ascii_lower(child.name)) return K::BusyShell;
    current = child.pid;
    if (steps >= 4) return K::BusyShell;
  }
}

TerminalProgramKind terminal_program_kind(std::string_view command, std::uint32_t root_pid) {
  const std::string name = program_name(command);
  if (is_agent_name(name)) return TerminalProgramKind::Agent;
  if (!is_shell_name(name)) return TerminalProgramKind::Other;
  return terminal_program_kind(command, root_pid, process_snapshot());
}

AskerPresence::Shell presence_of(TerminalProgramKind kind) {
  switch (kind) {
    case TerminalProgramKind::Agent:
      return AskerPresence::Shell::Agent;
    case TerminalProgramKind::BareShell:
      return AskerPresence::Shell::Bare;
    default:
      return AskerPresence::Shell::Unknown;
  }
}

}  // namespace rez::questions
