/*
 * Works out how a program is really started: its path is searched for along a PATH, and on Windows
 * a batch file is turned into a quoted command line for cmd.exe. resolve_invocation reads the
 * environment through context() and hands the result to plan on Windows, or searches directly
 * elsewhere. The path and quoting helpers take their lists, flags and probe as parameters, so the
 * Windows rules can be run on another system too. Nothing is started here: the outcome is an
 * Invocation that is direct, a ready command line, or a refusal with its sentence.
 */
#include "proc/launch/launch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/paths/paths.hpp"
#include "base/text/text.hpp"

namespace rez::launch {

namespace fs = std::filesystem;

Invocation Invocation::direct(std::string program, std::vector<std::string> args) {
  Invocation i;
  i.kind = Kind::Direct;
  i.program = std::move(program);
  i.args = std::move(args);
  return i;
}

Invocation Invocation::line(std::string program, std::string command_line) {
  Invocation i;
  i.kind = Kind::CommandLine;
  i.program = std::move(program);
  i.command_line = std::move(command_line);
  return i;
}

Invocation Invocation::refused(std::string message) {
  Invocation i;
  i.kind = Kind::Refused;
  i.message = std::move(message);
  return i;
}

namespace {

// These stay in lower case: parse_pathext compares lowered pieces with them by ==, and an
// extension not listed here is dropped from PATHEXT.
constexpr std::string_view kKnownExts[] = {".com", ".exe", ".bat", ".cmd"};

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string join(std::string_view dir, std::string_view name, bool windows) {
  if (!windows) {
    // What fs::path's "/" gives for a relative name, without building paths.
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out += name;
    return out;
  }
  std::string out(dir);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out.push_back('\\');
  out += name;
  return out;
}

std::string_view file_name(std::string_view path, bool windows) {
  const std::size_t cut = windows ? path.find_last_of("\\/") : path.find_last_of('/');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::size_t chars(std::string_view s) { return text::char_count(s); }

std::string too_long_suffix() { return std::to_string(kCmdLimit); }

}  // namespace

std::vector<std::string> parse_pathext(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // After the last piece start is size + 1, which ends the loop. Of " .COM;exe;.PY;.com" the
  // entries ".com" and ".exe" remain: the blank is trimmed, the missing dot added, .PY is unknown
  // and the second .com a duplicate. The order is kept, as it decides which file search_path finds
  // first.
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string piece = text::ascii_lower(text::trim(text.substr(start, end - start)));
    start = end + 1;
    if (piece.empty()) continue;
    if (piece.front() != '.') piece.insert(piece.begin(), '.');
    bool known = false;
    for (auto k : kKnownExts) known = known || piece == k;
    if (!known) continue;
    bool dup = false;
    for (const auto& e : out) dup = dup || e == piece;
    if (!dup) out.push_back(std::move(piece));
  }
  return out;
}

PathExt pathext_list() {
  std::vector<std::string> list;
  if (auto v = paths::env_text("PATHEXT")) list = parse_pathext(*v);
  // An unset PATHEXT and one without a single known extension both end up here.
  if (list.empty()) list = parse_pathext(".COM;.EXE;.BAT;.CMD");
  return {std::move(list), kWindows};
}

std::vector<std::string> split_path_var(std::string_view value, bool windows) {
  std::vector<std::string> out;
  if (!windows) {
    // The standard split: every ":" ends an entry; empty entries stay.
    if (value.empty()) return out;
    std::size_t start = 0;
    while (true) {
      const std::size_t end = value.find(':', start);
      // "/a::/b" yields "/a", "" and "/b". The text after the last colon is an entry too, so "/a:"
      // gives "/a" and "".
      out.emplace_back(value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    return out;
  }
  // Quotes are dropped and only hide the semicolons between them: "C:\a;b";C:\c gives C:\a;b and
  // C:\c. A quote left open makes the rest of the value one entry.
  std::string cur;
  bool quoted = false;
  auto flush = [&] {
    std::string e(text::trim(cur));
    if (!e.empty()) out.push_back(std::move(e));
    cur.clear();
  };
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      flush();
    } else {
      cur.push_back(c);
    }
  }
  flush();
  return out;
}

std::vector<std::string> split_path_list(std::string_view text, bool windows) {
  if (windows) return split_path_var(text, true);
  std::vector<std::string> out;
  for (auto& e : split_path_var(text, false))
    if (!e.empty()) out.push_back(std::move(e));
  return out;
}

bool has_dir_part(std::string_view name, bool windows) {
  if (name.find('/') != std::string_view::npos) return true;
  if (!windows) return false;
  if (name.find('\\') != std::string_view::npos) return true;
  // A drive letter counts as well, so C:tool is taken as a path and not looked up on the PATH.
  return name.size() >= 2 && ascii_alpha(name[0]) && name[1] == ':';
}

std::vector<std::string> name_candidates(std::string_view name, const LaunchContext& ctx) {
  if (!ctx.windows) return {std::string(name)};
  // A name that already ends in a known extension is tried as it stands. Otherwise tool becomes
  // tool.com, tool.exe and so on in PATHEXT order, and the bare name itself is not tried.
  for (auto k : kKnownExts)
    if (text::ends_with_ci_ascii(name, k)) return {std::string(name)};
  std::vector<std::string> out;
  for (const auto& e : ctx.pathext) out.push_back(std::string(name) + e);
  return out;
}

std::vector<std::string> candidate_names(std::string_view name, const LaunchContext& ctx) {
  return name_candidates(name, ctx);
}

std::optional<std::string> search_path(std::string_view name, const std::vector<std::string>& dirs,
                                       const LaunchContext& ctx, const Probe& probe) {
  if (name.empty()) return std::nullopt;
  const auto cands = name_candidates(name, ctx);
  if (has_dir_part(name, ctx.windows)) {
    for (const auto& c : cands)
      if (probe(c)) return c;
    return std::nullopt;
  }
  std::string p;  // one buffer for every candidate path
  for (const auto& dir : dirs) {
    // An empty entry would mean the working folder; it is never searched
    // unless PATH names it.
    if (dir.empty()) continue;
    // Folder order outranks extension order: the candidates are all tried in one folder before the
    // next, so a .cmd in an earlier folder beats an .exe in a later one.
    for (const auto& c : cands) {
      p.assign(dir);
      // p.back() relies on the skip above: dir is not empty here, so neither is p.
      if (ctx.windows ? (p.back() != '\\' && p.back() != '/') : p.back() != '/') p.push_back(ctx.windows ? '\\' : '/');
      p += c;
      if (probe(p)) return p;
    }
  }
  return std::nullopt;
}

bool is_batch_script(std::string_view name) {
  return text::ends_with_ci_ascii(name, ".cmd") || text::ends_with_ci_ascii(name, ".bat");
}

bool same_name(std::string_view a, std::string_view b, bool windows) {
  return windows ? text::ascii_iequals(a, b) : a == b;
}

std::string cmd_path(const std::optional<std::string>& comspec, const std::optional<std::string>& system_root,
                     const Probe& probe) {
  // COMSPEC wins if the probe accepts it, then C:\Windows\System32\cmd.exe for a system root of
  // C:\Windows. The bare name is the last resort and is not probed.
  if (comspec && !comspec->empty() && probe(*comspec)) return *comspec;
  if (system_root && !system_root->empty()) {
    std::string p = join(join(*system_root, "System32", true), "cmd.exe", true);
    if (probe(p)) return p;
  }
  return "cmd.exe";
}

std::string absolute_windows_path(std::string_view path, std::string_view base) {
  std::string p(path);
  for (char& c : p)
    if (c == '/') c = '\\';
  const bool absolute = p.starts_with("\\\\") || (p.size() >= 3 && p[1] == ':' && p[2] == '\\');
  if (!absolute) {
    std::string b(base);
    while (!b.empty() && b.back() == '\\') b.pop_back();
    std::string_view rest = p;
    while (rest.starts_with(".\\")) rest.remove_prefix(2);
    p = b + "\\" + std::string(rest);
  }
  // \\?\UNC\srv\s becomes \\srv\s, and \\?\C:\x becomes C:\x. The longer prefix must be tested
  // first, because the shorter one matches it too.
  if (p.starts_with("\\\\?\\UNC\\")) return "\\\\" + p.substr(8);
  if (p.starts_with("\\\\?\\")) return p.substr(4);
  return p;
}

std::string_view raw_tail(std::string_view program, std::string_view line) {
  // The head must match exactly, quotes and following space included: for the program cmd.exe the
  // line "cmd.exe" /d leaves /d, and a line with another head is returned whole. The result is a
  // view into line and lives no longer than the text behind it.
  const std::string head = "\"" + std::string(program) + "\" ";
  if (line.starts_with(head)) return line.substr(head.size());
  return line;
}

bool is_app_alias(const std::string& path) {
  std::string s = path;
  for (char& c : s)
    if (c == '/') c = '\\';
  s = text::ascii_lower(s);
  if (s.find("\\windowsapps\\") == std::string::npos) return false;
  std::error_code ec;
  // symlink_status does not follow a link, so an alias whose target cannot be opened still counts
  // as present.
  const auto st = fs::symlink_status(path, ec);
  return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::directory;
}

bool standard_probe(const std::string& path) {
  std::error_code ec;
  // Windows has no execute bit, so a regular file is enough there; elsewhere access must grant
  // X_OK.
  if (fs::is_regular_file(path, ec)) return kWindows || ::access(path.c_str(), X_OK) == 0;
  return is_app_alias(path);
}

LaunchContext context() {
  LaunchContext ctx;
  auto ext = pathext_list();
  ctx.pathext = std::move(ext.list);
  ctx.windows = ext.windows;
  ctx.probe = &standard_probe;
  if (ctx.windows) {
    // cmd and cwd serve the batch file branch of plan, which is reached only under Windows rules,
    // so they are left at their defaults elsewhere.
    ctx.cmd = cmd_path(paths::env_text("COMSPEC"), paths::env_text("SystemRoot"), ctx.probe);
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) ctx.cwd = cwd.string();
  }
  return ctx;
}

