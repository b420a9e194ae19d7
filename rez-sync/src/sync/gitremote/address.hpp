#pragma once
// The address of a git target's place: another computer over ssh
// (ssh://user@host:port/folder or user@host:folder), a git server over
// https/http, or a folder on this machine. Parsing with every check in
// order, opening a target from its settings, and the texts derived from an
// address: the folder inside a remote shell command, one shell word, and the
// repository URL of a project.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result/result.hpp"
#include "sync/errors/errors.hpp"
#include "sync/git/git.hpp"
#include "sync/gitremote/options.hpp"

namespace rez::sync::gitremote {

struct SshAddress {
  std::string host;
  std::string folder;
  std::optional<std::string> user;
  std::optional<std::uint16_t> port;
  bool scp_form = false;  // user@host:folder (else ssh://)
  bool operator==(const SshAddress&) const = default;
};
struct HttpsAddress {
  std::string url;  // trimmed, trailing slashes removed
  bool operator==(const HttpsAddress&) const = default;
};
struct LocalAddress {
  std::string path;
  bool operator==(const LocalAddress&) const = default;
};
using RemoteAddress = std::variant<SshAddress, HttpsAddress, LocalAddress>;

struct GitRemoteSettings {
  std::string id;
  std::string name;
  std::string address;
  git::Pairs credential_env;
  std::optional<std::string> identity_file;
  std::optional<std::uint16_t> port;
  std::optional<std::string> known_hosts_file;
  HostKeys host_keys = HostKeys::AcceptNew;
  bool plain = false;  // repositories directly in the folder, not in repos/
  bool last = false;
};

struct GitRemoteTarget {
  GitRemoteSettings settings;
  RemoteAddress address;
};

Result<RemoteAddress, std::string> parse_address(std::string_view text);
Result<GitRemoteTarget, std::string> open(GitRemoteSettings settings);

// The folder inside a remote shell command: under "$HOME" unless absolute,
// between single quotes (opening refuses what could leave them).
std::string folder_shell(std::string_view folder);
// The folder of an ssh target as its scripts name it, the same folder git's
// URL reaches: "ssh://host/~/x" is the home's x (git reads "~" so), a folder
// of slashes alone is the root, an empty one the home.
std::string target_folder_shell(const GitRemoteTarget& t);
// The repositories folder of an ssh target: the folder, then /repos unless plain.
std::string repos_shell(const GitRemoteTarget& t);
// One word for a POSIX shell.
std::string shell_quote(std::string_view word);
// "_workspace" or the project id, when it passes the repository-name check.
Result<std::string, SyncError> repo_name(const std::string& project, bool workspace);
Result<std::string, SyncError> repo_url(const GitRemoteTarget& t, const std::string& project, bool workspace);

// "user@host" or "host" of an ssh address, else "the other machine".
std::string who(const GitRemoteTarget& t);

}  // namespace rez::sync::gitremote
