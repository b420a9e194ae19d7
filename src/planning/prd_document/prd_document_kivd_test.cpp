// A project's PRD on the real program: generation from a template, the
// composed document and its lint, the export; and the brief a loop's first
// seat stage is given for the same project.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez::prd_document {
namespace {

namespace kf = rez::kivd_fixture;

// Each test builds its own served program with one project, p1, titled "P1 App", and one task. The
// task file is written straight to disk under the server's root instead of through the API, so the
// tests depend on the server reading it from there. R is initialised from s, so s must stay
// declared first.
struct PrdProject {
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"REZ_KEYCHAIN", "memory"}}};
  std::filesystem::path R = s.home.root();
  PrdProject() {
    EXPECT_TRUE(s.healthy) << s.k.err();
    auto made = kf::call(s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1 App"})", "ui");
    EXPECT_EQ(made ? made->status : 0u, 200u) << (made ? made->body : "");
    rez::testing::write_file(R / "p1/tasks/t1.md", "---\nid: t1\ntitle: Fix login\nstatus: todo\ncreatedAt: "
                                                   "2026-01-01T00:00:00Z\n---\nThe login button does nothing.\n");
  }
  // A call that brought back no answer becomes a default Answer, so the test fails on its status
  // check instead of dereferencing nothing.
  kf::Answer ui(const std::string& method, const std::string& target, const std::string& body = "") const {
    auto a = kf::call(s.port, method, target, body, "ui");
    return a ? *a : kf::Answer{};
  }
};

// Joins the member names in stored order, each followed by a comma, so one comparison pins both
// the set of keys and their order. The expected strings therefore end in a comma.
std::string prd_keys_of(const json::Value& v) {
  std::string out;
  for (const auto& [k, x] : v.as_object()) out += k + ",";
  return out;
}

TEST(PrdDocumentKivd, StageBriefOfTheFirstSeat) {
  PrdProject t;
  auto started = t.ui("POST", "/api/projects/p1/tasks/t1/loop/start", R"({"spawn":false})");
  ASSERT_EQ(started.status, 200u) << started.body;
  const std::string prompt = kf::str(kf::member(started.json(), "plan"), "prompt");
  // The title comes from the task file's front matter and the task text from what follows it, so
  // this also proves that the file written by the fixture was read.
  EXPECT_TRUE(prompt.starts_with("You are the research stage of the REZ Task loop for task t1 — \"Fix login\" — in "
                                 "project p1.\n\n## The task\nThe login button does nothing.\n\n"))
      << prompt;
  EXPECT_NE(prompt.find("## Your job in this stage\n"), std::string::npos) << prompt;
  EXPECT_TRUE(prompt.ends_with("Do not start the next stage yourself.\n")) << prompt;
}

