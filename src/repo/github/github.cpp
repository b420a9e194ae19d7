#include "repo/github/github.hpp"

#include <array>
#include <chrono>
#include <map>
#include <mutex>

#include "base/env/env.hpp"
#include "base/random/random.hpp"
#include "base/text/text.hpp"
#include "project/config/store.hpp"
#include "proc/launch/spawn.hpp"
#include "project/application/source_change.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::github {

namespace fs = std::filesystem;

namespace {

struct GithubJob {
  std::string full_name, dest, state = "running";
  std::optional<std::string> error;
};

std::mutex& github_jobs_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, GithubJob>& github_jobs() {
  static std::map<std::string, GithubJob> jobs;
  return jobs;
}

std::string github_job_id() {
  std::array<std::uint8_t, 8> b{};
  if (!random::random_bytes(b)) {
    const auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(ns >> (8 * i));
  }
  static const char hex[] = "0123456789abcdef";
  std::string out = "gh_";
  for (auto c : b) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

void github_finish(const std::string& id, std::optional<std::string> error) {
  std::lock_guard lock(github_jobs_mutex());
  auto& j = github_jobs()[id];
  j.state = error ? "failed" : "done";
  j.error = std::move(error);
}

void github_clone(const std::string& id, const std::string& url, const fs::path& dest) {
  launch::Command cmd;
  cmd.program = "git";
  // No hooks (an empty template), no system or global configuration, no
  // prompt; the address comes after --end-of-options.
  cmd.args = {"-c", "core.hooksPath=/dev/null", "-c", "protocol.ext.allow=never", "clone", "--quiet", "--template=",
              "--end-of-options", url, dest.string()};
  cmd.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_TERMINAL_PROMPT", "0"}};
  launch::RunLimits limits;
  limits.timeout = std::chrono::minutes(30);
  auto ran = launch::run(cmd, limits);
  if (!ran) return github_finish(id, "could not run git: " + ran.error());
  if (ran->timed_out) return github_finish(id, "the clone did not finish in 30 minutes");
  if (!ran->status.success()) {
    std::string tail(text::trim(text::lossy_utf8(ran->err)));
    if (tail.size() > 400) tail = tail.substr(tail.size() - 400);
    return github_finish(id, "git clone failed: " + tail);
  }
  github_finish(id, std::nullopt);
}

}  // namespace

Result<ImportStart> start_clone_import(const fs::path& projects_root, std::string_view raw) {
  const std::string full_name(text::trim(raw));
  if (!application::check_full_name(full_name))
    return fail("'" + full_name + "' does not look like an owner/repo full name");
  // The workspace's clone folder when it names one (a relative one sits
  // under the projects root), else the root's "clones".
  auto ws = config::load_workspace(config::store_for(projects_root));
  if (!ws) return fail(ws.error().message);
  fs::path clones = projects_root / "clones";
  if (const auto& set = ws->github.clone_root; set && !text::trim(*set).empty()) {
    const fs::path chosen(std::string(text::trim(*set)));
    clones = chosen.is_absolute() ? chosen : projects_root / chosen;
  }
  std::error_code ec;
  fs::create_directories(clones, ec);
  if (ec) return fail("could not start the job: " + clones.string() + ": " + ec.message());
  const std::string name = full_name.substr(full_name.find('/') + 1);
  std::string base = text::trim(env::text("REZ_GITHUB_CLONE_BASE").value_or("")).empty()
                         ? std::string("https://github.com")
                         : std::string(text::trim(*env::text("REZ_GITHUB_CLONE_BASE")));
  while (base.ends_with('/')) base.pop_back();
  const std::string url = base + "/" + full_name + ".git";
  const std::string id = github_job_id();
  fs::path dest;
  {
    std::lock_guard lock(github_jobs_mutex());
    auto taken = [&](const fs::path& p) {
      if (fs::exists(p, ec)) return true;
      for (const auto& [_, j] : github_jobs())
        if (j.dest == p.string()) return true;
      return false;
    };
    for (int n = 1; n <= 999 && dest.empty(); ++n) {
      const fs::path p = clones / (n == 1 ? name : name + "-" + std::to_string(n));
      if (!taken(p)) dest = p;
    }
    if (dest.empty()) return fail("could not start the job: every folder name for " + name + " is taken");
    github_jobs()[id] = GithubJob{full_name, dest.string()};
  }
  runtime_threads::start_thread("github-import", [id, url, dest] { github_clone(id, url, dest); });
  return ImportStart{id, dest};
}

std::optional<json::Value> import_job(std::string_view job_id) {
  std::lock_guard lock(github_jobs_mutex());
  auto it = github_jobs().find(std::string(job_id));
  if (it == github_jobs().end()) return std::nullopt;
  json::Object o;
  o.push_back("jobId", it->first);
  o.push_back("state", it->second.state);
  o.push_back("fullName", it->second.full_name);
  o.push_back("dest", it->second.dest);
  if (it->second.error) o.push_back("error", *it->second.error);
  return json::Value(std::move(o));
}

}  // namespace rez::github
