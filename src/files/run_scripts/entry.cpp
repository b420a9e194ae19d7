/*
 * Turns one entry of `.rez/run.json` into a RunScript with its argument vector, and works out
 * which package manager a folder uses and whether this machine can run the entry. validate_entry
 * reads the JSON members in turn into a CustomEntry, and the first refusal ends it with a sentence
 * for a person. compose then makes the argument vector from the finished CustomEntry, so it has to
 * come after the readers and the guard decision. The package manager comes from lockfiles and
 * manifests on disk, looked up again for each call unless the caller shares a ManagersUpward. The
 * one process-wide state is the shell id check, which must be installed before validation if ids
 * are to be checked.
 */
#include "files/run_scripts/entry.hpp"
#include "files/run_scripts/toolchains.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "base/env/env.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "files/run_scripts/discover.hpp"

namespace rez::run_scripts {

namespace fs = std::filesystem;

namespace {

// Null until set_shell_id_check installs one, and while it is null any string passes as a `shell`
// id. Atomic because it may be set on one thread while another validates; validate_entry loads it
// once, so the pointer it tests is the pointer it calls.
std::atomic<ShellIdCheck> g_shell_check{nullptr};

// An entry's kind outside this list quietly becomes "other"; an unknown word for the three lists
// below is refused.
const std::vector<std::string_view> kKinds = {"dev", "build", "test", "lint", "typecheck", "start", "other"};
// Also the order in which package_managers lists what is installed. validate_entry's refusal
// spells these four names out by hand, so a change here needs one there.
const std::vector<std::string_view> kManagers = {"pnpm", "npm", "bun", "yarn"};
const std::vector<std::string_view> kPlatforms = {"linux", "macos", "windows"};
const std::vector<std::string_view> kToolchains = {"android", "android-sdk"};

bool one_of(const std::vector<std::string_view>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Characters (Unicode scalar values), not bytes.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const auto d = text::decode_step(s.substr(i));
    // A step of length 0 still moves one byte on, so the loop ends on any input.
    i += d.len ? d.len : 1;
  }
  return n;
}

std::string q(std::string_view s) { return "'" + std::string(s) + "'"; }

// std::unexpected converts to a Result of any value type, so readers with different results can
// share this.
std::unexpected<Error> bad(std::string message) { return fail(std::move(message)); }

// Gives the sentence that refuses the folder, or none when it passes. The checks on the text come
// before the one on disk because joining an absolute path with `/` drops the repository: `repo /
// "/etc"` is `/etc`.
std::optional<std::string> check_cwd(const fs::path& repo, const std::string& cwd) {
  // Matches "C:/x" and "C:\x" on every platform; "C:x" is not caught here but by the ':' check
  // below.
  const bool drive = cwd.size() >= 3 && std::isalpha(static_cast<unsigned char>(cwd[0])) && cwd[1] == ':' &&
                     (cwd[2] == '/' || cwd[2] == '\\');
  if (cwd.starts_with('/') || cwd.starts_with('\\') || drive)
    return "cwd " + q(cwd) + " must be repo-relative, not absolute";
  // The script's id is "custom:<cwd>:<id>", so a ':' in the folder would blur where the folder
  // ends.
  if (cwd.find(':') != std::string::npos) return "cwd " + q(cwd) + " may not contain ':'";
  // Splits at both kinds of slash and compares whole parts: "a/../b" is refused, while "a..b" is
  // an ordinary name.
  std::size_t start = 0;
  while (start <= cwd.size()) {
    const std::size_t end = cwd.find_first_of("/\\", start);
    const std::string_view part = std::string_view(cwd).substr(start, end == std::string::npos ? end : end - start);
    if (part == "..") return "cwd " + q(cwd) + " may not contain '..'";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // With the error code, a folder that cannot be examined reads as not a directory instead of
  // throwing.
  std::error_code ec;
  if (!fs::is_directory(repo / cwd, ec)) return "cwd " + q(cwd) + " does not exist under the repository";
  return std::nullopt;
}

// An `env` that is absent or no object gives an empty environment, but one bad name or value
// inside it refuses the whole entry.
Result<Env> read_env(const json::Object& o) {
  Env env;
  const json::Value* v = o.find("env");
  if (!v || !v->is_object()) return env;
  for (const auto& [name, value] : v->as_object()) {
    // The first character is tested apart because a digit may not lead: "A1" passes and "1A" does
    // not. The casts matter, as std::isupper is undefined for a negative char.
    bool good = !name.empty() && (std::isupper(static_cast<unsigned char>(name[0])) || name[0] == '_');
    for (char c : name)
      if (!(std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_'))
        good = false;
    if (!good) return bad("env key " + q(name) + " must match [A-Z_][A-Z0-9_]*");
    if (value.is_string()) {
      env[name] = EnvValue::literal(value.as_string());
    } else if (value.is_object()) {
      const json::Value* ref = value.find("$vault");
      if (!ref || !ref->is_string()) return bad("env ref for " + q(name) + " needs a \"$vault\" name");
      const json::Value* service = value.find("service");
      if (!service || !service->is_string()) return bad("env ref for " + q(name) + " needs a \"service\"");
      // Keeps the name and service to look up, not the value itself; the values are filled in at
      // launch (vault_env). The scope stays unset when it is absent or null, so that "not written"
      // can be told from "project".
      EnvValue e{ref->as_string(), true, service->as_string(), std::nullopt};
      if (const json::Value* scope = value.find("scope"); scope && !scope->is_null()) {
        if (!scope->is_string() || (scope->as_string() != "project" && scope->as_string() != "global"))
          return bad("env ref scope for " + q(name) + " must be \"project\" or \"global\"");
        e.scope = scope->as_string();
      }
      env[name] = std::move(e);
    } else {
      return bad("env value for " + q(name) + " must be a string or a {\"$vault\": …, \"service\": …} object");
    }
  }
  return env;
}

// An absent member is false. An explicit null is false only with `null_is_false`: `"guarded":
// null` is accepted, `"install": null` is refused.
Result<bool> read_bool(const json::Object& o, std::string_view member, bool null_is_false) {
  const json::Value* v = o.find(member);
  if (!v || (null_is_false && v->is_null())) return false;
  if (!v->is_bool()) return bad("\"" + std::string(member) + "\" must be a boolean");
  return v->as_bool();
}

// Absent means no lines, while null is refused as not being an array. The limits are 20 lines of 1
// to 2000 characters each, counted by char_count and not in bytes.
Result<std::vector<std::string>> read_before(const json::Object& o) {
  std::vector<std::string> out;
  const json::Value* v = o.find("before");
  if (!v) return out;
  if (!v->is_array()) return bad(std::string("\"before\" must be an array of strings"));
  if (v->as_array().size() > 20) return bad(std::string("\"before\" may have at most 20 lines"));
  for (const auto& line : v->as_array()) {
    if (!line.is_string()) return bad(std::string("\"before\" entries must be strings"));
    if (line.as_string().empty()) return bad(std::string("\"before\" lines must be non-empty"));
    if (char_count(line.as_string()) > 2000) return bad(std::string("\"before\" lines must be at most 2000 characters"));
    out.push_back(line.as_string());
  }
  return out;
}

// Steps 12-15: exactly one main step, checked by its own rules.
std::optional<std::string> read_main_step(const json::Object& o, CustomEntry& e) {
  const json::Value* argv = o.find("argv");
  const json::Value* command = o.find("command");
  const json::Value* script = o.find("script");
  // Counts the members that are present, whatever they hold, so `"argv": null` beside a
  // `"command"` makes two and is refused. After this line exactly one pointer is set, which lets
  // the last branch use `script` untested.
  if ((argv != nullptr) + (command != nullptr) + (script != nullptr) != 1)
    return std::string("exactly one of \"argv\", \"command\" or \"script\" is required");
  if (argv) {
    if (!argv->is_array()) return std::string("\"argv\" must be an array of strings");
    std::vector<std::string> words;
    for (const auto& w : argv->as_array()) {
      if (!w.is_string()) return std::string("argv entries must be strings");
      words.push_back(w.as_string());
    }
    if (words.empty() || std::any_of(words.begin(), words.end(), [](const auto& w) { return w.empty(); }))
      return std::string("argv must be a non-empty array of non-empty strings");
    e.argv = std::move(words);
  } else if (command) {
    if (!command->is_string()) return std::string("\"command\" must be a string");
    const std::string& c = command->as_string();
    if (c.empty()) return std::string("\"command\" must not be empty");
    if (char_count(c) > 2000) return std::string("\"command\" must be at most 2000 characters");
    // compose places a command as a single line of its text; several lines belong in `script`,
    // which refuses only NUL. A NUL would end the argument early, since a process receives its
    // arguments as C strings.
    if (c.find('\0') != std::string::npos || c.find('\n') != std::string::npos)
      return std::string("\"command\" must be a single line with no NUL bytes");
    e.command = c;
  } else {
    if (!script->is_string()) return std::string("\"script\" must be a string");
    const std::string& s = script->as_string();
    if (s.empty()) return std::string("\"script\" must not be empty");
    if (char_count(s) > 20000) return std::string("\"script\" must be at most 20000 characters");
    if (s.find('\0') != std::string::npos) return std::string("\"script\" must not contain NUL bytes");
    e.script = s;
  }
  return std::nullopt;
}

// The lines of a text without their line ends (a trailing CR removed).
std::vector<std::string_view> text_lines(std::string_view s) {
  // The views point into `s`, which must outlive them. A final line end yields one more, empty
  // line: "a\n" gives "a" and "", and an empty text gives one empty line.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    const std::size_t end = s.find('\n', start);
    std::string_view line = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The line comes back with its indentation. `more`, if given, tells whether another non-blank line
// follows: "\n  a\n\nb" gives "  a" and true, "a\n\n" gives "a" and false.
std::string first_nonblank(std::string_view script, bool* more) {
  const auto lines = text_lines(script);
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (!text::trim(lines[i]).empty()) {
      if (more)
        *more = std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, lines.end(),
                            [](std::string_view l) { return !text::trim(l).empty(); });
      return std::string(lines[i]);
    }
  if (more) *more = false;
  return {};
}

std::optional<std::string> manager_named(const json::Value* manifest) {
  if (!manifest || !manifest->is_object()) return std::nullopt;
  const json::Value* pm = manifest->find("packageManager");
  if (!pm || !pm->is_string()) return std::nullopt;
  const std::string& t = pm->as_string();
  // "yarn@4" gives "yarn"; without an '@', find returns npos and the whole text is the name. A
  // name not in kManagers gives none, which leaves the choice to the lockfiles.
  const std::string name = t.substr(0, t.find('@'));
  if (one_of(kManagers, name)) return name;
  return std::nullopt;
}

// stat follows links, so a linked lockfile counts; a folder of that name does not.
bool regular_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The order of the pairs is the precedence when a folder holds several lockfiles, and the callers
// pass different orders.
std::optional<std::string> first_lockfile(const fs::path& dir,
                                          std::initializer_list<std::pair<const char*, const char*>> order) {
  for (const auto& [file, manager] : order)
    if (regular_file(dir / file)) return std::string(manager);
  return std::nullopt;
}

}  // namespace

void set_shell_id_check(ShellIdCheck check) { g_shell_check.store(check); }

// A null member counts as absent. A `path` alone is not enough: there must be a `url` or a `port`
// for it to belong to.
Result<AuthoredPreview> parse_authored_preview(const json::Value& v) {
  if (!v.is_object()) return bad(std::string("\"preview\" must be an object"));
  AuthoredPreview p;
  if (const json::Value* url = v.find("url"); url && !url->is_null()) {
    if (!url->is_string()) return bad(std::string("\"preview.url\" must be a string"));
    const std::string& u = url->as_string();
    const std::string lower = text::ascii_lower(u);
    const std::size_t scheme = lower.starts_with("https://") ? 8 : lower.starts_with("http://") ? 7 : 0;
    // A host must follow the scheme.
    if (scheme == 0 || u.size() == scheme || u.find_first_of("/?# ", scheme) == scheme)
      return bad(std::string("\"preview.url\" must be an http(s) URL"));
    p.url = u;
  }
  if (const json::Value* port = v.find("port"); port && !port->is_null()) {
    const bool n = port->is_number();
    // Each number kind goes through a double so that range and wholeness are checked before the
    // cast to 32 bits: 3000.0 is accepted, while 3000.5, -1 and 70000 are refused.
    const double d = !n                      ? 0
                     : port->is_float()      ? port->as_float()
                     : port->kind() == json::Kind::Int ? static_cast<double>(port->as_int())
                                                       : static_cast<double>(port->as_uint());
    if (!n || d < 1 || d > 65535 || std::floor(d) != d)
      return bad(std::string("\"preview.port\" must be between 1 and 65535"));
    p.port = static_cast<std::uint32_t>(d);
  }
  if (const json::Value* path = v.find("path"); path && !path->is_null()) {
    if (!path->is_string()) return bad(std::string("\"preview.path\" must be a string"));
    if (!path->as_string().starts_with('/')) return bad(std::string("\"preview.path\" must start with \"/\""));
    p.path = path->as_string();
  }
  if (!p.url && !p.port) return bad(std::string("\"preview\" needs a \"url\" or a \"port\""));
  return p;
}

// Absent and null both give an empty list. One word outside the vocabulary refuses the list, and a
// repeated word keeps its first place: ["linux", "macos", "linux"] gives linux, macos.
Result<std::vector<std::string>> list_field(const json::Object& o, std::string_view member,
                                                         const std::vector<std::string_view>& vocabulary) {
  std::vector<std::string> out;
  const json::Value* v = o.find(member);
  if (!v || v->is_null()) return out;
  const std::string m = "\"" + std::string(member) + "\"";
  if (!v->is_array()) return bad(m + " must be an array of strings");
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return bad(m + " entries must be strings");
    if (!one_of(vocabulary, e.as_string())) {
      std::string joined;
      for (auto w : vocabulary) joined += (joined.empty() ? "" : ", ") + std::string(w);
      return bad(m + " value " + q(e.as_string()) + " must be one of " + joined);
    }
    if (std::find(out.begin(), out.end(), e.as_string()) == out.end()) out.push_back(e.as_string());
  }
  return out;
}

// The main step alone, without install or `before` lines. A script is shown by its first non-blank
// line, and an argv is quoted by shell_join; an entry with no main step gives an empty text.
std::string main_step_display(const CustomEntry& e) {
  if (e.command) return *e.command;
  if (!e.script) return e.argv ? shell_join(*e.argv) : std::string();
  return first_nonblank(*e.script, nullptr);
}

// The lines that run ahead of the main step, install first so that the `before` lines find the
// packages in place. With `install`, "pnpm" and before ["pnpm codegen"] they are "pnpm install",
// "pnpm codegen".
Result<std::vector<std::string>> steps_before_main(const CustomEntry& e, const fs::path& repo) {
  std::vector<std::string> lines;
  if (e.install) {
    // The entry's own manager wins over detection. With neither, the entry is refused, since there
    // would be no command to write.
    auto pm = e.package_manager ? e.package_manager : detect_package_manager_upward(repo, e.cwd);
    if (!pm) return bad("\"install\": true needs \"packageManager\" or a lockfile in \"" + e.cwd + "\"");
    lines.push_back(*pm + " install");
  }
  for (const auto& b : e.before) lines.push_back(b);
  return lines;
}

// An argv with nothing ahead of it runs directly, with no shell to interpret its words. Anything
// else becomes one bash text with a step per line: install with pnpm and the command "vite" give
// "pnpm install\nvite".
Result<ScriptComposition> compose(const CustomEntry& e, const fs::path& repo) {
  if (e.argv && !e.install && e.before.empty()) {
    std::string display;
    for (const auto& w : *e.argv) display += (display.empty() ? "" : " ") + w;
    return ScriptComposition{*e.argv, false, std::move(display)};
  }
  auto steps = steps_before_main(e, repo);
  if (!steps) return std::unexpected(std::move(steps.error()));
  std::vector<std::string> lines = std::move(*steps);
  if (e.command) lines.push_back(*e.command);
  else if (e.script) lines.push_back(*e.script);
  else if (e.argv) lines.push_back(shell_join(*e.argv));
  std::string text;
  for (const auto& l : lines) text += (text.empty() ? "" : "\n") + l;
  // `-e` stops at a step that fails, so the main step does not start after a failed install; `-c`
  // takes the text as the program.
  ScriptComposition c{{"bash", "-ec", std::move(text)}, true, {}};
  if (e.script) {
    bool more = false;
    c.display = first_nonblank(*e.script, &more);
    // The mark tells a person that the script has further non-blank lines than the one shown.
    if (more) c.display += " …";
  } else {
    c.display = main_step_display(e);
  }
  return c;
}

// For a single entry: the cache lives for this call only. A caller with many entries passes one
// ManagersUpward to the other overload and spares repeated climbs.
Result<RunScript> validate_entry(const fs::path& repo, const json::Value& value) {
  ManagersUpward managers;
  return validate_entry(repo, value, managers);
}

// Remembers the answer for a folder, "none" included. The key is `cwd` without the repository, so
// one object must serve one repository only, and it does not notice a lockfile added during its
// life.
std::optional<std::string> ManagersUpward::of(const fs::path& repo, std::string_view cwd) {
  auto at = found_.find(cwd);
  if (at == found_.end()) at = found_.emplace(std::string(cwd), detect_package_manager_upward(repo, cwd)).first;
  return at->second;
}

// Only the id and one main step are required. Members of the wrong type are treated unevenly:
// `cwd`, `label`, `kind`, `summary` and `packageManager` are then ignored, the others read after
// them refuse the entry.
Result<RunScript> validate_entry(const fs::path& repo, const json::Value& value, ManagersUpward& managers) {
  const json::Object* o = value.get_object();
  if (!o) return bad(std::string("must be an object"));
  const json::Value* idv = o->find("id");
  if (!idv || !idv->is_string()) return bad(std::string("missing \"id\""));
  CustomEntry e;
  e.id = idv->as_string();
  // No ':' can occur in an id, so it stays whole as the last part of "custom:<cwd>:<id>". An id of
  // 64 characters passes, one of 65 does not.
  const bool id_ok = !e.id.empty() && e.id.size() <= 64 && std::all_of(e.id.begin(), e.id.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                     });
  if (!id_ok) return bad("id " + q(e.id) + " must match [a-z0-9-]{1,64}");
  if (const json::Value* cwd = o->find("cwd"); cwd && cwd->is_string()) {
    if (auto why = check_cwd(repo, cwd->as_string())) return bad(std::move(*why));
    e.cwd = cwd->as_string();
  }
  auto env = read_env(*o);
  if (!env) return std::unexpected(std::move(env.error()));
  e.env = std::move(*env);
  const json::Value* label = o->find("label");
  e.label = label && label->is_string() ? label->as_string() : e.id;
  const json::Value* kind = o->find("kind");
  e.kind = kind && kind->is_string() && one_of(kKinds, kind->as_string()) ? kind->as_string() : "other";
  if (const json::Value* s = o->find("summary"); s && s->is_string()) e.summary = s->as_string();
  if (const json::Value* pm = o->find("packageManager"); pm && pm->is_string()) {
    if (!one_of(kManagers, pm->as_string()))
      return bad("\"packageManager\" " + q(pm->as_string()) + " must be one of pnpm, npm, bun, yarn");
    e.package_manager = pm->as_string();
  }
  auto install = read_bool(*o, "install", false);
  if (!install) return std::unexpected(std::move(install.error()));
  e.install = *install;
  auto before = read_before(*o);
  if (!before) return std::unexpected(std::move(before.error()));
  e.before = std::move(*before);
  if (auto main = read_main_step(*o, e)) return bad(std::move(*main));
  if (const json::Value* pv = o->find("preview"); pv && !pv->is_null()) {
    auto p = parse_authored_preview(*pv);
    if (!p) return std::unexpected(std::move(p.error()));
    e.preview = std::move(*p);
  }
  auto platforms = list_field(*o, "platforms", kPlatforms);
  if (!platforms) return std::unexpected(std::move(platforms.error()));
  e.platforms = std::move(*platforms);
  auto toolchains = list_field(*o, "toolchains", kToolchains);
  if (!toolchains) return std::unexpected(std::move(toolchains.error()));
  e.toolchains = std::move(*toolchains);
  if (const json::Value* sh = o->find("shell"); sh && !sh->is_null()) {
    if (!sh->is_string()) return bad(std::string("\"shell\" must be a shell id such as bash, pwsh, git-bash or cmd"));
    if (ShellIdCheck check = g_shell_check.load())
      if (auto why = check(sh->as_string())) return bad("\"shell\": " + *why);
    e.shell = sh->as_string();
  }
  auto guarded = read_bool(*o, "guarded", true);
  if (!guarded) return std::unexpected(std::move(guarded.error()));
  e.guarded = *guarded;
  // The text can only raise the guard: `"guarded": true` stands without a test, and an entry that
  // says false or nothing becomes guarded when it reads as a production step.
  if (!e.guarded) {
    std::string main = e.command ? *e.command : e.script ? *e.script : std::string();
    if (e.argv)
      for (const auto& w : *e.argv) main += (main.empty() ? "" : " ") + w;
    std::string before_text;
    for (const auto& b : e.before) before_text += (before_text.empty() ? "" : "\n") + b;
    // Beyond the hosted-service rule, a step that runs a release, publish or
    // deploy script is one too: an unguarded `npm run deploy` entry would
    // otherwise start the guarded manifest script by another id.
    const std::string text = main + "\n" + before_text;
    if (is_production_entry(e.id, text)) e.guarded = true;
  }
  auto composed = compose(e, repo);
  if (!composed) return std::unexpected(std::move(composed.error()));
  RunScript s;
  s.id = "custom:" + e.cwd + ":" + e.id;
  s.source = "custom";
  s.path = e.cwd;
  s.name = e.id;
  s.label = e.label;
  s.argv = std::move(composed->argv);
  s.shell = composed->shell;
  s.display = std::move(composed->display);
  s.kind = e.kind;
  s.summary = e.summary;
  s.env = e.env;
  // A detected manager goes on the RunScript only; the entry keeps what its author wrote. Finding
  // none is no error here, unlike in steps_before_main.
  s.package_manager = e.package_manager ? e.package_manager : managers.of(repo, e.cwd);
  s.editable = true;
  s.toolchains = e.toolchains;
  // A script that does not fit this machine is still valid and gets listed; it carries the
  // sentence that says why it cannot start.
  s.unavailable = unavailable_reason(e.platforms, e.toolchains);
  s.guarded = e.guarded;
  // Last, because the lines above still read `e`.
  s.entry = std::move(e);
  return s;
}

// Answers for the guard after validation, so an entry that does not ask for it but runs a
// production step gives true. An entry that fails validation gives false.
bool entry_is_guarded(const fs::path& repo, const json::Value& entry) {
  auto s = validate_entry(repo, entry);
  return s && s->entry && s->entry->guarded;
}

// Holds the entries' bare ids, without the "custom:<cwd>:" in front. Entries that fail validation
// are skipped, and a run file that is absent or unreadable gives an empty set.
std::set<std::string> guarded_ids(const fs::path& repo) {
  std::set<std::string> out;
  auto doc = read_run_json(repo);
  const json::Value* list = doc && doc->is_object() ? doc->find("scripts") : nullptr;
  if (!list || !list->is_array()) return out;
  for (const auto& e : list->as_array())
    if (auto s = validate_entry(repo, e); s && s->entry && s->entry->guarded) out.insert(s->entry->id);
  return out;
}

// ---- package managers and the machine's fit

std::string package_manager_of(const fs::path& folder, const json::Value* manifest) {
  if (auto named = manager_named(manifest)) return *named;
  return first_lockfile(folder, {{"pnpm-lock.yaml", "pnpm"}, {"yarn.lock", "yarn"}, {"bun.lockb", "bun"}, {"bun.lock", "bun"}})
      .value_or("npm");
}

// Looks in the same order as package_manager_of but gives none instead of assuming npm, so a
// caller can tell a found manager from a guess.
std::optional<std::string> detect_root_package_manager(const fs::path& repo) {
  auto doc = read_json_file(repo / "package.json");
  if (auto named = manager_named(doc ? &*doc : nullptr)) return named;
  return first_lockfile(repo, {{"pnpm-lock.yaml", "pnpm"},
                               {"yarn.lock", "yarn"},
                               {"bun.lockb", "bun"},
                               {"bun.lock", "bun"},
                               {"package-lock.json", "npm"}});
}

// The nearest folder with a lockfile wins: for "apps/web" with a yarn.lock in "apps", the climb
// finds nothing in "web" and answers yarn. Manifests on the way are not read; the root's
// `packageManager` is asked only when the root has no lockfile either, so here a lockfile outranks
// it.
std::optional<std::string> detect_package_manager_upward(const fs::path& repo, std::string_view cwd) {
  // Both paths are normalized as text, without following links, so that `at == root` can match on
  // the way up: "./apps/web" climbs just as "apps/web" does.
  const fs::path root = repo.lexically_normal();
  fs::path at = cwd == "." || cwd.empty() ? root : (root / cwd).lexically_normal();
  // Bounded by the folder's depth: each step goes one folder up.
  for (int steps = 0; steps < 4096; ++steps) {
    if (auto found = first_lockfile(at, {{"pnpm-lock.yaml", "pnpm"},
                                         {"bun.lock", "bun"},
                                         {"bun.lockb", "bun"},
                                         {"yarn.lock", "yarn"},
                                         {"package-lock.json", "npm"}}))
      return found;
    if (at == root) return detect_root_package_manager(repo);
    const fs::path parent = at.parent_path();
    // A path with no parent left goes on at the root, where the next turn ends the search.
    at = parent.empty() || parent == at ? root : parent;
  }
  return detect_root_package_manager(repo);
}

// A given `path_value` replaces the process's PATH. A program with a '/' is not searched for but
// tested as a path, a relative one against the process's current folder.
bool program_on_path(std::string_view program, std::optional<std::string_view> path_value) {
  if (program.empty()) return false;
  std::string path = path_value ? std::string(*path_value) : env::raw("PATH").value_or("");
  if (program.find('/') != std::string_view::npos) return ::access(std::string(program).c_str(), X_OK) == 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = path.find(':', start);
    const std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
    // Empty parts of the list are skipped, though a shell would take them as the current folder.
    if (!dir.empty()) {
      const fs::path f = fs::path(dir) / program;
      // Folders carry the execute bit too, so the permission alone would take a folder of that
      // name for the program.
      if (regular_file(f) && ::access(f.c_str(), X_OK) == 0) return true;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// The two answers are independent: `detected` may be none, or name a manager that is not installed
// and so not in `available`.
PackageManagers package_managers(const fs::path& repo) {
  PackageManagers p;
  p.detected = detect_root_package_manager(repo);
  for (auto m : kManagers)
    if (program_on_path(m)) p.available.emplace_back(m);
  return p;
}

// The words must be those of kPlatforms, since unavailable_reason compares them as text. Any
// system other than Windows and Apple's counts as linux.
std::string_view this_platform() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

// None means the script can run here. No platforms means every platform, and toolchains are looked
// at only once the platform fits. On Linux ["macos", "windows"] gives "This script runs on macos
// or windows only — this machine is linux."
std::optional<std::string> unavailable_reason(const std::vector<std::string>& platforms,
                                              const std::vector<std::string>& toolchains) {
  if (!platforms.empty() && std::find(platforms.begin(), platforms.end(), this_platform()) == platforms.end()) {
    std::string joined;
    for (const auto& p : platforms) joined += (joined.empty() ? "" : " or ") + p;
    return "This script runs on " + joined + " only — this machine is " + std::string(this_platform()) + ".";
  }
  if (!toolchains.empty()) return toolchain_env(toolchains).problem;
  return std::nullopt;
}

// Keeps apart what read_run_json merges: no file gives false and 0, a file that cannot be read
// gives true and its error number, and one that is not JSON gives true and 0. Only ENOENT counts
// as no file.
RunJsonRead read_run_json_noted(const fs::path& repo) {
  const auto read = filesys::read_regular(repo / ".rez" / "run.json", kManifestMaxBytes, true);
  if (!read.bytes) return {std::nullopt, read.error != ENOENT, read.error == ENOENT ? 0 : read.error};
  auto v = json::parse(*read.bytes);
  if (!v) return {std::nullopt, true, 0};
  return {std::move(*v), true, 0};
}

std::optional<json::Value> read_run_json(const fs::path& repo) { return read_run_json_noted(repo).document; }

// None for a file that is absent, refused by read_manifest or not JSON; the caller cannot tell
// which.
std::optional<json::Value> read_json_file(const fs::path& file) {
  auto text = read_manifest(file);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace rez::run_scripts
