/*
 * Registers remotes in a repository and runs its rebases, reporting each failure as either a
 * refusal or a conflict. add_remote checks the name and the address first, then asks git what the
 * name points at now, and from that decides whether to add, replace, leave alone or refuse. The
 * rebase functions share rebase_step, which reads the state of the repository after a failed run
 * to tell a stop from a plain failure. Addresses are checked before they are stored and stripped
 * of credentials before they are quoted back.
 */
#include "repo/git/actions.hpp"

#include "base/text/text.hpp"
#include "repo/git/refs.hpp"
#include "repo/git/status.hpp"
#include "repo/git/sync.hpp"

namespace rez::git_credentials {

namespace {
// Takes endings off in whatever order they come: "h/a.git/" loses the slash, then ".git", and
// gives "h/a". Each round shortens the view, so the loop ends. The result points into the argument
// and must not outlive it.
std::string_view repository_part(std::string_view url) {
  url = rez::text::trim(url);
  for (;;) {
    if (url.ends_with('/')) url.remove_suffix(1);
    else if (url.ends_with(".git")) url.remove_suffix(4);
    else return url;
  }
}
}  // namespace

bool same_remote_url(std::string_view a, std::string_view b) {
  if (rez::text::trim(a).empty() || rez::text::trim(b).empty()) return false;
  // The artifacts host names its repositories by parts of its own; until
  // that host is known here no address is one of its.
  if (is_artifacts_remote(a) || is_artifacts_remote(b)) return false;
  // The comparison is exact, letter case included, so "H/a" and "h/a" count as two repositories.
  return repository_part(a) == repository_part(b);
}

}  // namespace rez::git_credentials

namespace rez::git {

namespace fs = std::filesystem;

namespace {

// Plain ASCII ranges, so the answer does not depend on the locale as that of isalnum does.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool spaced_or_controlled(std::string_view s) {
  if (!text::control_free(s)) return true;
  // Decodes whole characters, so a space that takes several bytes in UTF-8 is found too. Invalid
  // bytes are stepped over and not refused here; the test for a zero length keeps the loop from
  // standing still.
  while (!s.empty()) {
    const auto d = text::decode_step(s);
    if (d.len == 0) break;
    if (d.valid && text::is_whitespace(d.cp)) return true;
    s.remove_prefix(d.len);
  }
  return false;
}

// user@host:path with a user and a host of name characters, the first ':'
// not followed by another.
bool scp_form(std::string_view url) {
  const auto colon = url.find(':');
  // Git reads "name::address" as a call to a remote helper program, so a double colon must not
  // pass as a host and its path.
  if (colon == std::string_view::npos || (colon + 1 < url.size() && url[colon + 1] == ':')) return false;
  const std::string_view head = url.substr(0, colon);
  const auto at = head.find('@');
  if (at == std::string_view::npos || head.find('@', at + 1) != std::string_view::npos) return false;
  const std::string_view user = head.substr(0, at), host = head.substr(at + 1);
  if (user.empty() || host.empty()) return false;
  // Name characters exclude '/', so a local path that happens to hold '@' and ':' is not taken for
  // this form.
  for (char c : head.substr(0, at)) if (!name_char(c)) return false;
  for (char c : host) if (!name_char(c)) return false;
  return true;
}

constexpr std::string_view kSchemes[] = {"https://", "http://", "ssh://"};

std::string action_said(const GitText& t) { return std::string(text::trim(t.text)); }

}  // namespace

std::string listed_url(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto start = scheme + 3;
  // The authority ends at the first '/', '?' or '#', so an '@' further on, in a path for example,
  // is not taken for the end of a user name.
  const auto end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // The last '@' is used because a password may hold one itself: "u:p@q@h" must become "h", not
  // "q@h".
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::string_view user = authority.substr(0, at);
  // An ssh user alone, such as "git@h", is part of how the host is reached and is kept. With a
  // password, "git:p@h", the whole part before the '@' is removed.
  const bool ssh_user = text::ascii_lower(url.substr(0, scheme)) == "ssh" && user.find(':') == std::string_view::npos;
  if (ssh_user) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

bool usable_remote_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  const char first = name.front();
  // A leading '-' could be read by git as an option. All three characters pass name_char, so they
  // have to be excluded here.
  if (first == '.' || first == '_' || first == '-') return false;
  for (char c : name) if (!name_char(c)) return false;
  // A remote's name becomes part of its ref names, and git allows neither ".." nor an ending of
  // ".lock" there.
  return name.find("..") == std::string_view::npos && !name.ends_with(".lock");
}

