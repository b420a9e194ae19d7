#include "files/editor_open/editor_open.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "proc/launch/launch.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::editor_open {

namespace fs = std::filesystem;

const std::string_view kNoEditor =
    "REZ found no editor on this computer. It looked for Zed (the `zed` command: in Zed, Zed > Install CLI), VS Code "
    "(`code`) and Cursor (`cursor`). Install one, or give REZ a program of your own in Settings > Editor. An editor "
    "that is installed in a folder that is on no PATH can be named with the REZ_EDITOR_PATH environment variable.";

// The extra folders go in front, so they win over the fresh PATH: with REZ_EDITOR_PATH=/opt/a and
// a fresh path of /usr/bin the result is "/opt/a:/usr/bin". An unset or empty variable adds
// nothing, not even the colon.
EditorSearchEnv search_env() {
  EditorSearchEnv e;
  if (auto extra = env::raw("REZ_EDITOR_PATH"); extra && !extra->empty()) e.path = text::lossy_utf8(*extra) + ":";
  e.path += agent_cli::fresh_path();
  e.home = paths::home_dir();
  return e;
}

// ---------------------------------------------------------------- records

const json::Record<Custom>& Custom::json_record() {
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid. The other json_record functions work the same way.
  static const auto r = json::record<Custom>("Custom", json::field("command", &Custom::command),
                                             json::field("args", &Custom::args).defaulted());
  return r;
}

const json::Record<Setting>& Setting::json_record() {
  static const auto r = json::record<Setting>("Setting", json::field("editor", &Setting::editor),
                                              json::field("custom", &Setting::custom).defaulted().skip_if_empty());
  return r;
}

const json::Record<SshTarget>& SshTarget::json_record() {
  static const auto r = json::record<SshTarget>(
      "SshTarget", json::field("host", &SshTarget::host), json::field("user", &SshTarget::user).defaulted(),
      json::field("port", &SshTarget::port).defaulted(), json::field("path", &SshTarget::path),
      json::field("line", &SshTarget::line).defaulted(), json::field("col", &SshTarget::col).defaulted());
  return r;
}

const json::Record<OpenBody>& OpenBody::json_record() {
  static const auto r = json::record<OpenBody>(
      "OpenBody", json::field("projectId", &OpenBody::projectId).defaulted(),
      json::field("worktree", &OpenBody::worktree).defaulted(), json::field("path", &OpenBody::path).defaulted(),
      json::field("line", &OpenBody::line).defaulted(), json::field("col", &OpenBody::col).defaulted(),
      json::field("absolute", &OpenBody::absolute).defaulted(), json::field("editor", &OpenBody::editor).defaulted(),
      json::field("ssh", &OpenBody::ssh).defaulted(), json::field("check", &OpenBody::check).defaulted());
  return r;
}

// ---------------------------------------------------------------- catalogue

std::span<const EditorDef> catalogue() {
  // The order matters twice: choose_editor takes the first entry found for "auto", and open_remote
  // takes entry 0 as Zed. A new editor goes after Zed, and its id must also be added to
  // validate_setting and not_one_of.
  static const std::vector<EditorDef> defs = {
      {"zed", "Zed", {"zed", "zeditor"},
       {".local/bin/zed", ".local/zed.app/bin/zed", "AppData/Local/Programs/Zed/bin/zed.exe"},
       {"/usr/bin/zeditor", "/opt/zed/bin/zed", "/Applications/Zed.app/Contents/MacOS/cli",
        "/Applications/Zed Preview.app/Contents/MacOS/cli"}},
      {"vscode", "VS Code", {"code", "code-insiders", "codium"},
       {"AppData/Local/Programs/Microsoft VS Code/bin/code.cmd"},
       {"/usr/share/code/bin/code", "/snap/bin/code",
        "/Applications/Visual Studio Code.app/Contents/Resources/app/bin/code"}},
      {"cursor", "Cursor", {"cursor"}, {".local/bin/cursor"},
       {"/opt/Cursor/cursor", "/Applications/Cursor.app/Contents/Resources/app/bin/cursor"}},
  };
  return defs;
}

