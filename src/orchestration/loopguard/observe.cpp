#include "orchestration/loopguard/observe.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <initializer_list>

#include "orchestration/loopguard/fingerprint.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "sync/guard/detect.hpp"

namespace rez::loopguard {

namespace {

const json::Value* observe_string(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f && f->is_string() ? f : nullptr;
}

const RE2& verify_pattern() {
  static const RE2 re(
      R"(\b(pytest|vitest|jest|mocha|ava|cargo\s+(test|check|build|clippy)|go\s+(test|build|vet)|npm\s+(run\s+)?(test|build|lint|typecheck)|pnpm\s+(run\s+|exec\s+)?(test|build|lint|typecheck|vitest|tsc)|yarn\s+(test|build|lint)|bun\s+test|deno\s+test|tsc\b|make\s+(test|check|build)|mvn\s+(test|verify|package)|gradle\w*\s+(test|build|check)|dotnet\s+(test|build)|flutter\s+(test|analyze)|playwright\s+test|biome\s+(check|lint)|eslint|ruff|mypy|rspec|phpunit|node\s+--test)\b)");
  return re;
}
const RE2& shell_edit_pattern() {
  static const RE2 re(
      R"(\bsed\s+(-[a-zA-Z]*i|--in-place)|\bperl\s+-[a-zA-Z]*i|\bawk\s+-i\s+inplace|\bpatch\b|\bgit\s+apply\b|\btee\b|\bpython3?\s+(-\s*<<|-c\b)|\bnode\s+(-e\b|-\s*<<)|\bruby\s+-e\b|\bed\s+-s\b|\bcat\s*(>>?|<<))");
  return re;
}
const RE2& redirect_pattern() {
  static const RE2 re(R"((?:^|[^0-9&>=\-])>{1,2}\s*([A-Za-z0-9_./~\-][^\s;&|)'\x22]*))");
  return re;
}
const RE2& in_place_pattern() {
  static const RE2 re(
      R"((?:sed\s+-[a-zA-Z]*i[^\s]*\s+(?:-e\s+)?(?:'[^']*'|\x22[^\x22]*\x22|[^\s]+)\s+|perl\s+-[a-zA-Z]*i[^\s]*\s+(?:-e\s+)?(?:'[^']*'|\x22[^\x22]*\x22|[^\s]+)\s+|tee\s+(?:-a\s+)?|patch\s+(?:-[a-zA-Z0-9]+\s+)*)([A-Za-z0-9_./~\-][^\s;&|)]*))");
  return re;
}
const RE2& bearer_pattern() {
  static const RE2 re(R"((?i)\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]{16,})");
  return re;
}

void observe_all_groups(std::string_view text, const RE2& re, std::vector<std::string>& out,
                        bool (*keep)(std::string_view) = nullptr) {
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece m;
  while (RE2::FindAndConsume(&in, re, &m)) {
    if (!keep || keep(std::string_view(m.data(), m.size()))) out.emplace_back(m.data(), m.size());
    if (in.empty()) break;
  }
}

// Whether "bearer" or "basic", in any case, begins at i.
bool observe_scheme_at(std::string_view text, std::size_t i) {
  auto word_at = [text, i](std::string_view lower) {
    if (text.size() - i < lower.size()) return false;
    for (std::size_t k = 0; k < lower.size(); ++k)
      if ((text[i + k] | 0x20) != lower[k]) return false;
    return true;
  };
  return (text[i] | 0x20) == 'b' && (word_at("bearer") || word_at("basic"));
}

// Whether an ASCII text holds "bearer" or "basic" in any case.
bool observe_scheme_word(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (observe_scheme_at(text, i)) return true;
  return false;
}

bool clip_blank(char c) { return c <= 0x20 || c == 0x7F; }

// Whether the character at i leaves a text its own clip: printable ASCII,
// or one space between two words.
bool clip_keeps(std::string_view in, std::size_t i) {
  const auto c = static_cast<unsigned char>(in[i]);
  return c >= 0x21 ? c < 0x7F : c == ' ' && i > 0 && i + 1 < in.size() && !clip_blank(in[i + 1]);
}

// False where neither a detector (so the text is plain ASCII) nor the
// bearer and basic pattern can match: the text needs no redaction.
bool observe_may_redact(std::string_view in) {
  return guard::may_hold_credential(in) || observe_scheme_word(in);
}

// Splits at Unicode whitespace.
std::vector<std::string_view> observe_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    auto d = text::decode_step(s.substr(i));
    const bool ws = d.valid && text::is_whitespace(d.cp);
    if (ws && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!ws && start == std::string_view::npos) {
      start = i;
    }
    i += d.len ? d.len : 1;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace

HookObservation new_observation(std::string session, std::string cwd, std::string event, Kind kind) {
  HookObservation o;
  o.kind = kind;
  o.session = std::move(session);
  o.cwd = std::move(cwd);
  o.event = std::move(event);
  return o;
}

std::string clip(std::string_view in, std::size_t n) {
  const auto blank = clip_blank;
  // Most texts are already one short line of printable ASCII with single
  // spaces between words: they are their own clip.
  if (in.size() <= n) {
    bool same = true;
    for (std::size_t i = 0; i < in.size() && same; ++i) same = clip_keeps(in, i);
    if (same) return std::string(in);
  }
  // Plain ASCII: controls become spaces, which are the only whitespace
  // left, so one pass joins the words and one cut ends it.
  if (std::all_of(in.begin(), in.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string joined;
    joined.reserve(std::min(in.size(), n + 2));
    // Words are appended whole; past n characters the rest cannot show.
    for (std::size_t i = 0; i < in.size() && joined.size() <= n;) {
      while (i < in.size() && blank(in[i])) ++i;
      const std::size_t start = i;
      while (i < in.size() && !blank(in[i])) ++i;
      if (i == start) break;
      if (!joined.empty()) joined.push_back(' ');
      joined.append(in.substr(start, i - start));
    }
    if (joined.size() <= n) return joined;
    joined.resize(n == 0 ? 0 : n - 1);
    joined += "\u2026";
    return joined;
  }
  std::string spaced;
  spaced.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    auto d = text::decode_step(in.substr(i));
    const char32_t c = d.cp;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
      spaced.push_back(' ');
    else
      text::append_utf8(spaced, c);
    i += d.len ? d.len : 1;
  }
  std::string joined;
  for (auto w : observe_words(spaced)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(w);
  }
  if (text::char_count(joined) <= n) return joined;
  std::string out(text::truncate_chars(joined, n == 0 ? 0 : n - 1));
  out += "\u2026";
  return out;
}

std::string redact(std::string_view in) {
  if (!observe_may_redact(in)) return std::string(in);
  std::string out = guard::redact_text(in);
  RE2::GlobalReplace(&out, bearer_pattern(), "\\1 [redacted]");
  return out;
}

namespace {

// clip(redact(text), n), without the copy where there is nothing to redact.
// Past the detectors' look, one walk finds a scheme's word and whether the
// text is its own clip.
std::string observe_shown(std::string_view in, std::size_t n) {
  if (guard::may_hold_credential(in)) return clip(redact(in), n);
  bool same = in.size() <= n;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if ((in[i] | 0x20) == 'b' && observe_scheme_at(in, i)) return clip(redact(in), n);
    same = same && clip_keeps(in, i);
  }
  return same ? std::string(in) : clip(in, n);
}

}  // namespace

std::string first_error_line(std::string_view in) {
  std::optional<std::string_view> first, meaningful;
  std::string_view rest = in;
  while (true) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (!line.empty()) {
      if (!first) first = line;
      if (!meaningful && !text::starts_with_ci_ascii(line, "exit code")) meaningful = line;
    }
    if (nl == std::string_view::npos || meaningful) break;
    rest = rest.substr(nl + 1);
  }
  std::string_view pick = meaningful ? *meaningful : first ? *first : std::string_view();
  return observe_shown(pick, 140);
}

