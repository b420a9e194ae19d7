/*
 * Finds, checks, saves and removes the sign-in data of the Cloudflare Artifacts and Forgejo
 * connections. install_connection_sources registers find_artifacts_credentials as the reader that
 * looks through the vault, the environment and wrangler's own files. save_connection tries a new
 * token against the service and writes it to the vault only when that works; remove_connection
 * deletes the entries again. After a change both drop the remembered credentials and settings
 * before they look up what is connected now.
 */
#include "repo/repos/connections.hpp"

#include <chrono>

#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "repo/artifacts_host/access.hpp"
#include "repo/git/artifacts_remote.hpp"
#include "repo/repos/providers.hpp"
#include "secrets/vault/local_file.hpp"
#include "secrets/vault/vault.hpp"

namespace rez::repos {

namespace fs = std::filesystem;
using hosting::Error;
using hosting::ErrorKind;
using hosting::Provider;

namespace {

constexpr const char* kArtifactsService = "cloudflare-artifacts";
constexpr const char* kGitServerService = "forgejo";

std::optional<std::string> env_value(const char* name) {
  auto v = env::given(name);
  if (!v) return std::nullopt;
  std::string t(text::trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> vault_value(const char* service, const char* name) {
  return vault::setting_value(service, name);
}

// A wrangler configuration file: small, never through a link.
std::optional<std::string> read_text(const fs::path& p) { return filesys::read_regular(p, 1 << 20, false).bytes; }

Error bad(std::string sentence) { return Error{ErrorKind::BadRequest, std::move(sentence)}; }

}  // namespace

// Surrounding blanks, trailing slashes and one trailing "/api/v1" are removed, while a path before
// that is kept. The server's address and its API address therefore give the same string.
Result<std::string> normalize_server_address(std::string_view given) {
  std::string s(text::trim(given));
  // A scheme with nothing after it is an address without a host.
  const bool has_scheme = s.starts_with("https://") || s.starts_with("http://");
  while (s.ends_with('/')) s.pop_back();
  if (s.ends_with("/api/v1")) {
    s.resize(s.size() - 7);
    while (s.ends_with('/')) s.pop_back();
  }
  const std::string plain = "the address must be a plain http(s)://host[:port] with no spaces or credentials in it";
  std::size_t scheme = 0;
  if (s.starts_with("https://")) scheme = 8;
  else if (s.starts_with("http://")) scheme = 7;
  else if (has_scheme) return fail(plain);
  else return fail("the address must start with http:// or https://");
  const std::string_view authority = std::string_view(s).substr(scheme, s.find('/', scheme) - scheme);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return fail(plain);
  for (std::string_view rest = s; !rest.empty();) {
    auto d = text::decode_step(rest);
    if (text::is_whitespace(d.cp) || d.cp < 0x20 || (d.cp >= 0x7f && d.cp <= 0x9f)) return fail(plain);
    // At least one byte is dropped per round, so a decoding step of length 0 cannot keep the loop
    // going forever.
    rest.remove_prefix(std::max<std::size_t>(1, d.len));
  }
  return s;
}

// Goes line by line without a full TOML parser: table headers have no effect, and the first line
// with this key and a closed double-quoted value wins. A line such as key = "ab" # note gives ab,
// and key = "" gives an empty string, not nullopt.
std::optional<std::string> toml_string_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || text::trim(line.substr(0, eq)) != key) continue;
    const std::string_view value = text::trim(line.substr(eq + 1));
    if (!value.starts_with('"')) continue;
    const auto close = value.find('"', 1);
    if (close == std::string_view::npos) continue;
    return std::string(value.substr(1, close - 1));
  }
  return std::nullopt;
}

std::vector<fs::path> wrangler_config_candidates() {
  const fs::path tail = fs::path(".wrangler") / "config" / "default.toml";
  // WRANGLER_HOME replaces the other places instead of being tried before them, and its path has
  // no .wrangler part.
  if (auto home = env_value("WRANGLER_HOME")) return {fs::path(*home) / "config" / "default.toml"};
  std::vector<fs::path> out;
  if (auto xdg = env_value("XDG_CONFIG_HOME")) out.push_back(fs::path(*xdg) / tail);
  if (auto home = paths::home_env()) {
    out.push_back(fs::path(*home) / ".config" / tail);
    out.push_back(fs::path(*home) / "Library" / "Preferences" / tail);
  }
  return out;
}

