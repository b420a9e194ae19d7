/*
 * Issues and revokes per-agent OpenBao tokens and builds the environment a seat starts with. mint
 * and revoke each hold one process-wide lock while they load the JSON file, talk to the server and
 * save the result, so the file and the server's state move together. agent_launch_env calls mint
 * first, then layers the declared references, test accounts and gateway variables over its result,
 * turning failures into warnings. revoke_for_agent is the stop-side wrapper, which turns
 * exceptions into an error status. load and save take no lock themselves.
 */
#include "governance/agent_tokens/agent_tokens.hpp"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "ai/ai_gateway/gateway.hpp"
#include "base/filesys/leftovers.hpp"
#include "base/clock/clock.hpp"
#include "base/fault/fault.hpp"
#include "base/filesys/filesys.hpp"
#include "base/filesys/replace.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/time/time.hpp"
#include "secrets/openbao/openbao.hpp"
#include "secrets/test_accounts/accounts.hpp"
#include "secrets/vault/vault.hpp"
#include "secrets/vault_refs/vault_refs.hpp"
#include "service/logs/logs.hpp"

namespace rez::agent_tokens {

namespace fs = std::filesystem;

// Built once and shared by parse_file and save, so reading and writing use the same field names.
// Just minted_secs is marked as defaulted: an entry without it reads as 0, which mint's sweep
// takes as an unknown age, while an entry without an accessor is an error.
const json::Record<Live>& Live::json_record() {
  static const auto r = json::record<Live>("Live", json::field("accessor", &Live::accessor),
                                           json::field("project", &Live::project),
                                           json::field("minted_at", &Live::minted_at),
                                           json::field("minted_secs", &Live::minted_secs).defaulted());
  return r;
}

namespace {

constexpr std::string_view kSource = "vault";
constexpr std::string_view kFileName = "agent-tokens.json";

// Every read-modify-write of the file, OpenBao calls included, is one step.
std::mutex& file_lock() {
  // Not recursive: mint and revoke call load and save with it held, so taking it inside either of
  // those would deadlock.
  static std::mutex m;
  return m;
}

// A clock before 1970 gives 0 rather than wrapping to a huge unsigned number, which would make
// every dated entry look stale in mint.
std::uint64_t now_secs() {
  const auto s = clock::now_unix_secs();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// All or nothing: one bad entry rejects the whole document, with the agent's name put before the
// error, and load then sets the file aside.
Result<AgentTokenFile, std::string> parse_file(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error().text());
  if (!doc->is_object()) return std::unexpected(std::string("invalid type: expected a map of agent names"));
  AgentTokenFile out;
  for (const auto& [agent, v] : doc->as_object()) {
    auto live = json::from_value<Live>(v);
    if (!live) return std::unexpected(agent + ": " + live.error().text());
    out[agent] = std::move(*live);
  }
  return out;
}

}  // namespace

fs::path file_path() { return paths::rez_config_dir() / kFileName; }

AgentTokenFile load() {
  const fs::path path = file_path();
  std::error_code ec;
  // A missing file is the normal first-run state and gives an empty map silently. If the check
  // itself fails, the code goes on to the open, so an unreachable file is logged rather than
  // passed off as absent.
  if (!fs::exists(path, ec) && !ec) return {};
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in.is_open() || (!in && !in.eof())) {
    logs::warn(kSource, "cannot read agent-tokens.json (" + std::string(std::strerror(errno)) + "); treating it as empty");
    return {};
  }
  auto parsed = parse_file(ss.str());
  if (parsed) return std::move(*parsed);
  // The time in the name keeps files set aside at different seconds apart. Moving the file away
  // also keeps its content from being overwritten by the next save.
  const fs::path aside = path.parent_path() / ("agent-tokens.corrupt-" + std::to_string(now_secs()) + ".json");
  fs::rename(path, aside, ec);
  const std::string what = ec ? "it could not be set aside" : "it was set aside as " + aside.string();
  logs::warn(kSource, "agent-tokens.json is unreadable (" + parsed.error() + "); " + what +
                          " — tokens minted before this are not revoked on stop and expire on their own within 24 h");
  return {};
}

