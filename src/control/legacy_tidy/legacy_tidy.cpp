/*
 * Builds the answers for a dropped terminal add-on's old routes, and finds and clears away the
 * session folders it left behind. The small path functions turn environment variables and the home
 * folder into places; scan reads those places into a LegacyScan, and tidy walks that scan, acting
 * solely through the Operations it is handed. In service these are stop_server and move_dir, which
 * falls back on copy_dir when a rename fails. Failures travel as text into the report instead of
 * as exceptions. Nothing updates a scan once taken, so it is out of date after a tidy and must be
 * taken again.
 */
#include "control/legacy_tidy/legacy_tidy.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "control/routes/names.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::legacy_tidy {

namespace {

// One name serves as program, configuration folder, archive folder, socket stem and hook script
// stem, so changing the macro moves all of these together.
constexpr std::string_view kName = REZ_RETIRED_TERMINAL;
constexpr std::size_t kErrorBytes = 400;

// Plain byte ranges keep the test independent of the locale, and leave out '/' and '.', so an
// accepted session name is a single path component.
bool is_slug_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool is_hex_char(char c) { return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9'); }

std::string shown(const fs::path& p) { return p.string(); }

// Looks at the entry itself, so a link whose target is gone still counts as existing. The status
// call runs before ec is read because && evaluates its left side first; an error such as a refused
// lookup gives false.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// "exit status: 2", "signal: 9", as the platform writes a status.
std::string status_text(const launch::ExitStatus& st) {
  return st.exited ? "exit status: " + std::to_string(st.code) : "signal: " + std::to_string(st.signal);
}

}  // namespace

// The record is a function-local static: built on the first call, then shared, so the returned
// reference stays valid. The other json_record functions work the same way. Fields are written in
// the order given here, and the tests compare that text exactly.
const json::Record<Removed>& Removed::json_record() {
  static const auto r =
      json::record<Removed>("RetiredRoute", json::field("error", &Removed::error), json::field("hint", &Removed::hint),
                            json::field("moved", &Removed::moved));
  return r;
}

const json::Record<LegacySession>& LegacySession::json_record() {
  static const auto r =
      json::record<LegacySession>("LegacySession", json::field("name", &LegacySession::name),
                                  json::field("path", &LegacySession::path), json::field("server", &LegacySession::server));
  return r;
}

// The JSON keys are camel case and differ from the member names, so renaming a member leaves the
// answer unchanged while editing a string here changes it for clients.
const json::Record<LegacyScan>& LegacyScan::json_record() {
  static const auto r = json::record<LegacyScan>(
      "LegacyScan", json::field("binary", &LegacyScan::binary), json::field("configDir", &LegacyScan::config_dir),
      json::field("sessions", &LegacyScan::sessions), json::field("others", &LegacyScan::others),
      json::field("hookScript", &LegacyScan::hook_script), json::field("hookInSettings", &LegacyScan::hook_in_settings),
      json::field("tidyNeeded", &LegacyScan::tidy_needed));
  return r;
}

const json::Record<TidyMove>& TidyMove::json_record() {
  static const auto r =
      json::record<TidyMove>("TidyMove", json::field("name", &TidyMove::name), json::field("to", &TidyMove::to));
  return r;
}

const json::Record<TidyFailure>& TidyFailure::json_record() {
  static const auto r =
      json::record<TidyFailure>("TidyFailure", json::field("name", &TidyFailure::name),
                                json::field("step", &TidyFailure::step), json::field("why", &TidyFailure::why));
  return r;
}

const json::Record<TidyReport>& TidyReport::json_record() {
  static const auto r = json::record<TidyReport>(
      "TidyReport", json::field("stopped", &TidyReport::stopped), json::field("moved", &TidyReport::moved),
      json::field("failed", &TidyReport::failed), json::field("archive", &TidyReport::archive));
  return r;
}

const json::Record<TidyAnswer>& TidyAnswer::json_record() {
  static const auto r = json::record<TidyAnswer>("TidyAnswer", json::field("found", &TidyAnswer::found),
                                                 json::field("tidied", &TidyAnswer::tidied));
  return r;
}

Removed removed(std::string_view path) {
  // Only the hint needs this: it quotes the path, and an empty one would leave a gap in the
  // sentence.
  if (path.empty()) path = "/";
  constexpr std::string_view kBase = "/api/" REZ_RETIRED_TERMINAL;
  // A path outside the base leaves rest empty, which falls through to the plain /api/agents
  // answer.
  std::string_view rest = path.starts_with(kBase) ? path.substr(kBase.size()) : std::string_view();
  Removed r;
  // The 7 is the length of "/agents" and the 6 below that of "/panes". For
  // /api/termdock/agents/a1/prompt, rest is /agents/a1/prompt, the tail is /a1/prompt, and moved
  // becomes /api/agents/a1/prompt.
  if (rest.starts_with("/agents"))
    r.moved = "/api/agents" + std::string(rest.substr(7));
  else if (rest.starts_with("/panes"))
    r.moved = "/api/agents/panes" + std::string(rest.substr(6));
  else
    r.moved = "/api/agents";
  r.hint = REZ_RETIRED_TERMINAL " is not part of Rez any more: agents run in Rez's own terminals. " +
           std::string(path) + " is now " + r.moved +
           " (the MCP tools keep their names; rez_" REZ_RETIRED_TERMINAL "_status and rez_" REZ_RETIRED_TERMINAL
           "_start are removed).";
  return r;
}

// ---- what is left -------------------------------------------------------------

bool is_own_session(std::string_view name) {
  if (name == "rez" || name == "rez-global") return true;
  if (!name.starts_with("rez-")) return false;
  // Searching from the end lets the slug hold dashes itself: in "rez-a-b-0a1b2c3d" the last dash
  // is at 7, so the slug is "a-b" and the hex part "0a1b2c3d".
  const auto dash = name.rfind('-');
  if (dash < 4) return false;  // the "-" of "rez-" itself: no slug
  const auto slug = name.substr(4, dash - 4);
  const auto hex = name.substr(dash + 1);
  if (hex.size() != 8 || !std::all_of(hex.begin(), hex.end(), is_hex_char)) return false;
  // The empty check must come before front() and back(), which are undefined on an empty view.
  // "rez--0a1b2c3d" gets this far with its dash at 4 and is turned down here.
  if (slug.empty() || slug.size() > 16 || slug.front() == '-' || slug.back() == '-') return false;
  return std::all_of(slug.begin(), slug.end(), is_slug_char);
}

fs::path config_dir() { return paths::xdg_config_home() / kName; }

fs::path claude_config_dir() { return paths::env_or_home("CLAUDE_CONFIG_DIR", ".claude"); }

// Data and configuration folders can lie on different file systems, which is why move_dir cannot
// rely on a rename alone.
fs::path archive_dir() {
  return paths::env_or_home("XDG_DATA_HOME", ".local/share") / "rez-zevireru" / "legacy" / kName;
}

std::optional<std::string> find_binary(std::string_view path_value) {
  if (launch::resolve_program(kName, path_value)) return std::string(kName);
  const fs::path local = paths::home_dir() / ".local/bin" / kName;
  // With no home folder, local would be a relative path and be looked up in the working directory,
  // hence the empty check first.
  if (!paths::home_dir().empty() && exists_no_follow(local)) return shown(local);
  return std::nullopt;
}

LegacyScan scan(const std::optional<std::string>& binary, const fs::path& claude_dir) {
  LegacyScan s;
  s.binary = binary;
  const fs::path config = config_dir();
  s.config_dir = shown(config);
  std::error_code ec;
  // A missing or unreadable folder sets ec in the constructor and the loop never starts; an error
  // while advancing ends it and keeps the entries already gathered.
  for (fs::directory_iterator it(config / "sessions", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code te;
    const auto type = it->symlink_status(te).type();
    if (te || type != fs::file_type::directory) continue;  // files and links, to folders too
    const std::string name = it->path().filename().string();
    if (!is_own_session(name)) {
      ++s.others;
      continue;
    }
    s.sessions.push_back({name, shown(it->path()), exists_no_follow(it->path() / (std::string(kName) + ".sock"))});
  }
  // Directory order is unspecified; sorting makes the answer repeatable and also fixes the order
  // in which tidy works.
  std::sort(s.sessions.begin(), s.sessions.end(),
            [](const LegacySession& a, const LegacySession& b) { return a.name < b.name; });
  const std::string hook_name = std::string(kName) + "-agent-state.sh";
  if (const fs::path hook = claude_dir / "hooks" / hook_name; exists_no_follow(hook)) s.hook_script = shown(hook);
  if (std::ifstream in(claude_dir / "settings.json", std::ios::binary); in) {
    std::ostringstream text;
    text << in.rdbuf();
    // A plain text search, not a JSON parse: the script's name anywhere in the file counts, and
    // malformed settings still give an answer.
    s.hook_in_settings = !in.bad() && text.str().find(hook_name) != std::string::npos;
  }
  // A leftover hook or the person's own folders do not set this, since tidy would do nothing about
  // them.
  s.tidy_needed = !s.sessions.empty();
  return s;
}

// ---- the tidy ------------------------------------------------------------------

std::string not_installed_reason() {
  return std::string(kName) +
         " is not installed, so its server cannot be asked to stop; it ends with the next restart of the computer";
}

TidyReport tidy(const Operations& ops, const LegacyScan& found, const fs::path& archive, std::string_view stamp) {
  TidyReport r;
  r.archive = shown(archive);
  for (const auto& s : found.sessions) {
    // Checked again although scan already filters, because the list comes from the caller and this
    // is the last gate before a folder is moved.
    if (!is_own_session(s.name)) continue;
    if (s.server) {
      // Only sessions with a socket need the program, so the others still move when it is absent.
      if (!found.binary) {
        r.failed.push_back({s.name, "stop", not_installed_reason()});
        continue;
      }
      if (auto why = ops.stop_server(*found.binary, s.name)) {
        r.failed.push_back({s.name, "stop", std::move(*why)});
        continue;
      }
      // Recorded before the move, so a session can appear both here and under failed with step
      // "move".
      r.stopped.push_back(s.name);
    }
    const fs::path to = archive / (s.name + "-" + std::string(stamp));
    if (auto why = ops.move_dir(fs::path(s.path), to))
      r.failed.push_back({s.name, "move", std::move(*why)});
    else
      r.moved.push_back({s.name, shown(to)});
  }
  return r;
}

Operations system_operations() {
  // Lambdas are needed because both functions take a further defaulted parameter, which a
  // std::function of this signature could not supply from the bare function.
  return {[](const std::string& program, const std::string& session) { return stop_server(program, session); },
          [](const fs::path& from, const fs::path& to) { return move_dir(from, to); }};
}

std::optional<std::string> stop_server(const std::string& program, const std::string& session,
                                       std::chrono::milliseconds limit) {
  launch::Command cmd(program, {"--session", session, "server", "stop"});
  launch::RunLimits limits;
  limits.timeout = limit;
  limits.max_output = kErrorBytes;
  auto ran = launch::run(std::move(cmd), limits);
  if (!ran) return "could not run `" + program + "`: " + ran.error();
  if (ran->timed_out)
    return "`server stop` did not answer in " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
  // The timeout is tested first, so a status is judged only for a child that ended within the
  // limit.
  if (ran->status.success()) return std::nullopt;
  // The byte cap can cut a multi-byte character in half, so the text is made valid UTF-8 before it
  // goes into the JSON report.
  return "`server stop` ended with " + status_text(ran->status) + ": " + text::lossy_utf8(text::trim(ran->err));
}

std::error_code copy_dir(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // A link is never followed, not even as the folder to copy.
  if (fs::symlink_status(from, ec).type() != fs::file_type::directory)
    return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  // An existing target is no error, and its files are overwritten below, so a copy can run over a
  // partial one.
  fs::create_directories(to, ec);
  if (ec) return ec;
  fs::directory_iterator it(from, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (ec) return ec;
    const fs::path target = to / it->path().filename();
    if (type == fs::file_type::directory) {
      if (auto e = copy_dir(it->path(), target)) return e;
    } else if (type == fs::file_type::regular) {
      if (!fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec) || ec)
        return ec ? ec : std::make_error_code(std::errc::io_error);
    }
  }
  // Carries an error from opening or advancing the iterator, which ends the loop without returning
  // from inside it.
  return ec;
}

std::optional<std::string> move_dir(const fs::path& from, const fs::path& to, const Rename& rename) {
  // The parent has to exist before either the rename or the copy; a target with no parent part
  // skips this.
  if (const fs::path parent = to.parent_path(); !parent.empty())
    if (auto ec = paths::create_private_dirs(parent)) return "could not make " + shown(parent) + ": " + ec.message();
  std::error_code ec;
  if (rename)
    ec = rename(from, to);
  else
    fs::rename(from, to, ec);
  if (!ec) return std::nullopt;
  // Any rename error leads here, not just a move across file systems. The source is removed only
  // after the whole tree copied without error, so a failed copy leaves it in place. Links and
  // sockets that copy_dir skips disappear with the source.
  if (auto e = copy_dir(from, to)) return "could not copy " + shown(from) + ": " + e.message();
  if (auto e = paths::remove_tree(from)) return "copied, but could not remove " + shown(from) + ": " + e.message();
  return std::nullopt;
}

}  // namespace rez::legacy_tidy
