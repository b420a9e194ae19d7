// A stack's flows applied to a repository folder, and the create-only
// writer under them: what counts as already there, what is left alone and
// why, and the files the tree carries.
#include <gtest/gtest.h>

#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "files/run_scripts/run_file.hpp"
#include "planning/stack_flow/stack_flow.hpp"

namespace rez::stack_flow {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNow = "2026-01-01T00:00:00Z";

// "<kind> <id>: <reason>" of every skipped flow.
std::vector<std::string> skipped_lines(const StackFlowOutcome& o) {
  std::vector<std::string> out;
  for (const auto& s : o.skipped) out.push_back(s.kind + " " + s.id + ": " + s.reason.value_or(""));
  return out;
}

// The names in a folder that look like a writer's temporary file.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().filename().string());
  return out;
}

StackFlowOutcome apply_supabase(const fs::path& repo) {
  return apply(repo, "p2", build_bundle("supabase", repo), kNow);
}

TEST(StackFlowApply, ASecondApplyFindsEverythingThere) {
  testing::TempDir repo;
  const StackFlowOutcome first = apply_supabase(repo.path());
  EXPECT_EQ(first.written.size(), 7u);
  EXPECT_TRUE(first.skipped.empty()) << skipped_lines(first).front();
  const StackFlowOutcome again = apply_supabase(repo.path());
  EXPECT_TRUE(again.written.empty());
  const std::string same = "already there with this content";
  EXPECT_EQ(skipped_lines(again),
            (std::vector<std::string>{"loop supabase-migration: " + same, "automation supabase-migration-check: " + same,
                                      "guarded supabase-db-push-dev: " + same, "guarded supabase-db-push-prod: " + same,
                                      "guarded supabase-functions-deploy: " + same,
                                      "script supabase-migration-check-run: " + same,
                                      "agents supabase: the supabase region is already there"}));
}

// What the owner may change of a written flow without it counting as other
// content: an automation's switch, stamps and proposal; a loop's trailing
// white space.
TEST(StackFlowApply, WhatCountsAsAlreadyThere) {
  const std::string same = "already there with this content";
  const std::string other = "a file with other content is there: left as it is";
  struct Case {
    const char* what;
    const char* file;  // below .rez
    const char* from;  // replaced in the written file by `to`
    const char* to;
    const char* kind;
    std::string want;
  } cases[] = {
      {"switched on", "automations/auto_supabasemig.json", "\"enabled\": false", "\"enabled\": true", "automation", same},
      {"new stamps", "automations/auto_supabasemig.json", kNow.data(), "2030-05-05T00:00:00Z", "automation", same},
      {"renamed", "automations/auto_supabasemig.json", "\"name\": \"", "\"name\": \"My ", "automation", other},
      {"white space at the end", "loops/supabase-migration.json", "\n", "\n\n  \n", "loop", same},
      {"another stage", "loops/supabase-migration.json", "\"id\"", "\"id\" ", "loop", other},
  };
  for (const auto& c : cases) {
    testing::TempDir repo;
    ASSERT_TRUE(apply_supabase(repo.path()).skipped.empty());
    const fs::path file = repo / ".rez" / c.file;
    std::string text = testing::read_file(file);
    const auto at = std::string_view(c.from) == "\n" ? text.rfind('\n') : text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.what;
    text.replace(at, std::strlen(c.from), c.to);
    testing::write_file(file, text);
    std::string got;
    for (const auto& s : apply_supabase(repo.path()).skipped)
      if (s.kind == c.kind) got = s.reason.value_or("");
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(testing::read_file(file), text) << c.what;
  }
}

TEST(StackFlowApply, WhatIsLeftAlone) {
  {
    // A run file whose scripts are not a list: every run entry left out.
    testing::TempDir repo;
    testing::write_file(repo / ".rez/run.json", R"({"scripts":{}})");
    const StackFlowOutcome o = apply_supabase(repo.path());
    int run_entries = 0;
    for (const auto& s : o.skipped) {
      if (s.path != ".rez/run.json") continue;
      ++run_entries;
      EXPECT_EQ(s.reason.value_or(""),
                ".rez/run.json is not valid JSON with a \"scripts\" list: left as it is, fix it by hand first");
    }
    EXPECT_EQ(run_entries, 4);
    EXPECT_EQ(testing::read_file(repo / ".rez/run.json"), R"({"scripts":{}})");
  }
  {
    // A file where the loops folder should be.
    testing::TempDir repo;
    testing::write_file(repo / ".rez/loops", "not a folder");
    const StackFlowOutcome o = apply_supabase(repo.path());
    ASSERT_FALSE(o.skipped.empty());
    EXPECT_EQ(skipped_lines(o).front(),
              "loop supabase-migration: .rez/loops is a link or a file, not a folder: left alone");
  }
  {
    // A stack this build carries nothing of.
    testing::TempDir repo;
    const StackFlowOutcome o = apply(repo.path(), "p2", StackFlowBundle{"flutter", {}, {}}, kNow);
    EXPECT_TRUE(o.written.empty() && o.skipped.empty());
    EXPECT_EQ(o.notes, std::vector<std::string>{"this build of REZ does not carry the flutter flows yet: nothing was written"});
    EXPECT_TRUE(fs::is_empty(repo.path()));
  }
}