EditorError error(std::string_view code, std::string message) { return EditorError{std::string(code), std::move(message)}; }

std::pair<std::uint16_t, std::string> error_response(const EditorError& e) {
  return {400, json::write(json::Value(json::Object{{"error", e.message}, {"code", e.code}}))};
}

// Follows symbolic links, so a link to a file counts and a folder called `code` does not. A
// missing or unreadable path gives false rather than an exception. The execute permission is not
// looked at.
bool is_program_file(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && fs::is_regular_file(st);
}

// Searches env.path instead of this process's own PATH, and swaps the probe for is_program_file so
// that a hit here meets the same test as the fixed places in find_editor.
std::optional<fs::path> find_on_search_path(const EditorSearchEnv& env, std::string_view name) {
  auto ctx = launch::context();
  ctx.probe = [](const std::string& p) { return is_program_file(p); };
  const auto dirs = launch::split_path_var(env.path, ctx.windows);
  auto hit = launch::search_path(name, dirs, ctx, ctx.probe);
  if (!hit) return std::nullopt;
  return fs::path(*hit);
}

// Tries the search path, then the home folder, then the full paths, and stops at the first hit.
// Names are the outer loop, so `code` in the last folder of the path is preferred to `codium` in
// the first. When nothing is found the row still carries id and label, with found false and no
// program.
DetectedEditor find_editor(const EditorDef& def, const EditorSearchEnv& env) {
  DetectedEditor d{std::string(def.id), std::string(def.label), false, std::nullopt};
  auto hit = [&](fs::path p) {
    d.found = true;
    d.program = std::move(p);
    return d;
  };
  for (auto name : def.names)
    if (auto p = find_on_search_path(env, name)) return hit(*p);
  // With an empty home, `home / rel` would be a relative path and be looked up under the current
  // working directory, so the step is skipped.
  if (!env.home.empty())
    for (auto rel : def.home_paths)
      if (is_program_file(env.home / rel)) return hit(env.home / rel);
  for (auto full : def.full_paths)
    if (is_program_file(fs::path(full))) return hit(fs::path(full));
  return d;
}

// One row for each catalogue entry in catalogue order, including editors that are not installed,
// so that the settings view can show them as missing.
std::vector<DetectedEditor> detected_rows(const EditorSearchEnv& env) {
  std::vector<DetectedEditor> out;
  for (const auto& def : catalogue()) out.push_back(find_editor(def, env));
  return out;
}

namespace {

std::string not_one_of(std::string_view id) {
  return "editor '" + std::string(id) + "' is not one of: auto, zed, vscode, cursor, custom";
}

// The length 3 is needed because the set starts with a NUL: without it the view would end at once,
// the set would be empty and every string would pass. NUL is refused along with line breaks
// because it would cut a path or argument short in a system call.
bool single_line(std::string_view s) { return s.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos; }

}  // namespace

Result<EditorChoice, EditorError> choose_editor(const EditorSearchEnv& env, const Setting& s,
                                                const std::optional<std::string>& override_id) {
  // An override that is present but empty counts as no override, so the saved setting decides.
  const std::string id = override_id && !override_id->empty() ? *override_id : s.editor;
  if (id == "auto") {
    for (const auto& def : catalogue()) {
      auto d = find_editor(def, env);
      if (d.found) return EditorChoice{d.id, d.label, *d.program, std::nullopt};
    }
    return std::unexpected(error("no_editor", std::string(kNoEditor)));
  }
  if (id == "custom") {
    if (!s.custom) return std::unexpected(error("no_editor", "Settings > Editor says to use your own command, but none is set."));
    const std::string& cmd = s.custom->command;
    fs::path program;
    // An absolute command is taken as it stands and a bare name is looked up on the search path.
    // The absolute one has not been tested yet, which is why is_program_file follows for both.
    if (fs::path(cmd).is_absolute()) {
      program = cmd;
    } else if (auto found = find_on_search_path(env, cmd)) {
      program = *found;
    } else {
      return std::unexpected(error("no_editor", "'" + cmd + "' is not on the PATH. Give its full path in Settings > Editor."));
    }
    if (!is_program_file(program))
      return std::unexpected(error(
          "no_editor", program.string() + " is not a program that can be started. Check the command in Settings > Editor."));
    // Templates are set here even when the argument list is empty. open_local tells a custom
    // editor from a catalogue one by whether they are present, not by whether they hold something.
    return EditorChoice{"custom", cmd, program, s.custom->args};
  }
  // A named editor that is not installed is an error of its own; no other editor is tried in its
  // place. An id that matches no entry drops out of the loop and becomes bad_request.
  for (const auto& def : catalogue()) {
    if (def.id != id) continue;
    auto d = find_editor(def, env);
    if (!d.found)
      return std::unexpected(error("no_editor", std::string(def.label) +
                                                    " is not installed on this computer (or its command line is not on "
                                                    "the PATH). " +
                                                    std::string(kNoEditor)));
    return EditorChoice{d.id, d.label, *d.program, std::nullopt};
  }
  return std::unexpected(error("bad_request", not_one_of(id)));
}

