/*
 * Tests the built-in templates, the exact problem texts of validate, and the reading of project
 * files from a real temporary folder. Small helpers put template JSON together from strings, which
 * is then read and validated as a file's text would be. Most expectations compare whole messages,
 * so changing a wording or the order of the checks in validate means changing the cases here.
 */
#include "planning/loop_templates/loop_templates.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::loop_templates {
namespace {

namespace fs = std::filesystem;

// A text that does not read is recorded as a failure with the parser's error, and an empty
// template is returned so that the remaining cases still run.
Template from_text(const std::string& text) {
  auto t = json::read<Template>(text);
  EXPECT_TRUE(t) << (t ? "" : t.error().text()) << "\n" << text;
  return t ? *t : Template{};
}

// Joins the problems in the order validate gives them, so a case checks their number and order as
// well as their words. A valid template gives "".
std::string problems_of(const std::string& text) {
  std::string out;
  for (const auto& p : validate(from_text(text))) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// A seat stage with its required fields and the rest as given.
std::string seat_loop_templates(const std::string& id, const std::string& more = "") {
  // `more` goes in just before the closing brace and must bring its own leading comma, as in
  // ,"next":"b". The label is the id again.
  return R"({"id":")" + id + R"(","label":")" + id + R"(","kind":"seat","role":"worker","instructions":"do it")" + more + "}";
}
std::string tpl(const std::string& stages) { return R"({"id":"t","label":"T","stages":[)" + stages + "]}"; }

TEST(LoopTemplates, BuiltinsAreValidInTheirOrderAndFoundExactly) {
  std::string ids;
  for (const auto& t : builtins()) {
    // Compared with an empty vector instead of testing empty(), so that a failure prints the
    // problems themselves.
    EXPECT_EQ(validate(*t), std::vector<std::string>{}) << t->id;
    ids += (ids.empty() ? "" : ",") + t->id;
  }
  EXPECT_EQ(ids, "task,feature,bug-hunt,quality-loop,feature-tdd,change-feature,fix-defect,refine-code");
  EXPECT_EQ((*builtin(std::nullopt))->id, "task");
  // The capital T shows that ids are matched exactly, with no folding of case.
  EXPECT_EQ(builtin("Task").error().message,
            "loop template 'Task' — accepted: task, feature, bug-hunt, quality-loop, feature-tdd, change-feature, "
            "fix-defect, refine-code");
  // The built-in texts come back equal when written and read again, and
  // interning gives one copy per content.
  const Template& task = **builtin("task");
  // `task` stays good after the temporary result is gone, because builtins() keeps its shared
  // pointer for the life of the process.
  EXPECT_EQ(task.stages.size(), 6u);
  // Compares addresses, not contents: writing, reading and interning the built-in must lead back
  // to the very same object.
  EXPECT_EQ(intern_template(from_text(content_text(task))).get(), builtin("task")->get());
  Template other = task;
  // One more character in one gate changes the written text, hence the hash, and so must give a
  // separate copy.
  other.stages[0].gate += ".";
  EXPECT_NE(intern_template(other).get(), builtin("task")->get());
  // The task template has no clauses, and an empty contract is not written at all.
  EXPECT_EQ(content_text(task).find("\"contract\""), std::string::npos);
}

TEST(LoopTemplates, ValidationNamesEachProblemAtItsPlace) {
  struct Case {
    std::string text, problems;
  };
  // Each case pairs a template with its full problem text. In the second, a goes to b and b's fail
  // returns to a, an endless round; the third puts maxRounds 3 on a, which settles it. With two
  // stages called "a", lookups find only the first, so the second is both a duplicate and
  // unreachable. The case with no stages shows that validate stops before the stage checks. In the
  // last, the nested string expression comes down to exactly 80 x's, the longest label allowed.
  const Case cases[] = {
      {tpl(seat_loop_templates("a")), ""},
      {tpl(seat_loop_templates("a", R"(,"next":"b")") + R"(,{"id":"b","label":"B","kind":"check","on":{"fail":"a"}})"),
       "stages: the loop can go round a → b for ever: one of them needs a maxRounds (and an on.exhausted)"},
      {tpl(seat_loop_templates("a", R"(,"next":"b","maxRounds":3,"on":{"exhausted":"@stop"})") +
           R"(,{"id":"b","label":"B","kind":"check","on":{"fail":"a"}})"),
       ""},
      {tpl(seat_loop_templates("a", R"(,"next":"@end")") + "," + seat_loop_templates("a")),
       "stages[0].id: \"a\" is used twice; stages[1].id: \"a\" is used twice; stages[1]: \"a\" cannot be reached "
       "from the first stage"},
      {tpl(seat_loop_templates("a", R"(,"gateRule":"commit","on":{"approve":"@end"})")),
       "stages[0].on.approve: only a stage with the verdict or manual-test gate rule has a verdict"},
      {tpl(R"({"id":"c","label":"C","kind":"check","on":{"fail":"@stop","approve":"x"}})"),
       "stages[0].on.approve: a check stage does not have this outcome; stages[0].on.approve: \"x\" is not a stage of "
       "this template (or @end, @stop)"},
      {tpl(seat_loop_templates("a", R"(,"maxRounds":0)")), "stages[0].maxRounds: between 1 and 10"},
      {tpl(seat_loop_templates("a", R"(,"maxRounds":10,"on":{"exhausted":"@end"})")), ""},
      {tpl(seat_loop_templates("a", R"(,"next":"@stop")")), "stages: no stage ends the loop (the last stage, or a next / on that says @end)"},
      {tpl(seat_loop_templates("a") + R"(,{"id":"d","label":"D","kind":"zevireru","op":"deploy","env":"production"})"),
       "stages[1].env: a production deploy follows a person's Approve, and \"a\" (seat) reaches it on done: put a human "
       "stage before it and send its Approve here"},
      {tpl(R"({"id":"h","label":"H","kind":"human","gate":"go?"},{"id":"d","label":"D","kind":"zevireru","op":"deploy","env":"production"})"),
       "stages[1].env: a production deploy follows a person's Approve, and Skip at \"h\" would reach it: say where Skip "
       "goes (stages[0].on.skip)"},
      {tpl(R"({"id":"d","label":"D","kind":"zevireru","op":"deploy","env":"production"})"),
       "stages[0].env: a production deploy follows a person's approval, and the loop begins with this stage"},
      {tpl(seat_loop_templates("a", R"(,"next":"@end")") + "," + seat_loop_templates("b")),
       "stages[1]: \"b\" cannot be reached from the first stage"},
      {R"({"id":"Bad","label":" ","stages":[]})",
       "id: lowercase letters, digits and dashes, starting with a letter, at most 24 characters; label: 1 to 80 "
       "characters; stages: between 1 and 20 stages, got 0"},
      {R"({"id":"t","label":")" + std::string(80 * 2, '\0').replace(0, 160, std::string(80, 'x')) +
           R"(","stages":[)" + seat_loop_templates("a") + R"(],"contract":[{"id":"x","text":"t","kind":"check","ref":"a b"},{"id":"x","text":"t","kind":"note"},{"id":"y","text":"t","kind":"files","ref":"f","mustNot":true}]})",
       "contract[0].ref: a check id (letters, digits, - _ . :); contract[1].id: \"x\" is used twice"},
  };
  for (const auto& c : cases) EXPECT_EQ(problems_of(c.text), c.problems) << c.text;
  // Labels count characters: eighty non-ASCII letters pass.
  std::string eighty;
  // This letter takes two bytes in UTF-8, so the label is 160 bytes long and passes only because
  // characters are counted.
  for (int i = 0; i < 80; ++i) eighty += "é";
  EXPECT_EQ(problems_of(R"({"id":"t","label":")" + eighty + R"(","stages":[)" + seat_loop_templates("a") + "]}"), "");
  // The kind is zevireru in JSON; "platform" does not read.
  EXPECT_FALSE(json::read<Template>(tpl(R"({"id":"k","label":"K","kind":"platform","op":"knowledge"})")));
  // A key that Stage does not know is refused while reading, before validate is reached.
  EXPECT_FALSE(json::read<Template>(tpl(seat_loop_templates("a", R"(,"command":"x")"))));
}

