// The pipeline over a real projects root and file store: requests folded
// into an active job give one "watch" job after it, however many came, and
// a job nobody asked again for leaves no follow-up; a reindex of a real git
// repository that changed nothing leaves the graph's files alone, and one
// whose files are parsed on many threads writes the graph that parsing them
// one by one writes; a run of many sources writes each line file once,
// and one whose write fails leaves the files and the saved cursors as they
// were; a watch job that names its changed paths leaves the file cursors a
// full job writes.
#include "kg/kg_jobs/pipeline.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <cerrno>
#include <map>
#include <thread>

#include "base/filesys/faulty.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/text/text.hpp"
#include "kg/code_source/code_source.hpp"
#include "kg/kg/job_table.hpp"
#include "kg/kg_engine/kg_engine.hpp"
#include "kg/triggers/triggers.hpp"
#include "project/project_store/project.hpp"

namespace rez::kg_jobs {
namespace {

// A coding project named by its id, over repo when one is given.
project::Project coding_project(const std::string& id, const std::filesystem::path& repo = {}) {
  project::Project p;
  p.meta.id = id;
  p.meta.title = text::to_upper(id);
  p.meta.domain = "coding";
  p.meta.difficulty = "beginner";
  if (!repo.empty()) p.meta.repo = repo.string();
  return p;
}

// A repository made in repo of everything there, in one commit.
rez::testing::Ran commit_everything(const std::filesystem::path& repo) {
  return rez::testing::run_shell("cd '" + repo.string() +
                                 "' && git init -q -b main && git add -A && git -c user.name=Ann -c user.email=ann@x "
                                 "-c commit.gpgsign=false commit -qm init");
}

TEST(KgPipeline, FoldedRequestsGiveOneFollowUpJob) {
  rez::testing::TempDir root;
  auto p = coding_project("rr1");
  ASSERT_TRUE(project::save(root.path(), p));
  triggers::set_job_runner({});  // started jobs wait in the table; this test runs them

  auto first = triggers::start_unless_running(root.path(), "rr1", std::vector<std::string>{"src/a.ts"}, "watch");
  ASSERT_TRUE(first) << first.error().message;
  for (int i = 0; i < 3; ++i) {
    auto folded = triggers::start_unless_running(root.path(), "rr1", std::vector<std::string>{"src/b.ts"}, "watch");
    ASSERT_TRUE(folded) << folded.error().message;
    EXPECT_EQ(folded->id, first->id);
  }
  // The pipeline runs on a thread of its own named "kg-index".
  std::atomic<bool> running{true}, seen{false};
  std::thread looker([&] {
    std::error_code ec;
    while (running && !seen)
      for (std::filesystem::directory_iterator t("/proc/self/task", ec), end; !ec && t != end; t.increment(ec))
        if (rez::testing::read_file(t->path() / "comm") == "kg-index\n") seen = true;
  });
  run_job(root.path(), *first);
  running = false;
  looker.join();
  EXPECT_TRUE(seen);
  auto jobs = kg::job_table().list_jobs("rr1");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].status, jobs::JobStatus::Done) << (jobs[0].error ? *jobs[0].error : "");
  const auto& next = jobs[1];
  EXPECT_EQ(next.status, jobs::JobStatus::Queued);
  EXPECT_EQ(next.trigger, "watch");
  EXPECT_EQ(next.mode, jobs::JobMode::Incremental);
  EXPECT_EQ(next.sources, triggers::repository_sources());
  EXPECT_FALSE(next.changed_paths);  // the folded requests' paths are not kept

  // Nobody asked while it ran: it ends without a follow-up.
  run_job(root.path(), next);
  jobs = kg::job_table().list_jobs("rr1");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1].status, jobs::JobStatus::Done);
  kg_engine::forget("rr1");
}


// What a line file of the graph is on disk: its bytes and the file itself.
struct LineFile {
  std::string bytes;
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
};