// ---------------------------------------------------------------- the setting

std::optional<std::string> validate_setting(const Setting& s) {
  // The result is the complaint, so an empty optional means the setting is valid. This list must
  // agree with the ids choose_editor accepts and with the text of not_one_of.
  static const std::string_view ids[] = {"auto", "zed", "vscode", "cursor", "custom"};
  if (std::find(std::begin(ids), std::end(ids), s.editor) == std::end(ids)) return not_one_of(s.editor);
  // A leftover custom command is refused for the other editors instead of being ignored, so a
  // caller that switches from custom to zed has to drop it.
  if (s.editor != "custom") {
    if (s.custom) return std::string("custom is only for the custom editor");
    return std::nullopt;
  }
  if (!s.custom) return std::string("a custom editor needs a command");
  const auto& cmd = s.custom->command;
  // The limit counts characters, not bytes, so a command in a non-Latin script gets the same 512.
  if (cmd.empty() || text::char_count(cmd) > 512 || !single_line(cmd))
    return std::string("the command is empty, too long or has a line break in it");
  // `ed` and `/opt/ed/ed` pass, `bin/ed` does not: a relative path would depend on the folder the
  // service happens to run in. A backslash counts as a folder separator on every platform.
  if (cmd.find_first_of("/\\") != std::string::npos && !fs::path(cmd).is_absolute())
    return std::string("a command with a folder in it must be an absolute path (otherwise give just the program's name)");
  // An empty list is valid and makes open_local pass just the file and its position. Once one
  // argument fails, ok stays false for the rest.
  bool ok = s.custom->args.size() <= 16;
  for (const auto& a : s.custom->args) ok = ok && text::char_count(a) <= 512 && single_line(a);
  if (!ok) return std::string("at most 16 arguments, each a single line of at most 512 characters");
  return std::nullopt;
}

fs::path setting_path() { return paths::rez_data_dir() / "editor.json"; }

