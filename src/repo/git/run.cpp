#include "repo/git/run.hpp"

#include <atomic>
#include <memory>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "base/env/env.hpp"
#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::git {

namespace {

// Options of git itself that take the next argument as their value.
constexpr std::array<std::string_view, 7> kValued{"-c", "-C", "--git-dir", "--work-tree", "--namespace",
                                                  "--config-env", "--super-prefix"};

// The reads: they run no program of the repository's configuration.
constexpr std::array<std::string_view, 23> kReads{
    "status",   "diff",       "log",        "show",        "blame",     "rev-parse", "rev-list", "for-each-ref",
    "cat-file", "ls-files",   "ls-tree",    "merge-base",  "describe",  "show-ref",  "symbolic-ref", "name-rev",
    "shortlog", "diff-tree",  "diff-index", "diff-files",  "check-ignore", "count-objects", "grep"};
constexpr std::array<std::string_view, 5> kRemote{"fetch", "pull", "push", "ls-remote", "clone"};

// Variables of the service that would point git at another repository,
// index or configuration.
constexpr std::array<std::string_view, 7> kRedirects{"GIT_DIR",          "GIT_WORK_TREE",
                                                     "GIT_INDEX_FILE",   "GIT_COMMON_DIR",
                                                     "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                                     "GIT_NAMESPACE"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

std::size_t subcommand_at(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (one_of(kValued, a)) {
      ++i;
      continue;
    }
    if (a.starts_with("-")) continue;
    return i;
  }
  return args.size();
}

bool is_read(const std::vector<std::string>& args, std::size_t at) {
  if (at >= args.size()) return false;
  const std::string& sub = args[at];
  if (one_of(kReads, sub)) return true;
  if (sub == "stash" || sub == "worktree" || sub == "remote") {
    return at + 1 < args.size() && (args[at + 1] == "list" || args[at + 1] == "show" ||
                                    (sub == "remote" && (args[at + 1] == "-v" || args[at + 1] == "get-url")));
  }
  if (sub == "config") {
    return std::any_of(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end(), [](const std::string& a) {
      return a == "--get" || a == "--get-all" || a == "--get-regexp" || a == "--list" || a == "-l";
    });
  }
  return false;
}

std::mutex& secrets_mu() {
  static std::mutex m;
  return m;
}
std::deque<std::string>& secrets() {
  static std::deque<std::string> s;
  return s;
}

std::string whole_seconds(std::chrono::milliseconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace

std::string_view subcommand(const std::vector<std::string>& args) {
  const std::size_t at = subcommand_at(args);
  return at < args.size() ? std::string_view(args[at]) : std::string_view();
}

Prepared prepare(const std::vector<std::string>& args, const EnvPairs& env) {
  Prepared p;
  const std::size_t at = subcommand_at(args);
  const bool read = is_read(args, at);
  const std::string_view sub = at < args.size() ? std::string_view(args[at]) : std::string_view();
  p.args = {"-c", "protocol.ext.allow=never"};
  if (read) {
    p.args.push_back("-c");
    p.args.push_back("core.fsmonitor=false");
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    p.args.push_back(args[i]);
    if (!read) continue;
    const bool stash_show = i == at + 1 && sub == "stash" && args[i] == "show";
    if (i == at && (sub == "diff" || sub == "show" || sub == "log")) {
      p.args.push_back("--no-ext-diff");
      p.args.push_back("--no-textconv");
    } else if (stash_show) {
      p.args.push_back("--no-ext-diff");
      p.args.push_back("--no-textconv");
    } else if (i == at && sub == "blame") {
      p.args.push_back("--no-textconv");
    }
  }
  for (auto name : kRedirects) p.env.emplace_back(std::string(name), std::nullopt);
  for (const std::string& entry : env::process_entries()) {
    std::string_view kv(entry);
    std::string_view name = kv.substr(0, kv.find('='));
    if (name.starts_with("GIT_CONFIG")) p.env.emplace_back(std::string(name), std::nullopt);
  }
  const std::pair<const char*, const char*> fixed[] = {
      {"LC_ALL", "C"},       {"LANGUAGE", ""},   {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_ASKPASS", ""},   {"GIT_PAGER", "cat"}, {"GIT_EDITOR", "true"},
  };
  for (const auto& [k, v] : fixed) p.env.emplace_back(k, v);
  if (read && sub != "status") p.env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  if (one_of(kRemote, sub)) {
    p.env.emplace_back("GIT_SSH_COMMAND", "ssh -oBatchMode=yes");
    p.env.emplace_back("GIT_ALLOW_PROTOCOL", "file:http:https:ssh");
  }
  for (const auto& [k, v] : env) p.env.emplace_back(k, v);
  return p;
}

Result<GitOutput> run(const std::filesystem::path& folder, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit, const EnvPairs& env) {
  return run_named(folder, args, limit, env, args.empty() ? std::string_view() : std::string_view(args.front()));
}

namespace {

Result<launch::RunOutput> launch_git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit, const EnvPairs& env,
                                     std::optional<std::string> input, std::size_t max_output,
                                     std::function<bool(std::string_view)> enough = {}) {
  Prepared p = prepare(args, env);
  launch::Command cmd("git", {"-C", folder.string()});
  for (auto& a : p.args) cmd.args.push_back(std::move(a));
  cmd.env = std::move(p.env);
  if (!input) cmd.in = launch::Stdio::Null;
  cmd.new_session = true;
  launch::RunLimits limits;
  limits.timeout = limit;
  // A process git left behind may hold a pipe open: each stream gets at
  // most 5 s after the end.
  limits.drain = std::chrono::milliseconds(5000);
  limits.max_output = max_output;
  if (enough) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    limits.stop = stop;
    limits.on_output = [stop, enough = std::move(enough)](bool err, std::string_view piece) {
      if (!err && !*stop && enough(piece)) *stop = true;
    };
  }
  auto r = launch::run(std::move(cmd), limits, std::move(input));
  if (!r) return fail("could not run git: " + masked(r.error()) + ". Is it installed?");
  return std::move(*r);
}

Result<GitOutput> run_with_input(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit, const EnvPairs& env, std::string_view shown,
                                 std::optional<std::string> input) {
  auto r = launch_git(folder, args, limit, env, std::move(input), 64u * 1024 * 1024);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->timed_out) return fail("git " + std::string(shown) + " gave up after " + whole_seconds(limit) + "s");
  return GitOutput{std::move(r->out), r->status.success(), std::move(r->err)};
}

}  // namespace

