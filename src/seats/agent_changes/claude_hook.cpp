/*
 * Turns the JSON payload of a Claude tool hook into at most one AgentChange, with the edit
 * rendered as a unified diff. claude_change_from_hook drives it: it filters the event, places the
 * file inside or outside the project, rebuilds the texts before and after as far as the payload
 * allows, and picks hunks for the tool used. It then decides whether the patch text may be kept
 * and gives the change a key. The hunk builders return plain Hunks, which render_patch turns into
 * text and counts. Nothing is stored here, and no state is kept between calls.
 */
#include "seats/agent_changes/claude_hook.hpp"
#include "seats/agent_changes/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "store/digest/digest.hpp"
#include "sync/guard/detect.hpp"
#include "sync/text_merge/text_merge.hpp"

namespace rez::agent_changes {

namespace fs = std::filesystem;

namespace {

// Bounds both the notebook read and the larger of the two texts for which a patch is rendered and
// kept.
constexpr std::size_t kMaxPatchInput = 1'048'576;
constexpr std::size_t kContext = 3;

// Takes off all trailing CR and LF characters, because render_patch ends each line with its own
// newline.
std::string_view without_eol_hook(std::string_view l) {
  while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
  return l;
}

// Anything but an object answers like an object without the key, so lookups can be chained over
// payloads of unexpected shape.
const json::Value* member_hook(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.find(key) : nullptr;
}
std::optional<std::string> text_hook(const json::Value& v, std::string_view key) {
  const auto* m = member_hook(v, key);
  return m && m->is_string() ? std::optional<std::string>(m->as_string()) : std::nullopt;
}
std::optional<bool> flag_hook(const json::Value& v, std::string_view key) {
  const auto* m = member_hook(v, key);
  return m && m->is_bool() ? std::optional<bool>(m->as_bool()) : std::nullopt;
}

// Takes 1 to 64 ASCII letters, digits, hyphens and underscores. An id with a dot or a slash fails,
// and the event then gives no change.
bool session_id_ok_hook(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Looks for a NUL byte in the first 8192 bytes only; a later one goes unnoticed and the text
// counts as text. An absent text is not binary.
bool binary_hook(const std::optional<std::string>& t) {
  if (!t) return false;
  const std::string_view head = std::string_view(*t).substr(0, 8192);
  return head.find('\0') != std::string_view::npos;
}

// Reads the hunks the tool reported itself. An empty result means there were none to use, and the
// callers then fall back to their own diff.
Hunks structured_hook(const json::Value& response) {
  Hunks out;
  const auto* sp = member_hook(response, "structuredPatch");
  if (!sp || !sp->is_array()) return out;
  std::size_t read = 0;
  for (const auto& e : sp->as_array()) {
    // Entries that are skipped below count towards the 400 as well, which bounds the work and not
    // just the result.
    if (read++ >= 400) break;
    const auto* lines = member_hook(e, "lines");
    if (!lines || !lines->is_array() || lines->as_array().empty()) continue;
    Hunk h;
    std::uint64_t n = 0;
    // A missing number, or one that does not fit, leaves the hunk's default in place.
    if (const auto* v = member_hook(e, "oldStart"); v && v->get_u64(n)) h.old_start = n;
    if (const auto* v = member_hook(e, "oldLines"); v && v->get_u64(n)) h.old_lines = n;
    if (const auto* v = member_hook(e, "newStart"); v && v->get_u64(n)) h.new_start = n;
    if (const auto* v = member_hook(e, "newLines"); v && v->get_u64(n)) h.new_lines = n;
    for (const auto& l : lines->as_array())
      if (l.is_string()) h.lines.push_back(l.as_string());
    out.push_back(std::move(h));
  }
  return out;
}

// A replacement of one text's lines by another's, as one hunk from line 1.
Hunks replace_hunks_hook(std::string_view old, std::string_view replacement) {
  // Used when the whole file text is not known, so the line numbers are relative to the replaced
  // text. Replacing "a\nb\n" by "c\n" gives the header "@@ -1,2 +1,1 @@".
  Hunk h;
  for (auto l : merge_text::split_lines(old)) h.lines.push_back("-" + std::string(without_eol_hook(l)));
  // Must be taken before the added lines go in, since new_lines is worked out as the rest.
  h.old_lines = h.lines.size();
  for (auto l : merge_text::split_lines(replacement)) h.lines.push_back("+" + std::string(without_eol_hook(l)));
  h.new_lines = h.lines.size() - h.old_lines;
  if (h.lines.empty()) return {};
  // A side without lines starts at 0, as unified diffs write it.
  h.old_start = h.old_lines ? 1 : 0;
  h.new_start = h.new_lines ? 1 : 0;
  return {std::move(h)};
}

// The notebook's current text: a regular file of at most 1 MiB, opened
// without following a link and without blocking, so a FIFO put in its
// place cannot hold the reader.
std::optional<std::string> read_notebook_hook(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  // The checks use the open descriptor, so they apply to the very file that is read, even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxPatchInput) {
    std::string text;
    char buf[65536];
    bool ok = true;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      // The file can grow after fstat, so the limit is checked again while reading; too much text
      // gives no result, not a cut one.
      if (text.size() > kMaxPatchInput) {
        ok = false;
        break;
      }
    }
    if (ok) out = std::move(text);
  }
  ::close(fd);
  return out;
}

// Keeps an absent value apart from an empty one. The result goes into the hash of synthetic keys,
// so another spelling would change those keys.
std::string optional_text_hook(const std::optional<std::string>& v) {
  return v ? "Some(\"" + *v + "\")" : std::string("None");
}

}  // namespace