// Reports no errors: a file that is missing, cannot be opened, does not parse or fails validation
// gives the default setting, "auto".
Setting load_setting() {
  std::error_code ec;
  const fs::path p = setting_path();
  if (!fs::is_regular_file(p, ec)) return Setting{};
  std::string text;
  {
    // Close-on-exec keeps the descriptor out of a child process that another thread may start
    // while the file is being read.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Setting{};
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // The size is tested before the append, so text stops growing once it is over 1 MiB: at most
      // 1048576 + 4096 bytes are held, however large the file is.
      if (n <= 0 || text.size() > 1 << 20) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  auto s = json::read<Setting>(text);
  // Validated again after parsing, because the file may have been edited by hand and choose_editor
  // relies on the result.
  if (!s || validate_setting(*s)) return Setting{};
  return *s;
}

// Does not validate. A setting that breaks the rules would be written, and load_setting would then
// answer with the default, so call validate_setting first.
Status save_setting(const Setting& s) {
  // One lock for the process, so two saves at the same time run one after the other.
  static std::mutex save_lock;
  std::lock_guard lk(save_lock);
  const fs::path p = setting_path();
  if (!p.has_parent_path()) return std::unexpected(Error{p.string() + " has no folder"});
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return std::unexpected(Error{"create " + p.parent_path().string() + ": " + ec.message()});
  // Mode 0600 lets just the owner read the file, which can hold a command line of the person's
  // own.
  return paths::write_atomic(p, json::write_pretty(json::to_value(s)) + "\n", 0600);
}

json::Value settings_view(const EditorSearchEnv& env) {
  const Setting s = load_setting();
  json::Object o;
  o.push_back("setting", json::to_value(s));
  json::Array rows;
  for (const auto& d : detected_rows(env)) {
    json::Object row{{"id", d.id}, {"label", d.label}, {"found", d.found}};
    if (d.program) row.push_back("path", text::lossy_utf8(d.program->string()));
    rows.emplace_back(std::move(row));
  }
  o.push_back("detected", std::move(rows));
  // Chosen without an override, so this shows what a plain open request would use. On failure
  // "chosen" is present but null, and the hint is the general sentence, not the error's own
  // message.
  auto chosen = choose_editor(env, s, std::nullopt);
  if (chosen) {
    o.push_back("chosen", json::Object{{"id", chosen->id}, {"label", chosen->label}, {"path", chosen->program.string()}});
  } else {
    o.push_back("chosen", json::Value());
    o.push_back("hint", std::string(kNoEditor));
  }
  return o;
}

// ---------------------------------------------------------------- path and command

Result<fs::path> resolve_target(const std::optional<fs::path>& project_folder, std::string_view path, bool absolute) {
  auto fail = [](std::string m) { return std::unexpected(Error{std::move(m)}); };
  // Tested before the two modes part, so it holds for absolute and relative paths alike. NUL is
  // refused here too.
  if (!single_line(path)) return fail("that path has a line break in it");
  std::error_code ec;
  // An absolute path is tied to no project: it only has to exist, and project_folder is not looked
  // at. canonical resolves links and fails on a missing path.
  if (absolute) {
    if (!fs::path(path).is_absolute()) return fail("that path must be absolute");
    fs::path canon = fs::canonical(fs::path(path), ec);
    if (ec) return fail(std::string(path) + " does not exist");
    return canon;
  }
  if (text::trim(path).empty()) return fail("no path given");
  // A leading backslash is refused next to absolute paths, since on Windows it means the root of a
  // drive.
  bool up = fs::path(path).is_absolute() || path.starts_with('\\');
  // Compares whole parts: "a/../b" gives "a", then "..", and stops with up set, while "a..b" is a
  // single part and passes. Both kinds of slash separate parts.
  for (std::size_t i = 0; i <= path.size() && !up;) {
    const auto next = path.find_first_of("/\\", i);
    const auto part = path.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i);
    up = part == "..";
    if (next == std::string_view::npos) break;
    i = next + 1;
  }
  if (up) return fail("that path must be relative to the project and may not contain '..'");
  if (!project_folder) return fail("this needs a project to take the path from");
  // The ".." test looks at the text alone. A symbolic link inside the project can still point
  // elsewhere, so links are resolved here and the result is compared with the project folder
  // below.
  fs::path canon = fs::canonical(*project_folder / fs::path(path), ec);
  if (ec) return fail(std::string(path) + " does not exist");
  // The project folder is resolved as well; otherwise a project reached through a link would not
  // match its own files.
  fs::path base = fs::canonical(*project_folder, ec);
  if (ec) return fail("the project folder is not readable: " + ec.message());
  // Compared part by part, not as text: for the project /w/app, /w/app2/x shares the characters
  // but differs at "app2" and is refused. The project folder itself passes, since the loop ends
  // when base runs out.
  auto b = base.begin();
  auto c = canon.begin();
  for (; b != base.end(); ++b, ++c)
    if (c == canon.end() || *b != *c) return fail("that path leaves the project");
  return canon;
}

std::string with_position(std::string_view path, std::optional<std::uint32_t> line, std::optional<std::uint32_t> col) {
  std::string out(path);
  if (!line || *line == 0) return out;
  out += ":" + std::to_string(*line);
  if (col && *col != 0) out += ":" + std::to_string(*col);
  return out;
}