Result<GitOutput> run_named(const std::filesystem::path& folder, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit, const EnvPairs& env, std::string_view shown) {
  return run_with_input(folder, args, limit, env, shown, std::nullopt);
}

Result<GitPartial> run_keeping(const std::filesystem::path& folder, const std::vector<std::string>& args,
                               std::chrono::milliseconds limit, const EnvPairs& env, std::size_t max_output,
                               std::function<bool(std::string_view)> enough) {
  auto r = launch_git(folder, args, limit, env, std::nullopt, max_output, std::move(enough));
  if (!r) return std::unexpected(std::move(r.error()));
  return GitPartial{GitOutput{std::move(r->out), r->status.success(), std::move(r->err)}, r->timed_out, r->stopped};
}

Result<GitOutput> run_fed(const std::filesystem::path& folder, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit, std::string input) {
  return run_with_input(folder, args, limit, {}, args.empty() ? std::string_view() : std::string_view(args.front()),
                        std::move(input));
}

GitText text_of(const GitOutput& out) {
  GitText t{text::lossy_utf8(out.stdout_bytes), out.success, false};
  if (!out.success) {
    std::string err = text::lossy_utf8(out.stderr_bytes);
    if (!text::trim(err).empty()) t.text = masked(err);
  }
  return t;
}

