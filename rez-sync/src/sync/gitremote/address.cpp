/*
 * Turns the address a person typed into an ssh, http(s) or local remote, and derives from it the
 * repository URLs and the folder words for shell scripts. Control runs from open, which parses the
 * address and checks the settings, to a GitRemoteTarget that the later functions read. Those
 * functions don't check again: the quoting of folders relies on what open has refused.
 */
#include "sync/gitremote/address.hpp"

#include <charconv>

#include "base/text/text.hpp"
#include "store/text/names.hpp"

namespace rez::sync::gitremote {

namespace {

std::unexpected<std::string> no(std::string m) { return std::unexpected(std::move(m)); }

// Looks at code points, not bytes, because the range 0x80 to 0x9f also occurs inside ordinary
// UTF-8 characters: "É" is C3 89. The step is at least one byte, so the loop ends even if decoding
// reports no length.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = text::decode_step(s.substr(i));
    if (d.cp < 0x20 || (d.cp >= 0x7f && d.cp <= 0x9f)) return true;
    i += d.len > 0 ? d.len : 1;
  }
  return false;
}

// A path made only of slashes becomes empty, so callers for whom "/" means the root must test for
// it first.
std::string_view strip_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

Result<RemoteAddress, std::string> ssh_url(std::string_view rest) {
  const auto slash = rest.find('/');
  const std::string_view authority = slash == std::string_view::npos ? rest : rest.substr(0, slash);
  const std::string folder = slash == std::string_view::npos ? std::string() : "/" + std::string(rest.substr(slash + 1));
  SshAddress a;
  std::string_view host_part = authority;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = authority.substr(0, at);
    if (user.empty()) return no("the user name in the address is not usable");
    if (user.find(':') != std::string_view::npos) return no("a password in the address is not allowed: ssh signs in with a key");
    if (user.starts_with('-')) return no("the user name in the address is not usable");
    a.user = std::string(user);
    host_part = authority.substr(at + 1);
  }
  std::string_view host = host_part;
  // The last colon starts a port unless the text ends with "]". So "[::1]" stays whole as a host,
  // while "[::1]:22" is split into "[::1]" and 22.
  if (const auto colon = host_part.rfind(':'); colon != std::string_view::npos && !host_part.ends_with(']')) {
    host = host_part.substr(0, colon);
    std::string_view port = host_part.substr(colon + 1);
    std::string_view digits = port.starts_with('+') ? port.substr(1) : port;
    std::uint16_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // from_chars stops at the first character that is not a digit, so "22x" is caught by the end
    // check; 70000 does not fit 16 bits and is caught by ec.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
      return no(std::string(port) + " is not a port");
    a.port = n;
  }
  // A leading dash is refused because a command line could take such a host for an option.
  if (host.empty() || host.starts_with('-')) return no("the address has no host");
  if (folder.empty()) return no("the address has no folder after the host (ssh://user@host/folder)");
  a.host = std::string(host);
  a.folder = folder;
  return RemoteAddress(std::move(a));
}

}  // namespace

// The order of the tests matters: known schemes are taken first, then program transports and other
// schemes are refused, and only what is left is judged by its first colon as host:folder or a
// local path.
Result<RemoteAddress, std::string> parse_address(std::string_view raw) {
  const std::string_view s = text::trim(raw);
  if (s.empty()) return no("the address is empty");
  if (s.starts_with('-')) return no("an address cannot start with a dash");
  if (has_control(s)) return no("an address cannot hold a control character");
  if (s.starts_with("ssh://")) return ssh_url(s.substr(6));
  if (s.starts_with("http://") || s.starts_with("https://")) {
    const auto scheme_end = s.find("://") + 3;
    const auto slash = s.find('/', scheme_end);
    const std::string_view authority =
        s.substr(scheme_end, slash == std::string_view::npos ? std::string_view::npos : slash - scheme_end);
    // Only the part before the first slash is searched, so an "@" later in the path is allowed.
    if (authority.find('@') != std::string_view::npos)
      return no("a user or token in the address is not allowed: give REZ the credential, not the address");
    // Trailing slashes go here because repo_url appends a part that starts with one.
    return RemoteAddress(HttpsAddress{std::string(strip_slashes(s))});
  }
  if (s.size() >= 7 && s.starts_with("file://")) return RemoteAddress(LocalAddress{std::string(s.substr(7))});
  // Refuses git's "helper::address" form, such as "ext::command". With a slash before the "::", as
  // in "./a::b", the text is a path and goes on to the local case.
  if (const auto dc = s.find("::"); dc != std::string_view::npos && s.substr(0, dc).find('/') == std::string_view::npos)
    return no("a transport that starts a program is not allowed");
  if (s.find("://") != std::string_view::npos)
    return no("only ssh://, https:// and http:// addresses (or user@host:folder) are supported");
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return RemoteAddress(LocalAddress{std::string(s)});
  const std::string_view before = s.substr(0, colon);
  if (before.empty() || before.find('/') != std::string_view::npos ||
      (before.size() == 1 && (before[0] == '/' || is_ascii_letter(before[0]))))
    return RemoteAddress(LocalAddress{std::string(s)});
  SshAddress a;
  a.scp_form = true;
  std::string_view host = before;
  if (const auto at = before.rfind('@'); at != std::string_view::npos) {
    host = before.substr(at + 1);
    const std::string_view user = before.substr(0, at);
    if (host.empty() || host.starts_with('-')) return no("the address has no host");
    if (user.empty() || user.starts_with('-')) return no("the user name in the address is not usable");
    a.user = std::string(user);
  }
  if (host.empty() || host.starts_with('-')) return no("the address has no host");
  a.host = std::string(host);
  a.folder = std::string(s.substr(colon + 1));
  return RemoteAddress(std::move(a));
}