std::map<std::string, LineFile> line_files(const std::filesystem::path& kg) {
  std::map<std::string, LineFile> out;
  for (const char* name : {"nodes.jsonl", "edges.jsonl", "chunks.jsonl"}) {
    struct stat st {};
    if (::stat((kg / name).c_str(), &st) != 0) continue;
    out[name] = {rez::testing::read_file(kg / name), st.st_ino,
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  return out;
}

// Runs one reindex job of the project to its end and fails the test unless
// it ended done; the finished job goes to `out` when one is given. Jobs
// leave out the embedding step unless the request asks for it.
void run_done(const std::filesystem::path& root, const std::string& project, jobs::ReindexRequest req,
              jobs::Job* out = nullptr) {
  auto job = kg::job_table().start_job(project, req);
  ASSERT_TRUE(job) << job.error().message;
  run_job(root, *job);
  auto done = kg::job_table().get_job(job->id);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, jobs::JobStatus::Done) << (done->error ? *done->error : "");
  if (out) *out = *done;
}

// The line of nodes.jsonl that holds the node.
std::string node_line(const std::string& nodes, const std::string& id) {
  const std::string key = "{\"id\":\"" + id + "\"";
  for (std::size_t at = 0; at < nodes.size();) {
    const auto nl = nodes.find('\n', at);
    std::string line = nodes.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (line.starts_with(key)) return line;
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return "";
}

TEST(KgPipeline, AReindexThatChangedNothingLeavesTheGraphFilesAlone) {
  rez::testing::TempDir root;
  const std::filesystem::path repo = root.path() / "rr2/repo", kg = root.path() / "rr2/kg";
  std::filesystem::create_directories(repo);
  const auto git = [&](const std::string& args) {
    auto r = rez::testing::run_shell("git -C '" + repo.string() + "' -c user.name=Ann -c user.email=ann@x " +
                                     "-c commit.gpgsign=false " + args);
    ASSERT_EQ(r.code, 0) << args << ": " << r.err;
  };
  git("init -q -b main");
  rez::testing::write_file(repo / "src/config.ts", "export function parseConfigFile() {}\n");
  rez::testing::write_file(repo / "docs/guide.md", "# Guide\n\nSee parseConfigFile.\n");
  git("add -A");
  git("commit -q -m 'Add config'");
  rez::testing::write_file(repo / "src/a.rs", "fn run() {}\n");
  git("add -A");
  git("commit -q -m 'Add a' -m 'With a body.'");
  git("branch side HEAD~1");
  auto p = coding_project("rr2", repo);
  ASSERT_TRUE(project::save(root.path(), p));
  triggers::set_job_runner({});
  const auto reindex = [&] {
    jobs::ReindexRequest req;
    req.embed = false;
    run_done(root.path(), "rr2", std::move(req));
  };

  reindex();
  const auto first = line_files(kg);
  ASSERT_EQ(first.size(), 3u);
  const std::string project_line = node_line(first.at("nodes.jsonl").bytes, "project:rr2");
  ASSERT_FALSE(project_line.empty());
  for (const char* id : {"commit:", "branch:side", "file:src/a.rs", "doc:docs/guide.md", "dir:src"})
    EXPECT_NE(first.at("nodes.jsonl").bytes.find("\"id\":\"" + std::string(id)), std::string::npos) << id;

  // Stamps tick in whole seconds: the second run starts in a later one, so
  // a node given a new stamp would show.
  const auto second_start = std::chrono::system_clock::now() + std::chrono::seconds(1);
  while (std::chrono::system_clock::now() < second_start) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  reindex();
  const auto second = line_files(kg);
  for (const auto& [name, was] : first) {
    const auto& now = second.at(name);
    EXPECT_EQ(now.bytes, was.bytes) << name;
    EXPECT_EQ(now.inode, was.inode) << name << " was replaced";
    EXPECT_EQ(now.mtime_ns, was.mtime_ns) << name << " was written";
  }

  // A changed file and a new commit: the files are written again, whole,
  // while the unchanged project node keeps its stamp. (Not told by the
  // inode: a file replaced twice in one run may get its first inode back.)
  rez::testing::write_file(repo / "src/config.ts", "export function parseConfigFile() { return 1; }\n");
  git("commit -q -am 'Tune config'");
  reindex();
  const auto third = line_files(kg);
  for (const char* name : {"nodes.jsonl", "chunks.jsonl", "edges.jsonl"}) {
    EXPECT_NE(third.at(name).mtime_ns, second.at(name).mtime_ns) << name << " was not rewritten";
    EXPECT_NE(third.at(name).bytes, first.at(name).bytes) << name;
  }
  EXPECT_NE(third.at("chunks.jsonl").bytes.find("return 1;"), std::string::npos);
  EXPECT_NE(third.at("nodes.jsonl").bytes.find("Tune config"), std::string::npos);
  EXPECT_EQ(node_line(third.at("nodes.jsonl").bytes, "project:rr2"), project_line);
  kg_engine::forget("rr2");
}


TEST(KgPipeline, ARunWritesEachLineFileOnceAndAFailedOneNothing) {
  rez::testing::TempDir root;
  const std::filesystem::path repo = root.path() / "rr4/repo", kg = root.path() / "rr4/kg";
  std::filesystem::create_directories(repo);
  const auto git = [&](const std::string& args) {
    auto r = rez::testing::run_shell("git -C '" + repo.string() + "' -c user.name=Ann -c user.email=ann@x " +
                                     "-c commit.gpgsign=false " + args);
    ASSERT_EQ(r.code, 0) << args << ": " << r.err;
  };
  git("init -q -b main");
  for (int i = 0; i < 6; ++i)
    rez::testing::write_file(repo / ("src/m" + std::to_string(i) + ".ts"),
                             "export function f" + std::to_string(i) + "() { return " + std::to_string(i) + "; }\n");
  rez::testing::write_file(repo / "docs/guide.md", "# Guide\n\nSee f1.\n");
  git("add -A");
  git("commit -q -m 'Add modules'");
  auto p = coding_project("rr4", repo);
  ASSERT_TRUE(project::save(root.path(), p));
  triggers::set_job_runner({});
  const auto reindex = [&] {
    jobs::ReindexRequest req;
    req.embed = false;
    auto job = kg::job_table().start_job("rr4", req);
    EXPECT_TRUE(job) << job.error().message;
    run_job(root.path(), *job);
    return *kg::job_table().get_job(job->id);
  };
  // Renames onto each line file, from the log of the file system.
  const auto renames = [&](const rez::filesys::FaultyFileSystem& fs) {
    std::map<std::string, int> out;
    for (const auto& line : fs.log())
      for (const char* name : {"nodes.jsonl", "edges.jsonl", "chunks.jsonl"})
        if (line.starts_with("rename ") && line.ends_with("/kg/" + std::string(name))) ++out[name];
    return out;
  };

  {
    rez::filesys::FaultyFileSystem counting;
    rez::filesys::Installed installed(counting);
    const auto job = reindex();
    ASSERT_EQ(job.status, jobs::JobStatus::Done) << (job.error ? *job.error : "");
    EXPECT_EQ(renames(counting), (std::map<std::string, int>{{"chunks.jsonl", 1}, {"edges.jsonl", 1}, {"nodes.jsonl", 1}}));
  }
  const auto before = line_files(kg);
  ASSERT_EQ(before.size(), 3u);
  // Several sources wrote in that run.
  for (const char* id : {"commit:", "doc:docs/guide.md", "file:src/m0.ts"})
    EXPECT_NE(before.at("nodes.jsonl").bytes.find("\"id\":\"" + std::string(id)), std::string::npos) << id;
  const std::string meta_before = rez::testing::read_file(kg / "meta.json");

  // A change, and a write that fails: the job fails and nothing on disk
  // moves, the cursors of meta.json included.
  rez::testing::write_file(repo / "src/m1.ts", "export function f1() { return 11; }\n");
  git("commit -q -am 'Tune m1'");
  {
    rez::filesys::FaultyFileSystem failing;
    failing.fail_all(rez::filesys::Op::Rename, EIO);
    rez::filesys::Installed installed(failing);
    const auto job = reindex();
    EXPECT_EQ(job.status, jobs::JobStatus::Error);
  }
  const auto after = line_files(kg);
  for (const auto& [name, was] : before) {
    EXPECT_EQ(after.at(name).bytes, was.bytes) << name;
    EXPECT_EQ(after.at(name).inode, was.inode) << name << " was replaced";
  }
  EXPECT_EQ(rez::testing::read_file(kg / "meta.json"), meta_before);

  // The next run writes the change.
  const auto job = reindex();
  ASSERT_EQ(job.status, jobs::JobStatus::Done) << (job.error ? *job.error : "");
  EXPECT_NE(line_files(kg).at("chunks.jsonl").bytes.find("return 11;"), std::string::npos);
  EXPECT_NE(rez::testing::read_file(kg / "meta.json"), meta_before);
  kg_engine::forget("rr4");
}

// A source that does not run in a job (its repository gone for now)
// keeps the cursor it had in meta.json, and takes up from it again.
TEST(KgPipeline, ASourceThatDoesNotRunKeepsItsCursor) {
  rez::testing::TempDir root;
  const std::filesystem::path repo = root.path() / "rr6/repo", kg = root.path() / "rr6/kg";
  rez::testing::write_file(repo / "src/config.ts", "export function parseConfigFile() {}\n");
  rez::testing::write_file(repo / "docs/guide.md", "# Guide\n\nSee parseConfigFile.\n");
  auto r = commit_everything(repo);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(project::save(root.path(), coding_project("rr6", repo)));
  triggers::set_job_runner({});
  const auto reindex = [&](jobs::JobMode mode) {
    jobs::ReindexRequest req;
    req.embed = false;
    req.mode = mode;
    run_done(root.path(), "rr6", std::move(req));
  };
  // The repository sources' cursors (the project-data sources run in every
  // job and stamp theirs with its second).
  const auto cursors = [&] {
    auto meta = json::parse(rez::testing::read_file(kg / "meta.json"));
    const json::Value* c = meta ? meta->find("cursors") : nullptr;
    json::Object out;
    for (const char* id : {"docs", "code", "git"})
      if (const json::Value* one = c ? c->find(id) : nullptr) out.push_back(id, *one);
    return json::Value(std::move(out));
  };
  reindex(jobs::JobMode::Full);
  const json::Value before = cursors();
  for (const char* id : {"docs", "code", "git"}) {
    const json::Value* c = before.find(id);
    ASSERT_TRUE(c && c->get_object()) << id << " has no cursor";
  }
  const std::filesystem::path aside = root.path() / "rr6/away";
  std::filesystem::rename(repo, aside);
  for (const auto mode : {jobs::JobMode::Full, jobs::JobMode::Incremental}) {
    reindex(mode);
    EXPECT_EQ(cursors(), before) << (mode == jobs::JobMode::Full ? "full" : "incremental");
  }
  std::filesystem::rename(aside, repo);
  reindex(jobs::JobMode::Incremental);
  EXPECT_EQ(cursors(), before);
  kg_engine::forget("rr6");
}

// A watch job that names its changed paths leaves the code and documents
// sources' cursors in meta.json just as a full job of the same repository
// writes them, byte for byte: the code one kept as it was when no named
// path is a parsed file or one it holds, each without a file that is gone
// or no longer taken, and with one added in its place.
TEST(KgPipeline, AWatchJobLeavesTheFileCursorsAFullJobWrites) {
  rez::testing::TempDir root;
  const std::filesystem::path repo = root.path() / "rr7/repo", kg = root.path() / "rr7/kg";
  rez::testing::write_file(repo / "src/a.ts", "export function alphaWork() {}\n");
  rez::testing::write_file(repo / "src/b.ts", "export function betaWork() {}\n");
  rez::testing::write_file(repo / "docs/guide.md", "# Guide\n");
  auto r = commit_everything(repo);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(project::save(root.path(), coding_project("rr7", repo)));
  triggers::set_job_runner({});
  const auto reindex = [&](jobs::JobMode mode, std::optional<std::vector<std::string>> changed) {
    jobs::ReindexRequest req;
    req.embed = false;
    req.mode = mode;
    req.changed_paths = std::move(changed);
    run_done(root.path(), "rr7", std::move(req));
  };
  const auto code_cursor = [&] {
    auto meta = json::parse(rez::testing::read_file(kg / "meta.json"));
    const json::Value* c = meta ? meta->find("cursors") : nullptr;
    std::string out;
    for (const char* id : {"code", "docs"}) {
      const json::Value* one = c ? c->find(id) : nullptr;
      out += std::string(id) + "=" + (one ? json::write(*one) : std::string("none")) + "\n";
    }
    return out;
  };
  reindex(jobs::JobMode::Full, std::nullopt);
  ASSERT_NE(code_cursor().find("src/b.ts"), std::string::npos);
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> named;
  };
  const std::vector<Step> steps{
      {"a document edited", [&] { rez::testing::write_file(repo / "docs/guide.md", "# Guide, again\n"); },
       {"docs/guide.md"}},
      {"a path that was never there", [] {}, {"notes/none.txt"}},
      {"a document added and one gone",
       [&] {
         rez::testing::write_file(repo / "docs/added.md", "# Added\n");
         std::filesystem::remove(repo / "docs/guide.md");
       },
       {"docs/added.md", "docs/guide.md"}},
      {"a document added before the others", [&] { rez::testing::write_file(repo / "a.md", "# First\n"); },
       {"a.md"}},
      {"a code file edited", [&] { rez::testing::write_file(repo / "src/a.ts", "export function alphaMore() {}\n"); },
       {"src/a.ts"}},
      {"a code file gone", [&] { std::filesystem::remove(repo / "src/b.ts"); }, {"src/b.ts"}},
      {"a code file made binary",
       [&] { rez::testing::write_file(repo / "src/a.ts", std::string("export function a() {}\0\n", 24)); },
       {"docs/added.md", "src/a.ts"}},
  };
  for (const auto& step : steps) {
    step.change();
    reindex(jobs::JobMode::Incremental, step.named);
    const std::string watched = code_cursor();
    reindex(jobs::JobMode::Full, std::nullopt);
    EXPECT_EQ(watched, code_cursor()) << step.what;
  }
  EXPECT_EQ(code_cursor().find("src/b.ts"), std::string::npos);
  EXPECT_EQ(code_cursor().find("docs/guide.md"), std::string::npos);
  EXPECT_NE(code_cursor().find("a.md"), std::string::npos);
  kg_engine::forget("rr7");
}

// A job works out the project's scope once for all its sources, from the
// project as it stands when the job starts: the documents, code and git
// sources keep to it, and the next job sees a scope changed in between.
TEST(KgPipeline, EachJobsSourcesKeepToTheScopeOfItsStart) {
  rez::testing::TempDir root;
  const std::filesystem::path repo = root.path() / "rr5/repo", kg = root.path() / "rr5/kg";
  std::filesystem::create_directories(repo);
  rez::testing::write_file(repo / "src/config.ts", "export function parseConfigFile() {}\n");
  rez::testing::write_file(repo / "src/notes.md", "# Src notes\n");
  rez::testing::write_file(repo / "lib/tool.ts", "export function runTool() {}\n");
  rez::testing::write_file(repo / "lib/readme.md", "# Lib readme\n");
  auto r = commit_everything(repo);
  ASSERT_EQ(r.code, 0) << r.err;
  auto p = coding_project("rr5", repo);
  triggers::set_job_runner({});
  struct Case {
    std::vector<std::string> scope;
    std::vector<std::string> in, out;
  } cases[] = {
      {{"src"}, {"file:src/config.ts", "doc:src/notes.md"}, {"file:lib/tool.ts", "doc:lib/readme.md"}},
      {{"lib"}, {"file:lib/tool.ts", "doc:lib/readme.md"}, {"file:src/config.ts", "doc:src/notes.md"}},
  };
  for (const auto& c : cases) {
    p.meta.scope = c.scope;
    ASSERT_TRUE(project::save(root.path(), p));
    jobs::ReindexRequest req;
    req.embed = false;
    run_done(root.path(), "rr5", std::move(req));
    const std::string nodes = rez::testing::read_file(kg / "nodes.jsonl");
    for (const auto& id : c.in) EXPECT_NE(nodes.find("\"id\":\"" + id + "\""), std::string::npos) << c.scope[0] << ": " << id;
    for (const auto& id : c.out) EXPECT_EQ(nodes.find("\"id\":\"" + id + "\""), std::string::npos) << c.scope[0] << ": " << id;
  }
  kg_engine::forget("rr5");
}

TEST(KgPipeline, FilesParsedOnManyThreadsGiveTheGraphOfParsingThemOneByOne) {
  rez::testing::TempDir root;
  const std::filesystem::path repo = root.path() / "rr3/repo", kg = root.path() / "rr3/kg";
  const char* exts[] = {"rs", "go", "py", "ts", "js"};
  for (int i = 0; i < 150; ++i) {
    const std::string n = std::to_string(i), ext = exts[i % 5];
    std::string text;
    // Names shared across files (run, helper) so that links and symbol ids
    // depend on more than one file.
    if (ext == "rs") text = "fn run() { helper(); }\nfn helper() {}\npub fn work_" + n + "() { run(); }\n";
    else if (ext == "go") text = "package m\n\nimport \"fmt\"\n\nfunc Work" + n + "() { fmt.Println(run) }\n";
    else if (ext == "py") text = "import os\n\ndef helper():\n    return work_" + std::to_string(i + 1) + "()\n";
    else text = "import { u } from '../m0/util';\nexport function work_" + n + "() { return u(); }\n";
    rez::testing::write_file(repo / ("src/m" + std::to_string(i / 25)) / ("f" + n + "." + ext), text);
  }
  rez::testing::write_file(repo / "src/m0/util.ts", "export const u = () => 1;\n");
  rez::testing::write_file(repo / "docs/notes.md", "# Notes\n\nSee work_12 and src/m0/util.ts.\n");
  auto init = commit_everything(repo);
  ASSERT_EQ(init.code, 0) << init.err;
  auto p = coding_project("rr3", repo);
  ASSERT_TRUE(project::save(root.path(), p));
  triggers::set_job_runner({});
  const auto reindex = [&](std::size_t readers) {
    code_source::set_reader_count(readers);
    jobs::ReindexRequest req;
    req.embed = false;
    jobs::Job done;
    run_done(root.path(), "rr3", std::move(req), &done);
    code_source::set_reader_count(0);
    for (const auto& w : done.warnings) EXPECT_FALSE(w.starts_with("code:")) << w;
  };

  reindex(1);
  const auto one_by_one = line_files(kg);
  ASSERT_EQ(one_by_one.size(), 3u);
  for (const char* id : {"symbol:src/m0/f0.rs#run", "symbol:src/m5/f149.js#work_149", "file:src/m0/util.ts"})
    EXPECT_NE(one_by_one.at("nodes.jsonl").bytes.find("\"id\":\"" + std::string(id) + "\""), std::string::npos) << id;
  EXPECT_NE(one_by_one.at("edges.jsonl").bytes.find("\"rel\":\"mentions\""), std::string::npos);
  // Full reindexes on 8 and then 3 threads: a graph that differs in any
  // node, link or chunk would be written again.
  for (std::size_t readers : {8u, 3u}) {
    reindex(readers);
    const auto many = line_files(kg);
    for (const auto& [name, was] : one_by_one) {
      EXPECT_EQ(many.at(name).bytes, was.bytes) << name << " on " << readers << " threads";
      EXPECT_EQ(many.at(name).inode, was.inode) << name << " was replaced on " << readers << " threads";
    }
  }
  kg_engine::forget("rr3");
}

// Files with a parsed language's name but binary bytes are left out, as the
// walk leaves binaries out; an incremental reindex after files were
// changed, added, deleted and made binary leaves the graph a full reindex
// of the same repository gives (the full one then finds nothing to write).
TEST(KgPipeline, AnIncrementalReindexLeavesTheGraphAFullOneWould) {
  rez::testing::TempDir root;
  const std::filesystem::path repo = root.path() / "rr4/repo", kg = root.path() / "rr4/kg";
  rez::testing::write_file(repo / "src/a.rs", "pub fn alphaWork() {}\n");
  rez::testing::write_file(repo / "src/b.ts", "export function betaWork() {}\n");
  rez::testing::write_file(repo / "src/c.py", "def gammaWork():\n    pass\n");
  rez::testing::write_file(repo / "src/bin.rs", std::string("fn x() {}\n\0\x01", 12) + "binary");
  auto init = commit_everything(repo);
  ASSERT_EQ(init.code, 0) << init.err;
  auto p = coding_project("rr4", repo);
  ASSERT_TRUE(project::save(root.path(), p));
  triggers::set_job_runner({});
  const auto reindex = [&](jobs::JobMode mode) {
    jobs::ReindexRequest req;
    req.mode = mode;
    req.embed = false;
    jobs::Job done;
    run_done(root.path(), "rr4", std::move(req), &done);
    for (const auto& w : done.warnings) EXPECT_FALSE(w.starts_with("code:")) << w;
  };
  const auto has = [](const std::string& nodes, const std::string& id) {
    return nodes.find("\"id\":\"" + id + "\"") != std::string::npos;
  };

  reindex(jobs::JobMode::Full);
  const auto first = line_files(kg);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(has(first.at("nodes.jsonl").bytes, "file:src/a.rs"));
  EXPECT_TRUE(has(first.at("nodes.jsonl").bytes, "symbol:src/c.py#gammaWork"));
  EXPECT_FALSE(has(first.at("nodes.jsonl").bytes, "file:src/bin.rs"));

  rez::testing::write_file(repo / "src/a.rs", "pub fn alphaWork() {}\npub fn alphaMore() {}\n");
  std::filesystem::remove(repo / "src/b.ts");
  rez::testing::write_file(repo / "src/c.py", std::string("def gammaWork():\0\n", 18));
  rez::testing::write_file(repo / "src/d.go", "package d\n\nfunc DeltaWork() {}\n");
  reindex(jobs::JobMode::Incremental);
  const auto incremental = line_files(kg);
  const std::string& nodes = incremental.at("nodes.jsonl").bytes;
  for (const auto& [id, kept] : std::vector<std::pair<std::string, bool>>{
           {"symbol:src/a.rs#alphaMore", true},
           {"symbol:src/a.rs#alphaWork", true},
           {"file:src/b.ts", false},
           {"symbol:src/b.ts#betaWork", false},
           {"file:src/c.py", false},
           {"symbol:src/c.py#gammaWork", false},
           {"symbol:src/d.go#DeltaWork", true},
           {"file:src/bin.rs", false}})
    EXPECT_EQ(has(nodes, id), kept) << id;

  reindex(jobs::JobMode::Full);
  const auto full = line_files(kg);
  for (const auto& [name, was] : incremental) {
    EXPECT_EQ(full.at(name).bytes, was.bytes) << name;
    EXPECT_EQ(full.at(name).inode, was.inode) << name << " was written again by the full reindex";
  }
  kg_engine::forget("rr4");
}

// The features source stands above the graph: the pipeline runs it only
// once the composition installs it, right after the people source.
class StandInFeaturesSource final : public sources::RegisteredSource {
 public:
  StandInFeaturesSource() : RegisteredSource("features") {}
  Result<sources::SourceOutput> collect(const sources::SourceContext&) const override {
    return sources::SourceOutput{};
  }
};

TEST(KgPipelineSources, TheFeaturesSourceRunsOnlyOnceInstalledAfterPeople) {
  auto ids = [] {
    std::vector<std::string> out;
    for (const auto* s : source_list()) out.emplace_back(s->id());
    return out;
  };
  set_features_source(nullptr);
  const auto without = ids();
  EXPECT_EQ(std::count(without.begin(), without.end(), "features"), 0);
  const StandInFeaturesSource stand_in;
  set_features_source(&stand_in);
  const auto with = ids();
  set_features_source(nullptr);
  ASSERT_EQ(with.size(), without.size() + 1);
  const auto people = std::find(with.begin(), with.end(), "people");
  ASSERT_NE(people, with.end());
  ASSERT_NE(people + 1, with.end());
  EXPECT_EQ(*(people + 1), "features");
}

}  // namespace
}  // namespace rez::kg_jobs
