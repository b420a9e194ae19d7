#include "repo/git/runner.hpp"

#include <chrono>
#include <algorithm>
#include <mutex>

#include "base/text/text.hpp"
#include "repo/git/run.hpp"

namespace rez::git {

namespace {

std::mutex& provider_mu() {
  static std::mutex m;
  return m;
}
CredentialConfig& provider() {
  static CredentialConfig p;
  return p;
}

}  // namespace

EnvPairs config_env(const std::vector<std::string>& settings) {
  EnvPairs out;
  std::size_t n = 0;
  for (const auto& s : settings) {
    const auto eq = s.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out.emplace_back("GIT_CONFIG_KEY_" + std::to_string(n), s.substr(0, eq));
    out.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(n), s.substr(eq + 1));
    register_secret(s.substr(eq + 1));
    ++n;
  }
  if (n) out.insert(out.begin(), {"GIT_CONFIG_COUNT", std::to_string(n)});
  return out;
}

void set_credential_config(CredentialConfig p) {
  std::lock_guard lk(provider_mu());
  provider() = std::move(p);
}

Result<UrlHost> url_host(std::string_view url) {
  const auto none = [&] { return fail("the repository address " + std::string(url) + " names no host"); };
  if (const auto sep = url.find("://"); sep != std::string_view::npos) {
    UrlHost h{text::ascii_lower(url.substr(0, sep)), {}};
    std::string_view rest = url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[') {
      const auto close = rest.find(']');
      if (close == std::string_view::npos) return none();
      rest = rest.substr(0, close + 1);
    } else {
      rest = rest.substr(0, rest.find(':'));
    }
    if (rest.empty()) {
      // A local repository (file:///path) has no host and needs no credentials.
      if (h.scheme == "file") return h;
      return none();
    }
    h.host = text::ascii_lower(rest);
    return h;
  }
  // user@host:path
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(0, colon).find('/') != std::string_view::npos) return none();
  std::string_view host = url.substr(0, colon);
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.empty()) return none();
  return UrlHost{"ssh", text::ascii_lower(host)};
}

Result<EnvPairs> noninteractive_env(const std::filesystem::path& repo, const EnvSource& source, EnvPairs extra) {
  EnvPairs out{{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_SSH_COMMAND", "ssh -oBatchMode=yes"}};
  if (source) {
    auto given = source(repo);
    if (!given) return std::unexpected(std::move(given.error()));
    for (auto& p : *given) out.push_back(std::move(p));
  }
  for (auto& p : extra) out.push_back(std::move(p));
  return out;
}

Result<EnvPairs> remote_env(std::string_view url) {
  if (!url.empty() && url.front() == '-')
    return fail("the repository address " + std::string(url) + " cannot begin with '-'");
  auto host = url_host(url);
  if (!host) return fail(host.error().message);
  auto env = noninteractive_env({}, nullptr);
  if (!env) return std::unexpected(std::move(env.error()));
  std::vector<std::string> config;
  {
    std::lock_guard lk(provider_mu());
    if (provider()) config = provider()(host->scheme, host->host);
  }
  // The settings go through the environment (GIT_CONFIG_COUNT, _KEY_n,
  // _VALUE_n), never as -c arguments that anyone may read in the process
  // list; their values are masked in every sentence.
  for (auto& pair : config_env(config)) env->push_back(std::move(pair));
  return env;
}

Result<launch::Command, std::string> prepare_noninteractive(launch::Command cmd, std::string_view url) {
  auto env = remote_env(url);
  if (!env) return std::unexpected(std::move(env.error().message));
  for (auto& [k, v] : *env) cmd.set_env(std::move(k), std::move(v));
  return cmd;
}

bool safe_clone_url(std::string_view url) {
  if (url.empty() || url.front() == '-') return false;
  for (std::string_view rest = url; !rest.empty();) {
    auto d = text::decode_step(rest);
    if (text::is_whitespace(d.cp)) return false;
    rest.remove_prefix(std::max<std::size_t>(1, d.len));
  }
  if (url.starts_with("https://") || url.starts_with("http://")) return true;
  return url.starts_with("git@") && url.find(':') != std::string_view::npos;
}

namespace {

Result<Outcome> outcome_of(Result<GitOutput> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Outcome{text::lossy_utf8(r->stdout_bytes), r->success, masked(text::lossy_utf8(r->stderr_bytes))};
}

}  // namespace

Result<Outcome> run_in(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  return run_in(folder, args, EnvPairs{});
}

Result<Outcome> run_in(const std::filesystem::path& folder, const std::vector<std::string>& args, const EnvPairs& env) {
  return outcome_of(run(folder, args, kActionLimit, env));
}

Result<Outcome> run_for(const std::filesystem::path& folder, const std::vector<std::string>& args,
                        std::chrono::seconds limit, const EnvPairs& env) {
  // Named past the caller's own -c settings.
  return outcome_of(run_named(folder, args, limit, env, subcommand(args)));
}

Result<std::string> run_text(const std::filesystem::path& folder, const std::vector<std::string>& args,
                             std::chrono::seconds limit, std::string_view label, const EnvPairs& env) {
  auto r = run_for(folder, args, limit, env);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->success) return fail(std::string(label) + " failed: " + std::string(text::trim(masked(r->err))));
  return std::move(r->out);
}

}  // namespace rez::git

namespace rez::proc {

Result<std::string, std::string> run_with_deadline(launch::Command cmd, unsigned seconds, std::string_view label) {
  cmd.in = launch::Stdio::Null;
  cmd.out = launch::Stdio::Pipe;
  cmd.err = launch::Stdio::Pipe;
  launch::RunLimits limits;
  limits.timeout = std::chrono::seconds(seconds);
  auto r = launch::run(std::move(cmd), limits);
  if (!r) return std::unexpected("run " + std::string(label) + ": " + git::masked(r.error()));
  if (r->timed_out)
    return std::unexpected(std::string(label) + " exceeded its " + std::to_string(seconds) +
                           "s deadline and was stopped");
  if (!r->status.success())
    return std::unexpected(std::string(label) + " failed: " + git::masked(text::trim(r->err)));
  return std::move(r->out);
}

}  // namespace rez::proc