// Gives nullopt when old does not occur, which callers treat as an unknown result. Matches are
// searched in the original text, so a replacement that contains old is not replaced again: "aXbX"
// with X to XX and replace_all gives "aXXbXX".
std::optional<std::string> apply_edit(std::string_view text, std::string_view old, std::string_view replacement,
                                      bool replace_all) {
  const auto first = text.find(old);
  if (first == std::string_view::npos) return std::nullopt;
  std::string out(text.substr(0, first));
  out += replacement;
  std::size_t at = first + old.size();
  // An empty old text matches at every position without moving at forward, so the loop would not
  // end; it is applied once, at the start.
  if (replace_all && !old.empty()) {
    for (auto next = text.find(old, at); next != std::string_view::npos; next = text.find(old, at)) {
      out += text.substr(at, next - at);
      out += replacement;
      at = next + old.size();
    }
  }
  out += text.substr(at);
  return out;
}

Hunks patch_line_hunks(std::string_view before, std::string_view after) {
  const auto a = merge_text::split_lines(before);
  const auto b = merge_text::split_lines(after);
  const auto changes = merge_text::diff_lines(a, b);
  Hunks out;
  std::size_t i = 0;
  while (i < changes.size()) {
    // Changes closer than two contexts join one hunk.
    std::size_t j = i;
    while (j + 1 < changes.size() && changes[j + 1].base_start - changes[j].base_end <= 2 * kContext) ++j;
    // Clamped because the subtraction is unsigned. Hunks do not overlap: with a change ending at
    // 10 and the next starting at 17, the gap of 7 splits them, the first hunk stops before 13 and
    // the second begins at 14.
    const std::size_t from = changes[i].base_start > kContext ? changes[i].base_start - kContext : 0;
    const std::size_t to = std::min(a.size(), changes[j].base_end + kContext);
    // The new-side line of `from`: base lines before it shifted by the
    // earlier changes.
    std::ptrdiff_t shift = 0;
    // A change that puts 3 lines in place of 1 adds 2, and a pure deletion of 4 lines takes off 4,
    // hence the signed type.
    for (std::size_t k = 0; k < i; ++k)
      shift += static_cast<std::ptrdiff_t>(changes[k].lines.size()) -
               static_cast<std::ptrdiff_t>(changes[k].base_end - changes[k].base_start);
    Hunk h;
    std::size_t pos = from;
    for (std::size_t k = i; k <= j; ++k) {
      for (; pos < changes[k].base_start; ++pos) h.lines.push_back(" " + std::string(without_eol_hook(a[pos])));
      for (; pos < changes[k].base_end; ++pos) h.lines.push_back("-" + std::string(without_eol_hook(a[pos])));
      for (auto l : changes[k].lines) h.lines.push_back("+" + std::string(without_eol_hook(l)));
    }
    for (; pos < to; ++pos) h.lines.push_back(" " + std::string(without_eol_hook(a[pos])));
    // Each line got a one-character prefix above, so l[0] exists even for a blank line. Context
    // lines count on both sides.
    for (const auto& l : h.lines) {
      if (l[0] != '+') ++h.old_lines;
      if (l[0] != '-') ++h.new_lines;
    }
    // Turns the zero-based index into a line number from 1. A side with no lines keeps the index
    // itself, which names the line before the gap: inserting into an empty file gives "-0,0".
    h.old_start = h.old_lines ? from + 1 : from;
    const auto new_from = static_cast<std::uint64_t>(static_cast<std::ptrdiff_t>(from) + shift);
    h.new_start = h.new_lines ? new_from + 1 : new_from;
    out.push_back(std::move(h));
    i = j + 1;
  }
  return out;
}

