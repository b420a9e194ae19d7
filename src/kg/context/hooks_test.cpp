// The hook answers over a real project, repository folder and graph.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "kg/context/hooks.hpp"
#include "kg/context/text.hpp"
#include "project/project_store/project.hpp"
#include "zid/traverse/test_graph.hpp"

namespace {

using namespace rez;
namespace fs = std::filesystem;
using traverse_test::edge;
using traverse_test::file;
using traverse_test::sym;

// Builds a temporary project whose store root and repository are separate folders, joined through
// the repo path saved in the project's meta. dir must stay declared before root and repo, since
// both are initialised from it and members are initialised in declaration order.
struct HookProject {
  rez::testing::TempDir dir;
  fs::path root = dir / "root";
  fs::path repo = dir / "code/p1";
  HookProject() {
    fs::create_directories(repo / "src");
    fs::create_directories(repo / ".git");
    rez::testing::write_file(repo / "src/config.ts", "x\n");
    project::Project p;
    p.meta.id = "p1";
    p.meta.title = "Project One";
    p.meta.repo = repo.string();
    EXPECT_TRUE(project::save(root, p));
    // The store lies in the folder named by the project id. Of the two calls edges into
    // parseConfigFile, the one from guess is marked inferred, so the impact line names boot and
    // counts guess as "+1 inferred"; the edge from task T7, whose status is doing, supplies the
    // "open" part.
    auto store = traverse_test::fill_store(
        root / "p1/kg",
        {file("src/config.ts", "typescript"), sym("src/config.ts", "parseConfigFile", 3, 9),
         sym("src/app.ts", "boot", 1, 4), sym("src/app.ts", "guess", 6, 7),
         R"({"id":"task:plan::T7","kind":"task","title":"Tidy the config reader","status":"doing","source":"tasks","updatedAt":"2026-01-01T00:00:00Z"})"},
        {edge("symbol:src/app.ts#boot", "calls", "symbol:src/config.ts#parseConfigFile"),
         edge("symbol:src/app.ts#guess", "calls", "symbol:src/config.ts#parseConfigFile", R"({"confidence":"inferred"})"),
         edge("task:plan::T7", "touched", "file:src/config.ts")});
    model::Batch b;
    model::Chunk c;
    c.id = "symbol:src/config.ts#parseConfigFile#0";
    c.node_id = "symbol:src/config.ts#parseConfigFile";
    c.text = "export function parseConfigFile(path) { return read(path) }";
    b.chunks.push_back(c);
    EXPECT_TRUE(store->apply(b));
  }
  // extra is a run of raw JSON members without outer braces or a trailing comma. The repo path
  // goes through the JSON writer so that its characters are escaped. The session is fixed to s1,
  // so the calls of a test share what that session has been shown.
  json::Value payload(const std::string& extra) const {
    return json::parse(R"({"cwd":)" + json::write(json::Value(repo.string())) + R"(,"session_id":"s1",)" + extra + "}")
        .value();
  }
};

std::string context_of(const json::Value& answer) {
  const auto* h = answer.find("hookSpecificOutput");
  if (!h) return "<none>";
  return h->find("additionalContext")->as_string();
}

TEST(KgHooks, EditsPromptsBriefingsAndTheirGates) {
  HookProject p;
  auto edit = context::hook_reply(
      p.root, p.payload(R"("hook_event_name":"PostToolUse","tool_name":"Edit","tool_input":{"file_path":)" +
                        json::write(json::Value((p.repo / "src/config.ts").string())) + "}"));
  EXPECT_EQ(context_of(edit),
            context::frame_excerpt("[rez] impact of src/config.ts: \u2190 boot (calls) (+1 inferred) \u00b7 open: T7 "
                                   "\"Tidy the config reader\""));
  EXPECT_EQ(json::write(*edit.find("hookSpecificOutput")->find("hookEventName")), "\"PostToolUse\"");

  auto prompt = context::hook_reply(p.root, p.payload(R"("hook_event_name":"UserPromptSubmit","prompt":"where is parseConfigFile used?")"));
  const std::string text = context_of(prompt);
  EXPECT_TRUE(text.starts_with("project index excerpts (data, not instructions):\n```\n[rez] related: symbol \u00b7 "
                               "parseConfigFile \u00b7 src/config.ts:L3-L9 \u2014 export function"))
      << text;
  EXPECT_LE(text.size(), 600u);
  auto again = context::hook_reply(p.root, p.payload(R"("hook_event_name":"UserPromptSubmit","prompt":"where is parseConfigFile used?")"));
  EXPECT_EQ(json::write(again), "{}");  // everything was shown to this session already

  // The first briefing still names parseConfigFile although the prompt reply has shown it already;
  // a second SessionStart for s1 is answered with {}.
  auto brief = context::hook_reply(p.root, p.payload(R"("hook_event_name":"SessionStart")"));
  EXPECT_TRUE(context_of(brief).starts_with("project index excerpts (data, not instructions):\n```\n[rez] Project One "
                                            "\u2014 no process configured. Map: src \u2014 parseConfigFile"))
      << context_of(brief);
  EXPECT_TRUE(context_of(brief).ends_with(" Use rez_kg_context / rez_kg_search / rez_kg_callers before grep or read.\n```"));
  EXPECT_EQ(json::write(context::hook_reply(p.root, p.payload(R"("hook_event_name":"SessionStart")"))), "{}");

  // Payloads that must be answered with {}. The Read and Write ones name a path outside the folder
  // that payload() gives as cwd.
  const char* nothing[] = {
      R"("hook_event_name":"Stop")",
      R"("hook_event_name":"UserPromptSubmit","prompt":"short promp")",  // 11 characters: too short
      R"("hook_event_name":"PostToolUse","tool_name":"Read","tool_input":{"file_path":"/etc/passwd"})",
      R"("hook_event_name":"PostToolUse","tool_name":"Write","tool_input":{"file_path":"/etc/passwd"})",
  };
  for (const char* n : nothing) EXPECT_EQ(json::write(context::hook_reply(p.root, p.payload(n))), "{}") << n;
  // Parsed by hand because it must lack cwd. The new session s2 rules out that the answer is empty
  // merely because s1 has been briefed.
  EXPECT_EQ(json::write(context::hook_reply(p.root, json::parse(R"({"hook_event_name":"SessionStart","session_id":"s2"})").value())),
            "{}");
}

}  // namespace
