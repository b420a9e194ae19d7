/*
 * Draws short texts and paths out of JSON hook events and adds context to the JSON answer. For a
 * tool's target, the tool's name picks a member of its input, a helper shortens that to a relative
 * path, a command label or a host, and the result is clipped for display. Event members that are
 * missing or of the wrong type give an empty result instead of an error. The functions keep no
 * state between calls, so they can be called in any order.
 */
#include "terminals/hook_channel/fields.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <vector>

#include "base/text/text.hpp"

namespace rez::hooks {
namespace {

// The words of a text split at Unicode white space.
std::vector<std::string_view> words_of(std::string_view s) {
  // The words are views into s and last only as long as its text does.
  std::vector<std::string_view> out;
  // Where the current word began; npos means the scan is between words.
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < s.size()) {
    const text::Decoded d = text::decode_step(s.substr(i));
    // A decoded length of 0 counts as one byte, or the loop would stand still.
    const std::size_t len = d.len == 0 ? 1 : d.len;
    if (text::is_whitespace(d.cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // A text that does not end in white space leaves its last word open, so it is added here.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// The second words that command_label may show. A word not listed is left out, which keeps file
// names and other arguments out of the label. The search goes from front to back, so the order is
// free, but a further entry needs a higher array size.
constexpr std::array<std::string_view, 51> kSubcommands = {
    "add",   "audit",  "bench", "build",   "check",   "checkout", "ci",      "clean",   "clippy", "clone",
    "commit", "compose", "deploy", "dev",   "diff",    "doc",      "down",    "exec",    "fetch",  "fmt",
    "format", "i",     "init",  "install", "lint",    "log",      "logs",    "merge",   "preview", "ps",
    "publish", "pull", "push",  "rebase",  "remove",  "reset",    "restore", "run",     "serve",  "show",
    "start", "stash",  "status", "switch", "tag",     "test",     "typecheck", "up",    "update", "upgrade",
    "x"};

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '_';
}

// A trimmed, non-empty text member of tool_input.
std::optional<std::string> input_text(const json::Value& input, std::string_view key) {
  const json::Object* o = input.get_object();
  if (!o) return std::nullopt;
  const json::Value* v = o->find(key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = text::trim(v->as_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Cuts cwd off a path below it: "/w/app/src/a.cpp" with cwd "/w/app/" gives "src/a.cpp". A path
// elsewhere comes back unchanged, and cwd followed by one slash gives nothing.
std::optional<std::string> relative_to(std::string path, std::string_view cwd) {
  std::string_view base = cwd;
  while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.remove_suffix(1);
  // The character after the base must be a slash, or "/w/app2/x" would count as lying in "/w/app".
  // The size check comes first, so that this character exists.
  if (!base.empty() && path.size() > base.size() && std::string_view(path).starts_with(base) &&
      (path[base.size()] == '/' || path[base.size()] == '\\')) {
    std::string rest = path.substr(base.size() + 1);
    if (rest.empty()) return std::nullopt;
    return rest;
  }
  return path;
}

// Takes off the scheme, then everything from the first slash, question mark or hash, then what
// stands before the last @. The path has to go before the @ is searched, or an @ in the path would
// be taken for the end of a user name. A port stays in the result.
std::optional<std::string> host_of(std::string_view url) {
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  if (auto p = url.find_first_of("/?#"); p != std::string_view::npos) url = url.substr(0, p);
  if (auto p = url.rfind('@'); p != std::string_view::npos) url.remove_prefix(p + 1);
  if (url.empty()) return std::nullopt;
  return std::string(url);
}

// Both kinds of slash count on every platform. A path that ends in one gives an empty part.
std::string_view last_part(std::string_view p) {
  if (auto i = p.find_last_of("/\\"); i != std::string_view::npos) return p.substr(i + 1);
  return p;
}

}  // namespace

// The first name that holds a string decides. If that string is empty the search ends with
// nothing, while a missing or non-string member passes on to the next name.
std::optional<std::string> str_field(const json::Value& v, std::initializer_list<std::string_view> names) {
  const json::Object* o = v.get_object();
  if (!o) return std::nullopt;
  for (auto name : names) {
    const json::Value* m = o->find(name);
    if (!m || !m->is_string()) continue;
    if (m->as_string().empty()) return std::nullopt;
    return m->as_string();
  }
  return std::nullopt;
}

// Line breaks and runs of blanks become single blanks before the length is measured, in characters
// and not bytes. The ellipsis comes on top of n: with n = 4, "ab  cde" becomes "ab cde" and then
// "ab c" plus the ellipsis.
std::string clip_text(std::string_view text, std::size_t n) {
  std::string joined;
  for (auto w : words_of(text)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(w);
  }
  if (text::char_count(joined) <= n) return joined;
  std::string out(text::truncate_chars(joined, n));
  out += "\u2026";
  return out;
}

std::optional<std::string> clip_some(const std::optional<std::string>& text, std::size_t n) {
  if (!text) return std::nullopt;
  std::string c = clip_text(*text, n);
  // A text of white space alone has no words, so it counts as absent.
  if (c.empty()) return std::nullopt;
  return c;
}

// Names the program without showing its whole command line. "CI=1 /usr/bin/npm run build" skips
// the assignment, takes npm from the path and adds the listed word run, which gives "npm run".
std::optional<std::string> command_label(std::string_view command) {
  const auto words = words_of(command);
  std::size_t i = 0;
  while (i < words.size() && words[i].find('=') != std::string_view::npos) ++i;
  // The command was empty or held only assignments, so there is no program to name.
  if (i == words.size()) return std::nullopt;
  const std::string_view name = last_part(words[i]);
  // Shell syntax or quotes at the start, as in "(cd x", fail the character test and give no label
  // instead of a wrong one.
  if (name.empty() || name.size() > 32 || !std::all_of(name.begin(), name.end(), name_char)) return std::nullopt;
  std::string label(name);
  // Only the word right after the name is looked at, so "git -C x push" gives just "git".
  if (i + 1 < words.size() &&
      std::find(kSubcommands.begin(), kSubcommands.end(), words[i + 1]) != kSubcommands.end()) {
    label.push_back(' ');
    label.append(words[i + 1]);
  }
  return label;
}

// A tool that no branch names has no target. Each branch may leave target empty, and the clipping
// at the end passes that on.
std::optional<std::string> tool_target(std::string_view tool, const json::Value& input, std::string_view cwd) {
  std::optional<std::string> target;
  if (tool == "Edit" || tool == "Read" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit" ||
      tool == "NotebookRead") {
    auto path = input_text(input, "file_path");
    // Also tried when file_path is there but blank or not a string.
    if (!path) path = input_text(input, "notebook_path");
    if (path) target = relative_to(std::move(*path), cwd);
  } else if (tool == "Bash") {
    if (auto c = input_text(input, "command")) target = command_label(*c);
  } else if (tool == "Glob") {
    target = input_text(input, "pattern");
  } else if (tool == "Task" || tool == "Agent") {
    // str_field does not trim, but the clipping below drops outer blanks and turns a blank
    // description into no target.
    target = str_field(input, {"description"});
  } else if (tool == "WebFetch") {
    if (auto u = input_text(input, "url")) target = host_of(*u);
  }
  return clip_some(target, 80);
}

// Gives a path only for a PostToolUse event of Edit, Write or MultiEdit on an .mdx file; each
// check that fails ends with nothing.
std::optional<std::string> written_mdx_path(const json::Value& event) {
  const json::Object* o = event.get_object();
  if (!o) return std::nullopt;
  const json::Value* name = o->find("hook_event_name");
  // The second spelling is tried only when the first is absent, not when the first holds a wrong
  // type.
  if (!name) name = o->find("hookEventName");
  if (!name || !name->is_string() || name->as_string() != "PostToolUse") return std::nullopt;
  const json::Value* tool = o->find("tool_name");
  if (!tool || !tool->is_string()) return std::nullopt;
  const std::string& t = tool->as_string();
  if (t != "Edit" && t != "Write" && t != "MultiEdit") return std::nullopt;
  const json::Value* input = o->find("tool_input");
  const json::Value* fp = input ? input->find("file_path") : nullptr;
  if (!fp || !fp->is_string()) return std::nullopt;
  const std::string& path = fp->as_string();
  const std::string_view file = last_part(path);
  // The bare name ".mdx" has four characters, so five is the least that leaves something before
  // the ending.
  if (file.size() < 5 || !text::ends_with_ci_ascii(file, ".mdx")) return std::nullopt;
  // Tested by hand because std::filesystem::path follows the rules of the platform it runs on: on
  // Linux a path starting with "C:" would count as relative and be joined to cwd.
  const bool absolute = path.starts_with('/') || path.starts_with('\\') ||
                        (path.size() >= 2 && path[1] == ':' &&
                         ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')));
  if (absolute) return path;
  // A relative path cannot be placed without the event's folder, so a missing cwd gives nothing.
  const json::Value* cwd = o->find("cwd");
  if (!cwd || !cwd->is_string()) return std::nullopt;
  return (std::filesystem::path(cwd->as_string()) / path).string();
}

// Puts the new text after any context already in the answer, with an empty line between them, so
// an earlier addition is kept. A blank earlier context is dropped.
json::Value add_context(json::Value answer, std::string_view add, std::string_view event_name) {
  std::optional<std::string> previous;
  if (const json::Object* o = answer.get_object())
    if (const json::Value* h = o->find("hookSpecificOutput"))
      if (const json::Value* c = h->find("additionalContext"); c && c->is_string()) previous = c->as_string();
  std::string context;
  if (previous && !text::trim(*previous).empty()) {
    context = *previous + "\n\n";
  }
  context.append(add);
  // An answer that is not an object cannot hold members, so an empty object takes its place.
  if (!answer.is_object()) answer = json::Value(json::Object{});
  // Built anew with two members: of the earlier hookSpecificOutput only its additionalContext text
  // lives on, while the answer's other members stay as they are.
  json::Object out;
  out.push_back("hookEventName", std::string(event_name));
  out.push_back("additionalContext", std::move(context));
  answer.as_object().set("hookSpecificOutput", json::Value(std::move(out)));
  return answer;
}

}  // namespace rez::hooks