// Writes the whole map to a staging file and commits it over the real one as the last step, so a
// failure while staging leaves the previous file in place. The folder is requested with mode 0700
// and the file with 0600.
Status save(const AgentTokenFile& content) {
  const fs::path dir = paths::rez_config_dir();
  if (const int e = filesys::make_dirs(dir, 0700); e != 0)
    return fail("create " + dir.string() + ": " + filesys::os_error(e));
  const fs::path tmp = filesys::staging_sibling(dir / kFileName);
  json::Object o;
  for (const auto& [agent, live] : content) o.push_back(agent, json::to_value(live));
  const std::string bytes = json::write_pretty(json::Value(std::move(o)));
  if (auto staged = filesys::stage(tmp, bytes, {.mode = 0600}); !staged) {
    const auto& e = staged.error();
    if (e.step == filesys::ReplaceError::Step::Open) return fail("open " + tmp.string() + ": " + filesys::os_error(e.error));
    return fail(filesys::os_error(e.error));
  }
  if (auto done = filesys::commit(tmp, file_path()); !done)
    return fail("replace agent-tokens.json: " + filesys::os_error(done.error().error));
  return {};
}

// Gives an agent a new token in place of its recorded one. An unavailable back end is an error,
// while a working back end other than OpenBao is a success holding no token; agent_launch_env
// warns for the first and stays silent for the second.
Result<std::optional<Minted>> mint(std::string_view agent, const std::optional<std::string>& project) {
  const auto backend = vault::current_backend();
  if (auto reason = backend->unavailable_reason()) return fail(*reason);
  const auto client = backend->as_openbao();
  if (!client) return std::optional<Minted>();
  std::lock_guard lk(file_lock());
  auto file = load();
  const std::uint64_t now = now_secs();
  // 90000 seconds is 25 hours, one more than a token can live, so a dropped entry needs no
  // revocation. With now at 190000, an entry minted at 99999 goes and one from 100000 stays.
  // Entries at 0 have no known age and are kept. The sweep reaches the disk with the save below.
  std::erase_if(file, [&](const auto& e) {
    return e.second.minted_secs != 0 && e.second.minted_secs + kStaleSecs < now;
  });
  const std::string name(agent);
  if (auto old = file.find(name); old != file.end()) {
    // Copied because the erase destroys the entry that holds it.
    const std::string accessor = old->second.accessor;
    file.erase(old);
    // A failed revocation is just logged: the seat still gets its new token, and the old one runs
    // out on the server.
    if (auto gone = openbao::revoke_agent_token(*client, accessor); !gone)
      logs::warn(kSource, "could not revoke the previous token of agent '" + name + "': " + gone.error().message);
  }
  auto made = openbao::create_agent_token(*client, agent, project);
  if (!made) return std::unexpected(made.error());
  // Registered for redaction as soon as the token exists, ahead of the log line below and anything
  // later that might print it.
  vault::remember_secret_value(made->client_token);
  // The accessor is enough for a later revocation, so the token itself stays out of the file.
  file[name] = Live{made->accessor, project, time::now_rfc3339(), now};
  if (auto saved = save(file); !saved) return std::unexpected(saved.error());
  logs::info_with_details(kSource, "minted an OpenBao token for agent '" + name + "' (" +
                                       (project ? *project : std::string("no project")) + ")");
  Minted m;
  m.env["BAO_ADDR"] = client->addr();
  m.env["BAO_TOKEN"] = made->client_token;
  if (auto ca = client->ca_file()) m.env["BAO_CACERT"] = *ca;
  m.lease_secs = made->lease_duration;
  return std::optional<Minted>(std::move(m));
}

