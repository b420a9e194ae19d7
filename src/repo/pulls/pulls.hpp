#pragma once
// Opening a pull request from a branch of a project's repository and asking
// what became of pull requests, on the host its remotes name.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "repo/pulls/host.hpp"

namespace rez::api {
class Routes;
}

namespace rez::pulls {

struct OpenBody {
  std::string branch;
  std::optional<std::string> base;
  std::string title;
  std::optional<std::string> body;
  std::optional<bool> push;
  std::optional<std::string> remote;
  static const json::Record<OpenBody>& json_record();
};

struct OpenAnswer {
  std::string host;
  std::string repo;
  std::string remote;
  PullRecord pull;
  bool existing = false;
  std::optional<std::string> pushed;
  std::vector<std::string> warnings;
};
// {host, repo, remote, pull, existing, pushed?, warnings}.
json::Value to_json(const OpenAnswer& a);

// Pushes one branch to one remote with the host's credential in the
// environment only; its secrets are written "***" in whatever it reports.
struct GitPusher {
  git::EnvPairs env;
  std::vector<std::string> secrets;
  std::string hide(std::string text) const;
};

struct HostChoice {
  std::string remote;
  std::unique_ptr<PullHost> host;
  GitPusher pusher;
};

// Branch names: 1 to 200 bytes of ASCII letters, digits, '-', '.', '/',
// '_', beginning with a letter or digit; no "..", "//", a part beginning
// with '.' or ending in ".lock", no trailing '.' or '/'.
bool is_branch_name(std::string_view name);
// Remote names: 1 to 64 bytes of ASCII letters, digits, '-', '.', '_',
// beginning with a letter or digit.
bool is_remote_name(std::string_view name);
// prod, production, release, release/…, releases/…: sent by their owner only.
bool owner_only_branch(std::string_view name);
// The words of a title joined by single spaces.
std::string normalised_title(std::string_view title);
// The reason of a failed push from git's output.
std::string push_reason(std::string_view output);

PullResult<HostChoice> choose_host(const std::filesystem::path& repo, const std::optional<std::string>& remote);
// `pause` sleeps between the attempts to open after a push (tests pass one
// that does not).
PullResult<OpenAnswer> open_on_host(const std::filesystem::path& repo, HostChoice& choice, const OpenBody& body,
                                    void (*pause)(std::chrono::milliseconds) = nullptr);
// One {link, state, …} per link, in order; never fails as a whole.
json::Value link_states(PullHost& host, const std::vector<std::string>& links);

void router(api::Routes& routes);

}  // namespace rez::pulls
