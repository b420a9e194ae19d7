#include "sync/repo/adopt.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/text/text.hpp"
#include "store/gitfiles/gitfiles.hpp"
#include "sync/repo/checkpoint.hpp"
#include "sync/repo/provenance.hpp"
#include "sync/synclock/synclock.hpp"

namespace rez::sync::repo {

namespace fs = std::filesystem;
using git::GitCall;
using git::GitError;

namespace {

GitError adopt_error(std::string message) {
  return GitError{"adopt", std::move(message), std::nullopt, git::GitFailureKind::Local};
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string wall_stamp(const std::string& device) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string digits = std::to_string(ms < 0 ? 0 : ms);
  if (digits.size() < 13) digits.insert(0, 13 - digits.size(), '0');
  return digits + "-0000-" + device;
}

}  // namespace

std::string_view skip_name(AdoptSkip s) {
  switch (s) {
    case AdoptSkip::NotV2: return "NotV2";
    case AdoptSkip::ForeignRepo: return "ForeignRepo";
    case AdoptSkip::GitFile: return "GitFile";
  }
  return "NotV2";
}

std::string shell_quote(std::string_view t) {
  std::string out = "'";
  for (char c : t) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string driver_command(const fs::path& program, std::string_view mode, std::string_view device) {
  return shell_quote(text::lossy_utf8(program.string())) + " " + std::string(mode) + " --device " +
         std::string(device) + " %O %A %B %P";
}

std::vector<std::pair<std::string, std::string>> desired_config(const std::string& project,
                                                                const SyncIdentity& identity,
                                                                const fs::path& program) {
  return {
      {"rez.kind", "data"},
      {"rez.project", project},
      {"rez.device", identity.device},
      {"merge.rez-record.name", "REZ record (Markdown with front matter)"},
      {"merge.rez-record.driver", driver_command(program, "record", identity.device)},
      {"merge.rez-json.name", "REZ JSON"},
      {"merge.rez-json.driver", driver_command(program, "json", identity.device)},
      {"merge.renames", "false"},
      {"diff.renames", "false"},
      {"core.autocrlf", "false"},
      {"core.safecrlf", "false"},
      {"core.quotepath", "false"},
      {"core.longpaths", "true"},
      {"core.precomposeunicode", "true"},
      {"commit.gpgsign", "false"},
      {"tag.gpgsign", "false"},
      {"gc.autoDetach", "false"},
      {"user.name", author_name(identity.person, identity.device)},
      {"user.email", author_email(identity.device)},
  };
}

std::map<std::string, std::string> local_config(const GitCall& repo) {
  std::map<std::string, std::string> map;
  auto out = git::exec(repo, {"config", "--local", "-z", "--list"});
  if (!out || out->code != 0) return map;
  const std::string& s = out->stdout_bytes;
  std::size_t start = 0;
  while (start < s.size()) {
    auto end = s.find('\0', start);
    if (end == std::string::npos) end = s.size();
    const std::string piece = text::lossy_utf8(std::string_view(s).substr(start, end - start));
    start = end + 1;
    const auto nl = piece.find('\n');
    if (piece.empty() || nl == std::string::npos) continue;
    map[text::ascii_lower(piece.substr(0, nl))] = piece.substr(nl + 1);
  }
  return map;
}

bool is_data_repo(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder / ".git", ec)) return false;
  auto kind = git::exec_text(GitCall(folder), {"config", "--local", "--get", "rez.kind"});
  return kind && *kind == "data";
}