// Revokes on the server first and forgets the entry afterwards, so a failed revocation leaves the
// accessor recorded for another try.
Result<bool> revoke(std::string_view agent) {
  std::lock_guard lk(file_lock());
  auto file = load();
  const std::string name(agent);
  const auto it = file.find(name);
  // Looked up before the back end is consulted: an agent with no recorded token gets false even
  // when the vault is unavailable or local.
  if (it == file.end()) return false;
  const auto backend = vault::current_backend();
  if (auto reason = backend->unavailable_reason()) return fail(*reason);
  const auto client = backend->as_openbao();
  if (!client) return fail("agent '" + name + "' holds an OpenBao token, but the vault backend is no longer OpenBao");
  if (auto gone = openbao::revoke_agent_token(*client, it->second.accessor); !gone) return std::unexpected(gone.error());
  file.erase(it);
  if (auto saved = save(file); !saved) return std::unexpected(saved.error());
  logs::info_with_details(kSource, "revoked the OpenBao token of agent '" + name + "'");
  return true;
}

// Lets no exception from revoke reach the caller, so stopping a seat can go on whatever happens
// here.
Status revoke_for_agent(std::string_view agent) {
  Result<bool> done = false;
  try {
    done = revoke(agent);
  } catch (...) {
    return fail("revoking an agent token panicked: " + fault::caught(kSource));
  }
  // Tests whether revoke succeeded, not the bool it holds: finding no token to revoke counts as
  // success too.
  if (done) return {};
  const std::string text = "could not revoke the OpenBao token of '" + std::string(agent) + "': " + done.error().message;
  logs::warn(kSource, text);
  return fail(text);
}

// Goes by the back end's name, not its state: an OpenBao back end that is unavailable still
// answers true, though mint then fails.
bool backend_is_openbao() { return vault::current_backend()->name() == "openbao"; }

// The lifetime is null when no token was issued, and otherwise the lease in seconds, such as 28800
// for eight hours.
json::Value AgentLaunchEnv::reply_json() const {
  json::Array w;
  for (const auto& s : warnings) w.push_back(json::Value(s));
  json::Object o;
  o.push_back("tokenIssued", token_issued);
  o.push_back("tokenTtlSecs", lease ? json::Value(*lease) : json::Value(nullptr));
  o.push_back("warnings", json::Value(std::move(w)));
  return json::Value(std::move(o));
}

// Never fails because of a missing token: each source adds variables or warnings and the next one
// runs regardless. The order of the blocks decides who wins, since insert_or_assign replaces an
// earlier value of the same name; moving a block changes which value the seat sees.
AgentLaunchEnv agent_launch_env(const fs::path&, const std::optional<std::string>& project, std::string_view name,
                                const std::map<std::string, std::string>& refs,
                                const std::function<bool(std::string_view)>& live_seat) {
  AgentLaunchEnv out;
  auto minted = mint(name, project);
  if (!minted) {
    out.warnings.push_back("no OpenBao token for this agent: " + minted.error().message);
  } else if (*minted) {
    out.token_issued = true;
    out.lease = (*minted)->lease_secs;
    out.env = std::move((*minted)->env);
  }
  // The values the seat's files name, over the token's variables: one
  // that cannot be given is a warning and the seat starts without it.
  if (!refs.empty()) {
    auto values = vault_refs::resolve_written(refs, project);
    for (auto& [k, v] : values.env) out.env.insert_or_assign(k, std::move(v));
    for (auto& p : values.problems) out.warnings.push_back(std::move(p));
  }
  // The machine's test accounts over the references (CLOUDFLARE_API_TOKEN,
  // GH_TOKEN, ...); one that cannot be read is a warning.
  auto accounts = test_accounts::agent_env();
  for (auto& [k, v] : accounts.vars) out.env.insert_or_assign(k, std::move(v));
  for (auto& w : accounts.warnings) out.warnings.push_back(std::move(w));
  // The gateway's base addresses and seat tokens over everything before
  // them, when agent CLIs run through it.
  auto through = ai_gateway::seat_env(name, project, live_seat);
  for (auto& [k, v] : through.env) out.env.insert_or_assign(k, std::move(v));
  for (auto& note : through.notes) out.warnings.push_back(std::move(note));
  return out;
}

}  // namespace rez::agent_tokens

REZ_JSON_RECORD(rez::agent_tokens::Live);
