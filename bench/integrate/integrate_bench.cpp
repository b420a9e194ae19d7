// Integrates a merge of 2,000 records (500 changed on each side, 200 of
// them on both) with integrate::run, in process with the journaled apply,
// and the same two histories with `git merge` running the rez-merge drivers
// (the floor). Prints the median time of each over a few fresh copies and
// their ratio (aim: at most 1).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "sync/integrate/merge.hpp"
#include "sync/integrate/store_hooks.hpp"

#include "aim.hpp"

namespace fs = std::filesystem;

namespace {

// Sets up a bare remote and two clones whose edits overlap, then times two ways of merging A's
// pushed commit into B's clone. Setup steps are chained through one flag, so a failed git command
// skips the git commands after it and ends the run before anything is timed. Each run copies B's
// clone twice, x for integrate::run and y for git merge, and checks one record changed on both
// sides in the two results. The medians and that check then go to the Aims object.
constexpr int kFiles = 2000;
constexpr int kRuns = 3;

// Replaces the whole file and creates its parent folders first, so the same call makes a record
// and later rewrites it.
void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes one shell word of a text with spaces or percent signs; the text itself must hold no single
// quote.
std::string quote(const std::string& s) { return "'" + s + "'"; }

// True only when the whole chain exits with 0. The cd happens in the shell that std::system
// starts, so this process keeps its own folder. The redirection binds to the last command of a
// chain only.
bool sh(const fs::path& dir, const std::string& command) {
  const std::string line = "cd " + quote(dir.string()) + " && " + command + " >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

// The 20 body lines depend on k alone, so two versions of a record differ only in title, status
// and hlc.
std::string record(int k, const std::string& title, const std::string& status, const std::string& hlc) {
  std::string s = "---\nid: t" + std::to_string(k) + "\nkind: task\ntitle: " + title + "\nstatus: " + status +
                  "\npriority: 2\nhlc: " + hlc + "\n---\n";
  for (int l = 0; l < 20; ++l) s += "Line " + std::to_string(l) + " of the notes of task " + std::to_string(k) + ".\n";
  return s;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Sorts its own copy and takes the middle, index 1 for three runs; the vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  const fs::path root = fs::temp_directory_path() / ("rez-integrate-bench-" + std::to_string(::getpid()));
  const fs::path a = root / "a", b = root / "b";
  fs::create_directories(a);
  bool ok = sh(root, "git init -q --bare --initial-branch=main remote.git") &&
            sh(a, "git init -q --initial-branch=main && git config user.name A && git config user.email a@x");
  write(a / ".gitignore", ".local/\n");
  // Names the merge driver for the records. The file is committed, so clones carry it, but the
  // driver's command lives in each clone's config and is set further down.
  write(a / ".gitattributes", "*.md merge=rez-record\n");
  for (int k = 0; k < kFiles; ++k)
    write(a / ("tasks/t" + std::to_string(k) + ".md"), record(k, "T", "open", "1735787040000-0000-aaaaaaaa"));
  // The clone is made after this push and before A's second commit, which makes the first commit
  // the merge base.
  ok = ok && sh(a, "git add -A && git commit -qm first && git remote add origin ../remote.git && git push -q origin main") &&
       sh(root, "git clone -q remote.git b") && sh(b, "git config user.name B && git config user.email b@x");
  // A retitles 0..499; B moves the status of 300..799.
  for (int k = 0; k < 500; ++k)
    write(a / ("tasks/t" + std::to_string(k) + ".md"), record(k, "A", "open", "1735787041000-0000-aaaaaaaa"));
  ok = ok && sh(a, "git commit -qam a && git push -q origin main");
  // Records 300 to 499 become "done" and 500 to 799 "doing", so the ones A also changed are the
  // "done" ones. Their titles stay "T", since B has not yet seen A's commit.
  for (int k = 300; k < 800; ++k)
    write(b / ("tasks/t" + std::to_string(k) + ".md"),
          record(k, "T", k < 500 ? "done" : "doing", "1735787042000-0000-bbbbbbbb"));
  // Fetches into the ref both merges name and leaves B's own branch where it was.
  ok = ok && sh(b, "git commit -qam b && git fetch -q origin +refs/heads/main:refs/remotes/rez/main");
  if (!ok) {
    std::printf("could not set the histories up\n");
    return 1;
  }

  // Git fills in the placeholders: the base, our version, their version and the path.
  const std::string driver = (bin / "rez-merge").string() + " record --device bbbbbbbb %O %A %B %P";
  std::vector<double> ours_ms, git_ms;
  bool merged = true;
  for (int run = 0; run < kRuns; ++run) {
    // A merge moves the branch, so a used copy would have nothing left to merge. The copying stays
    // outside both timers.
    const fs::path x = root / ("x" + std::to_string(run)), y = root / ("y" + std::to_string(run));
    fs::copy(b, x, fs::copy_options::recursive);
    fs::copy(b, y, fs::copy_options::recursive);
    // Without this setting git would fall back to its text merge, and the hlc line changed on both
    // sides would conflict.
    sh(y, "git config merge.rez-record.driver " + quote(driver));

    rez::sync::integrate::IntegrateContext ctx{rez::sync::git::GitCall(x), {"bbbbbbbb", "Bob", "p"},
                                              [] { return std::string("1800000000000-0000-bbbbbbbb"); },
                                              rez::sync::integrate::folder_lock_hooks(x)};
    auto t0 = std::chrono::steady_clock::now();
    auto out = rez::sync::integrate::run(ctx, "refs/remotes/rez/main");
    ours_ms.push_back(ms_since(t0));
    merged = merged && out && out->kind == rez::sync::integrate::IntegrateOutcome::Kind::Merged;

    t0 = std::chrono::steady_clock::now();
    // The command stands before the flag so that it runs and is timed even after an earlier check
    // failed. Its time includes starting the shell and git.
    merged = sh(y, "git merge -q --no-edit refs/remotes/rez/main") && merged;
    git_ms.push_back(ms_since(t0));

    // Record 400 lies in the overlap: A gave it the title "A" and B the status "done", so a right
    // merge holds both. The copy merged by git must then match it byte for byte.
    const auto text = read(x / "tasks/t400.md");
    merged = merged && text.find("title: A") != std::string::npos && text.find("status: done") != std::string::npos;
    merged = merged && read(y / "tasks/t400.md") == text;
  }
  fs::remove_all(root);

  const double ours = median(ours_ms), floor = median(git_ms);
  std::printf("integrate::run, 2,000 records, 200 on both sides: %8.1f ms\n", ours);
  std::printf("git merge with the rez-merge drivers (floor):      %8.1f ms\n", floor);
  std::printf("ratio integrate / git merge: %.2f (aim: at most 1.00)\n", ours / floor);
  rez::bench::Aims aims;
  aims.at_most("integrate / git merge", ours / floor, 1.0);
  aims.holds("the two merges gave the merged records", merged);
  return aims.exit_code();
}