std::optional<fs::path> find_merge_driver() {
  if (const char* env = std::getenv("REZ_MERGE_DRIVER"); env && *env && regular_file(env)) return fs::path(env);
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  fs::path dir = self.parent_path();
  for (int i = 0; i < 2; ++i) {
    if (regular_file(dir / "rez-merge")) return dir / "rez-merge";
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

Result<Adoption, GitError> adopt(const fs::path& folder, const std::string& project, const SyncIdentity& identity,
                                 const fs::path& driver) {
  if (auto v = git::version(); !v) return std::unexpected(v.error());
  Adoption a;
  a.project = project;
  // The device id goes unquoted into the driver's shell command.
  if (!is_device_id(identity.device))
    return std::unexpected(adopt_error("the device id \"" + identity.device +
                                       "\" is not 8 lower-case hexadecimal digits: REZ will not put it into the merge "
                                       "driver's command"));
  if (!regular_file(folder / "rez.json")) {
    a.skipped = AdoptSkip::NotV2;
    return a;
  }
  GitCall call(folder);
  call.set_identity(author_name(identity.person, identity.device), author_email(identity.device));
  std::error_code ec;
  const auto git_status = fs::symlink_status(folder / ".git", ec);
  if (!ec && git_status.type() == fs::file_type::regular) {
    a.skipped = AdoptSkip::GitFile;
    return a;
  }
  auto lock = synclock::acquire(folder, std::chrono::seconds(10));
  if (std::holds_alternative<synclock::Busy>(lock))
    return std::unexpected(adopt_error("another sync is at work in " + folder.string() + " (waited 10 s)"));
  if (const auto* f = std::get_if<synclock::Failed>(&lock))
    return std::unexpected(adopt_error("could not take the project's sync lock in " + folder.string() + ": " + f->error));

  std::error_code exists_ec;
  const bool has_git = fs::exists(fs::symlink_status(folder / ".git", exists_ec));
  if (!has_git) {
    if (auto r = git::exec_checked(call, {"init", "-q", "--initial-branch=main"}); !r) return std::unexpected(r.error());
    a.initialised = true;
  } else if (!is_data_repo(folder)) {
    if (git::exec_ok(call, {"rev-parse", "-q", "--verify", "HEAD"})) {
      bool ours = git::exec_ok(call, {"cat-file", "-e", "HEAD:rez.json"});
      if (ours) {
        auto attrs = git::exec_text(call, {"show", "HEAD:.gitattributes"});
        ours = attrs && attrs->find("merge=rez-record") != std::string::npos &&
               attrs->find("merge=rez-json") != std::string::npos;
      }
      if (!ours) {
        a.skipped = AdoptSkip::ForeignRepo;
        return a;
      }
    }
  }
  if (auto w = store::layout::ensure_git_files(folder); !w)
    return std::unexpected(adopt_error("could not write .gitignore and .gitattributes in " + folder.string() + ": " +
                                       w.error().text()));
  std::string branch;
  if (auto b = git::exec_text(call, {"symbolic-ref", "-q", "HEAD"})) branch = *b;
  const bool has_commit = git::exec_ok(call, {"rev-parse", "-q", "--verify", "HEAD"});
  if (!has_commit && !branch.empty() && branch != "refs/heads/main")
    if (auto r = git::exec_checked(call, {"symbolic-ref", "HEAD", "refs/heads/main"}); !r)
      return std::unexpected(r.error());
  const auto current = local_config(call);
  for (const auto& [key, value] : desired_config(project, identity, driver)) {
    const auto it = current.find(text::ascii_lower(key));
    if (it != current.end() && it->second == value) continue;
    if (auto r = git::exec_checked(call, {"config", "--local", key, value}); !r) return std::unexpected(r.error());
    ++a.config_written;
  }
  if (has_commit) return a;

  SyncIdentity who = identity;
  who.project = project;
  auto stamps = [&] { return wall_stamp(identity.device); };
  auto ids = runner::commit_changes(call, who, {}, "adopt", stamps);
  if (!ids) return std::unexpected(ids.error());
  if (!ids->empty()) {
    a.head = ids->front();
    return a;
  }
  if (auto r = git::exec_checked(call, {"add", "-A"}); !r) return std::unexpected(r.error());
  const std::string message = runner::commit_message(0, {}, Provenance::person(), who, stamps(), "adopt");
  if (auto r = git::exec_checked(call, {"commit", "-q", "--allow-empty", "--no-verify", "--no-gpg-sign", "-F", "-"},
                                 message);
      !r)
    return std::unexpected(r.error());
  auto head = git::exec_text(call, {"rev-parse", "HEAD"});
  if (!head) return std::unexpected(head.error());
  a.head = *head;
  return a;
}

std::vector<std::pair<std::string, Result<Adoption, GitError>>> adopt_all(const fs::path& root,
                                                                          const std::vector<std::string>& projects,
                                                                          const SyncIdentity& identity,
                                                                          const fs::path& driver, unsigned workers) {
  const std::size_t n = workers == 0 ? 1 : std::min<std::size_t>({workers, std::max<std::size_t>(projects.size(), 1), 16});
  std::vector<std::optional<Result<Adoption, GitError>>> results(projects.size());
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < n; ++t)
      threads.emplace_back([&] {
        while (true) {
          const std::size_t i = next.fetch_add(1);
          if (i >= projects.size()) return;
          auto r = adopt(root / projects[i], projects[i], identity, driver);
          std::lock_guard lock(mu);
          results[i].emplace(std::move(r));
        }
      });
  }
  std::vector<std::pair<std::string, Result<Adoption, GitError>>> out;
  for (std::size_t i = 0; i < projects.size(); ++i) out.emplace_back(projects[i], std::move(*results[i]));
  return out;
}

}  // namespace rez::sync::repo
