// The document gate over a projects root of its own: which fields are
// checked, the four report shapes, the refusal's sentence, and the texts
// too large to check.
#include "project/mdx_gate/gate.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/mdx_hook/mdx_hook.hpp"
#include "service/actor_slots/actor_slots.hpp"

namespace rez::mdx_gate {
namespace {

// No checker is installed here, so the least form answers and its messages appear in the expected
// text. Each case expects either a report or a refusal; the empty string stands for the one that
// must be absent, so a gate that returned both would fail.
TEST(MdxGate, ReportsAndRefusalsOfRecordFields) {
  testing::TempDir root;
  struct Case {
    std::vector<Field> fields;
    bool force;
    const char* report;   // the report written out, or empty for none
    const char* refusal;  // the refusal written out, or empty for none
  };
  // Opens with the ')' that ends the sentence's parenthesis: in the literals joined to it, the ')'
  // before the closing quote only ends the raw string and never reaches the text.
  const std::string tail =
      "). Fix them and write again — `rez_mdx_components` lists what a file may use, `rez_mdx_check` checks "
      "without writing — or pass force:true to save it as it is";
  // In "line one\nsee {x}" the brace is the fifth character of the second line, hence 2:5. The
  // doubled backslash is JSON's escape for the single one in the message.
  const std::string one = R"({"error":"the decision is not valid MDX (1 problem; first 2:5 a bare '{' — write \\{ or put it in code)" + tail +
                          R"(","mdx":{"ok":false,"problems":[{"line":2,"col":5,"rule":"escape-brace","message":"a bare '{' — write \\{ or put it in code","field":"context"}]}})";
  // Two fields with one problem each: the least form stops at its first trap in a text, so the
  // count adds up over fields. The sentence quotes the problem of the field given first, and
  // "<Tip" is reported at 1:1, where the tag opened, not where the text ran out.
  const std::string two = R"({"error":"the decision is not valid MDX (2 problems; first 1:3 a bare '<' — write \\< or put it in code)" + tail +
                          R"(","mdx":{"ok":false,"problems":[{"line":1,"col":3,"rule":"escape-lt","message":"a bare '<' — write \\< or put it in code","field":"decision"},)"
                          R"({"line":1,"col":1,"rule":"syntax","message":"a component tag is not closed","field":"options[0].pros"}]}})";
  // Blank text counts as no text, so the second case reads like the first. With force the same
  // problem moves from a refusal into a report marked "forced". In "é—{" the brace is byte 5
  // counted from 0, after a two-byte and a three-byte character, but it is column 3.
  const std::vector<Case> cases = {
      {{}, false, R"({"checked":false,"reason":"there was no text to check"})", ""},
      {{{"context", "  \n "}, {"title", ""}}, false, R"({"checked":false,"reason":"there was no text to check"})", ""},
      {{{"context", "Plain *prose*, `{code}` and <Note>x</Note>."}}, false,
       R"({"checked":true,"ok":true,"problems":[]})", ""},
      {{{"title", "ok"}, {"context", "line one\nsee {x}"}}, false, "", one.c_str()},
      {{{"decision", "a < b"}, {"options[0].pros", "<Tip"}}, false, "", two.c_str()},
      {{{"decision", "a < b"}}, true,
       R"({"checked":true,"ok":false,"forced":true,"problems":[{"line":1,"col":3,"rule":"escape-lt","message":"a bare '<' — write \\< or put it in code","field":"decision"}]})",
       ""},
      // A column counts characters, not bytes.
      {{{"decision", "é—{"}}, true,
       R"({"checked":true,"ok":false,"forced":true,"problems":[{"line":1,"col":3,"rule":"escape-brace","message":"a bare '{' — write \\{ or put it in code","field":"decision"}]})",
       ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Gate g = run_checks(root.path(), "p1", "the decision", c.fields, c.force);
    // An absent report is compared as "", which no written JSON value equals, so absence cannot be
    // mistaken for an empty report.
    EXPECT_EQ(g.report ? json::write(*g.report) : "", c.report) << "case " << i;
    EXPECT_EQ(g.refusal ? json::write(*g.refusal) : "", c.refusal) << "case " << i;
  }
}

// A text over the limit gives a report with a reason instead of a refusal. That outcome ranks
// between the other two: it wins over a field with no problems and loses to a field with one.
TEST(MdxGate, ATextTooLargeIsNotCheckedAndDoesNotHideAProblemElsewhere) {
  testing::TempDir root;
  // One byte over is the smallest text that goes unchecked. Its size is still written as 512 KB,
  // which is why the sentence names the same number twice.
  const std::string big(kLargestChecked + 1, 'a');
  Gate g = run_checks(root.path(), "p1", "the record's body", {{"body", big}}, false);
  // Stops the test before the next lines read the optional, which must not be dereferenced when
  // empty.
  ASSERT_TRUE(g.report);
  EXPECT_EQ(json::write(*g.report),
            R"({"checked":false,"reason":"the file is 512 KB, over the 512 KB a write is checked at; it was not checked"})");
  // A reason is kept although another field was checked clean.
  g = run_checks(root.path(), "p1", "the record's body", {{"a", "fine"}, {"body", big}}, false);
  // Nineteen characters reach just into the "reason" key, enough to tell this shape from
  // {"checked":true without repeating the whole sentence.
  EXPECT_EQ(json::write(*g.report).substr(0, 19), R"({"checked":false,"r)");
  // Problems in one field refuse whatever another could not be checked.
  g = run_checks(root.path(), "p1", "the record's body", {{"body", big}, {"b", "{"}}, false);
  // The oversized field comes first, so the gate has to go on past it to find the brace in the
  // second one.
  EXPECT_TRUE(g.refusal);
  EXPECT_FALSE(g.report);
  // Exactly the largest size is still checked.
  EXPECT_TRUE(check_text(std::string(kLargestChecked, 'a')).checked);
}

// Covers the three ways an attachment can go: no report leaves the answer as it was, a report
// becomes the "mdx" member after the existing ones, and an answer that is an array stays unchanged
// because it has no place for a member.
TEST(MdxGate, AttachAddsTheReportOnlyToAnObject) {
  json::Value answer(json::Object{{"created", true}});
  attach_mdx(answer, std::nullopt);
  EXPECT_EQ(json::write(answer), R"({"created":true})");
  attach_mdx(answer, json::Value(json::Object{{"checked", false}}));
  EXPECT_EQ(json::write(answer), R"({"created":true,"mdx":{"checked":false}})");
  json::Value list(json::Array{});
  attach_mdx(list, json::Value(json::Object{{"checked", false}}));
  EXPECT_EQ(json::write(list), "[]");
}

}  // namespace
}  // namespace rez::mdx_gate

namespace rez::mdx_gate {
namespace {

// The extension matches in either case, needs a name before it (".mdx" alone is refused) and must
// end the path, so "dir.mdx/x" and "a.mdxx" do not count.
TEST(MdxGate, MdxPathsAndSystemDocuments) {
  const std::pair<const char*, bool> paths[] = {
      {"a.mdx", true},   {"docs/A.MDX", true}, {"x\\y\\b.Mdx", true}, {".mdx", false},
      {"dir.mdx/x", false}, {"a.md", false},   {"a.mdxx", false},     {"é.mdx", true},
  };
  for (const auto& [p, want] : paths) EXPECT_EQ(is_mdx_path(p), want) << p;
  // The first four rows have empty text, so the path alone decides: the folder must be the first
  // part once leading "./" are dropped, and backslashes separate as well, while "src/docs" does
  // not count. The others lie outside those places and depend on `kind` in the front matter. It
  // may be quoted and follow byte order marks, and the block need not be closed, but an indented
  // key, one after the closing "---" or one without an opening "---" is ignored.
  struct Case {
    const char *path, *text;
    bool want;
  } cases[] = {
      {"docs/a.mdx", "", true},
      {"./././.rez/x.mdx", "", true},
      {".claude\\skills\\s.mdx", "", true},
      {"src/docs/a.mdx", "", false},
      {"notes/a.mdx", "---\ntitle: x\nkind: spec\n---\nbody", true},
      {"notes/a.mdx", "\xEF\xBB\xBF\xEF\xBB\xBF---\nkind: \"note\"\n---\n", true},
      {"notes/a.mdx", "---\nkind: 'decision'", true},
      {"notes/a.mdx", "---\n kind: spec\n---\n", false},
      {"notes/a.mdx", "---\ntitle: x\n---\nkind: spec\n", false},
      {"notes/a.mdx", "---\nkind: recipe\n---\n", false},
      {"notes/a.mdx", "kind: spec", false},
      {"notes/a.mdx", "---", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_system_document(c.path, c.text), c.want) << c.path << " " << c.text;
}

}  // namespace
}  // namespace rez::mdx_gate

namespace rez::mdx_gate {
namespace {

// A checker in place of the real one: "BAD" anywhere is one problem at 3:7
// with a fix; the path it was handed is kept.
std::optional<std::string>& handed_path() {
  // Shared by all tests in the program and changed only when the fake runs, so it still holds the
  // previous call's path after a write that was never checked.
  static std::optional<std::string> p;
  return p;
}

mdx_hook::Report fake_checker(std::string_view text, std::optional<std::string_view> path) {
  // Copied into a string of its own because the view need not outlive the call.
  handed_path() = path ? std::optional<std::string>(std::string(*path)) : std::nullopt;
  mdx_hook::Report r;
  // The position is fixed, whatever the text, so a 3:7 in an answer can only have come from this
  // checker.
  if (text.find("BAD") != std::string_view::npos) r.problems.push_back({3, 7, "fake", "a fake problem", "mend it"});
  return r;
}

// The slot belongs to the whole process. Emptying it in the destructor restores the least form
// even when a failed ASSERT leaves the test early; otherwise later tests would be answered by the
// fake.
struct Installed {
  Installed() { mdx_hook::set_checker(&fake_checker); }
  ~Installed() { mdx_hook::set_checker(nullptr); }
};

// Unlike `tail` above, this starts after the parenthesis, so the literals joined to it carry that
// ')' themselves.
const char* kTail =
    ". Fix them and write again — `rez_mdx_components` lists what a file may use, `rez_mdx_check` checks without "
    "writing — or pass force:true to save it as it is";

// The same text "see {x}" passes under the fake and is refused once the slot is empty again, which
// shows that the installed checker replaces the least form and is not added to it.
TEST(MdxGate, TheInstalledCheckerDecidesAndItsProblemsKeepTheirFix) {
  testing::TempDir root;
  // The least form would refuse the brace; the installed checker does not.
  {
    Installed fake;
    Gate g = run_checks(root.path(), "p1", "the record's body", {{"body", "see {x}"}}, false);
    EXPECT_EQ(json::write(*g.report), R"({"checked":true,"ok":true,"problems":[]})");
    g = run_checks(root.path(), "p1", "the record's body", {{"body", "BAD"}}, false);
    ASSERT_TRUE(g.refusal);
    EXPECT_EQ(
        json::write(*g.refusal),
        std::string(R"({"error":"the record's body is not valid MDX (1 problem; first 3:7 a fake problem))") + kTail +
            R"(","mdx":{"ok":false,"problems":[{"line":3,"col":7,"rule":"fake","message":"a fake problem","fix":"mend it","field":"body"}]}})");
    // A record's fields are checked without a path.
    EXPECT_FALSE(handed_path());
  }
  // Emptied, the least form answers again.
  EXPECT_FALSE(mdx_hook::has_checker());
  const Gate g = run_checks(root.path(), "p1", "the record's body", {{"body", "see {x}"}}, false);
  EXPECT_TRUE(g.refusal);
}

// With `only_gated_places` false the extension alone decides; with it true the path or the front
// matter's kind must also mark a system document. "none" means neither a report nor a refusal came
// back.
TEST(MdxGate, AFileWriteIsGatedByItsPathItsPlaceAndItsWriter) {
  Installed fake;
  struct Case {
    const char* path;
    const char* text;
    bool only_gated_places;
    bool force;
    const char* want;  // "none", "clean", "refused", "forced"
  } cases[] = {
      {"notes.md", "BAD", false, false, "none"},
      {".mdx", "BAD", false, false, "none"},
      {"Guide.MDX", "BAD", false, false, "refused"},
      {"Guide.MDX", "fine", false, false, "clean"},
      // An artifact is gated wherever it lies.
      {"src/deep/page.mdx", "BAD", false, false, "refused"},
      // A repository file only in the system's places.
      {"src/page.mdx", "BAD", true, false, "none"},
      {"./docs/page.mdx", "BAD", true, false, "refused"},
      {"docs\\page.mdx", "BAD", true, false, "refused"},
      {"src/page.mdx", "---\nkind: \"design\"\n---\nBAD", true, false, "refused"},
      {"src/page.mdx", "---\nkind: recipe\n---\nBAD", true, false, "none"},
      {"docs/a.mdx", "BAD", true, true, "forced"},
  };
  for (const auto& c : cases) {
    const Gate g = gate_write(c.path, c.text, c.only_gated_places, c.force);
    std::string got = "none";
    // The order matters: a forced report is still a report, so "forced" has to be tested before
    // the plain case.
    if (g.refusal)
      got = "refused";
    else if (g.report && g.report->find("forced"))
      got = "forced";
    else if (g.report)
      got = "clean";
    EXPECT_EQ(got, c.want) << c.path << " " << c.only_gated_places;
    // Ungated rows never reach the checker, so the kept path would be left over from an earlier
    // row.
    if (got != "none") {
      // The repository write hands the check its path; the artifact's does not.
      EXPECT_EQ(handed_path(), c.only_gated_places ? std::optional<std::string>(c.path) : std::nullopt) << c.path;
    }
  }
}

// A file is a single text, so its problems carry no "field" key, and the sentence names the path
// in backticks where a record's names the record.
TEST(MdxGate, AFileWriteNamesItsPathAndTheFirstProblem) {
  Installed fake;
  Gate g = gate_write("docs/a.mdx", "BAD", true, false);
  ASSERT_TRUE(g.refusal);
  EXPECT_EQ(
      json::write(*g.refusal),
      std::string(R"({"error":"`docs/a.mdx` is not valid MDX (1 problem; first 3:7 a fake problem))") + kTail +
          R"(","mdx":{"ok":false,"problems":[{"line":3,"col":7,"rule":"fake","message":"a fake problem","fix":"mend it"}]}})");
  g = gate_write("docs/a.mdx", "BAD", true, true);
  EXPECT_EQ(
      json::write(*g.report),
      R"({"checked":true,"ok":false,"forced":true,"problems":[{"line":3,"col":7,"rule":"fake","message":"a fake problem","fix":"mend it"}]})");
  // Too large to check: saved, with the reason.
  g = gate_write("docs/a.mdx", std::string(600 * 1024, 'a'), true, false);
  EXPECT_EQ(
      json::write(*g.report),
      R"({"checked":false,"reason":"the file is 600 KB, over the 512 KB a write is checked at; it was not checked"})");
}

// The exemption follows the actor of the current request. The gate gives neither refusal nor
// report for the window, both for files and for record fields, although the fake would find a
// problem in each text.
TEST(MdxGate, TheWindowsOwnWritesAreNeverGated) {
  Installed fake;
  testing::TempDir root;
  const actor::RequestActor window{.client = "ui", .credential = actor::Credential::Person};
  const actor::RequestActor terminal{.client = "cli", .credential = actor::Credential::Terminal};
  {
    // Holds for this block only; the terminal's scope opens after it has ended, and the same write
    // is then refused.
    actor::RequestScope scope(&window);
    EXPECT_FALSE(gate_write("docs/a.mdx", "BAD", true, false).refusal);
    EXPECT_FALSE(gate_write("docs/a.mdx", "BAD", true, false).report);
    const Gate g = run_checks(root.path(), "p1", "the record's body", {{"body", "BAD"}}, false);
    EXPECT_FALSE(g.refusal || g.report);
  }
  actor::RequestScope scope(&terminal);
  EXPECT_TRUE(gate_write("docs/a.mdx", "BAD", true, false).refusal);
}

}  // namespace
}  // namespace rez::mdx_gate
