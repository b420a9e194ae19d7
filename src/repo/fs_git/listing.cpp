/*
 * Builds the JSON answer that lists the git repositories directly inside a folder, plus the one
 * the folder itself lies in. repos_listing climbs for that holder, scans the children, and passes
 * the chosen paths to read_statuses, whose worker threads call folder_summary and put each result
 * at the index of its path. What could not be read or named ends up in the skipped list with a
 * reason. The slot counter is shared by the whole process, so simultaneous listings compete for
 * the same lanes, and a successful acquire_slot must be paired with one release_slot.
 */
#include "repo/fs_git/listing.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/text/text.hpp"
#include "files/protected_paths/protected_paths.hpp"
#include "repo/fs_git/repo_path.hpp"
#include "repo/git/run.hpp"
#include "repo/git/status.hpp"

namespace rez::fs_git {

namespace fs = std::filesystem;

namespace {

std::mutex slot_mu;
std::condition_variable slot_cv;
int slots_taken = 0;

// Works on the text of the paths alone, so both must be in the same form. With root /f, /f/a/b
// gives "a/b"; the root itself and anything outside it both give the empty text.
std::string rel_display(const fs::path& root, const fs::path& p) {
  const fs::path rel = p.lexically_relative(root);
  if (rel.empty() || rel == ".") return "";
  if (rel.begin() != rel.end() && *rel.begin() == "..") return "";
  return rel.generic_string();
}

// A missing path becomes JSON null, which keeps it apart from the empty text that stands for the
// root.
json::Value skip(std::optional<std::string> path, std::string reason) {
  json::Object o;
  o.push_back("path", path ? json::Value(*path) : json::Value());
  o.push_back("reason", std::move(reason));
  return json::Value(std::move(o));
}

}  // namespace

bool acquire_slot(std::chrono::milliseconds left) {
  const auto deadline = std::chrono::steady_clock::now() + left;
  std::unique_lock lk(slot_mu);
  // The predicate is tested before any waiting, so a free slot is taken even when no time is left.
  // It runs with slot_mu held, which makes the test and the increment below one step; otherwise
  // two threads could take the last slot.
  if (!slot_cv.wait_until(lk, deadline, [] { return slots_taken < kLanes; })) return false;
  ++slots_taken;
  return true;
}

void release_slot() {
  {
    std::lock_guard lk(slot_mu);
    --slots_taken;
  }
  // One freed slot can serve one waiter, so waking one is enough. The lock is already released, so
  // the woken thread need not block on it.
  slot_cv.notify_one();
}

// Only a failed status run gives nullopt, and it writes through `why`, which must therefore not be
// null. The limit is passed to the status run alone, not to the stash, state and HEAD queries
// after it.
std::optional<json::Object> folder_summary(const fs::path& repo, std::string* why, std::chrono::milliseconds limit) {
  auto st = git::run_status(repo, {}, limit);
  if (!st) {
    *why = st.error().message;
    return std::nullopt;
  }
  st->stash_count = git::stash_count(repo);
  st->state = git::operation_in_progress(repo);
  // In a repository without commits HEAD names a branch that does not exist yet, so this quiet
  // lookup fails. That gives a null head and noCommits true, not a failed summary.
  auto head = git::output(repo, {"rev-parse", "--short", "-q", "--verify", "HEAD"});
  const bool has_head = head && head->ok && !text::trim(head->text).empty();
  json::Object o;
  o.push_back("branch", st->branch);
  o.push_back("detached", st->branch == "(detached)");
  o.push_back("head", has_head ? json::Value(std::string(text::trim(head->text))) : json::Value());
  o.push_back("noCommits", !has_head);
  o.push_back("upstream", st->upstream ? json::Value(*st->upstream) : json::Value());
  o.push_back("ahead", static_cast<unsigned long long>(st->ahead));
  o.push_back("behind", static_cast<unsigned long long>(st->behind));
  o.push_back("staged", static_cast<unsigned long long>(st->staged.size()));
  o.push_back("unstaged", static_cast<unsigned long long>(st->unstaged.size()));
  o.push_back("untracked", static_cast<unsigned long long>(st->untracked.size()));
  o.push_back("conflicted", static_cast<unsigned long long>(st->conflicted.size()));
  o.push_back("state", st->state);
  o.push_back("stashes", static_cast<unsigned long long>(st->stash_count));
  o.push_back("truncated", st->truncated);
  return o;
}

std::vector<StatusRead> read_statuses(const std::vector<fs::path>& repos, std::chrono::milliseconds budget,
                                      std::chrono::steady_clock::time_point started) {
  const auto deadline = started + budget;
  // The cast drops the fraction, so a budget of 1200 ms is reported as "1-second".
  const std::string budget_sentence = "not read within the " +
                                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(budget).count()) +
                                      "-second budget; refresh to read it";
  std::vector<StatusRead> results(repos.size());
  std::mutex results_mu;
  std::atomic<std::size_t> next{0};
  const auto time_left = [&] {
    // Clamped at zero so that a passed deadline never turns into a negative wait or limit.
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
  };
  auto worker = [&] {
    // The atomic increment hands each index to exactly one worker. After the deadline the workers
    // still run through the remaining indexes, so each of those gets its reason too.
    for (std::size_t i; (i = next++) < repos.size();) {
      StatusRead read;
      if (time_left().count() > 0 && acquire_slot(time_left())) {
        // Waiting for the slot may have used up the budget, so the time is measured again and only
        // the remainder goes to git.
        const auto left = time_left();
        if (left.count() > 0) read.summary = folder_summary(repos[i], &read.why, left);
        else read.why = budget_sentence;
        release_slot();
      } else {
        read.why = budget_sentence;
      }
      std::lock_guard lk(results_mu);
      results[i] = std::move(read);
    }
  };
  std::vector<std::thread> threads;
  // Two repositories start two threads, 200 start kLanes of them, and an empty list starts none.
  for (std::size_t t = 0; t < std::min<std::size_t>(repos.size(), kLanes); ++t) threads.emplace_back(worker);
  // The workers hold references to this function's locals, so all must finish before it returns.
  for (auto& t : threads) t.join();
  return results;
}

