// The workspace document's sections on the real program: what a stored
// document reads as, what a save refuses (and leaves as it was), and the
// skill body the bank's route takes.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

using kf::member;

// A kivd over a projects root whose workspace.json is written before the
// first start.
struct Stored {
  // Declared before k, so it is destroyed after it: the child object goes first, while its home
  // still exists.
  kf::Home home;
  // Optional because the child may only be built once workspace.json is on disk, which happens in
  // the constructor's body and not in its initialisers.
  std::optional<kf::Child> k;
  std::uint16_t port = 0;
  explicit Stored(const std::string& workspace) {
    rez::testing::write_file(home.root() / "workspace.json", workspace);
    // Port 0 asks the system for a free port, so several fixtures can run without clashing; the
    // real number is read from the info the child publishes.
    k.emplace(home, std::vector<std::string>{"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
              std::map<std::string, std::string>{{"MACHINE_TOKEN", kf::kToken}});
    auto info = kf::wait_info(home.data());
    // A constructor cannot use ASSERT, so a failed start is recorded with the child's stderr and
    // port stays 0; the calls made afterwards then fail as well.
    EXPECT_TRUE(info) << k->err();
    if (info) port = kf::port_of(*info);
  }
  kf::Answer call_window(const std::string& method, const std::string& target, const std::string& body = "") const {
    return kf::call_as(port, kf::kToken, method, target, body);
  }
  // The GET answer wraps the document, so the member named config is what gets compared and edited
  // by the tests.
  json::Value config() const {
    auto got = call_window("GET", "/api/config");
    EXPECT_EQ(got.status, 200u) << got.body;
    return member(got.json(), "config");
  }
  // Returned as written text so that a comparison also covers the order of the keys.
  std::string stored_section(const std::string& key) const { return json::write(member(config(), key)); }
};

// The document with one member of a section replaced (or the section itself
// when member is empty).
std::string document_with(json::Value doc, const std::string& section, const std::string& key, const std::string& value) {
  // The document was taken by value, so the caller's copy stays untouched and each case starts
  // from the same valid base.
  json::Object& o = doc.as_object();
  if (key.empty()) {
    // The value must itself be valid JSON, since the parse result is dereferenced unchecked. For
    // example, section cloud with an empty key and value null gives "cloud":null.
    o.set(section, *json::parse(value));
  } else {
    // An absent or non-object section becomes {} first, so the as_object call below has an object
    // to work on. The section's other members are kept: setting ai.orchestration leaves ai.tiers
    // as it was.
    if (!o.find(section) || !o.find(section)->is_object()) o.set(section, json::Object{});
    o.find(section)->as_object().set(key, *json::parse(value));
  }
  return json::write(doc);
}

TEST(WorkspaceSections, EmptiedSectionsStayEmptyAndAbsentOnesAreTheBuiltIns) {
  {
    // Present but empty sections: brand reads as two empty strings and terminal has no tabs, where
    // the absent sections of the second block get the built-in title and one tab. A missing volume
    // still reads as 80, so emptiness does not mean zero for each member.
    Stored s(R"({"brand":{},"terminal":{},"notifications":{}})");
    const json::Value c = s.config();
    EXPECT_EQ(json::write(member(c, "brand")), R"({"eyebrow":"","title":""})");
    EXPECT_EQ(json::write(member(member(c, "terminal"), "tabs")), "[]");
    EXPECT_EQ(kf::num(member(c, "notifications"), "volume"), 80);
  }
  {
    Stored s("{}");
    const json::Value c = s.config();
    EXPECT_EQ(json::write(member(c, "brand")), R"({"eyebrow":"REZ Zevireru","title":"Workbench"})");
    const json::Value& tabs = member(member(c, "terminal"), "tabs");
    ASSERT_TRUE(tabs.is_array());
    // Must stop the test on failure, because element 0 is read next.
    ASSERT_EQ(tabs.as_array().size(), 1u);
    EXPECT_EQ(kf::str(tabs.as_array()[0], "title"), "claude");
  }
}

TEST(WorkspaceSections, ASaveRefusesAWrongMemberAndChangesNothing) {
  // A document at the current version: no start-up step rewrites it.
  Stored s(R"({"version":33,"projectTypes":[{"id":"coding","label":"Coding"}]})");
  // Two snapshots for two questions: the parsed answer shows what the server serves, the raw text
  // shows whether the file was rewritten. The bytes can only be compared because no start-up step
  // touches a document at this version.
  const json::Value before = s.config();
  const std::string stored = rez::testing::read_file(s.home.root() / "workspace.json");
  struct Case {
    const char* section;
    const char* key;
    const char* value;
    const char* message;
  } cases[] = {
      {"ai", "orchestration", R"({"budgetMode":"economy","x":1})", "unknown field `x`, expected `budgetMode`"},
      {"ai", "orchestration", R"({"budgetMode":"cheap"})", "unknown variant `cheap`, expected `economy` or `quality`"},
      {"cloud", "", "null", "invalid type: null, expected struct CloudConfig"},
      {"terminal", "agentUi", R"({"theme":"x"})",
       "unknown field `theme`, expected one of `appearance`, `editorMode`, `copyOnSelect`, `tips`, `notifications`, "
       "`newline`"},
      {"terminal", "looks", R"([{"id":"a","name":"A","opacity":1}])",
       "unknown field `opacity`, expected one of `id`, `name`, `theme`, `fontFamily`, `fontSize`, `cursorStyle`, "
       "`cursorBlink`"},
      {"ai", "tiers", R"({"heavy":{"model":"m","effort":"high","bogus":1}})",
       "unknown field `bogus`, expected one of `model`, `effort`, `perAgent`"},
      {"ai", "handoff", R"({"percent":50,"later":1})", "unknown field `later`"},
      {"kg", "razud", "null", "invalid type: null, expected struct RazudSettings"},
  };
  for (const auto& c : cases) {
    // Sends the whole document with just one member wrong, so a refusal can only come from that
    // member. The base is always the first snapshot, never the result of an earlier case.
    auto put = s.call_window("PUT", "/api/config", document_with(before, c.section, c.key, c.value));
    EXPECT_EQ(put.status, 422u) << c.value << " " << put.body;
    // Looks for the sentence anywhere in the body, leaving the text around it unpinned.
    EXPECT_NE(put.body.find(c.message), std::string::npos) << c.value << " " << put.body;
  }
  // Checked once after the loop: had any of the refused saves landed, even in part, the served
  // document or the file would differ here.
  EXPECT_EQ(s.config(), before);
  EXPECT_EQ(rez::testing::read_file(s.home.root() / "workspace.json"), stored);

  // An orchestration section without its key is saved with economy.
  auto put = s.call_window("PUT", "/api/config", document_with(before, "ai", "orchestration", "{}"));
  ASSERT_EQ(put.status, 200u) << put.body;
  EXPECT_EQ(json::write(member(member(s.config(), "ai"), "orchestration")), R"({"budgetMode":"economy"})");
}

TEST(WorkspaceSections, TheMemoryEngineKeepsItsKeyOrder) {
  Stored s("{}");
  // The section is replaced whole, with its keys out of order and two of them left out.
  auto put = s.call_window("PUT", "/api/config",
                      document_with(s.config(), "dodezidov", "",
                           R"({"recallMinScore":0.05,"enabled":true,"monthlyBudgetUsd":5,"projectsSweepPending":true})"));
  ASSERT_EQ(put.status, 200u) << put.body;
  const std::string in_order =
      R"({"enabled":true,"projectsSweepPending":true,"monthlyBudgetUsd":5.0,"dailyOperationCap":50,)"
      R"("autoCaptureEnabled":true,"recallMinScore":0.05})";
  // The answer follows the section's own order and not the request's: enabled comes first although
  // recallMinScore was sent first. The two absent keys come back as 50 and true, and the budget
  // sent as 5 is written as 5.0.
  EXPECT_EQ(s.stored_section("dodezidov"), in_order);
  // The document as GET answers it, saved again unchanged, reads the same
  // (but for the flags of the start-up sweeps, the layout's and the
  // Brainstorm records', each cleared whenever its sweep gets to run).
  auto without_sweep_flag = [](json::Value d) {
    // Works on its own copy, so doc keeps both flags. A sweep may finish between the two GETs and
    // clear its flag, which would make an equal document look changed.
    d.as_object().erase("brainstormSweepPending");
    d.as_object().erase("layoutSweepPending");
    return json::write(d);
  };
  const json::Value doc = s.config();
  // Sends back exactly what GET gave, flags included, as a client would that reads the document,
  // edits nothing and saves.
  ASSERT_EQ(s.call_window("PUT", "/api/config", json::write(doc)).status, 200u);
  EXPECT_EQ(without_sweep_flag(s.config()), without_sweep_flag(doc));
  EXPECT_EQ(s.stored_section("dodezidov"), in_order);
}

// A stored document that does not read is refused whole and left as it is.
TEST(WorkspaceSections, TheLoaderRefusesADocumentThatDoesNotRead) {
  // Each document has a single fault: a null where a section belongs, a misspelt member, or an
  // unknown member inside a list entry.
  const char* docs[] = {R"({"cloud":null})", R"({"ai":{"handoff":{"percnt":50}}})",
                        R"({"terminal":{"looks":[{"id":"a","name":"A","opacity":1}]}})", R"({"kg":{"razud":null}})"};
  for (const char* doc : docs) {
    // Needs a new server for each document, because the file is written before the start. The
    // fixture also expects the start to succeed, so the refusal shows up in the request and does
    // not stop the program.
    Stored s(doc);
    auto got = s.call_window("GET", "/api/config");
    EXPECT_NE(got.status, 200u) << doc;
    EXPECT_NE(got.body.find("is not a valid workspace document: "), std::string::npos) << doc << " " << got.body;
    EXPECT_NE(got.body.find("Fix it or delete it to regenerate the defaults."), std::string::npos) << got.body;
    // Compared with the very text written before the start, so neither the start nor the refused
    // read may replace it with defaults.
    EXPECT_EQ(rez::testing::read_file(s.home.root() / "workspace.json"), doc);
  }
}

TEST(WorkspaceSections, TheSkillBodyIsReadBeforeTheHandler) {
  Stored s("{}");
  auto missing = s.call_window("POST", "/api/skills", R"({"slug":"s1"})");
  EXPECT_EQ(missing.status, 422u);
  EXPECT_NE(missing.body.find("missing field `description`"), std::string::npos) << missing.body;
  // Complete but for the capital N, so the 422 shows that category is matched case by case and not
  // folded to native.
  auto cased = s.call_window("POST", "/api/skills", R"({"slug":"s2","description":"d","body":"b","category":"Native"})");
  EXPECT_EQ(cased.status, 422u);
  EXPECT_NE(cased.body.find("unknown variant `Native`, expected `native` or `third-party`"), std::string::npos)
      << cased.body;
  // An array body is read by position as slug, description and body. The category after them is
  // left out, and the record read back below shows it defaulting to native.
  auto positional = s.call_window("POST", "/api/skills", R"(["s3","d","b"])");
  ASSERT_EQ(positional.status, 200u) << positional.body;
  auto got = s.call_window("GET", "/api/skills/s3");
  ASSERT_EQ(got.status, 200u) << got.body;
  EXPECT_EQ(kf::str(got.json(), "category"), "native");
  // The refused s2 left no record behind.
  EXPECT_EQ(s.call_window("GET", "/api/skills/s2").status, 404u);
}

}  // namespace
