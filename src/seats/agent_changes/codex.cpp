/*
 * Turns a session transcript into agent change records, one for each file named in an apply_patch
 * envelope. Scanning fills a shared ScanContext with the session id, working folder, prompt count,
 * groups of changes by call, and ids of failed calls. For each call the envelopes are cut out of
 * its arguments, parsed into files and made into changes with paths relative to the project. Line
 * order matters, since a call met before a working folder is known gives no changes. Failures
 * arrive on separate output lines, so they are matched to their calls only after the whole scan.
 */
#include "seats/agent_changes/codex.hpp"

#include <algorithm>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "seats/agent_changes/claude_hook.hpp"
#include "seats/agent_changes/store.hpp"
#include "seats/claude_sessions/claude_sessions.hpp"
#include "seats/claude_sessions/transcript.hpp"
#include "store/digest/digest.hpp"

namespace fs = std::filesystem;

namespace rez::agent_changes::codex {
namespace {

constexpr std::string_view kBegin = "*** Begin Patch";
constexpr std::string_view kEnd = "*** End Patch";

// Gives null for a value that is not an object as well as for a missing key, so callers can pass
// on any value without checking its kind first.
const json::Value* member_codex(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.find(key) : nullptr;
}
// The pointer leads into v, so it must not be used after v is gone.
const std::string* text_codex(const json::Value& v, std::string_view key) {
  const json::Value* m = member_codex(v, key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

std::string_view ltrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  return s;
}

// A heredoc call counts anywhere in the string, as in "cd x && apply_patch <<EOF", but the command
// followed by a space counts only at the start. Plain talk such as "run apply_patch now" therefore
// does not match.
bool names_patch_tool(const std::string& s) {
  return s == "apply_patch" || s.find("apply_patch <<") != std::string::npos ||
         s.find("apply_patch<<") != std::string::npos || ltrim(s).starts_with("apply_patch ");
}

// Only whole numbers that fit a signed 64-bit value count as a code. Anything else gives none, and
// output_failed then goes on to its next source.
std::optional<std::int64_t> exit_code(const json::Value& v) {
  const json::Value* meta = member_codex(v, "metadata");
  const json::Value* code = meta && meta->is_object() ? meta->find("exit_code") : nullptr;
  if (!code) return std::nullopt;
  if (code->kind() == json::Kind::Int) return code->as_int();
  if (code->kind() == json::Kind::Uint && code->as_uint() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(code->as_uint());
  return std::nullopt;
}

ChangeOp op_of(PatchOp op) {
  switch (op) {
    case PatchOp::Add: return ChangeOp::Create;
    case PatchOp::Delete: return ChangeOp::Delete;
    case PatchOp::Move: return ChangeOp::Move;
    case PatchOp::Update: break;
  }
  return ChangeOp::Edit;
}

bool plain_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

// A string that itself holds a JSON object or array is parsed and walked in place of being kept,
// so {"input":"[\"a\",\"b\"]"} yields "a" and "b". If it does not parse, it is kept as it stands.
// Each decoding adds to the depth just as nesting does, so wrapped strings cannot recurse past
// kMaxDepth. Object keys are not collected.
void collect_strings(const json::Value& v, int depth, std::vector<std::string>& out) {
  if (depth >= kMaxDepth || out.size() > kMaxStrings) return;
  if (v.is_string()) {
    const std::string& s = v.as_string();
    if (!s.empty() && s.size() < kMaxLine && (s.front() == '{' || s.front() == '[')) {
      if (auto parsed = json::parse(s)) {
        collect_strings(*parsed, depth + 1, out);
        return;
      }
    }
    out.push_back(s);
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) collect_strings(e, depth + 1, out);
  } else if (v.is_object()) {
    for (const auto& [k, m] : v.as_object()) collect_strings(m, depth + 1, out);
  }
}

std::vector<std::string> patches_in_call(const json::Value& item) {
  std::vector<std::string> candidates;
  const std::string* name = text_codex(item, "name");
  const bool tool = name && *name == "apply_patch";
  // The raw input goes in first, before collect_strings can decode it. The same text usually comes
  // back through the "input" key below, and the search of kept drops the second copy.
  if (tool)
    if (const std::string* in = text_codex(item, "input")) candidates.push_back(*in);
  std::vector<std::string> strings;
  for (std::string_view key : {"arguments", "action", "input"})
    if (const json::Value* m = member_codex(item, key)) collect_strings(*m, 0, strings);
  // A call under another name, such as a shell call, counts only if one of its strings names the
  // patch tool. Then all its strings are candidates, because the envelope may be in a different
  // string from the command.
  if (tool || std::any_of(strings.begin(), strings.end(), names_patch_tool))
    for (auto& s : strings) candidates.push_back(std::move(s));
  std::vector<std::string> kept;
  for (const auto& c : candidates) {
    const std::size_t b = c.find(kBegin);
    if (b == std::string::npos) continue;
    // Without an end marker the envelope runs to the end of the string. With one, the marker is
    // included: begin at 10 and end at 50 give 50 + 13 - 10 = 53 characters. An envelope over
    // kMaxEnvelope is left out whole, not cut.
    const std::size_t e = c.find(kEnd, b);
    std::string env = e == std::string::npos ? c.substr(b) : c.substr(b, e + kEnd.size() - b);
    if (env.size() > kMaxEnvelope || std::find(kept.begin(), kept.end(), env) != kept.end()) continue;
    kept.push_back(std::move(env));
  }
  return kept;
}

// Works as a small state machine: lines before the begin marker are ignored, a file header opens a
// new entry, and body lines go to the latest entry. Body lines keep their leading mark, which
// file_change needs for its counts. Body lines ahead of any header are dropped.
std::vector<PatchFile> parse_patch(std::string_view text) {
  std::vector<PatchFile> files;
  bool started = false;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = text::trim(line);
    if (!started) {
      started = trimmed == kBegin;
      continue;
    }
    if (trimmed == kEnd) break;
    const auto header = [&](std::string_view kw, PatchOp op) {
      if (!line.starts_with(kw)) return false;
      files.push_back(PatchFile{op, std::string(text::trim(line.substr(kw.size()))), {}, std::nullopt});
      return true;
    };
    if (header("*** Add File: ", PatchOp::Add) || header("*** Update File: ", PatchOp::Update) ||
        header("*** Delete File: ", PatchOp::Delete))
      continue;
    // A move line follows the header of the file it renames. After "*** Update File: a.txt", "***
    // Move to: b.txt" turns that entry into a Move with from a.txt and path b.txt, and later lines
    // still join it. The 13 is the length of the prefix.
    if (line.starts_with("*** Move to: ")) {
      if (!files.empty()) {
        PatchFile& f = files.back();
        f.from = std::move(f.path);
        f.path = std::string(text::trim(line.substr(13)));
        f.op = PatchOp::Move;
      }
      continue;
    }
    // Other marker lines, such as "*** End of File", are not file content and must not reach the
    // patch text.
    if (line.starts_with("*** ")) continue;
    if (!files.empty()) files.back().lines.emplace_back(line);
  }
  return files;
}

std::optional<std::string> call_workdir(const json::Value& item) {
  const json::Value* args = member_codex(item, "arguments");
  if (!args) return std::nullopt;
  // Declared outside the branch because v may point to it until the function returns. Arguments
  // come either as an object or as a string holding one.
  json::Value parsed;
  const json::Value* v = args;
  if (args->is_string())
    if (auto p = json::parse(args->as_string())) {
      parsed = std::move(*p);
      v = &parsed;
    }
  if (!v->is_object()) return std::nullopt;
  const json::Value* w = v->find("workdir");
  // "cwd" is tried only when "workdir" is absent; a "workdir" that is empty or not a string gives
  // none.
  if (!w) w = v->find("cwd");
  if (w && w->is_string() && !w->as_string().empty()) return w->as_string();
  return std::nullopt;
}

// "error" counts only at the start, since output of a patch that worked may mention the word
// later. The two longer phrases count anywhere, and case does not matter.
bool failure_text(std::string_view text) {
  const std::string t = text::ascii_lower(ltrim(text));
  return t.starts_with("apply_patch verification failed") || t.starts_with("error") ||
         t.find("failed to apply") != std::string::npos || t.find("verification failed") != std::string::npos;
}

// An exit code outranks wording: {"output":"Error: x","metadata":{"exit_code":0}} is no failure.
// The code inside the output is tried first, then the text inside it, then a code on the item,
// then the raw output. An item with neither output nor code counts as a success.
bool output_failed(const json::Value& item) {
  std::string out;
  if (const json::Value* o = member_codex(item, "output")) out = o->is_string() ? o->as_string() : json::write(*o);
  if (auto inner = json::parse(out); inner && inner->is_object()) {
    if (auto code = exit_code(*inner)) return *code != 0;
    if (const std::string* s = text_codex(*inner, "output")) return failure_text(*s);
  }
  if (auto code = exit_code(item)) return *code != 0;
  return failure_text(out);
}

AgentChange file_change(const PatchFile& f, const ScanContext& cx, const std::optional<std::string>& workdir,
                        const std::string& reference, std::int64_t at_ms) {
  const fs::path session_dir = cx.cwd ? fs::path(*cx.cwd) : fs::path();
  fs::path base = session_dir;
  // A relative workdir is taken from the session folder: cwd /r, workdir sub and path a.txt give
  // /r/sub/a.txt.
  if (workdir) base = fs::path(*workdir).is_absolute() ? fs::path(*workdir) : session_dir / *workdir;
  const auto absolute = [&](const std::string& p) { return fs::path(p).is_absolute() ? fs::path(p) : base / p; };
  const ProjectContext project{std::nullopt, cx.root, base, cx.resolved_root};
  const fs::path full = absolute(f.path);
  const auto [rel, outside] = claude_project_path(full.string(), project);
  AgentChange c = new_change(cx.session, "codex", "codex", "apply_patch", rel, op_of(f.op), ChangeSource::Transcript,
                             at_ms);
  c.outside = outside;
  // Cuts only the last "#", so "call-1#2" gives "call-1" and a call id that holds a "#" itself
  // stays whole.
  c.tool_use_id = reference.substr(0, reference.rfind('#'));
  c.key = reference;
  // Changes made before the first counted prompt belong to turn 1, not 0.
  c.turn = std::max<std::uint32_t>(cx.prompts, 1);
  if (cx.cwd) c.cwd = display_path(*cx.cwd);
  bool from_secret = false;
  if (f.from) {
    const fs::path old_full = absolute(*f.from);
    c.from = claude_project_path(old_full.string(), project).first;
    // A secret file's content stays secret under a new name, so the old path is checked too, both
    // in full and as shown.
    from_secret = is_secret_path(old_full.string()) || is_secret_path(*c.from);
  }
  std::string diff = f.op == PatchOp::Add ? "--- /dev/null\n" : "--- a/" + c.from.value_or(c.path) + "\n";
  diff += f.op == PatchOp::Delete ? "+++ /dev/null\n" : "+++ b/" + c.path + "\n";
  // The lines are counted even when the patch is then withheld, so the record still shows the size
  // of the change.
  for (const auto& l : f.lines) {
    diff += l;
    diff += '\n';
    if (l.starts_with('-')) ++c.dels;
    else if (l.starts_with('+')) ++c.adds;
  }
  // Withholding is decided first, so deleting a secret file reads as Withheld and not as None. A
  // delete without body lines has only the two header lines, which are not worth keeping as a
  // patch.
  if (outside || from_secret || is_secret_path(full.string()) || is_secret_path(c.path)) c.patch_state = PatchState::Withheld;
  else if (f.op == PatchOp::Delete && f.lines.empty()) c.patch_state = PatchState::None;
  else c.patch = std::move(diff);
  return c;
}

// Adds to whatever cx already holds and returns the number of skipped lines, or none when the file
// could not be opened. Failed calls stay in cx.groups; leaving them out is up to the caller.
std::optional<std::size_t> scan_lines(const fs::path& file, ScanContext& cx, std::uint64_t max_bytes) {
  std::size_t skipped = 0;
  // Resolved once here, because file_change hands it to the path lookup for every file of every
  // call.
  if (!cx.resolved_root) cx.resolved_root = canonical_lenient(cx.root);
  transcript::ReadOptions options;
  options.max_line = kMaxLine;
  options.max_bytes = max_bytes;
  options.skipped = &skipped;
  const bool opened = transcript::for_each_line(
      file,
      [&](std::string_view raw) {
        const std::string_view line = text::trim(raw);
        if (line.empty()) return true;
        // Most lines are messages and reasoning: only calls and their
        // outputs among the response items are worth parsing.
        if (line.find("\"type\":\"response_item\"") != std::string_view::npos &&
            line.find("_call") == std::string_view::npos)
          return true;
        auto v = json::parse(line);
        if (!v || !v->is_object()) return true;
        const std::string* type = text_codex(*v, "type");
        const json::Value* payload = v->find("payload");
        if (!type || !payload) return true;
        if (*type == "session_meta") {
          // A later session_meta replaces the session id, but the working folder stays the first
          // one known, whether from the caller or the transcript.
          if (const std::string* id = text_codex(*payload, "id"); id && plain_id(*id)) cx.session = *id;
          if (const std::string* cwd = text_codex(*payload, "cwd"); cwd && !cx.cwd) cx.cwd = *cwd;
          return true;
        }
        const std::string* kind = text_codex(*payload, "type");
        if (*type == "event_msg") {
          if (kind && *kind == "user_message")
            if (const std::string* m = text_codex(*payload, "message"); m && claude_sessions::is_person_text(*m))
              ++cx.prompts;
          return true;
        }
        if (*type != "response_item") return true;
        const std::string t = kind ? *kind : std::string();
        std::string call_id;
        if (const json::Value* c = member_codex(*payload, "call_id")) {
          if (c->is_string()) call_id = c->as_string();
        } else if (const std::string* id = text_codex(*payload, "id")) {
          call_id = *id;
        }
        // An output without an id adds an empty string, which matches no group, since a call
        // without one gets a synthetic id below.
        if (t.ends_with("_call_output")) {
          if (output_failed(*payload)) cx.failed.push_back(call_id);
          return true;
        }
        if (!t.ends_with("_call")) return true;
        const auto envelopes = patches_in_call(*payload);
        if (envelopes.empty() || !cx.cwd) return true;
        std::int64_t at = 0;
        std::string at_text;
        if (const std::string* ts = text_codex(*v, "timestamp")) {
          at_text = *ts;
          if (auto ms = time::parse_rfc3339(*ts)) at = *ms;
        }
        const auto workdir = call_workdir(*payload);
        // The id is derived from the raw timestamp and the envelopes, so reading the same line
        // again gives the same id. The zero bytes keep the pieces apart: without them "ab" and "c"
        // would join to the same text as "a" and "bc".
        if (call_id.empty()) {
          std::string joined = at_text;
          joined += '\0';
          for (std::size_t i = 0; i < envelopes.size(); ++i) {
            if (i) joined += '\0';
            joined += envelopes[i];
          }
          call_id = "syn-" + store::digest::sha256_hex(joined).substr(0, 16);
        }
        std::vector<AgentChange> changes;
        std::size_t n = 0;
        // The number runs on across the envelopes of one call: two files in the first and one in
        // the second give #1, #2 and #3, so keys within a call stay distinct.
        for (const auto& env : envelopes)
          for (const auto& f : parse_patch(env))
            changes.push_back(file_change(f, cx, workdir, call_id + "#" + std::to_string(++n), at));
        if (!changes.empty()) cx.groups.emplace_back(call_id, std::move(changes));
        return true;
      },
      options);
  if (!opened) return std::nullopt;
  return skipped;
}

std::vector<AgentChange> read_session(const fs::path& file, const std::string& session, const fs::path& root,
                                      const std::optional<std::string>& project, const std::optional<std::string>& cwd) {
  ScanContext cx;
  cx.session = session;
  cx.cwd = cwd;
  cx.root = root;
  cx.project = project;
  std::vector<AgentChange> out;
  if (!scan_lines(file, cx)) return out;
  for (auto& [call, changes] : cx.groups) {
    if (std::find(cx.failed.begin(), cx.failed.end(), call) != cx.failed.end()) continue;
    for (auto& c : changes) {
      // Set again from the finished scan, because a session_meta read after the call may have
      // changed the id.
      c.session = cx.session;
      c.tool_use_id = call;
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace rez::agent_changes::codex
