// The plan's routes on the real kivd over real HTTP: a guide built step by
// step and block by block, read back as the outline, and many clients adding
// steps to one project at once, in both project layouts.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "fixture.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/project.hpp"
#include "v2/project_records/records.hpp"

using namespace rez;
using namespace rez::kivd_fixture;
namespace fs = std::filesystem;

namespace {

// A project made on disk the way the service stores a new one: a folder
// store, or with `plain` a plain project.json.
void make_project(const fs::path& root, const std::string& id, const std::string& title, bool plain) {
  if (plain)
    rez::env::set_process("REZ_STORE_FORMAT", "1");
  else
    rez::env::unset_process("REZ_STORE_FORMAT");
  project::Project p;
  p.meta.id = id;
  p.meta.title = title;
  fs::create_directories(root);
  auto saved = project::save(root, p);
  rez::env::unset_process("REZ_STORE_FORMAT");
  ASSERT_TRUE(saved) << saved.error().message;
  ASSERT_EQ(fs::exists(root / id / "rez.json"), !plain);
}

std::string text(const Answer& a) { return std::to_string(a.status) + " " + a.body; }

class PlanOverHttp : public ::testing::TestWithParam<bool> {};

}  // namespace

// Steps and blocks as a client builds them on a project it just made: ids,
// the block check's refusal, a move to the start, the outline, and the
// refused empty patch.
TEST_P(PlanOverHttp, BuildsAGuideAndReadsItsOutline) {
  const bool plain = GetParam();
  Served svc(plain ? std::map<std::string, std::string>{{"REZ_STORE_FORMAT", "1"}}
                   : std::map<std::string, std::string>{});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  Answer made = svc.call("POST", "/api/projects", R"({"id":"demo","title":"Demo"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  ASSERT_EQ(fs::exists(svc.home.root() / "demo" / "rez.json"), !plain);

  EXPECT_EQ(text(svc.call("POST", "/api/projects/demo/steps", R"({"title":"Intro"})")), R"(200 {"stepId":"stp_1"})");
  EXPECT_EQ(text(svc.call("POST", "/api/projects/demo/blocks", R"({"stepId":"stp_1","type":"Heading"})")),
            R"(400 {"error":"unknown block type 'Heading'. Known types: heading, text, list, callout, table, image, )"
            R"(svg, divider, checklist, slot, code, command, sketch, expect, check, knowledge, task"})");
  EXPECT_EQ(text(svc.call("POST", "/api/projects/demo/blocks",
                          R"({"stepId":"stp_1","type":"text","props":{"text":"one"}})")),
            R"(200 {"blockId":"blk_1"})");
  EXPECT_EQ(text(svc.call("POST", "/api/projects/demo/blocks",
                          R"({"stepId":"stp_1","type":"text","props":{"text":"two"}})")),
            R"(200 {"blockId":"blk_2"})");
  EXPECT_EQ(text(svc.call("POST", "/api/projects/demo/blocks/blk_2/move", R"({"after":"start"})")),
            R"(200 {"ok":true,"stepId":"stp_1"})");
  Answer outline = svc.call("GET", "/api/projects/demo/outline");
  ASSERT_EQ(outline.status, 200u) << outline.body;
  EXPECT_EQ(json::write(*outline.json().find("steps")),
            R"([{"id":"stp_1","title":"Intro","blocks":[{"id":"blk_2","type":"text"},{"id":"blk_1","type":"text"}]}])");
  EXPECT_EQ(*outline.json().find("partsCount"), json::Value(0u));
  EXPECT_EQ(*outline.json().find("meta")->find("id"), json::Value("demo"));
  EXPECT_EQ(text(svc.call("PATCH", "/api/projects/demo/steps/stp_1", "{}")),
            R"x(400 {"error":"nothing to update — send title (a non-empty string) and/or eyebrow (a string, or null to clear)"})x");

  // Unknown things answer 404 with their sentence; the project's journal
  // holds one entry per change that went through, none for the refusals.
  EXPECT_EQ(text(svc.call("GET", "/api/projects/nope/outline")), R"(404 {"error":"no such project: nope"})");
  EXPECT_EQ(text(svc.call("DELETE", "/api/projects/demo/blocks/blk_9")), R"(404 {"error":"no such block: blk_9"})");
  auto entries = changelog::read_all(svc.home.root(), "demo");
  ASSERT_TRUE(entries) << entries.error().message;
  std::vector<std::string> tools;
  for (const auto& e : *entries) tools.push_back(e.find("tool")->as_string());
  EXPECT_EQ(tools, (std::vector<std::string>{"project_create", "repo_init", "step_add", "block_add", "block_add",
                                             "block_move"}));
}

