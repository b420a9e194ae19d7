/*
 * Turns what a terminal request carries into checked values: who acts, which one terminal is
 * meant, and what the body says. The functions do not call one another in a chain; an action
 * combines them, usually by resolving the target, refusing an exited terminal and logging the
 * decision. Failures travel as api::Refusal values with an HTTP status and a JSON body, not as
 * exceptions. Terminals are looked up afresh from the PTY list, and the only state kept here is
 * the lock around the action log.
 */
#include "terminals/terminal_control/actions.hpp"

#include "terminals/terminal_control/holder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <system_error>

#include "base/filesys/filesys.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/label.hpp"
#include "base/time/time.hpp"
#include "control/router/router.hpp"
#include "service/logs/logs.hpp"

namespace rez::terminal_control {
namespace {

// Writes null for an absent value, so the key stays present in every view and log line.
json::Value opt(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// Returns a view into the text given, so that text must outlive the result.
std::string_view trim(std::string_view t) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && ws(t.front())) t.remove_prefix(1);
  while (!t.empty() && ws(t.back())) t.remove_suffix(1);
  return t;
}

// Changes ASCII letters only and leaves other UTF-8 bytes alone, so accented letters in different
// case do not match.
std::string lower(std::string_view t) {
  std::string out(t);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

api::Refusal not_found(std::string_view target) {
  return api::error_with(404, "no terminal is '" + std::string(target) + "'",
                         json::Value(json::Object{{"code", "not_found"}, {"target", std::string(target)}}));
}

// Lists the matches in brief, so that the caller can repeat the request with one of their ids.
api::Refusal ambiguous(std::string_view target, const std::vector<pty::TerminalInfo>& matches) {
  json::Object o;
  o.push_back("error", "'" + std::string(target) + "' names " + std::to_string(matches.size()) +
                           " terminals; use one of their ids");
  o.push_back("code", "ambiguous");
  o.push_back("target", std::string(target));
  json::Array list;
  for (const auto& m : matches) list.push_back(terminal_brief_json(m));
  o.push_back("matches", json::Value(std::move(list)));
  return api::Refusal{409, std::move(o)};
}

// Holds the size check, the move and the append together. Without it two threads could both find
// the log too big, and the second move would replace the older log with a nearly empty one.
std::mutex g_log_lock;

}  // namespace

std::string Caller::origin() const { return holder_text({seat, name, grant_id}); }

Caller request_caller(const router::Call& call) {
  std::optional<GrantCaller> grant;
  // A seat that is not an agent leaves the grant empty, and the holder is then worked out from the
  // headers.
  if (call.seat)
    if (const auto* agent = std::get_if<gate::Agent>(&*call.seat)) grant = GrantCaller{agent->grant_id, agent->agent};
  auto holder = terminal_holder(grant, call.request.headers);
  // A program the service started speaks as a tool even when it claims to
  // be the window; the actor layer has already said which.
  if (!holder.agent && holder.name == "ui" && call.actor.client != "ui") holder.name = call.actor.client;
  return Caller{holder.agent, std::move(holder.name), std::move(holder.grant)};
}

json::Value terminal_json(const pty::TerminalInfo& t) {
  json::Object o;
  o.push_back("id", t.terminal_id);
  o.push_back("pty", t.id);
  o.push_back("label", t.label);
  o.push_back("generation", static_cast<std::uint64_t>(t.generation));
  o.push_back("project", opt(t.project_id));
  o.push_back("profile", opt(t.profile));
  o.push_back("command", t.command);
  o.push_back("cwd", t.cwd);
  o.push_back("pid", static_cast<std::uint64_t>(t.pid));
  // Null until there is an exit code, so a program that ended with 0 can be told from one still
  // running.
  o.push_back("exitCode", t.exit_code ? json::Value(static_cast<std::int64_t>(*t.exit_code)) : json::Value(nullptr));
  o.push_back("exitSignal", opt(t.exit_signal));
  o.push_back("openedBy", opt(t.opened_by));
  o.push_back("seat", t.seat ? json::Value(t.seat->name) : json::Value(nullptr));
  o.push_back("startedAt", t.started_at);
  return json::Value(std::move(o));
}

json::Value terminal_brief_json(const pty::TerminalInfo& t) {
  json::Object o;
  o.push_back("id", t.terminal_id);
  o.push_back("pty", t.id);
  o.push_back("label", t.label);
  o.push_back("project", opt(t.project_id));
  o.push_back("command", t.command);
  o.push_back("exited", t.exit_code.has_value());
  return json::Value(std::move(o));
}

// Tries the ways of naming a terminal from the most exact to the loosest. The first stage with a
// match settles it, and several matches there end in a 409 instead of falling through. A terminal
// labelled "2" therefore wins over the second position. Matching uses the trimmed text, while
// refusals quote the target as it was sent.
Result<pty::TerminalInfo, api::Refusal> resolve_target(std::string_view target,
                                                       const std::optional<std::string>& project) {
  const std::string text(trim(target));
  if (text.empty()) return std::unexpected(not_found(target));
  const auto all = pty::list_terminals();
  // None means that this stage found nothing and the next one should try; otherwise the answer is
  // final, be it a terminal or a refusal.
  const auto decide = [&](std::vector<pty::TerminalInfo> c) -> std::optional<Result<pty::TerminalInfo, api::Refusal>> {
    if (c.empty()) return std::nullopt;
    if (c.size() == 1) return c.front();
    return std::unexpected(ambiguous(target, c));
  };
  // The stable id, the PTY id, or the PTY id an alias stands for.
  const std::string aliased = pty::canonical_id(text);
  std::vector<pty::TerminalInfo> exact;
  // One condition covers all three ids, so a terminal that matches in two ways is still added once
  // and is not called ambiguous.
  for (const auto& t : all)
    if (t.terminal_id == text || t.id == text || (aliased != text && t.id == aliased)) exact.push_back(t);
  if (auto r = decide(exact)) return *r;
  std::vector<pty::TerminalInfo> labelled;
  for (const auto& t : all)
    if (!t.label.empty() && equal_ignoring_case(t.label, text)) labelled.push_back(t);
  // The project only breaks ties. A label used once is found even in another project, and when
  // none of the namesakes is in the project they all stay ambiguous.
  if (labelled.size() > 1 && project) {
    std::vector<pty::TerminalInfo> in_project;
    for (const auto& t : labelled)
      if (t.project_id == project) in_project.push_back(t);
    if (!in_project.empty()) labelled = std::move(in_project);
  }
  if (auto r = decide(labelled)) return *r;
  // At most four digits, so std::stoul below can neither overflow nor meet text it cannot read.
  if (text.size() <= 4 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::vector<pty::TerminalInfo> ordered;
    for (const auto& t : all)
      if (!project || t.project_id == project) ordered.push_back(t);
    // Equal start times fall back to the id, so a position names the same terminal as long as the
    // list stays the same.
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
      return a.started_at != b.started_at ? a.started_at < b.started_at : a.terminal_id < b.terminal_id;
    });
    const auto n = std::stoul(text);
    // Positions count from 1, and "0001" means 1. A number out of range is not refused here: with
    // four digits it may still be the end of an id.
    if (n >= 1 && n <= ordered.size()) return ordered[n - 1];
  }
  // Shorter endings would fit too many ids by chance.
  if (text.size() < 4) return std::unexpected(not_found(target));
  const std::string suffix = lower(text);
  std::vector<pty::TerminalInfo> ending;
  for (const auto& t : all)
    if (lower(t.terminal_id).ends_with(suffix)) ending.push_back(t);
  if (auto r = decide(ending)) return *r;
  return std::unexpected(not_found(target));
}