Result<GitRemoteTarget, std::string> open(GitRemoteSettings settings) {
  auto address = parse_address(settings.address);
  if (!address) return std::unexpected(address.error());
  // folder_shell puts this folder between single quotes, so a single quote in it would end the
  // word early and let the rest run as shell text.
  if (const auto* ssh = std::get_if<SshAddress>(&*address)) {
    if (ssh->folder.find_first_of("'$\\`") != std::string::npos || has_control(ssh->folder))
      return no("the folder on the other machine has a character REZ will not put in a command (a quote, backslash, $ or "
                "backtick)");
  }
  // An unset path passes. A set one must not start with a dash, which could be read as an option,
  // nor hold quotes or control characters.
  auto usable = [](const std::optional<std::string>& p) {
    return !p || (!p->starts_with('-') && p->find_first_of("\"'") == std::string::npos && !has_control(*p));
  };
  if (!usable(settings.known_hosts_file)) return no("the known_hosts file path is not usable");
  if (!usable(settings.identity_file)) return no("the key file path is not usable");
  return GitRemoteTarget{std::move(settings), std::move(*address)};
}

// Builds one shell word for a folder. "$HOME" is in double quotes so that the shell running the
// script expands it, and the rest is in single quotes so that it stays literal: "~/git" and "git"
// both give "$HOME"/'git'. The folder must hold no single quote.
std::string folder_shell(std::string_view folder) {
  const std::string_view f = strip_slashes(folder);
  const std::string home = "\"$HOME\"";
  if (f == "~") return home;
  if (f.starts_with("~/")) return home + "/'" + std::string(f.substr(2)) + "'";
  if (f.starts_with('/')) return "'" + std::string(f) + "'";
  return home + "/'" + std::string(f) + "'";
}

std::string target_folder_shell(const GitRemoteTarget& t) {
  const auto* ssh = std::get_if<SshAddress>(&t.address);
  if (!ssh) return folder_shell("");
  const std::string& f = ssh->folder;
  // The root is handled before folder_shell, which would strip "/" to nothing and take it for the
  // home folder.
  if (!f.empty() && strip_slashes(f).empty()) return "'/'";
  // In a URL the home folder can only be written after a slash, so "/~/git" is passed on as
  // "~/git". The user@host: form keeps "/~/git" as an absolute path.
  if (!ssh->scp_form && (f == "/~" || f.starts_with("/~/"))) return folder_shell(std::string_view(f).substr(1));
  return folder_shell(f);
}

// Must name the same place as repo_url: the repositories lie directly in the folder when plain is
// set, else under "repos". The shell joins '/srv/git'/repos into one word.
std::string repos_shell(const GitRemoteTarget& t) {
  const std::string f = target_folder_shell(t);
  return t.settings.plain ? f : f + "/repos";
}

// A word such as "--depth=1" stays readable because all its characters are on the list. One other
// byte, such as a space, "$" or part of a non-ASCII character, gets the whole word quoted.
std::string shell_quote(std::string_view w) {
  if (w.empty()) return "";
  bool plain = true;
  for (unsigned char c : w)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) && std::string_view("-_=./:@,+").find(static_cast<char>(c)) == std::string_view::npos)
      plain = false;
  return plain ? std::string(w) : text::single_quote(w);
}

// The name becomes part of a URL, so a project must be a valid slug. The workspace name is fixed
// and is exempt from that test.
Result<std::string, SyncError> repo_name(const std::string& project, bool workspace) {
  const std::string name = workspace ? std::string("_workspace") : project;
  if (name != "_workspace" && !store::is_valid_slug(name))
    return std::unexpected(SyncError::failed(name + " is not a project id", git::GitFailureKind::Local));
  return name;
}

Result<std::string, SyncError> repo_url(const GitRemoteTarget& t, const std::string& project, bool workspace) {
  auto name = repo_name(project, workspace);
  if (!name) return name;
  const std::string tail = (t.settings.plain ? std::string() : std::string("/repos")) + "/" + *name + ".git";
  if (const auto* h = std::get_if<HttpsAddress>(&t.address)) return h->url + tail;
  if (const auto* l = std::get_if<LocalAddress>(&t.address)) return std::string(strip_slashes(l->path)) + tail;
  const auto& s = std::get<SshAddress>(t.address);
  std::string url;
  if (!s.scp_form) url = "ssh://";
  if (s.user) url += *s.user + "@";
  url += s.host;
  if (s.scp_form)
    url += ":";
  else if (s.port)
    url += ":" + std::to_string(*s.port);
  const std::string_view folder = strip_slashes(s.folder);
  // An empty folder of the user@host: form is the home, as in the scripts.
  url += s.scp_form && s.folder.empty() ? tail.substr(1) : std::string(folder) + tail;
  return url;
}

// Only an ssh address names a machine here, with its user when one was given; http and local
// addresses get the general words.
std::string who(const GitRemoteTarget& t) {
  const auto* s = std::get_if<SshAddress>(&t.address);
  if (!s) return "the other machine";
  return s->user ? *s->user + "@" + s->host : s->host;
}

}  // namespace rez::sync::gitremote