// Goes through the template once, from left to right, and does not scan what it inserts, so a file
// whose name contains "{line}" keeps it. Unknown names in braces are copied unchanged.
std::string fill_placeholders(std::string_view tmpl, const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  for (std::size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] == '{') {
      bool replaced = false;
      for (const auto& [name, value] : values) {
        const std::string_view rest = tmpl.substr(i + 1);
        // The closing brace must follow the name directly, so "pos" does not match "{position}".
        // The size test comes first to keep rest[name.size()] in range for a template that ends in
        // "{pos". A match skips the name and both braces: 4 + 2 = 6 characters for "{line}".
        if (rest.starts_with(name) && rest.size() > name.size() && rest[name.size()] == '}') {
          out += value;
          i += name.size() + 2;
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
    }
    out += tmpl[i++];
  }
  return out;
}

// ---------------------------------------------------------------- the launcher

namespace {

// Starts the editor as a job of its own, its error output in a log file
// whose name is gone at once, and watches it for 1.2 s.
class SystemLauncher final : public EditorLauncher {
 public:
  SshProbe probe_ssh(const std::string& target, std::optional<std::uint16_t> port) override {
    const auto path = env::raw("PATH");
    // Looked up on the PATH of the process, not on the editor search path. An unset PATH is
    // searched as empty.
    if (!launch::resolve_program("ssh", path ? *path : std::string())) return {SshProbe::Outcome::NoSsh, ""};
    // There is nobody to answer a prompt, so BatchMode makes ssh fail instead of asking for a
    // password or passphrase. ConnectTimeout limits the connection alone; the 15 seconds below
    // limit the whole run, login included.
    std::vector<std::string> args = {"-o", "BatchMode=yes", "-o", "ConnectTimeout=6", "-o",
                                     "NumberOfPasswordPrompts=0", "-T"};
    if (port) {
      args.emplace_back("-p");
      args.push_back(std::to_string(*port));
    }
    // Ends the options, so that ssh cannot read a target beginning with "-" as one.
    args.emplace_back("--");
    args.push_back(target);
    // The remote command does nothing and succeeds, so the exit status tells whether the login
    // worked.
    args.emplace_back("true");
    launch::RunLimits limits;
    limits.timeout = std::chrono::seconds(15);
    limits.max_output = 64 * 1024;
    launch::Command cmd("ssh", std::move(args));
    cmd.in = launch::Stdio::Null;
    auto ran = launch::run(std::move(cmd), limits);
    if (!ran) return {SshProbe::Outcome::Failed, ran.error()};
    // Tested before the status and the error output: a run stopped by the limit is NoAnswer
    // whatever it had printed.
    if (ran->timed_out) return {SshProbe::Outcome::NoAnswer, "no answer in 15 seconds"};
    if (ran->status.success()) return {SshProbe::Outcome::Reachable, ""};
    return classify_ssh_error(ran->err);
  }