// ---- cmd.exe command lines -------------------------------------------------------

std::optional<std::string> cmd_refusal(std::string_view arg) {
  if (arg.find('\0') != std::string_view::npos) return "an argument holds a NUL character, which a command line cannot carry";
  if (arg.find_first_of("\r\n") != std::string_view::npos)
    return "an argument holds a line break, which cmd.exe would read as the end of the command, so a .cmd program "
           "cannot be given it";
  if (arg.find('"') != std::string_view::npos && arg.find_first_of("&|<>^()") != std::string_view::npos)
    return "an argument holds a double quote together with one of & | < > ^ ( ), which cmd.exe cannot be made to "
           "read back unchanged, so a .cmd program is not started with it. Start the program's .exe, or leave the "
           "quote out";
  return std::nullopt;
}

std::optional<std::string> push_batch_arg(std::string& line, std::string_view arg) {
  if (auto refused = cmd_refusal(arg)) return refused;
  // An argument goes bare only if it is not empty, does not end in a backslash and holds just the
  // listed ASCII characters or valid code points from U+00A0 up. Everything else, malformed bytes
  // included, is quoted.
  bool bare = !arg.empty() && arg.back() != '\\';
  for (std::size_t i = 0; bare && i < arg.size();) {
    const text::Decoded d = text::decode_step(arg.substr(i));
    const char32_t c = d.cp;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::u32string_view(U"#$*+-./:?@\\_").find(c) != std::u32string_view::npos || (d.valid && c >= 0xA0);
    bare = ok;
    i += d.len;
  }
  if (bare) {
    line += arg;
    return std::nullopt;
  }
  line.push_back('"');
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      line.push_back('\\');
      ++backslashes;
    } else if (c == '"') {
      line.append(backslashes, '\\');
      line += "\"\"";
      backslashes = 0;
    } else if (c == '%') {
      // %cd:~,% is an empty slice of the cd variable, which cmd.exe expands to nothing, leaving
      // just the first percent sign: 50% is written "50%%cd:~,%". The slice syntax needs the
      // command extensions that batch_command_line turns on with /e:ON.
      line += "%%cd:~,%";
      backslashes = 0;
    } else {
      line.push_back(c);
      backslashes = 0;
    }
  }
  line.append(backslashes, '\\');
  line.push_back('"');
  return std::nullopt;
}