// The apply writes the run file under the lock the run-scripts edits take:
// entries added by edits running beside it are all kept, and its own land
// too. An apply that cannot get the lock in time leaves the entries out.
TEST(StackFlowApply, TheRunFileIsSharedWithItsEdits) {
  testing::TempDir repo;
  testing::write_file(repo / ".rez/run.json", R"({"scripts":[]})");
  std::vector<std::thread> editors;
  for (int i = 0; i < 8; ++i)
    editors.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) {
        auto r = run_scripts::edit_run_file(repo.path(), [&](json::Array entries) {
          entries.push_back(json::Object{{"id", "e" + std::to_string(i) + "-" + std::to_string(k)}});
          return Result<json::Array, run_scripts::RunScriptError>(std::move(entries));
        });
        EXPECT_TRUE(r.has_value());
      }
    });
  const StackFlowOutcome o = apply_supabase(repo.path());
  for (auto& t : editors) t.join();
  int run_entries = 0;
  for (const auto& w : o.written) run_entries += w.path == ".rez/run.json";
  EXPECT_EQ(run_entries, 4) << (skipped_lines(o).empty() ? "" : skipped_lines(o).front());
  auto doc = json::parse(testing::read_file(repo / ".rez/run.json"));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->find("scripts")->as_array().size(), 84u);

  testing::TempDir held_repo;
  const auto before = run_scripts::set_edit_wait_limit(std::chrono::milliseconds(50));
  {
    auto hold = run_scripts::hold_run_file(held_repo.path());
    ASSERT_TRUE(hold.has_value());
    std::thread other([&] {
      const StackFlowOutcome late = apply_supabase(held_repo.path());
      for (const auto& s : late.skipped)
        if (s.path == ".rez/run.json")
          EXPECT_EQ(s.reason.value_or(""),
                    "another edit of .rez/run.json is still running \u2014 try again in a moment");
    });
    other.join();
  }
  run_scripts::set_edit_wait_limit(before);
  EXPECT_FALSE(fs::exists(held_repo / ".rez/run.json"));
}

// AGENTS.md: read up to 1 MiB, the region set off by one blank line.
TEST(StackFlowApply, TheAgentsRegion) {
  const std::string region_start = "<!-- rez:stack-flow supabase begin -->";
  struct Case {
    std::string before;
    std::string want_prefix;  // what the file begins with afterwards; empty: left alone
  } cases[] = {
      {"# Rules\nkeep it short", "# Rules\nkeep it short\n\n" + region_start},
      {"# Rules\n", "# Rules\n\n" + region_start},
      {"# Rules\n\n", "# Rules\n\n" + region_start},
      {std::string(1048576, 'x'), std::string(1048576, 'x') + "\n\n" + region_start},
      {std::string(1048577, 'x'), ""},
  };
  for (const auto& c : cases) {
    testing::TempDir repo;
    testing::write_file(repo / "AGENTS.md", c.before);
    const StackFlowOutcome o = apply_supabase(repo.path());
    const std::string after = testing::read_file(repo / "AGENTS.md");
    if (c.want_prefix.empty()) {
      EXPECT_EQ(after, c.before);
      EXPECT_EQ(skipped_lines(o).back(), "agents supabase: AGENTS.md is over 1 MB: left alone");
      continue;
    }
    EXPECT_EQ(after.substr(0, c.want_prefix.size()), c.want_prefix) << c.before.substr(0, 20);
    EXPECT_TRUE(after.ends_with("<!-- rez:stack-flow supabase end -->\n"));
  }
}

TEST(StackFlowCreateOnly, WritesOnlyWhereNothingIs) {
  testing::TempDir dir;
  testing::write_file(dir / "file.json", "mine");
  fs::create_directory(dir / "folder");
  for (const char* name : {"file.json", "folder"}) {
    const CreateOutcome o = write_text_if_absent(dir / name, "new");
    EXPECT_EQ(o.done, Created::AlreadyThere) << name << " " << o.failure;
  }
  EXPECT_EQ(testing::read_file(dir / "file.json"), "mine");
  EXPECT_EQ(write_text_if_absent(dir / "new.md", "text  \n\n").done, Created::Written);
  EXPECT_EQ(testing::read_file(dir / "new.md"), "text\n");
  // Two writers of one new path: one writes, the other finds it there, and
  // the file is the winner's whole.
  for (int round = 0; round < 20; ++round) {
    const fs::path p = dir / ("race-" + std::to_string(round));
    const std::string a(200000, 'a'), b(200000, 'b');
    CreateOutcome oa, ob;
    std::thread ta([&] { oa = create_if_absent(p, a); });
    std::thread tb([&] { ob = create_if_absent(p, b); });
    ta.join();
    tb.join();
    ASSERT_TRUE(oa.done && ob.done) << oa.failure << ob.failure;
    EXPECT_NE(*oa.done, *ob.done);
    const std::string got = testing::read_file(p);
    EXPECT_EQ(got, *oa.done == Created::Written ? a : b);
  }
  EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
  EXPECT_TRUE(tmp_sibling_path(dir / "x.json").filename().string().starts_with("x.json."));
  EXPECT_TRUE(tmp_sibling_path(dir / "x.json").string().ends_with(".tmp"));
}

TEST(StackFlowTree, TheFilesEachStackFinds) {
  EXPECT_TRUE(embedded_flow_file("convex", "loop", "web-release"));
  EXPECT_FALSE(embedded_flow_file("flutter", "loop", "web-release"));
  EXPECT_FALSE(embedded_flow_file("convex", "loops", "convex-change"));
  EXPECT_TRUE(embedded_flow_file("convex", "loop", "convex-change"));
  EXPECT_FALSE(embedded_flow_file("rails", "loop", "convex-change"));
  EXPECT_FALSE(embedded_flow_file("convex", "widget", "convex-change"));
  for (const char* s : {"flutter", "convex", "supabase"}) {
    EXPECT_TRUE(is_known(s));
    ASSERT_TRUE(stack_set(s)) << s;
  }
  for (const char* s : {"Flutter", "", "rails"}) {
    EXPECT_FALSE(is_known(s));
    EXPECT_FALSE(stack_set(s)) << s;
  }
}

}  // namespace
}  // namespace rez::stack_flow
