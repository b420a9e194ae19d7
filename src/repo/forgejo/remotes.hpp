#pragma once
// A project's repository on the machine's Git server: which remote of the
// checkout points at it, the pipeline panel's git member, and the release
// workflow's dispatch. Every call that reaches the server blocks.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "repo/forgejo/forgejo.hpp"

namespace rez::forgejo {

inline constexpr std::string_view kNoRemote =
    "this project's repository has no remote on the machine's Git server — add one (the `rez-os` remote) and push";

// A remote's repository on the server.
struct RemoteMatch {
  std::string owner;
  std::string name;
  std::string remote;  // the git remote's name
};

// The owner and name of a remote address on the server: an address whose
// origin is the server's (ASCII case ignored), an ssh:// address or the
// short user@host:path form on the server's host; the path "o/r", "o/r/"
// or "o/r.git". Nothing for any other address.
std::optional<RemoteMatch> remote_repo(const Server& server, std::string_view url);
// The checkout's first remote, by name, whose address is on the server.
std::optional<RemoteMatch> remote_urls(const std::filesystem::path& repo, const Server& server);

struct Link {
  Server server;
  RemoteMatch repo;
};
// The server and the project's repository on it, or why there is none: no
// server configured (the sentence names the machine's set-up and
// FORGEJO_URL and FORGEJO_ACCESS_TOKEN), the server's own refusal, the
// repository folder's sentence, or kNoRemote.
Result<Link> preset_remote_check(const Result<std::filesystem::path>& repo);

// The status view's git member for the repository folder.
json::Value git_block(const std::optional<std::filesystem::path>& repo);
// {connected:false, reason} of a machine without a Git server.
json::Value not_connected_block();

// Starts the workflow file at the ref with the inputs; the run id when the
// server names one. The server's refusal is the sentence, the token never
// in it.
Result<std::optional<std::uint64_t>> dispatch_workflow(const Link& link, std::string_view workflow, std::string_view ref,
                                                       const json::Value& inputs);

}  // namespace rez::forgejo