bool wrangler_signed_in() {
  // Only the presence of the key is tested, not its expiry, so this can be true while
  // wrangler_token returns nothing.
  for (const auto& p : wrangler_config_candidates())
    if (auto t = read_text(p); t && toml_string_value(*t, "oauth_token")) return true;
  return false;
}

std::optional<std::string> wrangler_token(std::int64_t now) {
  // Files that cannot be read or hold a blank token are passed over. The first one with a token
  // settles the result, even if that token has expired and a later file holds a valid one.
  for (const auto& p : wrangler_config_candidates()) {
    auto t = read_text(p);
    if (!t) continue;
    auto token = toml_string_value(*t, "oauth_token");
    if (!token || text::trim(*token).empty()) continue;
    // This file decides alone.
    auto expires = toml_string_value(*t, "expiration_time");
    if (!expires) return std::nullopt;
    std::string when(text::trim(*expires));
    // A fraction of a second is left out.
    if (const auto dot = when.find('.'); dot != std::string::npos) {
      // In "03:04:05.678Z" the dot is at 8 and the Z at 12, so 4 characters go and "03:04:05Z" is
      // left. A fraction with no Z or + after it gives no token.
      auto end = when.find_first_of("Z+", dot);
      if (end == std::string::npos) return std::nullopt;
      when.erase(dot, end - dot);
    }
    auto at = git_credentials::parse_expiry(when);
    // The token must outlast the next 30 seconds: with an expiry of 1000 it is still returned at
    // 969 and refused from 970 on.
    if (!at || now + 30 >= *at) return std::nullopt;
    return std::string(text::trim(*token));
  }
  return std::nullopt;
}

std::optional<artifacts_host::Credentials> find_artifacts_credentials() {
  // Account and token are searched separately, so the id may come from the environment and the
  // token from the vault. In each search the first hit wins.
  std::optional<std::string> account = vault_value(kArtifactsService, "account_id");
  if (!account) account = env_value("CLOUDFLARE_ACCOUNT_ID");
  if (!account) account = vault_value("cloudflare", "CLOUDFLARE_ACCOUNT_ID");
  std::optional<std::string> token;
  std::string source;
  if ((token = vault_value(kArtifactsService, "api_token"))) source = "vault";
  else if ((token = env_value("CLOUDFLARE_API_TOKEN"))) source = "env";
  else if ((token = vault_value("cloudflare", "CLOUDFLARE_API_TOKEN"))) source = "cloud";
  else {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    if ((token = wrangler_token(now))) source = "wrangler";
  }
  if (!token) return std::nullopt;
  // Only a wrangler sign-in may go without an account id, which is then handed on as an empty
  // string.
  if (!account && source != "wrangler") return std::nullopt;
  return artifacts_host::Credentials{account.value_or(""), std::move(*token), std::move(source)};
}

void install_connection_sources() {
  artifacts_host::set_credentials_reader(&find_artifacts_credentials);
  artifacts_host::install_remote_access();
  forgejo::use_saved_settings();
}

