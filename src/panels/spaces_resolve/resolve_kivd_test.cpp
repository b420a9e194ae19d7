// What a workspace changes for a project, asked of a real kivd: the resolve
// route and the look a terminal pane opens with, over a workspace document
// written as the window's spaces leave it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;
namespace fs = std::filesystem;

// "Work" holds p1 (typed "Team"), selected; two looks, zsh's own look.
void write_resolve_spaces(const Served& svc, const std::string& space_overrides) {
  const fs::path root = svc.home.root();
  const json::Value spaces = json::parse(R"([{"id":"sp_work0001","name":"Work","typeId":"st_team0001",)"
                                         R"("members":[{"projectId":"p1"}],"overrides":)" +
                                         space_overrides + "}]")
                                 .value();
  const json::Value types =
      json::parse(R"([{"id":"st_team0001","name":"Team","overrides":{"look":"warm","docFormat":"md"}}])").value();
  const bool split = fs::exists(root / "workspace.local.json");
  const fs::path main = root / (split ? "workspace.local.json" : "workspace.json");
  json::Value doc = json::parse(rez::testing::read_file(main)).value();
  auto& o = doc.as_object();
  json::Value ui = o.find("ui") && o.find("ui")->is_object() ? *o.find("ui") : json::Value(json::Object{});
  ui.as_object().set("selectedSpaceId", "sp_work0001");
  o.set("ui", std::move(ui));
  json::Value terminal =
      o.find("terminal") && o.find("terminal")->is_object() ? *o.find("terminal") : json::Value(json::Object{});
  terminal.as_object().set("looks", json::parse(R"([{"id":"warm","name":"Warm","fontSize":13},)"
                                                R"({"id":"cool","name":"Cool"}])")
                                        .value());
  terminal.as_object().set("defaultLook", "cool");
  o.set("terminal", std::move(terminal));
  if (split) {
    rez::testing::write_file(root / "workspace/spaces.json", json::write(spaces));
    rez::testing::write_file(root / "workspace/space-types.json", json::write(types));
  } else {
    o.set("spaces", spaces);
    o.set("spaceTypes", types);
  }
  rez::testing::write_file(main, json::write(doc));
}

struct ResolveOverHttp : ::testing::Test {
  Served svc;
  void SetUp() override {
    ASSERT_TRUE(svc.healthy) << svc.k.err();
    for (const char* p : {R"({"id":"p1","title":"P1","repo":false})", R"({"id":"p2","title":"P2","repo":false})"})
      ASSERT_EQ(svc.call("POST", "/api/projects", p).status, 200u);
    // The stored document as the window saves it, before the spaces go in.
    Answer got = svc.call("GET", "/api/config");
    ASSERT_EQ(got.status, 200u) << got.body;
    auto put = request(svc.port, "PUT", "/api/config", "127.0.0.1", {{"x-rez-token", kToken}, {"x-rez-client", "ui"}},
                       json::write(member(got.json(), "config")));
    ASSERT_TRUE(put && put->status == 200u) << (put ? put->body : "no answer");
  }
};