Result<std::string> checked_remote_url(std::string_view given) {
  const std::string_view url = text::trim(given);
  if (url.empty() || url.front() == '-' || spaced_or_controlled(url)) return fail("that is not a git URL");
  std::string_view scheme;
  for (auto s : kSchemes)
    if (text::ascii_lower(url.substr(0, s.size())) == s) scheme = s;
  if (scheme.empty()) {
    // Any other scheme is refused here by its "://", and a plain local path fails scp_form.
    if (url.find("://") != std::string_view::npos || !scp_form(url))
      return fail("a remote URL starts with https://, http://, ssh:// or user@host:");
    return std::string(url);
  }
  const std::string_view rest = url.substr(scheme.size());
  const std::string_view authority = rest.substr(0, rest.find('/'));
  // Only the part before the first '/' is searched, so an '@' in the path is allowed. For http and
  // https even a user name without a password is refused, since a token can be written in that
  // place.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const bool ssh_user = scheme == "ssh://" && authority.substr(0, at).find(':') == std::string_view::npos;
    if (!ssh_user)
      return fail(
          "a remote URL must not carry a user name, token or password \u2014 it would sit in .git/config in plain text");
  }
  return std::string(url);
}

OpResult<json::Value> add_remote(const fs::path& folder, std::string_view given_name, std::string_view given_url,
                                 bool replace) {
  const std::string name(text::trim(given_name));
  if (!usable_remote_name(name))
    return std::unexpected(
        OpError::refused("'" + name + "' is not a usable remote name \u2014 letters, digits, '.', '_' and '-'"));
  auto url = checked_remote_url(given_url);
  if (!url) return std::unexpected(OpError::refused(url.error().message));
  std::optional<std::string> current;
  // When git cannot answer, the remote counts as absent. If that was wrong, the add that follows
  // fails and its message becomes the refusal.
  if (auto now = output(folder, {"remote", "get-url", "--", name}); now && now->ok) current = action_said(*now);
  // Runs the command that changes the config and builds the answer. A member name adds a second
  // true field, as "replaced" does; nullptr leaves just "ok".
  const auto changed = [&](std::vector<std::string> args, const char* member) -> OpResult<json::Value> {
    auto r = output_with(folder, args, kActionLimit);
    if (!r) return std::unexpected(OpError::refused(r.error().message));
    if (!r->ok) return std::unexpected(OpError::refused(action_said(*r)));
    json::Object o{{"ok", true}};
    if (member) o.push_back(member, true);
    return json::Value(std::move(o));
  };
  if (!current) return changed({"remote", "add", "--", name, *url}, nullptr);
  // Tested before replace, so asking to replace an address with the same one changes nothing and
  // reports "existed".
  if (git_credentials::same_remote_url(*current, *url)) return json::Value(json::Object{{"ok", true}, {"existed", true}});
  if (!replace)
    return std::unexpected(OpError::conflict("'" + name + "' already points at " + listed_url(*current) +
                                             " \u2014 pick another name, or replace it"));
  return changed({"remote", "set-url", "--", name, *url}, "replaced");
}

namespace {

// A rebase step that may stop: in the middle of a rebase afterwards, or
// local changes in the way, is a conflict.
OpResult<void> rebase_step(const fs::path& folder, std::vector<std::string> args) {
  // The identity arguments go in front of the subcommand, where git expects its global options. A
  // rebase writes new commits and fails when no committer is known.
  std::vector<std::string> all = fallback_identity(folder);
  all.insert(all.end(), args.begin(), args.end());
  // The program "true" exits at once with success and leaves the message as it is, so git does not
  // wait for an editor nobody can see.
  auto r = output_with(folder, all, kActionLimit, {{"GIT_EDITOR", "true"}});
  if (!r) return std::unexpected(OpError::refused(r.error().message));
  if (r->ok) return {};
  // Looks at the repository itself after the failure, since a rebase that stopped on a conflict is
  // still under way. Local changes in the way stop it before it begins, so those can only be
  // recognised from git's text.
  if (operation_in_progress(folder) == "rebasing" || would_overwrite_local_changes(r->text))
    return std::unexpected(OpError::conflict(action_said(*r)));
  return std::unexpected(OpError::refused(action_said(*r)));
}

}  // namespace

OpResult<void> rebase_onto(const fs::path& folder, std::string_view onto) {
  auto name = check_value(onto);
  if (!name) return std::unexpected(OpError::refused(name.error().message));
  // After --end-of-options git takes the value as a revision even if it begins with '-'.
  return rebase_step(folder, {"rebase", "--end-of-options", *name});
}

OpResult<void> rebase_continue(const fs::path& folder) { return rebase_step(folder, {"rebase", "--continue"}); }

// Does not use rebase_step: a failed abort may leave the rebase under way, which that function
// would report as a conflict. Here each failure is a refusal.
OpResult<void> rebase_abort(const fs::path& folder) {
  auto r = output_with(folder, {"rebase", "--abort"}, kActionLimit, {{"GIT_EDITOR", "true"}});
  if (!r) return std::unexpected(OpError::refused(r.error().message));
  if (!r->ok) return std::unexpected(OpError::refused(action_said(*r)));
  return {};
}

}  // namespace rez::git