Result<std::string, std::string> script_command_line(std::string_view interpreter, std::string_view script) {
  if (interpreter.find('"') != std::string_view::npos)
    return std::unexpected("`" + std::string(interpreter) + "` is not a usable cmd.exe");
  // The length 3 is spelled out because a view made from the literal alone would stop before the
  // NUL.
  if (script.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return std::unexpected(std::string(
        "a script for cmd.exe is one line: a line break ends the command there; give the script a `shell` (bash, "
        "pwsh) or join its lines with &&"));
  // /s makes cmd.exe strip just the first and the last quote after /c, so the script keeps its own
  // quotes without escaping. /d skips AutoRun commands, and /v:OFF keeps exclamation marks from
  // being expanded.
  std::string line = "\"" + std::string(interpreter) + "\" /d /v:OFF /s /c \"" + std::string(script) + "\"";
  if (chars(line) > kCmdLimit)
    return std::unexpected("the script is too long for cmd.exe (it reads " + too_long_suffix() +
                           " characters of a command at most); give it a `shell` (bash, pwsh) or split it");
  return line;
}

Result<std::string, std::string> batch_command_line(std::string_view interpreter, std::string_view script_path,
                                                     const std::vector<std::string>& args) {
  const std::string path(script_path);
  if (path.find('"') != std::string::npos || (!path.empty() && path.back() == '\\'))
    return std::unexpected("`" + path +
                           "` cannot be started: a Windows file name has no double quote and does not end in a "
                           "backslash");
  if (path.find('%') != std::string::npos)
    return std::unexpected("`" + path +
                           "` cannot be started through cmd.exe: its path holds a %, which cmd.exe would read as a "
                           "variable");
  if (interpreter.find('"') != std::string_view::npos)
    return std::unexpected("`" + std::string(interpreter) + "` is not a usable cmd.exe");
  // The first quote after /c opens an outer pair that is closed behind the last argument and
  // stripped because of /s. The path C:\t\a.cmd with the argument x y ends as /c ""C:\t\a.cmd" "x
  // y"".
  std::string line = "\"" + std::string(interpreter) + "\" /e:ON /v:OFF /d /s /c \"\"" + path + "\"";
  for (const auto& a : args) {
    line.push_back(' ');
    if (auto reason = push_batch_arg(line, a)) return std::unexpected("`" + path + "` is a batch file and " + *reason);
  }
  line.push_back('"');
  // The limit is checked on the finished line, since quoting can make an argument longer than it
  // was.
  if (chars(line) > kCmdLimit)
    return std::unexpected("`" + path + "` is a batch file and its arguments are too long for cmd.exe (it reads " +
                           too_long_suffix() + " characters of a command at most); start the program's .exe, or give "
                           "it less");
  return line;
}

// ---- the plan --------------------------------------------------------------------------

std::string not_found_message(std::string_view program) {
  // run_argv recognises a missing program by part of this sentence, so the two must change
  // together.
  return "`" + std::string(program) +
         "` was not found in any folder of the PATH this terminal gets, so it cannot be started. Install it, and open "
         "the tab again.";
}

Invocation plan(std::string_view program, const std::vector<std::string>& args, const std::vector<std::string>& dirs,
                const LaunchContext& ctx) {
  // Without Windows rules nothing is searched or probed here and the name stays as given;
  // resolve_invocation does the lookup for that case.
  if (!ctx.windows) return Invocation::direct(std::string(program), args);

  auto found = search_path(program, dirs, ctx, ctx.probe);
  if (!found) return Invocation::refused(not_found_message(program));

  // Both batch extensions are four characters long, so npm found as C:\n\npm.cmd is tried again as
  // C:\n\npm.exe, which needs no cmd.exe quoting. A caller who wrote npm.cmd keeps the batch file.
  if (is_batch_script(*found) && !is_batch_script(program)) {
    std::string exe = found->substr(0, found->size() - 4) + ".exe";
    if (ctx.probe(exe)) found = std::move(exe);
  }

  // cmd.exe with exactly /d /s /c and one script gets that script raw, because cmd.exe does not
  // undo the usual backslash quoting of arguments.
  if (same_name(file_name(*found, true), "cmd.exe", true) && args.size() == 4 && args[0] == "/d" &&
      args[1] == "/s" && args[2] == "/c") {
    auto line = script_command_line(*found, args[3]);
    if (!line) return Invocation::refused(line.error());
    return Invocation::line(*found, *line);
  }

  if (is_batch_script(*found)) {
    const std::string abs = absolute_windows_path(*found, ctx.cwd);
    auto line = batch_command_line(ctx.cmd, abs, args);
    if (!line) return Invocation::refused(line.error());
    return Invocation::line(ctx.cmd, *line);
  }
  return Invocation::direct(*found, args);
}

Invocation plan_with_path(std::string_view program, const std::vector<std::string>& args, std::string_view path_value,
                          const LaunchContext& ctx) {
  return plan(program, args, split_path_var(path_value, true), ctx);
}

std::optional<std::string> resolve_program(std::string_view name, std::string_view path_value) {
  // Only the extensions and the flag are filled in, since search_path reads nothing else of the
  // context; the probing for cmd.exe that context() does is not needed.
  LaunchContext ctx;
  auto ext = pathext_list();
  ctx.pathext = std::move(ext.list);
  ctx.windows = ext.windows;
  return search_path(name, split_path_var(path_value, ctx.windows), ctx, &standard_probe);
}

Invocation resolve_invocation(std::string_view program, const std::vector<std::string>& args,
                              std::string_view path_value) {
  LaunchContext ctx = context();
  if (ctx.windows) return plan(program, args, split_path_var(path_value, true), ctx);
  // Unlike plan, this resolves the name outside Windows too, so a missing program is refused here
  // with a sentence before a start is tried.
  auto found = search_path(program, split_path_var(path_value, false), ctx, ctx.probe);
  if (!found) return Invocation::refused(not_found_message(program));
  return Invocation::direct(*found, args);
}

}  // namespace rez::launch