TEST(PrdDocumentKivd, GenerateReadLintAndExport) {
  PrdProject t;
  const std::string A = "/api/projects/p1/prd";
  auto empty = t.ui("GET", A);
  ASSERT_EQ(empty.status, 200u) << empty.body;
  // Zero approved of zero sections still leaves the gate closed, because the route wants at least
  // one section before it opens.
  EXPECT_EQ(empty.body, R"({"sections":[],"gate":{"open":false,"approved":0,"total":0}})");
  auto clean = t.ui("GET", A + "/lint");
  EXPECT_EQ(clean.body, R"({"ok":true,"findings":[],"counts":{"error":0,"warn":0,"byCode":{}}})");

  auto made = t.ui("POST", A + "/generate", R"({"templateId":"lean"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  const json::Value mv = made.json();
  EXPECT_EQ(prd_keys_of(mv), "template,prompt,seeded,skippedExisting,brainstorm,");
  EXPECT_EQ(json::write(kf::member(mv, "template")), R"({"id":"lean","name":"Lean / MVP"})");
  std::string titles;
  for (const auto& s : kf::member(mv, "seeded").as_array()) titles += kf::str(s, "title") + ",";
  EXPECT_EQ(titles, "Overview,Requirements,Must-have functionality,Success criteria,");
  EXPECT_EQ(json::write(kf::member(mv, "brainstorm")), R"({"resolved":0,"deferred":0,"total":0})");
  EXPECT_TRUE(kf::str(mv, "prompt").starts_with("You are drafting the PRD for \"P1 App\" using the \"Lean / MVP\""));

  // A repeat seeds nothing: the four titles seeded above come back as skipped, the first with its
  // present status as the reason.
  auto again = t.ui("POST", A + "/generate", R"({"templateId":"lean"})");
  ASSERT_EQ(again.status, 200u) << again.body;
  const json::Value av = again.json();
  EXPECT_TRUE(kf::member(av, "seeded").as_array().empty());
  ASSERT_EQ(kf::member(av, "skippedExisting").as_array().size(), 4u);
  EXPECT_EQ(kf::str(kf::member(av, "skippedExisting").as_array()[0], "reason"), "already present (draft)");

  auto unknown = t.ui("POST", A + "/generate", R"({"templateId":"nope"})");
  EXPECT_EQ(unknown.status, 400u);
  // The sentence holds neither of the phrases that prd_error maps to 404, hence the 400 above.
  EXPECT_EQ(kf::str(unknown.json(), "error"), "'nope' is not a known PRD template — pick one of: standard, lean, technical");
  // Neither the request nor this project names a template, so the choice falls through to
  // "standard". This call seeds too and may add sections, so the count below has only a lower
  // bound.
  auto nobody = t.ui("POST", "/api/projects/p1/prd/generate");
  EXPECT_EQ(nobody.status, 200u) << "no body is the saved choice, else standard: " << nobody.body;
  EXPECT_EQ(kf::str(kf::member(nobody.json(), "template"), "id"), "standard");

  auto composed = t.ui("GET", A);
  ASSERT_EQ(composed.status, 200u);
  const json::Value cv = composed.json();
  const auto& sections = kf::member(cv, "sections").as_array();
  ASSERT_GE(sections.size(), 4u);
  EXPECT_EQ(prd_keys_of(sections[0]), "id,index,level,title,status,body,tasks,acceptance,priority,saysNoTask,");
  // The third section is "Must-have functionality", the first child of the second top-level
  // section "Requirements", hence 2.1.
  EXPECT_EQ(kf::str(sections[2], "index"), "2.1");
  EXPECT_EQ(json::write(kf::member(sections[2], "tasks")), R"({"done":0,"total":0})");
  auto lint = t.ui("GET", A + "/lint");
  ASSERT_EQ(lint.status, 200u);
  const json::Value lv = lint.json();
  EXPECT_EQ(kf::member(lv, "ok").as_bool(), true) << lint.body;
  // Warnings do not clear `ok`; only findings of severity "error" do.
  EXPECT_GT(kf::num(kf::member(lv, "counts"), "warn"), 0) << lint.body;

  // The document form is the project's own, MDX when nothing decides;
  // `as` asks for the other.
  auto own = t.ui("GET", A + "/export?format=md");
  ASSERT_EQ(own.status, 200u) << own.body;
  const json::Value ov = own.json();
  EXPECT_EQ(prd_keys_of(ov), "filename,content,mime,format,");
  // The name is made from the title "P1 App", not from the id p1.
  EXPECT_EQ(kf::str(ov, "filename"), "p1-app-prd.mdx");
  EXPECT_EQ(kf::str(ov, "mime"), "text/mdx");
  EXPECT_TRUE(kf::str(ov, "content").starts_with("---\ntitle: \"P1 App — Product Requirements\"\nkind: doc\n"));
  auto md = t.ui("GET", A + "/export?format=md&as=Markdown");
  ASSERT_EQ(md.status, 200u) << md.body;
  const json::Value ev = md.json();
  EXPECT_EQ(kf::str(ev, "filename"), "p1-app-prd.md");
  EXPECT_EQ(kf::str(ev, "mime"), "text/markdown");
  // This is the extension of the form produced, not an echo of the query: the export above was
  // also asked for with format=md but is named .mdx.
  EXPECT_EQ(kf::str(ev, "format"), "md");
  const std::string content = kf::str(ev, "content");
  // The check stops before the total and resumes after it, since the number of sections depends on
  // what two templates seeded.
  EXPECT_TRUE(content.starts_with("# P1 App — Product Requirements\n\n*Review gate: 0 of"));
  EXPECT_NE(content.find(" section(s) approved — not yet open.*\n\n## 1 Overview\n\n"), std::string::npos) << content;
  EXPECT_NE(content.find("### 2.1 Must-have functionality\n"), std::string::npos) << content;
  auto pdf = t.ui("GET", A + "/export?format=pdf");
  EXPECT_EQ(pdf.status, 501u);
  EXPECT_TRUE(kf::str(pdf.json(), "error").starts_with("PRD export only serves 'md' today — 'pdf' needs")) << pdf.body;
  // The format has to be "md" here, because any other is refused with 501 before the project is
  // looked up.
  EXPECT_EQ(t.ui("GET", "/api/projects/nope/prd/export?format=md").status, 404u);
  EXPECT_EQ(kf::str(t.ui("GET", "/api/projects/nope/prd").json(), "error"), "no such project: nope");
}

}  // namespace
}  // namespace rez::prd_document