std::optional<std::string> check_label(std::string_view text) {
  const std::string_view t = trim(text);
  // A label that cleaning would alter is refused, not repaired: "a b" with a tab inside comes back
  // different, and so does one cut at 64 characters.
  if (t.empty() || text::clean_line(t, 64) != t) return std::nullopt;
  return std::string(t);
}

// Judges the copy passed in, so the answer is only as fresh as that lookup.
std::optional<api::Refusal> refuse_if_exited(const pty::TerminalInfo& t) {
  if (!t.exit_code) return std::nullopt;
  return api::error_with(409, "terminal '" + t.label + "' has exited (code " + std::to_string(*t.exit_code) + ")",
                         json::Value(json::Object{{"code", "exited"}}));
}

Result<json::Value, api::Refusal> read_body(std::string_view body) {
  // A blank body counts as an empty object, so actions without options need no body.
  if (trim(body).empty()) return json::Value(json::Object{});
  auto v = json::parse(body);
  if (!v) return std::unexpected(refusal(400, "the body is not JSON: " + v.error().message));
  if (!v->is_object()) return std::unexpected(refusal(400, "the body is not JSON: expected a JSON object"));
  return std::move(*v);
}

// A value of the wrong type reads like a missing one; a caller that must tell them apart has to
// look at the member itself.
std::optional<std::string> body_str(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  if (!m || !m->is_string()) return std::nullopt;
  const auto t = trim(m->as_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::filesystem::path action_log_path() {
  return paths::env_or_home("XDG_DATA_HOME", ".local/share") / "terminal-actions.jsonl";
}

void log_action(std::string_view action, const pty::TerminalInfo& t, const Caller& caller, std::string_view decision,
                const std::optional<std::string>& rule) {
  json::Object term;
  term.push_back("id", t.terminal_id);
  term.push_back("pty", t.id);
  term.push_back("label", t.label);
  term.push_back("project", opt(t.project_id));
  json::Object rec;
  rec.push_back("at", time::now_rfc3339());
  rec.push_back("action", std::string(action));
  rec.push_back("terminal", json::Value(std::move(term)));
  rec.push_back("origin", caller.origin());
  rec.push_back("decision", std::string(decision));
  rec.push_back("rule", opt(rule));
  logs::info_with_details("terminal-control", caller.origin() + " " + std::string(action) + " on " + t.terminal_id +
                                                  " (" + t.label + "): " + std::string(decision));
  // The record and its line break form one string, built before the lock is taken, so lines stay
  // whole and the lock is held briefly.
  const std::string line = json::write(json::Value(std::move(rec))) + "\n";
  std::lock_guard lk(g_log_lock);
  const auto path = action_log_path();
  std::error_code ec;
  // The last test of ec matters: when file_size fails it returns the largest possible number,
  // which would pass as too big. A log of exactly 2097152 bytes stays in place.
  if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) > 2097152 && !ec) {
    auto older = path;
    older += ".1";
    // Replaces an earlier ".1", so one older log is kept. If the move fails, the line is still
    // added to the present file.
    std::filesystem::rename(path, older, ec);
  }
  // The labels and commands of every terminal: the user's alone.
  if (paths::create_private_dirs(path.parent_path())) return;
  // Appending puts each write at the end even when another process writes too, and a symbolic link
  // in the log's place is not followed. The mode applies only when the file is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  struct stat st{};
  // Narrows a log that already existed with wider rights, and only when this user owns it. It
  // works on the open descriptor, so the file changed is the one written to.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) (void)::fchmod(fd, 0600);
  (void)filesys::real().write_all(fd, line);
  ::close(fd);
}

api::Refusal refusal(std::uint16_t status, std::string sentence) { return api::error_refusal(status, std::move(sentence)); }

}  // namespace rez::terminal_control