// Shows the whole text as added. An empty text gives no hunk at all, and the old side keeps the
// defaults of Hunk.
Hunks new_file_hunks(std::string_view text) {
  Hunk h;
  for (auto l : merge_text::split_lines(text)) h.lines.push_back("+" + std::string(without_eol_hook(l)));
  if (h.lines.empty()) return {};
  h.new_start = 1;
  h.new_lines = h.lines.size();
  return {std::move(h)};
}

Hunks edit_hunks(const Hunks& structured, const std::optional<std::string>& before,
                 const std::optional<std::string>& after, std::string_view old, std::string_view replacement) {
  // From the most to the least exact source: the tool's own hunks, a diff of both full texts, and
  // last the bare replacement without its place in the file.
  if (!structured.empty()) return structured;
  if (before && after) return patch_line_hunks(*before, *after);
  return replace_hunks_hook(old, replacement);
}

// Shows the new cell source as added lines, numbered within the cell and not within the notebook
// file. The cell id and type have no effect, and replace and insert look the same.
Hunks notebook_hunks(std::string_view edit_mode, std::string_view, std::string_view, std::string_view new_source) {
  if (edit_mode == "delete") return {};
  return new_file_hunks(new_source);
}

// Counts adds and dels from the prefix of the hunk lines only, so the two file header lines do not
// enter the counts. new_file changes just the first header line.
Patch render_patch(std::string_view path, bool new_file, const Hunks& hunks) {
  Patch p;
  p.text = new_file ? "--- /dev/null\n" : "--- a/" + std::string(path) + "\n";
  p.text += "+++ b/" + std::string(path) + "\n";
  for (const auto& h : hunks) {
    p.text += "@@ -" + std::to_string(h.old_start) + "," + std::to_string(h.old_lines) + " +" +
              std::to_string(h.new_start) + "," + std::to_string(h.new_lines) + " @@\n";
    for (const auto& l : h.lines) {
      p.text += l;
      p.text += '\n';
      if (!l.empty() && l[0] == '+') ++p.adds;
      if (!l.empty() && l[0] == '-') ++p.dels;
    }
  }
  return p;
}