Result<GitText> output(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  auto r = run(folder, args, kQueryLimit);
  if (!r) return std::unexpected(std::move(r.error()));
  GitText t = text_of(*r);
  if (t.text.size() > kOutputCap) {
    t.text.resize(text::prefix_bytes(t.text, kOutputCap).size());
    t.truncated = true;
  }
  return t;
}

Result<GitText> output_with(const std::filesystem::path& folder, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit, const EnvPairs& env) {
  auto r = run(folder, args, limit, env);
  if (!r) return std::unexpected(std::move(r.error()));
  return text_of(*r);
}

std::string commit_email() {
  auto e = env::given("REZ_COMMIT_EMAIL");
  if (e && !text::trim(*e).empty()) return std::string(text::trim(*e));
  return "rez-zevireru@localhost";
}

std::vector<std::string> fallback_identity(const std::filesystem::path& folder) {
  // Both keys in one run: NUL-ended "key\nvalue" records, the last value of
  // a key being the one git uses (as `config --get` answers).
  auto r = output(folder, {"config", "-z", "--get-regexp", "^user\\.(name|email)$"});
  std::string name, email;
  if (r && r->ok)
    for (std::size_t at = 0; at < r->text.size();) {
      std::size_t end = r->text.find('\0', at);
      if (end == std::string::npos) end = r->text.size();
      const std::string_view record = std::string_view(r->text).substr(at, end - at);
      const std::size_t nl = record.find('\n');
      const std::string key = text::ascii_lower(record.substr(0, nl));
      const std::string value(nl == std::string_view::npos ? std::string_view() : text::trim(record.substr(nl + 1)));
      if (key == "user.name") name = value;
      if (key == "user.email") email = value;
      at = end + 1;
    }
  if (!name.empty() && !email.empty()) return {};
  return own_identity();
}

std::vector<std::string> own_identity() { return {"-c", "user.name=Rez Zevireru", "-c", "user.email=" + commit_email()}; }

Result<std::string> check_value(std::string_view value) {
  std::string_view v = text::trim(value);
  if (v.empty()) return fail("that value is empty");
  if (v.front() == '-') return fail("'" + std::string(v) + "' looks like a flag, not a value \u2014 refused");
  return std::string(v);
}

Result<std::string> parse_commit_hash(std::string_view value) {
  std::string_view h = text::trim(value);
  if (h.starts_with("-")) return fail("'" + std::string(value) + "' looks like a flag, not a value \u2014 refused");
  const bool hex =
      h.size() >= 4 && h.size() <= 64 && h.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  if (!hex) return fail("'" + std::string(value) + "' is not a commit hash");
  return std::string(h);
}

void register_secret(std::string value) {
  if (value.size() < 4) return;  // too short to mask without mangling sentences
  std::lock_guard lk(secrets_mu());
  auto& s = secrets();
  if (std::find(s.begin(), s.end(), value) != s.end()) return;
  s.push_back(std::move(value));
  if (s.size() > 64) s.pop_front();
}

std::string masked(std::string_view text) {
  std::string out(text);
  {
    std::lock_guard lk(secrets_mu());
    for (const auto& secret : secrets()) {
      for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3))
        out.replace(at, secret.size(), "***");
    }
  }
  // The user part of an address: scheme://user[:password]@host
  for (std::size_t at = out.find("://"); at != std::string::npos; at = out.find("://", at + 3)) {
    const std::size_t start = at + 3;
    const std::size_t end = out.find_first_of("/ \t\n'\"", start);
    const std::size_t stop = end == std::string::npos ? out.size() : end;
    const std::size_t amp = out.rfind('@', stop);
    if (amp == std::string::npos || amp < start || amp >= stop) continue;
    if (out.compare(start, amp - start, "***") == 0) continue;
    out.replace(start, amp - start, "***");
  }
  return out;
}

}  // namespace rez::git