std::string error_text(const json::Value& event) {
  if (const json::Value* e = observe_string(event, "error"); e && !text::trim(e->as_string()).empty())
    return e->as_string();
  const json::Value* r = event.find("tool_response");
  if (!r) return {};
  if (r->is_string()) return r->as_string();
  if (r->is_object())
    for (std::string_view k : {"stderr", "error", "message", "stdout", "output"})
      if (const json::Value* f = observe_string(*r, k); f && !text::trim(f->as_string()).empty())
        return f->as_string();
  return {};
}

namespace {

// Whether the command holds a word every branch of the shell-edit pattern
// needs ("ed" inside "sed"); without one the pattern cannot match, and the
// most common commands are answered without running it.
bool may_edit_in_shell(std::string_view command) {
  // One look at each character: the words by their first letter.
  for (std::size_t i = 0; i < command.size(); ++i) {
    const std::string_view rest = command.substr(i);
    switch (command[i]) {
      case 'e': if (rest.starts_with("ed")) return true; break;
      case 'p': if (rest.starts_with("perl") || rest.starts_with("patch") || rest.starts_with("python")) return true; break;
      case 'a': if (rest.starts_with("awk")) return true; break;
      case 'g': if (rest.starts_with("git")) return true; break;
      case 't': if (rest.starts_with("tee")) return true; break;
      case 'n': if (rest.starts_with("node")) return true; break;
      case 'r': if (rest.starts_with("ruby")) return true; break;
      case 'c': if (rest.starts_with("cat")) return true; break;
      default: break;
    }
  }
  return false;
}

// Whether the command holds the word one branch of the check pattern opens
// with; without one the pattern cannot match (most commands are no check).
bool may_verify(std::string_view command) {
  for (std::size_t i = 0; i < command.size(); ++i) {
    const std::string_view rest = command.substr(i);
    auto any = [rest](std::initializer_list<std::string_view> words) {
      return std::any_of(words.begin(), words.end(), [rest](std::string_view w) { return rest.starts_with(w); });
    };
    switch (command[i]) {
      case 'a': if (any({"ava"})) return true; break;
      case 'b': if (any({"bun", "biome"})) return true; break;
      case 'c': if (any({"cargo"})) return true; break;
      case 'd': if (any({"deno", "dotnet"})) return true; break;
      case 'e': if (any({"eslint"})) return true; break;
      case 'f': if (any({"flutter"})) return true; break;
      case 'g': if (any({"go", "gradle"})) return true; break;
      case 'j': if (any({"jest"})) return true; break;
      case 'm': if (any({"mocha", "make", "mvn", "mypy"})) return true; break;
      case 'n': if (any({"npm", "node"})) return true; break;
      case 'p': if (any({"pytest", "pnpm", "playwright", "phpunit"})) return true; break;
      case 'r': if (any({"ruff", "rspec"})) return true; break;
      case 't': if (any({"tsc"})) return true; break;
      case 'v': if (any({"vitest"})) return true; break;
      case 'y': if (any({"yarn"})) return true; break;
      default: break;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> shell_edit_targets(std::string_view command) {
  std::vector<std::string> out;
  const re2::StringPiece cmd(command.data(), command.size());
  const bool edits = may_edit_in_shell(command) && RE2::PartialMatch(cmd, shell_edit_pattern());
  // Every redirect has a '>'.
  const bool arrow = command.find('>') != std::string_view::npos;
  if (!edits && !(arrow && RE2::PartialMatch(cmd, redirect_pattern()))) return out;
  observe_all_groups(command, in_place_pattern(), out);
  if (arrow) observe_all_groups(command, redirect_pattern(), out, [](std::string_view t) {
    if (t.starts_with("/dev/") || t.starts_with("&")) return false;
    return std::any_of(t.begin(), t.end(), [](char c) {
      return c == '/' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
  });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.empty() && edits) out.push_back("shell:inline");
  return out;
}

namespace {

// Equality with a literal, made in place: the length, then the bytes (the
// hook path compares every member's key and the event's names this way).
template <std::size_t N>
bool is_text(std::string_view s, const char (&literal)[N]) {
  return s.size() == N - 1 && __builtin_memcmp(s.data(), literal, N - 1) == 0;
}

// The members of a hook event the guard reads, found in one walk over the
// event (the first of a repeated key, as a lookup finds it).
struct EventMembers {
  const json::Value *agent = nullptr, *name = nullptr, *name_camel = nullptr, *session = nullptr,
                    *session_camel = nullptr, *cwd = nullptr, *tool = nullptr, *input = nullptr, *response = nullptr;
};

EventMembers event_members(const json::Object& event) {
  EventMembers m;
  auto take = [](const json::Value*& slot, const json::Value& v) {
    if (!slot) slot = &v;
  };
  for (const auto& [key, value] : event) {
    const std::string_view k = key;
    if (is_text(k, "hook_event_name")) take(m.name, value);
    else if (is_text(k, "session_id")) take(m.session, value);
    else if (is_text(k, "cwd")) take(m.cwd, value);
    else if (is_text(k, "tool_name")) take(m.tool, value);
    else if (is_text(k, "tool_input")) take(m.input, value);
    else if (is_text(k, "agent_id")) take(m.agent, value);
    else if (is_text(k, "hookEventName")) take(m.name_camel, value);
    else if (is_text(k, "sessionId")) take(m.session_camel, value);
    else if (is_text(k, "tool_response")) take(m.response, value);
  }
  return m;
}

const json::Value* event_string(const json::Value* v) { return v && v->is_string() ? v : nullptr; }

}  // namespace

namespace {

// One reading serves both: the loop guard's whole observation, and a tool
// call's record (input set), which takes the snake-case event name alone,
// leaves out what it does not keep and gets the input's compact text.
std::optional<HookObservation> read_event(const json::Value& event, std::string* input_text, ToolCallParts* parts) {
  if (!event.is_object()) return std::nullopt;
  const EventMembers m = event_members(event.as_object());
  if (parts) *parts = ToolCallParts{m.input, m.response, event_string(m.cwd)};
  if (m.agent) return std::nullopt;
  const bool whole = input_text == nullptr;
  const json::Value* name = event_string(m.name);
  if (!name && whole) name = event_string(m.name_camel);
  const json::Value* session = event_string(m.session);
  if (!session) session = event_string(m.session_camel);
  if (!name || !session) return std::nullopt;
  const json::Value* cwd = event_string(m.cwd);
  const std::string_view ev = name->as_string();
  Kind kind;
  bool failed = false;
  if (is_text(ev, "PostToolUse")) kind = Kind::Tool;
  else if (is_text(ev, "PostToolUseFailure")) kind = Kind::Tool, failed = true;
  else if (is_text(ev, "UserPromptSubmit")) kind = Kind::Prompt;
  else if (is_text(ev, "Stop")) kind = Kind::Stop;
  else if (is_text(ev, "SessionEnd")) kind = Kind::SessionEnd;
  else return std::nullopt;
  const json::Value* tool = kind == Kind::Tool ? event_string(m.tool) : nullptr;
  if (kind == Kind::Tool && !tool) return std::nullopt;
  // Built where it is returned: one observation, never moved.
  std::optional<HookObservation> out(std::in_place);
  HookObservation& o = *out;
  if (!whole && kind != Kind::Tool) return std::nullopt;
  o.kind = kind;
  if (whole) {
    o.session = session->as_string();
    if (cwd) o.cwd = cwd->as_string();
    o.event = ev;
  }
  if (kind != Kind::Tool) return out;
  o.tool = tool->as_string();
  o.failed = failed;
  static const json::Value kNull;
  const json::Value* input = m.input ? m.input : &kNull;
  const std::string_view tool_name = o.tool;
  if (is_text(tool_name, "Bash")) {
    const json::Value* c = observe_string(*input, "command");
    const std::string_view command = c ? std::string_view(c->as_string()) : std::string_view();
    o.what = observe_shown(command, 140);
    o.verify = whole && may_verify(command) &&
               RE2::PartialMatch(re2::StringPiece(command.data(), command.size()), verify_pattern());
    for (auto& t : shell_edit_targets(command)) o.edits.push_back(t == "shell:inline" ? t : observe_shown(t, 100));
    o.shell_edit = !o.edits.empty();
  } else if (is_text(tool_name, "Edit") || is_text(tool_name, "Write") || is_text(tool_name, "MultiEdit") ||
             is_text(tool_name, "NotebookEdit")) {
    const json::Value* p = observe_string(*input, "file_path");
    if (!p) p = observe_string(*input, "notebook_path");
    const std::string_view path = p ? std::string_view(p->as_string()) : std::string_view();
    o.what = observe_shown(path, 140);
    // Shown at 140 characters without a cut, it is what 100 would show too.
    if (!path.empty() && !failed)
      o.edits.push_back(o.what.size() <= 100 || text::char_count(o.what) <= 100 ? o.what : observe_shown(path, 100));
  } else {
    thread_local std::string written;  // kept per thread: one per event otherwise
    std::string& text = whole ? written : *input_text;
    text.clear();
    json::write_to(text, *input);
    o.what = observe_shown(text, 100);
    input_text = nullptr;  // written
  }
  if (input_text) {
    input_text->clear();
    json::write_to(*input_text, *input);
  }
  if (failed) o.error = first_error_line(error_text(event));
  return out;
}

}  // namespace

std::optional<HookObservation> parse_hook_event(const json::Value& event) {
  return read_event(event, nullptr, nullptr);
}

std::optional<HookObservation> read_tool_call(const json::Value& event, std::string& input, ToolCallParts& parts) {
  return read_event(event, &input, &parts);
}

// The repeated-turn key of the loop guard and the stall watch's failure
// signature are one text.
std::string failure_key(const HookObservation& o) { return turn_fingerprint(o.tool, o.what, o.error); }

}  // namespace rez::loopguard
