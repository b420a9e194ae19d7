#pragma once
// Pull requests on whichever host a project's repository lives on: the
// host's interface (GitHub, or the machine's Git server), what a host
// reports of one pull request, the failure kinds and their statuses, and
// the makers of the hosts, filled by app/control_plane from the hosts'
// own clients.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "repo/git/run.hpp"
#include "repo/hosting/pull.hpp"

namespace rez::pulls {

// The shared record of a pull request and the failure of a host call
// (their kinds decide the status).
using PullError = hosting::Fault;
using PullRecord = hosting::Pull;
template <class T>
using PullResult = std::expected<T, PullError>;

struct HostBranch {
  std::string commit;
  bool is_protected = false;
};
struct Comparison {
  bool known = false;
  std::uint64_t ahead = 0;  // commits head has that base lacks
};
struct PullLink {
  std::string owner, name;
  std::uint64_t number = 0;
};

class PullHost {
 public:
  virtual ~PullHost() = default;
  virtual std::string name() const = 0;  // "forgejo" or "github"
  virtual std::string owner() const = 0;
  virtual std::string repo_name() const = 0;
  std::string repo() const { return owner() + "/" + repo_name(); }
  virtual PullResult<std::string> default_branch() = 0;
  virtual PullResult<std::optional<HostBranch>> branch(std::string_view name) = 0;
  virtual PullResult<std::optional<PullRecord>> find_open(std::string_view head, std::string_view base) = 0;
  virtual PullResult<std::optional<PullRecord>> find_closed_unmerged(std::string_view head, std::string_view base,
                                                                      std::string_view commit) = 0;
  virtual PullResult<Comparison> compare(std::string_view base, std::string_view head) = 0;
  // A clash with an existing pull request fails Conflict; a head or base
  // the host cannot find fails NotOnHost.
  virtual PullResult<PullRecord> open(std::string_view head, std::string_view base, std::string_view title,
                                      std::string_view body) = 0;
  virtual PullResult<std::optional<PullRecord>> get(std::uint64_t number) = 0;
  virtual std::optional<PullLink> parse_link(std::string_view url) const = 0;
};

// The machine's Git server as configured: its address, its address on the
// local network (may be empty) and the service's token there.
struct GitServer {
  std::string base;
  std::string lan_base;
  std::string token;
};

// The hosts' clients. Unset members count as not set up: no server, no
// GitHub token.
struct HostSide {
  std::optional<GitServer> (*server)() = nullptr;
  std::unique_ptr<PullHost> (*server_host)(const GitServer& server, std::string_view owner,
                                           std::string_view name) = nullptr;
  std::optional<std::string> (*github_token)() = nullptr;
  std::unique_ptr<PullHost> (*github_host)(std::string_view owner, std::string_view name,
                                           std::string_view token) = nullptr;
};
void set_host_side(HostSide side);
HostSide host_side();

// GitHub's web address, ending in '/'.
inline constexpr std::string_view kGithubWeb = "https://github.com/";

}  // namespace rez::pulls