// Five files stand in the folder: one good extension and four that fail in different ways. The
// list must report each bad one without losing the good one or the built-ins.
TEST(ProjectTemplates, FilesAreReadExtendedListedAndRefused) {
  rez::testing::TempDir repo;
  const fs::path dir = repo / ".rez/loops";
  fs::create_directories(dir);
  auto put = [&](const std::string& id, const std::string& text) { rez::testing::write_file(dir / (id + ".json"), text); };
  // The file has no id of its own, so the template takes it from the file name. Its stages form
  // the endless round from the validation cases, and it is repaired at the end of the test.
  put("mini", R"({"label":"Mini","stages":[)" + seat_loop_templates("a", R"(,"next":"b")") +
                   R"(,{"id":"b","label":"B","kind":"check","on":{"fail":"a"}}]})");
  // Naming the id inside an override is fine as long as it is the stage's own; the feature file
  // below shows the refusal when it differs.
  put("ext", R"({"extends":"task","overrides":{"review":{"id":"review","gate":"a new gate"}}})");
  put("other", R"({"id":"else","label":"O","stages":[)" + seat_loop_templates("a") + "]}");
  // 70,000 bytes are above the bound of 64 KB, which is 65,536. Divided by 1024 they come to 68.4,
  // which the message shows as 68 KB.
  put("big", std::string(70'000, ' '));
  // Four overrides, each wrong in its own way: a stage that task lacks, a value that is no object,
  // a changed id, and a string where a number belongs. The file also has the name of a built-in,
  // which matters for the list below.
  put("feature", R"({"extends":"task","overrides":{"deploy":{},"test":"x","review":{"id":"check"},"implement":{"maxRounds":"3"}}})");

  auto listed = project_templates::list(repo.path());
  std::string broken;
  for (const auto& b : listed.find("broken")->as_array())
    broken += b.find("id")->as_string() + ": " + json::write(*b.find("problems")) + "\n";
  EXPECT_NE(broken.find("big: [\".rez/loops/big.json: is 68 KB, and a template is at most 64 KB\"]"), std::string::npos)
      << broken;
  EXPECT_NE(broken.find("mini: [\"stages: the loop can go round a → b for ever"), std::string::npos) << broken;
  EXPECT_NE(broken.find("other: [\"id: the file is other.json, so the template's id is \\\"other\\\", not \\\"else\\\"\"]"),
            std::string::npos)
      << broken;
  // Every override's problem, in the file's order.
  EXPECT_NE(broken.find("feature: [\"overrides.deploy: \\\"task\\\" has no stage \\\"deploy\\\" (it has: research, "
                        "implement, test, review, improve, knowledge)\",\"overrides.test: the fields of the stage to change, "
                        "as an object\",\"overrides.review: a stage keeps its id\",\"overrides.implement: invalid type: "
                        "string \\\"3\\\""),
            std::string::npos)
      << broken;
  // The good file serves; the broken feature.json leaves the built-in listed.
  std::string ids;
  // The built-ins come first in their fixed order, then the project's own. Only ext is added,
  // since big, mini and other are broken.
  for (const auto& t : listed.find("templates")->as_array()) ids += t.find("id")->as_string() + " ";
  EXPECT_EQ(ids, "task feature bug-hunt quality-loop feature-tdd change-feature fix-defect refine-code ext ");
  auto ext = project_templates::resolve(repo.path(), "ext");
  ASSERT_TRUE(ext) << ext.error().message;
  EXPECT_EQ(stage_by_name(**ext, "review")->gate, "a new gate");
  // The expected beginning is exactly 72 characters long; what follows it in the message is not
  // compared.
  EXPECT_EQ(project_templates::resolve(repo.path(), "mini").error().message.substr(0, 72),
            "the project's loop template \"mini\" (.rez/loops/mini.json) cannot be used");
  // The project's ids are listed in alphabetical order and include the files that cannot be used.
  EXPECT_EQ(project_templates::resolve(repo.path(), "nope").error().message,
            "loop template 'nope' — accepted: task, feature, bug-hunt, quality-loop, feature-tdd, change-feature, "
            "fix-defect, refine-code; this project's own: big, ext, feature, mini, other");
  // Overwrites the broken file with a limited round. The next resolve must read it afresh, so an
  // earlier failure may not be remembered.
  put("mini", R"({"label":"Mini","stages":[)" + seat_loop_templates("a", R"(,"next":"b","maxRounds":3,"on":{"exhausted":"@stop"})") +
                   R"(,{"id":"b","label":"B","kind":"check","on":{"fail":"a"}}]})");
  EXPECT_TRUE(project_templates::resolve(repo.path(), "mini"));
}


// What stands in place of a template file is looked at on the file opened,
// before a byte is read: a FIFO never holds the listing, a link or a folder
// is no template, and the good file beside them serves.
TEST(ProjectTemplates, WhatIsNotAPlainFileIsListedBrokenWithoutBeingRead) {
  rez::testing::TempDir repo;
  const fs::path dir = repo / ".rez/loops";
  fs::create_directories(dir);
  const std::string good = R"({"label":"Good","stages":[)" + seat_loop_templates("a") + "]}";
  rez::testing::write_file(dir / "good.json", good);
  // A valid template outside the loops folder. The link to it must be refused for being a link,
  // since its content would pass.
  rez::testing::write_file(repo / "elsewhere.json", good);
  // Nothing writes to this pipe, so an ordinary blocking open for reading would wait for ever and
  // the test would hang instead of failing.
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  fs::create_symlink(repo / "elsewhere.json", dir / "linked.json");
  fs::create_directories(dir / "folder.json");
  const auto listed = project_templates::list(repo.path());
  // A map sorted by id, so the comparison does not depend on the order in which the list reports
  // broken files.
  std::map<std::string, std::string> broken;
  for (const auto& b : listed.find("broken")->as_array())
    broken[b.find("id")->as_string()] = json::write(*b.find("problems"));
  const std::map<std::string, std::string> want{
      {"folder", R"([".rez/loops/folder.json: is not a plain file"])"},
      {"linked", R"([".rez/loops/linked.json: is not a plain file"])"},
      {"pipe", R"([".rez/loops/pipe.json: is not a plain file"])"},
  };
  EXPECT_EQ(broken, want);
  const std::string listed_text = json::write(listed);
  // The good file's text has no id, so finding "good" here shows that the list takes it from the
  // file name.
  EXPECT_NE(listed_text.find(R"("id":"good","label":"Good")"), std::string::npos) << listed_text;
  // Asking for one of these by id must be refused for the same reason as in the list. ASSERT stops
  // the test if one resolves, because the next line reads the error.
  for (const char* id : {"pipe", "linked", "folder"}) {
    auto r = project_templates::resolve(repo.path(), id);
    ASSERT_FALSE(r) << id;
    EXPECT_NE(r.error().message.find("is not a plain file"), std::string::npos) << r.error().message;
  }
  EXPECT_TRUE(project_templates::resolve(repo.path(), "good"));
}

}  // namespace
}  // namespace rez::loop_templates
