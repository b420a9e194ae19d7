#pragma once
// The pieces of the deployments view's live sources that stand on their
// own: the probe of an address (checked first, then met at the address that
// was checked), the branch as a query value, a Git server's run as a CI run
// and the repository of a remote on that server.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/net_guard/net_guard.hpp"
#include "providers/deployments/readers.hpp"
#include "providers/deployments/view.hpp"

namespace rez::deployments {

// How a probe reaches the network: the name lookup and which addresses it
// may not go to (loopback, private and every other non-public range).
struct ProbeNet {
  net_guard::Resolver resolve = net_guard::system_resolve;
  std::function<bool(const net_guard::IpAddress&)> refused = net_guard::is_blocked_ip;
};

// HEAD (then GET when the answer is 405 or 501) to an http(s) address whose
// every address is public, at the first of them; redirects not followed, 3 s
// to connect, 5 s in all. Never fails: a refusal or failure is the check's
// `error`.
LiveCheck probe_url(const std::string& url, const ProbeNet& net = {});

// Every byte but ASCII letters, digits and - . _ ~ as '%' and two upper-case
// hex digits.
std::string query_encoded(std::string_view value);

// GitHub's path of the latest run of a repository (of one workflow file
// when given, on one branch when given).
std::string latest_run_path(const GithubKey& key);

// A Git server's Actions run as a CI run: finished states "completed" with
// the state as conclusion, "running" as "in_progress", anything else
// "queued".
std::optional<CiRun> server_run(const json::Value& run);

// The owner and name of a remote address on the server at `base` (its web
// or ssh form); none for an address elsewhere.
std::optional<std::pair<std::string, std::string>> repo_on_server(std::string_view base, std::string_view remote);

// The commit a reference names in the repository, through
// `rev-parse -q --verify <ref>^{commit}`; a name that is empty, over 200
// characters, starts with '-' or holds anything but letters, digits and
// - . / _ is never asked.
std::optional<std::string> commit_of(const std::string& repo, std::string_view ref);
// The deploy branch's tip: <remote>/<branch> of each remote ("origin" added
// when missing), else the local branch; without a branch each remote's
// HEAD, then <remote>/<current branch>, then HEAD.
std::optional<std::string> branch_tip(const std::string& repo, const std::optional<std::string>& branch);

// Empties the process-wide answers kept by the live sources (tests).
void forget_kept_answers();

}  // namespace rez::deployments
