// The workspace document's rezdev family run as a child process: the
// default document, an old document raised through the ladder, and the
// save's checks with their sentences.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/need.hpp"

namespace fs = std::filesystem;
namespace json = rez::json;
using rez::testing::rezdev;

namespace {

// Holds no state. Each test below talks to a fresh rezdev run through its arguments, stdin, exit
// code and output.
class WorkspaceCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // gtest calls SetUp before each test body, so a skip or fatal failure raised here keeps that
    // body from running.
    REZ_NEED_REZDEV();
  }
};

// Uses EXPECT because gtest's ASSERT macros need a function returning void. Output that does not
// parse therefore yields a default Value and the caller carries on.
json::Value out_json(const rez::testing::Ran& r) {
  EXPECT_EQ(r.code, 0) << r.err;
  auto v = json::parse(r.out);
  EXPECT_TRUE(v) << r.out;
  return v ? *v : json::Value();
}

std::vector<std::string> type_ids(const json::Value& doc) {
  std::vector<std::string> ids;
  // A missing or non-array projectTypes gives an empty list, which the callers' comparisons then
  // report.
  if (const json::Value* t = doc.find("projectTypes"); t && t->is_array())
    for (const auto& x : t->as_array()) ids.push_back(x.find("id")->as_string());
  return ids;
}

}  // namespace

TEST_F(WorkspaceCli, DefaultDocumentPassesTheChecks) {
  const auto ran = rezdev("workspace default");
  const json::Value doc = out_json(ran);
  EXPECT_EQ(*doc.find("version"), json::Value(33));
  EXPECT_EQ(type_ids(doc), (std::vector<std::string>{"coding", "general"}));
  // The printed text goes back in byte for byte, so the check covers what rezdev really writes and
  // not a copy rewritten by this test.
  EXPECT_EQ(json::write(out_json(rezdev("workspace check", ran.out))), R"({"ok":true})");
}

TEST_F(WorkspaceCli, OldDocumentClimbsTheLadder) {
  // The input holds nothing but its version, so whatever else the result contains was added by the
  // climb.
  const json::Value doc = out_json(rezdev("workspace migrate", R"({"version":0})"));
  EXPECT_EQ(*doc.find("version"), json::Value(33));
  const auto ids = type_ids(doc);
  // front() and back() on an empty vector are undefined, so the test must stop here. Only the two
  // ends are pinned; types between them may change freely.
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), "coding");
  EXPECT_EQ(ids.back(), "general");
  EXPECT_EQ(json::write(*doc.find("dodezidov")),
            R"({"enabled":false,"projectsSweepPending":true,"dailyOperationCap":50,"autoCaptureEnabled":true,"recallMinScore":0.03})");
  // What the ladder gives is a document the save accepts, and a second
  // climb changes nothing.
  const std::string text = json::write(doc);
  EXPECT_EQ(out_json(rezdev("workspace check", text)), json::Value(json::Object{{"ok", true}}));
  // Compared as text, so a change in member order would fail too.
  EXPECT_EQ(json::write(out_json(rezdev("workspace migrate", text))), text);
}

TEST_F(WorkspaceCli, RefusalsAreTheSystemsSentences) {
  struct Case {
    std::string args, input, err;
  };
  const std::vector<Case> cases{
      {"workspace check", R"({"version":33,"projectTypes":[]})", "workspace must define at least one project type\n"},
      {"workspace check", R"({"version":33,"projectTypes":[{"id":"a","label":"A"},{"id":"a","label":"B"}]})",
       "duplicate project type id: a\n"},
      {"workspace check", R"({"version":33,"projectTypes":[{"id":"a","label":"A"}],"terminal":{"grid":"kitty"}})",
       "terminal.grid is 'kitty'; it must be ghostty or alacritty\n"},
      {"workspace migrate", "[", "the input is not a valid workspace document: "},
      {"workspace check", R"({"version":"x"})", "the input is not a valid workspace document: "},
      {"workspace frobnicate", "", "usage: rezdev workspace migrate|default|check (a document on stdin)\n"},
      {"workspace", "", "usage: rezdev workspace migrate|default|check (a document on stdin)\n"},
  };
  for (const auto& c : cases) {
    const auto r = rezdev(c.args, c.input);
    EXPECT_EQ(r.code, 1) << c.args << " " << c.input;
    EXPECT_TRUE(r.out.empty()) << r.out;
    // Compares only the first c.err.size() characters: the two cases ending in ": " leave the
    // reader's own detail unpinned. A shorter r.err is no problem, since substr from 0 just
    // returns what there is.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.input;
  }
}