// Eight clients add steps to one project at once: every step is in the
// document, each under its own id, and the journal holds one entry per
// request, each with its own sequence number or id.
TEST_P(PlanOverHttp, ConcurrentStepAddsAllSurviveWithOneEntryEach) {
  const bool plain = GetParam();
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  make_project(svc.home.root(), "busy", "Busy", plain);

  constexpr int kClients = 8, kEach = 6;
  std::vector<std::vector<std::string>> got(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        const std::string title = "c" + std::to_string(c) + "-" + std::to_string(i);
        Answer a = svc.call("POST", "/api/projects/busy/steps", R"({"title":")" + title + R"("})");
        got[c].push_back(a.status == 200 ? a.json().find("stepId")->as_string() + "=" + title : text(a));
      }
    });
  for (auto& t : clients) t.join();

  std::set<std::string> answered;
  for (const auto& list : got)
    for (const auto& s : list) {
      EXPECT_TRUE(s.starts_with("stp_")) << s;
      answered.insert(s);
    }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kClients * kEach)) << "every request got its own id";

  auto p = project::get(svc.home.root(), "busy");
  ASSERT_TRUE(p) << p.error().message;
  std::set<std::string> stored;
  for (const auto& s : p->steps) stored.insert(s.id + "=" + s.title);
  EXPECT_EQ(stored, answered) << "every step the clients were told of is stored";

  auto entries = changelog::read_all(svc.home.root(), "busy");
  ASSERT_TRUE(entries) << entries.error().message;
  std::set<std::string> marks, ids;
  for (const auto& e : *entries) {
    EXPECT_EQ(*e.find("tool"), json::Value("step_add"));
    marks.insert(json::write(*e.find(plain ? "seq" : "id")));
    ids.insert(e.find("args")->find("id")->as_string());
  }
  EXPECT_EQ(entries->size(), static_cast<std::size_t>(kClients * kEach));
  EXPECT_EQ(marks.size(), entries->size()) << "no two entries share a mark";
  EXPECT_EQ(ids.size(), entries->size());
}

// Eight clients each patch a meta key of their own and add steps, all at
// once: the settings patch and the step edit write one document, so neither
// may save over the other. Every key ends with its client's last value,
// every step is stored, and each request is one journal entry.
TEST_P(PlanOverHttp, MetaPatchesAndStepAddsAtOnceLoseNothing) {
  const bool plain = GetParam();
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  make_project(svc.home.root(), "mixed", "Mixed", plain);
  const std::vector<std::string> keys{"summary", "badgeColor", "groupId", "memoryBank",
                                      "appDir",  "forkedFrom", "creating", "docsFolder"};
  constexpr int kRounds = 4;
  std::vector<std::vector<std::string>> failures(keys.size());
  std::vector<std::set<std::string>> added(keys.size());
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < keys.size(); ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRounds; ++i) {
        Answer m = svc.call("POST", "/api/projects/mixed/meta",
                            "{\"" + keys[c] + "\":\"" + keys[c] + std::to_string(i) + "\"}");
        if (m.status != 200) failures[c].push_back(text(m));
        Answer s = svc.call("POST", "/api/projects/mixed/steps", R"({"title":"t"})");
        if (s.status == 200)
          added[c].insert(s.json().find("stepId")->as_string());
        else
          failures[c].push_back(text(s));
      }
    });
  for (auto& t : clients) t.join();
  for (std::size_t c = 0; c < keys.size(); ++c) EXPECT_TRUE(failures[c].empty()) << failures[c].front();

  auto p = project::get_meta(svc.home.root(), "mixed");
  ASSERT_TRUE(p) << p.error().message;
  const json::Value meta = project::meta_to_value(*p);
  for (const auto& key : keys)
    EXPECT_EQ(meta.find(key) ? *meta.find(key) : json::Value(), json::Value(key + std::to_string(kRounds - 1))) << key;
  auto whole = project::get(svc.home.root(), "mixed");
  ASSERT_TRUE(whole) << whole.error().message;
  std::set<std::string> stored;
  for (const auto& s : whole->steps) stored.insert(s.id);
  std::size_t total = 0;
  for (const auto& set : added) {
    total += set.size();
    for (const auto& id : set) EXPECT_TRUE(stored.contains(id)) << id;
  }
  EXPECT_EQ(stored.size(), total);

  auto entries = changelog::read_all(svc.home.root(), "mixed");
  ASSERT_TRUE(entries) << entries.error().message;
  EXPECT_EQ(entries->size(), keys.size() * kRounds * 2);
  std::set<std::string> marks;
  for (const auto& e : *entries) marks.insert(json::write(*e.find(plain ? "seq" : "id")));
  EXPECT_EQ(marks.size(), entries->size());
}

