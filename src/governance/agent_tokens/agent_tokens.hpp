#pragma once
// The OpenBao tokens of agent seats. When the vault lives on OpenBao, each
// seat gets a token of its own (minted when it starts, handed over as
// BAO_ADDR, BAO_TOKEN and BAO_CACERT); the token's accessor is kept in
// agent-tokens.json of the configuration folder, never the token, so the
// token can be revoked when the seat stops or its agent is given a fresh
// one. Tokens expire on the server within 24 hours whatever happens here.
// With the local vault nothing is minted. Every call blocks: run it on the
// blocking pool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::agent_tokens {

// One agent's live token: its accessor, the project it was minted for and
// when (RFC 3339 and Unix seconds).
struct Live {
  std::string accessor;
  std::optional<std::string> project;
  std::string minted_at;
  std::uint64_t minted_secs = 0;
  static const json::Record<Live>& json_record();
};
// Keyed by agent name, in sorted order.
using AgentTokenFile = std::map<std::string, Live>;

// Entries older than this are dropped (the tokens live 24 hours at most).
inline constexpr std::uint64_t kStaleSecs = 90000;

std::filesystem::path file_path();
// The file's content; never fails (a file that cannot be read counts as
// empty, one that does not parse is set aside).
AgentTokenFile load();
Status save(const AgentTokenFile& content);

// A minted token as the seat's environment holds it, and its lease.
struct Minted {
  std::map<std::string, std::string> env;
  std::uint64_t lease_secs = 0;
};
// None: the vault is not on OpenBao, nothing was done.
Result<std::optional<Minted>> mint(std::string_view agent, const std::optional<std::string>& project);
// True: a token was revoked and forgotten; false: none was recorded.
Result<bool> revoke(std::string_view agent);
// revoke, its failure logged under "vault" and given back as "could not
// revoke the OpenBao token of '<agent>': <error>".
Status revoke_for_agent(std::string_view agent);

// ---- a seat start's vault step ----------------------------------------------

// Whether the active vault back end is OpenBao (whose tokens go by agent name).
bool backend_is_openbao();

// What the step gave the seat: whether a token was issued and its lifetime,
// the warnings, and the environment that carries it.
struct AgentLaunchEnv {
  bool token_issued = false;
  std::optional<std::uint64_t> lease;
  std::vector<std::string> warnings;
  std::map<std::string, std::string> env;
  // {"tokenIssued", "tokenTtlSecs", "warnings"}: never the environment.
  json::Value reply_json() const;
};
// Issues the seat's token; a failure is the warning "no OpenBao token for
// this agent: <text>" and the seat goes on without one. `refs` are the
// vault references the seat's files declare; the machine's test accounts'
// variables come after them, and the local AI gateway's (its base
// addresses and seat tokens, when agent CLIs go through it) last, a later
// one taking a name's place; the gateway's notes are warnings too. A seat
// of that name that `live_seat` says is running keeps its gateway tokens:
// none are revoked or issued.
AgentLaunchEnv agent_launch_env(const std::filesystem::path& root, const std::optional<std::string>& project,
                                std::string_view name, const std::map<std::string, std::string>& refs,
                                const std::function<bool(std::string_view)>& live_seat = {});

}  // namespace rez::agent_tokens