// The limit of 64 applies after the white space is trimmed. One character outside the allowed set
// rejects the whole id; nothing is replaced or cut.
std::optional<std::string> valid_prompt_id(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && (t.front() == ' ' || (t.front() >= '\t' && t.front() <= '\r'))) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || (t.back() >= '\t' && t.back() <= '\r'))) t.remove_suffix(1);
  if (t.empty() || t.size() > 64) return std::nullopt;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == ':' || c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(t);
}

// Works on the spelling of the paths alone and does not follow links on disk. With root /p and cwd
// /p/src, "../a.txt" becomes "a.txt", while "../../a.txt" leaves the root and gives nullopt.
std::optional<std::string> relative_path(const fs::path& path, const fs::path& root, const fs::path& cwd) {
  if (root.empty()) return std::nullopt;
  const fs::path full = (path.is_relative() ? cwd / path : path).lexically_normal();
  const fs::path rel = full.lexically_relative(root.lexically_normal());
  if (rel.empty()) return std::nullopt;
  const std::string text = rel.generic_string();
  // Compares with "../" and not just "..", so that a file named "..notes" inside the root is still
  // accepted.
  if (text == ".." || text.starts_with("../") || rel.is_absolute()) return std::nullopt;
  return text;
}

// Shortens paths below the home directory to "~/...". The home directory itself and paths
// elsewhere are returned as they came.
std::string display_path(const fs::path& path) {
  const fs::path home = paths::home_dir();
  if (!home.empty()) {
    const fs::path rel = path.lexically_normal().lexically_relative(home.lexically_normal());
    const std::string text = rel.generic_string();
    if (!rel.empty() && text != "." && text != ".." && !text.starts_with("../")) return "~/" + text;
  }
  return path.string();
}

// Resolves links for a path whose last parts may not exist, such as a deleted file: the longest
// part that resolves is made canonical and the rest is appended as written. If nothing resolves,
// the path comes back unchanged.
fs::path canonical_lenient(const fs::path& path) {
  std::error_code ec;
  fs::path base = path;
  std::vector<fs::path> rest;
  while (!base.empty()) {
    fs::path c = fs::canonical(base, ec);
    if (!ec) {
      // rest was filled from the last name upwards, so it is read backwards to restore the order.
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) c /= *it;
      return c;
    }
    // Without this stop a root directory would be its own parent and the loop would not end.
    if (!base.has_relative_path() || base == base.parent_path()) break;
    rest.push_back(base.filename());
    base = base.parent_path();
  }
  return path;
}

// The order of the names is the preference. A name holding something other than a string is passed
// over like a missing one.
std::optional<std::string> first_text(const json::Value& payload, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (auto t = text_hook(payload, n)) return t;
  return std::nullopt;
}

bool is_bash_tool_event(const json::Value& payload) {
  const auto event = first_text(payload, {"hook_event_name", "hookEventName"});
  return event && (*event == "PostToolUse" || *event == "PreToolUse") &&
         first_text(payload, {"tool_name", "toolName"}) == std::optional<std::string>("Bash");
}

// Only the event after the tool ran is taken, unlike is_bash_tool_event, which also accepts the
// one before.
bool is_edit_tool_event(const json::Value& payload) {
  if (first_text(payload, {"hook_event_name", "hookEventName"}) != std::optional<std::string>("PostToolUse"))
    return false;
  const auto tool = first_text(payload, {"tool_name", "toolName"});
  return tool && (*tool == "Write" || *tool == "Edit" || *tool == "MultiEdit" || *tool == "NotebookEdit");
}

// Returns the path to record and whether it lies outside the project. Being inside takes two
// checks: the spelling must stay below the root, and so must the place after links are resolved. A
// link in the project that leads elsewhere thus counts as outside, which later withholds its
// patch.
std::pair<std::string, bool> claude_project_path(const std::string& path, const ProjectContext& project) {
  if (auto rel = relative_path(path, project.root, project.cwd)) {
    // The root is resolved as well, or a project reached through a link would fail the comparison;
    // a root resolved by the caller saves that work.
    const fs::path root = project.resolved_root ? *project.resolved_root : canonical_lenient(project.root);
    const fs::path placed = canonical_lenient(project.root / *rel);
    if (paths::is_within(placed, root)) return {*rel, false};
  }
  const fs::path full = fs::path(path).is_relative() ? project.cwd / path : fs::path(path);
  return {display_path(full), true};
}