// kivd killed while clients add steps: after a restart the document reads,
// every step a client was told of is in it with its journal entry, every
// changelog line but a torn last one parses, and the next step's entry
// starts on a line of its own.
TEST_P(PlanOverHttp, KilledMidStreamEveryAcknowledgedStepSurvives) {
  const bool plain = GetParam();
  Home home;
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(),
                                         "--port", "0"};
  const std::map<std::string, std::string> env = {{"MACHINE_TOKEN", kToken}};
  std::set<std::string> acknowledged;
  {
    Child k(home, args, env);
    auto info = wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    const std::uint16_t port = port_of(*info);
    ASSERT_TRUE(wait_healthy(port)) << k.err();
    make_project(home.root(), "kill", "Kill", plain);

    std::mutex mu;
    std::atomic<bool> stop = false;
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
      clients.emplace_back([&, c] {
        for (int i = 0; !stop; ++i) {
          auto a = request(port, "POST", "/api/projects/kill/steps", "127.0.0.1", {{"x-rez-token", kToken}},
                           R"({"title":"c)" + std::to_string(c) + "-" + std::to_string(i) + R"("})");
          if (!a) return;  // the service is gone
          if (a->status == 200) {
            std::lock_guard lk(mu);
            acknowledged.insert(a->json().find("stepId")->as_string());
          }
        }
      });
    while (true) {
      {
        std::lock_guard lk(mu);
        if (acknowledged.size() >= 20) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    k.signal(SIGKILL);
    EXPECT_EQ(k.wait(), 128 + SIGKILL);
    stop = true;
    for (auto& t : clients) t.join();
  }

  // A torn last line, as a write cut short would leave it.
  fs::path log = home.root() / "kill" / "changelog.jsonl";
  if (!plain)
    for (const auto& e : fs::directory_iterator(home.root() / "kill" / "log")) log = e.path();
  { std::ofstream(log, std::ios::app) << R"({"seq":99,"to)"; }

  fs::remove(home.data() / "kivd.json");
  Child again(home, args, env);
  auto info = wait_info(home.data());
  ASSERT_TRUE(info) << again.err();
  const std::uint16_t port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port)) << again.err();
  auto next = request(port, "POST", "/api/projects/kill/steps", "127.0.0.1", {{"x-rez-token", kToken}},
                      R"({"title":"after"})");
  ASSERT_TRUE(next);
  ASSERT_EQ(next->status, 200u) << next->body;

  auto p = project::get(home.root(), "kill");
  ASSERT_TRUE(p) << p.error().message;
  std::set<std::string> stored;
  for (const auto& s : p->steps) stored.insert(s.id);
  for (const auto& id : acknowledged) EXPECT_TRUE(stored.contains(id)) << id << " was acknowledged but is gone";

  std::ifstream in(log);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_GE(lines.size(), 2u);
  std::set<std::string> journalled;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto v = json::parse(lines[i]);
    if (!v) {
      // Only the torn line (ours, or one the kill cut short with ours
      // behind it) may fail, and the next entry came on a line of its own.
      EXPECT_EQ(i + 2, lines.size()) << "line " << i + 1 << " does not parse: " << lines[i];
      EXPECT_TRUE(lines[i].ends_with(R"({"seq":99,"to)")) << lines[i];
      continue;
    }
    journalled.insert(v->find("args")->find("id")->as_string());
  }
  EXPECT_NE(lines.back().find(R"("title":"after")"), std::string::npos) << lines.back();
  for (const auto& id : acknowledged) EXPECT_TRUE(journalled.contains(id)) << id << " has no journal entry";
  auto entries = changelog::read_all(home.root(), "kill");
  ASSERT_TRUE(entries) << entries.error().message;
  EXPECT_EQ(entries->size(), journalled.size()) << "readers skip only the torn line";
  again.signal(SIGINT);
  EXPECT_EQ(again.wait(), 0) << again.err().substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PlanOverHttp, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Plain" : "FolderStore"; });