TEST_F(ResolveOverHttp, RefusalsInTheirOwnWords) {
  struct Case {
    const char* target;
    unsigned status;
    const char* body;
  };
  const Case cases[] = {
      {"/api/spaces/resolve", 400, R"({"error":"project is required: ?project=<id>"})"},
      {"/api/spaces/resolve?project=%20&space=all", 400, R"({"error":"project is required: ?project=<id>"})"},
      {"/api/spaces/resolve?project=nope", 404, R"({"error":"no such project: nope"})"},
      {"/api/spaces/resolve?project=p1&space=sp_nope", 404, R"({"error":"no such workspace 'sp_nope'"})"},
      {"/api/terminal/look?shell=a%20b", 400,
       R"({"error":"shell: 'a b' is not a shell id; use a shell id, auto or none."})"},
      {"/api/terminal/look?shell=zsh!", 400,
       R"({"error":"shell: 'zsh!' is not a shell id; use a shell id, auto or none."})"},
      {"/api/terminal/look?project=nope", 404, R"({"error":"no such project: nope"})"},
      {"/api/terminal/look?project=p1&space=sp_nope", 404, R"({"error":"no such workspace 'sp_nope'"})"},
  };
  for (const Case& c : cases) {
    Answer a = svc.call("GET", c.target);
    EXPECT_EQ(a.status, c.status) << c.target << " " << a.body;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
}

TEST_F(ResolveOverHttp, WhatTheSelectedWorkspaceChangesForItsMember) {
  write_resolve_spaces(svc, R"({"shell":"pwsh","graphEnabled":false,"views":{"hidden":{"git":true}},)"
                            R"("open":{"terminals":[{"profile":"shell"},{"profile":"shell","runScriptId":"package.json:.:dev"}]}})");
  Answer in = svc.call("GET", "/api/spaces/resolve?project=p1");
  ASSERT_EQ(in.status, 200u) << in.body;
  const json::Value r = in.json();
  EXPECT_EQ(str(r, "spaceId"), "sp_work0001");
  EXPECT_EQ(json::write(member(r, "member")), "true");
  EXPECT_EQ(json::write(member(r, "graph")),
            R"({"value":false,"source":"space","label":"This workspace","shadowed":[{"value":true,"source":"default"}]})");
  EXPECT_EQ(str(member(r, "look"), "value"), "warm");
  EXPECT_EQ(str(member(r, "look"), "label"), "Workspace type “Team”");
  EXPECT_EQ(str(member(r, "docFormat"), "value"), "md");
  EXPECT_EQ(str(member(r, "docFormat"), "source"), "spaceType");
  EXPECT_EQ(json::write(member(r, "views")), R"([{"id":"git","label":"Git","hidden":true,"source":"space"}])");
  // A terminal without a script opens; p1 has no repository, so no script is found.
  EXPECT_EQ(json::write(member(member(r, "open"), "terminals")),
            R"([{"profile":"shell","source":"space","found":true},)"
            R"({"profile":"shell","runScriptId":"package.json:.:dev","source":"space","found":false}])");
  // A Windows shell is an id this machine lacks: passed over and said so.
  EXPECT_NE(str(member(r, "shell"), "source"), "space");
  EXPECT_NE(json::write(member(r, "unavailable")).find(R"({"kind":"shell","id":"pwsh","why":"PowerShell 7 is not installed here"})"),
            std::string::npos)
      << json::write(member(r, "unavailable"));

  // p2 is not in Work; "all" applies nothing to anyone.
  for (const char* target : {"/api/spaces/resolve?project=p2", "/api/spaces/resolve?project=p1&space=all"}) {
    Answer out = svc.call("GET", target);
    ASSERT_EQ(out.status, 200u) << out.body;
    EXPECT_EQ(json::write(member(out.json(), "member")), "false") << target;
    EXPECT_EQ(str(member(out.json(), "look"), "value"), "cool") << target;
    EXPECT_EQ(str(member(out.json(), "look"), "source"), "global") << target;
    EXPECT_EQ(json::write(member(out.json(), "views")), "[]");
  }

  // The pane's look: the type's body for p1; without a project only the
  // machine's levels, and no shell for an agent tab.
  Answer pane = svc.call("GET", "/api/terminal/look?project=p1&shell=none");
  ASSERT_EQ(pane.status, 200u) << pane.body;
  EXPECT_EQ(pane.body, R"({"look":{"value":"warm","source":"spaceType","label":"Workspace type “Team”",)"
                       R"("shadowed":[{"value":"cool","source":"global"}]},)"
                       R"("definition":{"id":"warm","name":"Warm","fontSize":13},"shell":null,"unavailable":[]})");
  for (const char* target : {"/api/terminal/look?shell=none", "/api/terminal/look?project=__settings__"}) {
    Answer bare = svc.call("GET", target);
    ASSERT_EQ(bare.status, 200u) << bare.body;
    EXPECT_EQ(bare.body, R"({"look":{"value":"cool","source":"global","label":"Global settings"},)"
                         R"("definition":{"id":"cool","name":"Cool"},"shell":null,"unavailable":[]})")
        << target;
  }
}

// The process a project follows: the preset its selected workspace applies
// wins over its own; outside the workspace its own; without one, the coding
// preset its type names. The verify report shows the floors of each.
TEST_F(ResolveOverHttp, TheProcessOfAMemberIsTheWorkspacePresets) {
  Answer own = svc.call("PUT", "/api/projects/p1/process",
                        R"({"process":{"profile":"mine","stages":[],"floors":{"security":"mine"}}})");
  ASSERT_EQ(own.status, 200u) << own.body;
  write_resolve_spaces(svc, R"({"process":"tauri-product"})");
  auto floors = [&](const char* project) {
    Answer v = svc.call("GET", std::string("/api/projects/") + project + "/verify");
    EXPECT_EQ(v.status, 200u) << v.body;
    return json::write(member(v.json(), "floors"));
  };
  EXPECT_EQ(floors("p1"),
            R"({"a11y":"moderate","security":"cargo audit and npm audit: no high or critical advisories"})");
  EXPECT_EQ(floors("p2"), R"({"a11y":"serious","perf":{"lcpMs":2500}})");
  write_resolve_spaces(svc, R"({})");
  EXPECT_EQ(floors("p1"), R"({"security":"mine"})");
}

}  // namespace
}  // namespace rez