  // Blocks the caller for up to about 1.2 seconds while it watches for an early exit. An empty
  // result means started.
  std::optional<std::string> launch(const fs::path& program, const std::vector<std::string>& args,
                                    bool /*own_console*/) override {
    static std::atomic<std::uint64_t> counter{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Process id, time and counter together keep names apart, also for two launches in the same
    // instant. O_EXCL then refuses a name that already exists, a link included.
    const fs::path log = fs::temp_directory_path() /
                         ("rez-editor-" + std::to_string(::getpid()) + "-" +
                          std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + "-" +
                          std::to_string(counter++) + ".log");
    const int log_fd = ::open(log.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // The file lives on without a name while a descriptor is open, so no log is left behind to
    // clean up. If the open failed, the editor is still started, with its error output discarded.
    if (log_fd >= 0) ::unlink(log.c_str());
    launch::Command cmd(program.string(), args);
    cmd.in = launch::Stdio::Null;
    cmd.out = launch::Stdio::Null;
    cmd.err = log_fd >= 0 ? launch::Stdio::Fd : launch::Stdio::Null;
    cmd.fds[2] = log_fd;
    // The child environment every child of the service gets (never the
    // machine token), with the fresh PATH.
    cmd.set_env("PATH", agent_cli::fresh_path());
    cmd.new_session = true;
    auto spawned = launch::spawn_in_job_blocking(cmd);
    if (!spawned) {
      if (log_fd >= 0) ::close(log_fd);
      return "could not start " + program.string() + ": " + spawned.error();
    }
    launch::release_job(spawned->job);
    const std::string name = program.filename().empty() ? program.string() : program.filename().string();
    std::optional<std::string> failure;
    // A steady clock, so that a change of the system time cannot stretch or cut the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
    while (std::chrono::steady_clock::now() < until) {
      auto st = spawned->child.try_wait();
      if (!st) break;  // asking failed: counted as started
      // An editor command that ends with success within the time also counts as started: such
      // commands often pass the file to a window that is already open and exit.
      if (*st) {
        if (!(*st)->success()) {
          std::string out;
          if (log_fd >= 0) {
            char buf[2000];
            // Reads from offset 0 explicitly, because the child's writes move the file position it
            // shares with this descriptor.
            const ssize_t n = ::pread(log_fd, buf, sizeof buf, 0);
            if (n > 0) out = text::lossy_utf8(std::string_view(buf, static_cast<std::size_t>(n)));
          }
          const std::string trimmed(text::trim(out));
          // A child that did not exit by itself, such as one ended by a signal, has no exit code
          // and is shown as -1.
          const std::string status = "exited with status " + std::to_string((*st)->exited ? (*st)->code : -1);
          // Just the first line of the trimmed output is kept, as in "zed exited with status 1:
          // cannot open display".
          if (trimmed.empty())
            failure = name + " " + status;
          else
            failure = name + " " + status + ": " + std::string(text::trim(trimmed.substr(0, trimmed.find('\n'))));
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (log_fd >= 0) ::close(log_fd);
    return failure;
  }
};

std::mutex g_launcher_mu;
std::shared_ptr<EditorLauncher> g_launcher;

std::mutex g_folder_mu;
ProjectFolder g_folder = nullptr;

}  // namespace

// Returns shared ownership, so a launcher in use stays alive when set_launcher swaps it during a
// launch. The lock covers the copy only, not the launch.
std::shared_ptr<EditorLauncher> launcher() {
  {
    std::lock_guard lk(g_launcher_mu);
    if (g_launcher) return g_launcher;
  }
  static const auto system = std::make_shared<SystemLauncher>();
  return system;
}

// A null pointer empties the slot and brings the system launcher back. The former replacement may
// be destroyed while the lock is held, so its destructor must not call launcher() or
// set_launcher().
void set_launcher(std::shared_ptr<EditorLauncher> replacement) {
  std::lock_guard lk(g_launcher_mu);
  g_launcher = std::move(replacement);
}

Result<json::Value, EditorError> open_local(EditorLauncher& l, const EditorSearchEnv& env, const Setting& s,
                                            const std::optional<std::string>& override_id, const fs::path& target,
                                            std::optional<std::uint32_t> line, std::optional<std::uint32_t> col) {
  auto choice = choose_editor(env, s, override_id);
  if (!choice) return std::unexpected(std::move(choice.error()));
  const std::string pos = with_position(target.string(), line, col);
  std::vector<std::string> args;
  if (!choice->templates) {
    // VS Code and Cursor read ":line:col" as a position only after --goto; without it the suffix
    // would be part of the file name. Zed takes the position directly.
    if (choice->id == "vscode" || choice->id == "cursor") args.emplace_back("--goto");
    args.push_back(pos);
  } else if (choice->templates->empty()) {
    args.push_back(pos);
  } else {
    const std::vector<std::pair<std::string, std::string>> values = {
        {"pos", pos},
        {"path", target.string()},
        {"line", std::to_string(line && *line ? *line : 1)},
        {"col", std::to_string(col && *col ? *col : 1)}};
    // Each template becomes exactly one argument, so spaces in a path do not split it. The file is
    // not added on its own: templates with neither {pos} nor {path} do not mention it.
    for (const auto& t : *choice->templates) args.push_back(fill_placeholders(t, values));
  }
  if (auto failed = l.launch(choice->program, args, choice->id == "custom"))
    return std::unexpected(error("launch_failed", std::move(*failed)));
  json::Array command{json::Value(choice->program.string())};
  // The arguments are moved out here, so this has to stay after the launch.
  for (auto& a : args) command.emplace_back(std::move(a));
  return json::Value(json::Object{{"opened", true}, {"editor", choice->id}, {"label", choice->label}, {"command", std::move(command)}});
}

// The first match wins, so "permission denied" decides even when a later line says the connection
// was closed. Matching uses a lower-case copy of the whole output; detail is the first non-empty
// line in its own spelling, which need not be the line that matched.
SshProbe classify_ssh_error(std::string_view error_output) {
  const std::string out = text::lossy_utf8(error_output);
  const std::string detail = text::first_nonempty_line(out);
  const std::string low = text::ascii_lower(out);
  auto has = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words)
      if (low.find(w) != std::string::npos) return true;
    return false;
  };
  using O = SshProbe::Outcome;
  if (has({"permission denied"})) return {O::KeyRefused, detail};
  if (has({"host key verification failed", "remote host identification has changed"})) return {O::HostKey, detail};
  if (has({"could not resolve hostname", "name or service not known", "nodename nor servname"}))
    return {O::UnknownHost, detail};
  if (has({"timed out", "no route to host", "network is unreachable", "connection refused", "connection closed"}))
    return {O::NoAnswer, detail};
  return {O::Failed, detail};
}

Result<std::string, EditorError> ssh_link(const SshTarget& t) {
  // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
  // bytes above 127.
  auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'; };
  const std::string& h = t.host;
  // A leading "-" is refused because open_remote also passes the host to ssh, where it could be
  // read as an option.
  bool host_ok = !h.empty() && h.size() <= 253 && h.front() != '-';
  if (host_ok) {
    // The bracketed form is for IPv6 addresses: "[::1]" passes, and "[]" fails the size test. Only
    // hex digits, colons and dots may stand between the brackets.
    if (h.front() == '[') {
      host_ok = h.size() > 2 && h.back() == ']' &&
                std::all_of(h.begin() + 1, h.end() - 1, [](char c) {
                  return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
                });
    } else {
      host_ok = std::all_of(h.begin(), h.end(), word_char) && h.front() != '.' && h.back() != '.';
    }
  }
  if (!host_ok) return std::unexpected(error("bad_request", "'" + h + "' is not a host name or address"));
  if (t.user) {
    const std::string& u = *t.user;
    if (u.empty() || u.size() > 64 || u.front() == '-' || !std::all_of(u.begin(), u.end(), word_char))
      return std::unexpected(error("bad_request", "'" + u + "' is not a user name"));
  }
  const std::string& p = t.path;
  bool path_ok = !p.empty() && p.front() == '/' && single_line(p) && p.size() <= 4096;
  // Whole parts are compared, as in resolve_target, so "/srv/a..b" is accepted and "/srv/../b" is
  // not.
  for (std::size_t i = 0; path_ok && i < p.size();) {
    const auto next = p.find('/', i);
    const auto part = std::string_view(p).substr(i, next == std::string::npos ? std::string::npos : next - i);
    path_ok = part != "..";
    if (next == std::string::npos) break;
    i = next + 1;
  }
  if (!path_ok)
    return std::unexpected(error("bad_request", "the path on the machine must be absolute, without '..' or line breaks"));
  static const char* hex = "0123456789ABCDEF";
  std::string encoded;
  // Works on bytes: a space (0x20) becomes "%20" and "é" in UTF-8 becomes "%C3%A9". A colon is
  // encoded as well, so the only colons after the path begins are those of the position added at
  // the end.
  for (unsigned char c : p) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '/' || c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  std::string link = "ssh://";
  if (t.user) link += *t.user + "@";
  link += h;
  if (t.port && *t.port != 0 && *t.port != 22) link += ":" + std::to_string(*t.port);
  return link + with_position(encoded, t.line, t.col);
}

Result<json::Value, EditorError> open_remote(EditorLauncher& l, const EditorSearchEnv& env, const SshTarget& t,
                                             bool check) {
  // Comes first because it also checks host and user, which are used unencoded in the ssh target
  // below.
  auto link = ssh_link(t);
  if (!link) return std::unexpected(std::move(link.error()));
  // Remote opening needs Zed whatever the setting says, and relies on Zed being the first
  // catalogue entry.
  auto zed = find_editor(catalogue()[0], env);
  if (!zed.found)
    return std::unexpected(error(
        "zed_missing",
        "Zed is not installed on this computer, and it is what opens a machine over SSH. Install it from "
        "https://zed.dev/download (in Zed: Zed > Install CLI so that the `zed` command is on the PATH), then try again."));
  if (check) {
    const std::string target = t.user ? *t.user + "@" + t.host : t.host;
    const auto port = t.port && *t.port != 0 ? t.port : std::nullopt;
    const SshProbe probe = l.probe_ssh(target, port);
    const std::string& h = t.host;
    using O = SshProbe::Outcome;
    // Reachable is the only case that goes on to the launch. There is no default, so a new outcome
    // needs a case that returns, or it would be treated as reachable.
    switch (probe.outcome) {
      case O::Reachable:
        break;
      case O::NoSsh:
        return std::unexpected(error("ssh_missing",
                                     "This computer has no `ssh` program, which Zed's remote editing needs. Install the "
                                     "OpenSSH client and try again."));
      case O::KeyRefused:
        return std::unexpected(error("ssh_key_refused", h + " did not accept this computer's SSH key. Put your public key "
                                                            "on the machine (from a terminal: ssh-copy-id " + h +
                                                            ", or add it in REZ OS Setup), then try again."));
      case O::NoAnswer:
        return std::unexpected(error("ssh_host_down", h + " did not answer (" + probe.detail +
                                                          "). Is the machine on, and is this computer on the same "
                                                          "tailnet (tailscale status)? SSH has to be running on it, "
                                                          "which is the default on REZ OS."));
      // Shares the code ssh_host_down with NoAnswer; only the sentence tells the two apart.
      case O::UnknownHost:
        return std::unexpected(error("ssh_host_down", "This computer cannot find a machine called " + h +
                                                          ". Use its tailnet name or address (tailscale status lists "
                                                          "them)."));
      case O::HostKey:
        return std::unexpected(error("ssh_host_key", "This computer does not trust " + h +
                                                         "'s SSH host key yet, or it has changed. Run `ssh " + h +
                                                         "` once in a terminal, check the fingerprint and answer yes."));
      case O::Failed:
        return std::unexpected(error("ssh_failed", "ssh to " + h + " failed: " + probe.detail));
    }
  }
  // The link is the single argument, with the position already in it.
  if (auto failed = l.launch(*zed.program, {*link}, false)) return std::unexpected(error("launch_failed", std::move(*failed)));
  return json::Value(json::Object{{"opened", true},
                                  {"editor", "zed"},
                                  {"remote", true},
                                  {"link", *link},
                                  {"command", json::Array{json::Value(zed.program->string()), json::Value(*link)}}});
}

void set_project_folder(ProjectFolder finder) {
  std::lock_guard lk(g_folder_mu);
  g_folder = finder;
}

Result<fs::path> project_folder(const state::ControlPlaneState& st, std::string_view project_id,
                                std::string_view worktree) {
  ProjectFolder f;
  {
    // The pointer is copied under the lock and called after it is released, so a slow finder does
    // not hold up others and may itself call set_project_folder.
    std::lock_guard lk(g_folder_mu);
    f = g_folder;
  }
  // Until a finder is set, or after a null one is, the answer is an error that names the project.
  if (!f) return std::unexpected(Error{"the repository side is not here to find the folder of project '" +
                                       std::string(project_id) + "'"});
  return f(st, project_id, worktree);
}

}  // namespace rez::editor_open

REZ_JSON_RECORD(rez::editor_open::Custom);
REZ_JSON_RECORD(rez::editor_open::Setting);
REZ_JSON_RECORD(rez::editor_open::SshTarget);
REZ_JSON_RECORD(rez::editor_open::OpenBody);