// Gives an empty list for events that are not finished edits, for an unusable session id and for a
// missing file name. Other gaps in the payload only leave fields unset or lead to a less exact
// patch.
std::vector<AgentChange> claude_change_from_hook(const json::Value& payload, const ProjectContext& project,
                                                 const SeatContext& seat, std::int64_t capture_ms) {
  if (!is_edit_tool_event(payload)) return {};
  const auto session = first_text(payload, {"session_id", "sessionId"});
  if (!session || !session_id_ok_hook(*session)) return {};
  // Can be dereferenced unchecked, because is_edit_tool_event has already found the tool name.
  const std::string tool = *first_text(payload, {"tool_name", "toolName"});
  // Stands in for a missing input or response, so the lookups below find nothing and need no null
  // checks. It is static because references to it are held.
  static const json::Value kNull;
  const json::Value* in_p = member_hook(payload, "tool_input");
  const json::Value* resp_p = member_hook(payload, "tool_response");
  const json::Value& input = in_p ? *in_p : kNull;
  const json::Value& response = resp_p ? *resp_p : kNull;

  std::optional<std::string> file = text_hook(input, tool == "NotebookEdit" ? "notebook_path" : "file_path");
  if (!file) file = first_text(response, {"filePath", "file_path"});
  if (!file || file->empty()) return {};
  const auto [where, outside] = claude_project_path(*file, project);

  AgentChange c = new_change(*session, "claude", "claude", tool, where, ChangeOp::Edit, ChangeSource::Hook, capture_ms);
  c.outside = outside;
  // An id that is empty or over 200 bytes is dropped, and the key is then made from the content
  // below.
  if (auto id = first_text(payload, {"tool_use_id", "toolUseId"}); id && !id->empty() && id->size() <= 200)
    c.tool_use_id = id;
  if (auto p = first_text(payload, {"prompt_id", "promptId"})) c.prompt_id = valid_prompt_id(*p);
  c.worktree = project.worktree;
  c.seat = seat.seat;
  if (seat.orch_id || seat.orch_node || seat.orch_dispatch)
    c.orch = OrchRef{seat.orch_id, seat.orch_node, seat.orch_dispatch};
  if (!project.cwd.empty()) c.cwd = display_path(project.cwd);

  const std::optional<std::string> before = text_hook(response, "originalFile");
  const Hunks structured = structured_hook(response);
  std::optional<std::string> after;
  Hunks hunks;
  bool new_file = false;
  if (tool == "Edit") {
    // The response goes before the input, as it tells what the tool reports to have done; the same
    // holds for replaceAll.
    const std::string old = text_hook(response, "oldString").value_or(text_hook(input, "old_string").value_or(""));
    const std::string replacement =
        text_hook(response, "newString").value_or(text_hook(input, "new_string").value_or(""));
    const bool all = flag_hook(response, "replaceAll").value_or(flag_hook(input, "replace_all").value_or(false));
    if (before) after = apply_edit(*before, old, replacement, all);
    hunks = edit_hunks(structured, before, after, old, replacement);
  } else if (tool == "Write") {
    after = text_hook(input, "content");
    if (!after) after = text_hook(response, "content");
    const auto type = text_hook(response, "type");
    // The reported type decides. Without one, a known earlier text means an edit and its absence a
    // creation.
    c.op = type ? (*type == "create" ? ChangeOp::Create : ChangeOp::Edit) : (before ? ChangeOp::Edit : ChangeOp::Create);
    new_file = type == std::optional<std::string>("create");
    if (!structured.empty()) hunks = structured;
    else if (!new_file && before && after) hunks = patch_line_hunks(*before, *after);
    else if (after) hunks = new_file_hunks(*after);
  } else if (tool == "MultiEdit") {
    struct One {
      std::string old, replacement;
      bool all = false;
    };
    std::vector<One> edits;
    if (const auto* e = member_hook(input, "edits"); e && e->is_array())
      for (const auto& item : e->as_array())
        edits.push_back({text_hook(item, "old_string").value_or(""), text_hook(item, "new_string").value_or(""),
                         flag_hook(item, "replace_all").value_or(false)});
    // Each edit applies to the result of the one before, so their order matters. If one does not
    // match, after is left unset, no after hash is recorded, and the bare replacements serve as
    // hunks unless the tool reported its own.
    if (before) {
      after = *before;
      for (const auto& one : edits) {
        after = apply_edit(*after, one.old, one.replacement, one.all);
        if (!after) break;
      }
    }
    if (!structured.empty()) {
      hunks = structured;
    } else if (before && after) {
      hunks = patch_line_hunks(*before, *after);
    } else {
      for (const auto& one : edits)
        for (auto& h : replace_hunks_hook(one.old, one.replacement)) hunks.push_back(std::move(h));
    }
  } else {  // NotebookEdit
    auto pick = [&](std::string_view key) {
      auto v = text_hook(input, key);
      return v ? v : text_hook(response, key);
    };
    const std::string mode = pick("edit_mode").value_or("replace");
    const std::string cell = pick("cell_id").value_or("");
    const std::string type = pick("cell_type").value_or("code");
    const std::string source = pick("new_source").value_or("");
    // The payload text covers just the cell, so the file is read at capture time for the hash and
    // for the binary and size checks. The hunks still come from the cell source.
    after = read_notebook_hook(*file);
    hunks = notebook_hunks(mode, cell, type, source);
  }

  if (before) c.before_hash = store::digest::sha256_hex(*before);
  if (after) c.after_hash = store::digest::sha256_hex(*after);
  const std::size_t size = std::max(before ? before->size() : 0, after ? after->size() : 0);
  // Must come before the other cases, so that the state is Withheld whatever the content or size.
  // The patch is rendered only for its line counts and its text is dropped. Both the path as given
  // and the recorded one are tested.
  if (c.outside || is_secret_path(*file) || is_secret_path(c.path)) {
    const Patch p = render_patch(c.path, new_file, hunks);
    c.adds = p.adds;
    c.dels = p.dels;
    c.patch_state = PatchState::Withheld;
  } else if (binary_hook(after) || binary_hook(before)) {
    // No patch is rendered here, so adds and dels stay 0; the same goes for TooLarge.
    c.patch_state = PatchState::Binary;
  } else if (size <= kMaxPatchInput) {
    Patch p = render_patch(c.path, new_file, hunks);
    c.adds = p.adds;
    c.dels = p.dels;
    // patch_state stays unset here, since the store settles it when it files the text.
    c.patch = std::move(p.text);
  } else {
    c.patch_state = PatchState::TooLarge;
  }

  if (c.tool_use_id) {
    // The key is the tool call's own id if there is one, so two payloads about the same call share
    // it.
    c.key = *c.tool_use_id;
  } else {
    // The hash takes in no time, so the same payload captured again gives the same key when paths
    // and file content are unchanged. The NUL between the parts keeps "ab","c" apart from
    // "a","bc".
    std::string joined = *session;
    for (const std::string& part : {tool, c.path, optional_text_hook(c.before_hash), optional_text_hook(c.after_hash),
                                    c.patch.value_or("")}) {
      joined += '\0';
      joined += part;
    }
    c.key = "syn-" + store::digest::sha256_hex(joined).substr(0, 24);
  }
  return {std::move(c)};
}

}  // namespace rez::agent_changes