json::Value repos_listing(const fs::path& root, const fs::path& folder, const Limits& limits) {
  // Taken before the climb and the scan, so finding the repositories uses up the same budget as
  // reading them.
  const auto start = std::chrono::steady_clock::now();
  json::Array skipped;
  // The repository the folder lies in, the folder itself included.
  std::optional<fs::path> holder;
  for (fs::path at = folder;; at = at.parent_path()) {
    if (is_repo(at)) {
      holder = at;
      break;
    }
    if (at == root || !at.has_parent_path() || at.parent_path() == at) break;
    const fs::path up = at.parent_path();
    // Compares part by part and stops once the parent no longer begins with the whole root. For
    // root /f and folder /f/a/b the climb tries /f/a/b, /f/a and /f.
    auto [r, u] = std::mismatch(root.begin(), root.end(), up.begin(), up.end());
    if (r != root.end()) break;
  }
  std::vector<fs::path> candidates;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    skipped.push_back(skip(rel_display(root, folder), "the folder could not be read: " + ec.message()));
  } else {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path p = it->path();
      // Links are passed over without an entry in the skipped list, as are plain files and folders
      // that are no repository.
      if (it->is_symlink(ec) || !it->is_directory(ec) || !is_repo(p)) continue;
      if (!text::valid_utf8(p.filename().string())) {
        skipped.push_back(skip(rel_display(root, p), "its name is not text, so it cannot be named in a request"));
        continue;
      }
      if (auto why = protected_paths::hidden_settings_path(p)) {
        skipped.push_back(skip(rel_display(root, p), *why));
        continue;
      }
      candidates.push_back(p);
    }
  }
  // Sorting comes before the cut below, so which repositories are kept depends on their names, not
  // on the unspecified order of the directory scan. Names differing only in letter case keep their
  // scan order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const fs::path& a, const fs::path& b) {
    return text::to_lower(a.filename().string()) < text::to_lower(b.filename().string());
  });
  // With 203 candidates and a limit of 200, one pathless entry reports 3 more. The holder is added
  // afterwards and does not count towards the limit.
  if (candidates.size() > limits.repos) {
    skipped.push_back(skip(std::nullopt, std::to_string(candidates.size() - limits.repos) +
                                             " more repositories in this folder were not read (at most " +
                                             std::to_string(limits.repos) + " are)"));
    candidates.resize(limits.repos);
  }
  std::vector<fs::path> reads;
  // The holder must stay first, because the loop below recognises it by index 0. It is the folder
  // or one of its ancestors, so it cannot also be among the children.
  if (holder) reads.push_back(*holder);
  reads.insert(reads.end(), candidates.begin(), candidates.end());
  const std::vector<StatusRead> results = read_statuses(reads, limits.budget, start);
  json::Array repos;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const std::string rel = rel_display(root, reads[i]);
    if (!results[i].summary) {
      // Only the first line of the message is kept; without a line break, find returns npos and
      // substr takes it all.
      std::string why = results[i].why.substr(0, results[i].why.find('\n'));
      skipped.push_back(skip(rel, why.empty() ? "git could not read it" : why));
      continue;
    }
    json::Object o = *results[i].summary;
    o.push_back("path", rel);
    const std::string name = text::lossy_utf8(reads[i].filename().string());
    o.push_back("name", name.empty() ? rel : name);
    o.push_back("holds", holder && i == 0);
    repos.push_back(json::Value(std::move(o)));
  }
  json::Object lim;
  lim.push_back("entries", static_cast<unsigned long long>(limits.entries));
  lim.push_back("repos", static_cast<unsigned long long>(limits.repos));
  lim.push_back("budgetMs", static_cast<unsigned long long>(limits.budget.count()));
  lim.push_back("lanes", static_cast<unsigned long long>(kLanes));
  json::Object out;
  out.push_back("root", root.string());
  out.push_back("path", rel_display(root, folder));
  // For a folder under the root, the empty text means the root is the holder, and null means there
  // is none.
  out.push_back("holder", holder ? json::Value(rel_display(root, *holder)) : json::Value());
  out.push_back("repos", json::Value(std::move(repos)));
  out.push_back("skipped", json::Value(std::move(skipped)));
  out.push_back("limits", json::Value(std::move(lim)));
  return json::Value(std::move(out));
}

}  // namespace rez::fs_git
