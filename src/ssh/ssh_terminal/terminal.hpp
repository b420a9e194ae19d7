#pragma once
// SSH terminals: the system's own ssh run in a terminal tab for a saved
// connection. A tab opens only from a ticket an Open press issued; ssh gets
// options that check host keys strictly against the system's own
// known_hosts, jump hosts as nested ProxyCommand words (every word quoted
// at every level), and, when the vault holds the secret its sign-in needs,
// the askpass helper (this program) with a nonce the askpass route answers.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "ssh/manager/manager.hpp"

namespace rez::ssh_terminal {

using Clock = std::chrono::steady_clock;

// 16 random bytes as 32 lowercase hex digits.
std::string random_nonce();

// --- tickets -------------------------------------------------------------
inline constexpr std::string_view kRefusal =
    "an SSH terminal opens when a person presses Open on a connection (Connections); nothing pressed it for this tab, "
    "or that press was used or ran out, so no ssh was started.";
// A fresh ticket for the connection; its nonce.
std::string issue_ticket(const std::string& id, Clock::time_point now = Clock::now());
struct Profile {
  std::string id, nonce;
};
// "ssh:{id}:{nonce}" with a well-formed id and a non-empty nonce.
std::optional<Profile> parse_profile(std::string_view profile);
// The connection id of a profile whose ticket holds: unclaimed and under
// 120 s old (the first use claims it), or claimed under 600 s ago (the same
// tab starting ssh again). kRefusal otherwise.
Result<std::string> use_ticket(std::string_view profile, Clock::time_point now = Clock::now());

// --- the ssh command ------------------------------------------------------
// ssh on the PATH; 424 no_ssh_client otherwise.
Result<std::string, ssh_manager::ManagerError> find_ssh();
// The eight -o pairs every terminal's ssh gets, the own known_hosts first.
std::vector<std::string> ssh_options(const ssh_manager::Manager& m);
// The arguments after the program: options, -p, -l, the sign-in's options,
// the jump hosts' ProxyCommand, "--", the target's host.
Result<std::vector<std::string>, ssh_manager::ManagerError> ssh_arguments(const ssh_manager::Manager& m,
                                                                         const ssh_store::Connection& c);
// The ProxyCommand reaching hops[i], each word single-quoted, the inner
// hop's ProxyCommand one word of it (quoted again at every level).
std::string proxy_command(const std::vector<std::string>& common, const std::vector<ssh::Hop>& hops, std::size_t i);

// --- askpass --------------------------------------------------------------
// SSH_ASKPASS, SSH_ASKPASS_REQUIRE=force, REZ_SSH_ASKPASS_URL and
// REZ_SSH_ASKPASS_NONCE, with the nonce registered, when the vault holds
// the secret the connection's sign-in needs; empty otherwise.
Result<std::map<std::string, std::string>, ssh_manager::ManagerError> askpass_environment(
    const ssh_manager::Manager& m, const ssh_store::Connection& c, Clock::time_point now = Clock::now());
// Registers a nonce for a connection's target ("user@host") and key file
// (empty when it does not sign in by key).
void register_askpass(const std::string& nonce, const std::string& id, const std::string& target,
                      const std::string& key_file, Clock::time_point now = Clock::now());
// The secret for ssh's question: only the target's password question or
// the key's passphrase question, at most 3 answers in 120 s, for 12 hours.
Result<std::string, ssh_manager::ManagerError> answer(const std::string& nonce, const std::string& prompt,
                                                      Clock::time_point now = Clock::now());

// Tickets and askpass nonces past their ages dropped.
void prune(Clock::time_point now = Clock::now());

// --- the launch -----------------------------------------------------------
struct LaunchRequest {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  std::map<std::string, std::string> env;
  std::string first_line;  // what the terminal shows before ssh starts
};
Result<LaunchRequest, ssh_manager::ManagerError> launch_request(const ssh_manager::Manager& m,
                                                               const ssh_store::Connection& c);

// "ssh", a blank and [user@]host[:port] (the alias when there is no host).
std::string command_text(const ssh_store::Connection& c);

}  // namespace rez::ssh_terminal