namespace {

void forget_connections() {
  artifacts_host::forget_credentials();
  forgejo::forget_settings();
}

std::optional<std::string> save_secret(const char* service, const char* name, const std::string& value) {
  auto stored = vault::store_entry(service, name, value, std::nullopt, {"repositories"});
  if (!stored) return stored.error().message;
  return std::nullopt;
}

// The named entries of the service that exist, removed; how many.
Result<std::uint64_t> remove_secrets(const char* service, std::initializer_list<const char*> names) {
  std::uint64_t removed = 0;
  // A missing entry is skipped and not counted. A failed removal stops the loop, and entries
  // removed before it stay removed.
  for (const char* name : names) {
    auto e = vault::find_entry(std::nullopt, service, name);
    if (!e) continue;
    if (auto no = vault::remove_entry(*e)) return fail(*no);
    ++removed;
  }
  return removed;
}

bool account_id_shape(std::string_view id) {
  // An empty id passes, so the caller has to reject it first, as save_connection does. The cast
  // below is needed because isalnum is undefined for negative char values.
  if (id.size() > 64) return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

}  // namespace

std::expected<json::Value, Error> save_connection(Provider p, const ConnectionBody& body) {
  const auto trimmed = [](const std::optional<std::string>& v) { return std::string(text::trim(v.value_or(""))); };
  if (p == Provider::GitHub)
    return std::unexpected(bad("GitHub is connected with a GITHUB_TOKEN secret or the gh CLI \u2014 Settings \u2192 GitHub"));
  if (p == Provider::Artifacts) {
    const std::string token = trimmed(body.api_token), account = trimmed(body.account_id);
    if (token.empty()) return std::unexpected(bad("paste the Cloudflare API token"));
    if (account.empty()) return std::unexpected(bad("enter the Cloudflare account id"));
    if (!account_id_shape(account))
      return std::unexpected(bad("that does not look like a Cloudflare account id (32 letters and digits)"));
    auto client = artifacts_host::connect(artifacts_host::Credentials{account, token, "vault"});
    if (!client) return std::unexpected(client.error());
    // The listing is only a trial call: its result is dropped, and a token that cannot list
    // namespaces ends here before the vault is touched.
    if (auto ns = artifacts_host::list_namespaces(*client); !ns) return std::unexpected(ns.error());
    if (auto no = save_secret(kArtifactsService, "api_token", token)) return std::unexpected(bad(*no));
    if (auto no = save_secret(kArtifactsService, "account_id", account)) return std::unexpected(bad(*no));
    artifacts_host::forget_tokens();
    forget_connections();
    return artifacts_status();
  }
  auto address = normalize_server_address(body.url.value_or(""));
  if (!address) return std::unexpected(bad(address.error().message));
  const std::string token = trimmed(body.token);
  if (token.empty()) return std::unexpected(bad("paste an access token for the server"));
  auto server = forgejo::make_server(*address, token, "vault");
  if (!server) return std::unexpected(bad(server.error().message));
  if (auto who = forgejo::whoami(*server); !who) return std::unexpected(who.error());
  // Another address drops the saved LAN address; the same one keeps it.
  if (vault_value(kGitServerService, "url") != *address)
    if (auto gone = remove_secrets(kGitServerService, {"lan_url"}); !gone) return std::unexpected(bad(gone.error().message));
  // The old server's LAN address has to be gone before this write; otherwise a failure in between
  // could leave it paired with the new address.
  if (auto no = save_secret(kGitServerService, "url", *address)) return std::unexpected(bad(*no));
  if (auto no = save_secret(kGitServerService, "token", token)) return std::unexpected(bad(*no));
  forget_connections();
  return forgejo_status();
}

std::expected<json::Value, Error> remove_connection(Provider p) {
  if (p == Provider::GitHub) return std::unexpected(bad("disconnect GitHub in Settings \u2192 GitHub"));
  auto removed = p == Provider::Artifacts ? remove_secrets(kArtifactsService, {"api_token", "account_id"})
                                          : remove_secrets(kGitServerService, {"url", "token", "lan_url"});
  if (!removed) return std::unexpected(bad(removed.error().message));
  // This has to come before the lookup below, which could otherwise still find what has just been
  // deleted.
  forget_connections();
  artifacts_host::forget_tokens();
  // Removing the vault entries can uncover another source, such as an environment variable, and
  // the answer names it. The value stays null when nothing is found or the lookup fails.
  json::Value still;
  if (p == Provider::Forgejo) {
    if (auto s = forgejo::server(); s && *s) still = json::Value((*s)->source);
  } else if (auto cr = artifacts_host::credentials()) {
    still = json::Value(cr->source);
  }
  json::Object o;
  o.push_back("removed", *removed);
  o.push_back("stillConnectedVia", std::move(still));
  return json::Value(std::move(o));
}

const json::Record<ConnectionBody>& ConnectionBody::json_record() {
  // All four fields may be missing from a request, since each provider uses only some of them;
  // save_connection checks the ones it needs. The record is built once, on the first call.
  static const auto r = json::record<ConnectionBody>(
      "ConnectionBody", json::field("apiToken", &ConnectionBody::api_token).defaulted(),
      json::field("accountId", &ConnectionBody::account_id).defaulted(),
      json::field("url", &ConnectionBody::url).defaulted(), json::field("token", &ConnectionBody::token).defaulted());
  return r;
}

}  // namespace rez::repos

REZ_JSON_RECORD(rez::repos::ConnectionBody);
