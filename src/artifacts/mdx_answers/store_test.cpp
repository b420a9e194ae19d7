// The answers store's pieces on real files: the answers file's place (no
// way out of the project folder, no link followed), its text and its
// reading, the checks of each kind's answer, the snapshot and the
// summaries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "artifacts/mdx_answers/spots.hpp"
#include "artifacts/mdx_answers/store.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "control/state/state.hpp"
#include "ui/mdx_spots/spots.hpp"

namespace rez::mdx_answers {
namespace {

namespace fs = std::filesystem;

// The reader as the composition installs it.
const bool g_reader = (set_spot_reader(&parse_spots), true);

// Neither step is checked, so the text given here must be valid JSON with an object at its top.
json::Object obj(std::string_view text) { return json::parse(text).value().as_object(); }

// Each tag must give exactly one spot. If it does not, the failure names the tag, and with no spot
// at all a default one is returned, so front() is never called on an empty list and the other
// cases still run.
Spot spot_of(const std::string& tag) {
  auto spots = spots_of_text(tag);
  EXPECT_TRUE(spots && spots->size() == 1) << tag;
  return spots && !spots->empty() ? spots->front() : Spot{};
}

// "ok <stored value>" or "no <sentence>".
std::string check(const std::string& tag, std::string_view value) {
  // The answer is checked against the spot parsed from its tag, so options, limits and flags such
  // as multi come from the document, not from the answer.
  auto got = checked_value(spot_of(tag), obj(value));
  if (!got) return "no " + got.error().message;
  return "ok " + json::write(json::Value(std::move(*got)));
}

// Each row compares the whole outcome of check(), so it pins the decision, the exact sentence of a
// refusal and the field order of the stored JSON.
TEST(MdxAnswersStore, ValuesByKind) {
  // Options given as plain strings get ids apart from their labels: rows send red and get the
  // label Red back. The open Choice names no options; there an id serves as its own label, and
  // free text is taken without allowFree.
  const std::string ask = "<Ask id=\"a\" />", choice = "<Choice id=\"c\" options={[\"Red\", \"Blue\"]} />",
                    multi = "<Choice id=\"c\" options={[\"Red\", \"Blue\"]} multi allowFree />",
                    open = "<Choice id=\"c\" />", rating = "<Rating id=\"r\" max={4} />",
                    approve = "<Approve id=\"p\" />", list = "<Checklist id=\"l\" items={[\"a\", \"b\", \"c\"]} />";
  struct Case {
    // Refers to one of the tag strings above, so the rows share them without copying.
    const std::string& tag;
    // The answer as sent. Fields that the spot decides are worked out afresh: labels of ["x"] are
    // ignored for the open Choice, and a max of 9 is stored as 4 because the Rating tag says 4.
    std::string value;
    // The result in check()'s form. A Choice keeps the order sent (blue, red), while a Checklist
    // is put back in the document's order (b, a becomes a, b). Repeats count once, so red, red
    // passes a Choice that takes one option.
    std::string want;
  } cases[] = {
      {ask, R"({"text":"  ship "})", R"(ok {"text":"ship"})"},
      {ask, R"({"text":"x","extra":1})", "no 'extra' is not a field of a Ask answer (it takes: text)"},
      {ask, R"({"text":"   "})", "no a Ask answer needs text: write something first"},
      {ask, R"({})", "no a Ask answer needs text"},
      {ask, R"({"text":3})", "no text must be a string"},
      {ask, R"({"text":")" + std::string(20000, 'x') + R"("})", "ok {\"text\":\"" + std::string(20000, 'x') + "\"}"},
      {ask, R"({"text":")" + std::string(20001, 'x') + R"("})", "no text may be at most 20000 characters"},
      {choice, R"({"optionIds":["red","blue"]})", "no this Choice takes one option (it is not multi)"},
      {choice, R"({"optionIds":["red","red"]})", R"(ok {"optionIds":["red"],"labels":["Red"]})"},
      {choice, R"({"optionIds":["green"]})", "no 'green' is not an option of this Choice (it has: red, blue)"},
      {choice, R"({"text":"mine"})", "no this Choice takes no words of the person's own (it is not allowFree)"},
      {choice, R"({})", "no choose an option or write an answer first"},
      {choice, R"({"optionIds":[""]})", "no optionIds of a Choice answer must be a list of short strings"},
      {choice, R"({"optionIds":null})", "no optionIds of a Choice answer must be a list"},
      {multi, R"({"optionIds":["blue","red"],"text":"and"})",
       R"(ok {"optionIds":["blue","red"],"labels":["Blue","Red"],"text":"and"})"},
      {open, R"({"text":"mine","labels":["x"]})", R"(ok {"optionIds":[],"labels":[],"text":"mine"})"},
      {open, R"({"optionIds":[")" + std::string(200, 'o') + R"("]})",
       R"(ok {"optionIds":[")" + std::string(200, 'o') + R"("],"labels":[")" + std::string(200, 'o') + R"("]})"},
      {rating, R"({"rating":4,"max":9})", R"(ok {"rating":4,"max":4})"},
      {rating, R"({"rating":0})", "no rating must be a whole number from 1 to 4"},
      {rating, R"({"rating":5})", "no rating must be a whole number from 1 to 4"},
      {rating, R"({"rating":3.0})", "no rating must be a whole number from 1 to 4"},
      {approve, R"({"approved":false,"note":"  "})", "no asking for changes needs a note that says which"},
      {approve, R"({"approved":false,"note":" fix it "})", R"(ok {"approved":false,"note":"fix it"})"},
      {approve, R"({"approved":"yes"})", "no an Approve answer needs approved: true or false"},
      {list, R"({"checked":["b","a"]})", R"(ok {"checked":["a","b"],"labels":["a","b"],"total":3})"},
      {list, R"({"checked":[]})", R"(ok {"checked":[],"labels":[],"total":3})"},
      {list, R"({"checked":["z"]})", "no 'z' is not an item of this Checklist (it has: a, b, c)"},
  };
  // The value is cut to 60 characters in the failure text because two rows carry 20000 letters or
  // more.
  for (const auto& c : cases) EXPECT_EQ(check(c.tag, c.value), c.want) << c.tag << " " << c.value.substr(0, 60);
}

// Reads a stored record and writes it back. A null value is a value and survives, while a missing
// one is refused; the summary is dropped, and the keys inside value keep their order (z before a).
TEST(MdxAnswersStore, AnswerRecord) {
  struct Case {
    const char* text;
    const char* want;  // the record written back, or the reader's refusal
  } cases[] = {
      {R"({"spotId":"a","kind":"Ask","value":null,"by":"h","at":"t","rev":1,"summary":"x"})",
       R"({"spotId":"a","kind":"Ask","value":null,"by":"h","at":"t","rev":1})"},
      {R"({"spotId":"a","kind":"Ask","value":{"z":1,"a":2},"by":"h","at":"t","rev":2})",
       R"({"spotId":"a","kind":"Ask","value":{"z":1,"a":2},"by":"h","at":"t","rev":2})"},
      {R"({"spotId":"a","kind":"Ask","by":"h","at":"t","rev":1})", "missing field `value`"},
      {R"({"spotId":"a","kind":"Ask","value":1,"by":"h","at":"t","rev":"2"})", "invalid type: string \"2\", expected u64"},
      {R"({"spotId":"a","kind":"Ask","value":1,"by":"h","at":"t","rev":2.5})", "invalid type"},
  };
  for (const auto& c : cases) {
    // The case text itself must parse, so a refusal seen here comes from reading the record, not
    // from the JSON.
    auto read = json::from_value<Answer>(json::parse(c.text).value());
    const std::string got = read ? json::write(json::to_value(*read)) : read.error().message;
    // A prefix is enough for refusals whose tail is left open, as in the last row. The wanted
    // records end with their closing brace, so a leftover field such as summary would still fail.
    EXPECT_TRUE(got.starts_with(c.want)) << c.text << " -> " << got;
  }
}

// Runs in order on one folder: the links made halfway would change the first expectations if they
// were made earlier.
TEST(MdxAnswersStore, TheFileItsPlaceAndItsReading) {
  testing::TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directories(root / "p1");
  // The document's folders are kept and .json is added to the full name, so plan.mdx becomes
  // plan.mdx.json.
  EXPECT_EQ(answers_path(root, "p1", PathTarget{"docs/plan.mdx"}).value(),
            root / "p1/.rez/mdx-answers/docs/plan.mdx.json");
  // An artifact's answers sit under artifacts, by its id, and not under .rez.
  EXPECT_EQ(answers_path(root, "p1", ArtifactTarget{"a1"}).value(), root / "p1/artifacts/a1.answers.json");
  // In turn: a climb at the start, a climb that passes the project only after entering docs, an
  // empty segment, a "." segment and no path at all.
  for (const char* bad : {"../p2/x.mdx", "docs/../../x.mdx", "docs//x.mdx", "./x.mdx", ""}) {
    auto refused = answers_path(root, "p1", PathTarget{bad});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "'" + std::string(bad) + "' is not a path inside the project");
  }
  // The id's letter case counts: P1 is refused and not taken for p1.
  EXPECT_FALSE(answers_path(root, "P1", PathTarget{"x.mdx"}));
  // A link in the answers folder, or in its place, is not followed.
  fs::create_directories(root / "elsewhere");
  fs::create_directories(root / "p1/.rez/mdx-answers");
  // The link leads to a real folder inside the same temporary root, so it can only be refused for
  // being a link.
  fs::create_directory_symlink(root / "elsewhere", root / "p1/.rez/mdx-answers/docs");
  // The same target was accepted above, before docs became a link.
  auto through = answers_path(root, "p1", PathTarget{"docs/plan.mdx"});
  ASSERT_FALSE(through);
  // The sentence names the linked folder, not the answers file below it.
  EXPECT_EQ(through.error().message,
            (root / "p1/.rez/mdx-answers/docs").string() + " is a link: the answers are not kept through one");
  // Nothing exists at the far end of this link. It must still be refused, so the check has to look
  // at the link itself and not at what it leads to.
  fs::create_symlink(root / "elsewhere/f.json", root / "p1/.rez/mdx-answers/top.mdx.json");
  EXPECT_FALSE(answers_path(root, "p1", PathTarget{"top.mdx"}));

  // Written and read back; an incomplete answer is left out.
  const fs::path file = root / "p1/.rez/mdx-answers/a.mdx.json";
  // A missing file is no error: it reads as revision 0.
  EXPECT_EQ(read_answers(file).value().rev, 0u);
  AnswersFile f;
  f.rev = 3;
  // z is added before b, so that the text below shows the spots sorted by id and not in the order
  // of adding.
  f.answers["z"] = Answer{"z", "Ask", json::Value(json::Object{{"text", "t"}}), "human", "2027-01-01T00:00:00Z", 1};
  f.answers["b"] = Answer{"b", "Confirm", json::Value(nullptr), "human", "2027-01-01T00:00:01Z", 2};
  ASSERT_TRUE(write_answers(file, PathTarget{"a.mdx"}, f));
  const std::string text = testing::read_file(file);
  // Pins the start of the file byte by byte: format, rev, then spots, with two-space indentation.
  EXPECT_TRUE(text.starts_with("{\n  \"format\": \"rez-mdx-answers/1\",\n  \"rev\": 3,\n  \"spots\": {\n    \"b\"")) << text;
  // The path comes last, and no newline follows the closing brace.
  EXPECT_TRUE(text.ends_with("\"path\": \"a.mdx\"\n}")) << text;
  auto back = read_answers(file).value();
  EXPECT_EQ(back.rev, 3u);
  ASSERT_EQ(back.answers.size(), 2u);
  EXPECT_TRUE(back.answers.at("b").value.is_null());
  {
    // The inner block closes the stream before the file is read again; without it the text could
    // still be in the buffer.
    std::ofstream out(file);
    // Record a has no "by", so it alone is dropped and b is kept. The text also has no format and
    // no path, and is read all the same.
    out << R"({"rev":2,"spots":{"a":{"spotId":"a","kind":"Ask","value":{},"at":"t","rev":1},)"
        << R"("b":{"spotId":"b","kind":"Ask","value":{"text":"x"},"by":"human","at":"t","rev":1}}})";
  }
  back = read_answers(file).value();
  EXPECT_EQ(back.answers.size(), 1u);
  EXPECT_TRUE(back.answers.contains("b"));
  { std::ofstream(file) << "[1]"; }
  // Valid JSON of the wrong shape reads as no answers, without an error.
  EXPECT_EQ(read_answers(file).value().answers.size(), 0u);
  { std::ofstream(file) << "{nope"; }
  // Text that is not JSON is an error, unlike a missing file or a list, so a caller can tell it
  // from a file without answers. The sentence begins with the file's path.
  auto broken = read_answers(file);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with(file.string() + ": ")) << broken.error().message;
}

TEST(MdxAnswersStore, SnapshotAndSummaries) {
  auto spots = spots_of_text(
      "<Ask id=\"a\" />\n\n<Ask id=\"a\" />\n\n<Rating id=\"r\" />\n\n<Comment id=\"c\" />\n\n<Confirm id=\"k\" />\n");
  AnswersFile f;
  f.rev = 4;
  f.answers["r"] = Answer{"r", "Rating", json::Value(json::Object{{"rating", 4}, {"max", 5}}), "human", "2", 1};
  // old2 and old1 have no spot in the document, which makes them the two orphaned answers.
  f.answers["old2"] = Answer{"old2", "Confirm", json::Value(json::Object{{"confirmed", false}}), "human", "1", 1};
  f.answers["old1"] = Answer{"old1", "Approve",
                             json::Value(json::Object{{"approved", false}, {"note", "more tests"}}), "human", "1", 1};
  // The three rows stop right before the value of orphaned, so the same text serves both
  // snapshots, with true or false added.
  const std::string row_r =
      R"({"spotId":"r","kind":"Rating","value":{"rating":4,"max":5},"summary":"4 of 5","by":"human","at":"2","rev":1,"orphaned":)";
  const std::string row_1 =
      R"({"spotId":"old1","kind":"Approve","value":{"approved":false,"note":"more tests"},"summary":"Changes requested — more tests","by":"human","at":"1","rev":1,"orphaned":)";
  const std::string row_2 =
      R"({"spotId":"old2","kind":"Confirm","value":{"confirmed":false},"summary":"No","by":"human","at":"1","rev":1,"orphaned":)";
  // Of the four spots listed, r is answered and the Comment is optional, so a and k wait:
  // unanswered is 2 and the status is pending. The answer to a present spot comes before the
  // orphaned ones. The Rating tag has no max and is listed with 5.
  EXPECT_EQ(json::write(json::Value(build_snapshot(PathTarget{"d.mdx"}, f, spots))),
            R"({"path":"d.mdx","artifact":null,"fileExists":true,"rev":4,"spots":[)"
            R"({"id":"a","kind":"Ask","line":1,"optional":false,"answered":false},)"
            R"({"id":"r","kind":"Rating","line":5,"optional":false,"answered":true,"max":5},)"
            R"({"id":"c","kind":"Comment","line":7,"optional":true,"answered":false},)"
            R"({"id":"k","kind":"Confirm","line":9,"optional":false,"answered":false}],"answers":[)" +
                row_r + "false}," + row_1 + "true}," + row_2 +
                R"(true}],"unanswered":2,"waiting":["a","k"],"answered":1,"orphaned":2,"status":"pending"})");
  // A document that could not be read: every answer listed, none orphaned.
  EXPECT_EQ(json::write(json::Value(build_snapshot(ArtifactTarget{"a1"}, f, std::nullopt))),
            R"({"path":null,"artifact":"a1","fileExists":false,"rev":4,"spots":[],"answers":[)" + row_1 + "false}," +
                row_2 + "false}," + row_r +
                R"(false}],"unanswered":0,"waiting":[],"answered":3,"orphaned":0,"status":"complete",)"
                R"("note":"a1 could not be read, so which spots it holds, and which answers are orphaned, is not known"})");
  struct Sum {
    const char* kind;
    // Handed to summary() directly, without the checks above, so it may hold what they refuse or
    // never store, such as a rating given as text or an empty label.
    const char* value;
    const char* want;
  } sums[] = {{"Choice", R"({"labels":["Red","","Blue"],"text":"because"})", "Red, Blue \u2014 because"},
              {"Choice", R"({"labels":[]})", ""},
              {"Confirm", R"({"confirmed":true})", "Yes"},
              {"Rating", R"({"rating":"3","max":5})", "3 of 5"},
              {"Approve", R"({"approved":true})", "Approved"},
              {"Checklist", R"({"labels":["a","b"],"total":3})", "2 of 3: a, b"},
              {"Checklist", R"({"labels":[],"total":3})", "0 of 3"},
              {"Other", R"({"text":"x"})", ""}};
  // The wanted text is wrapped in quotes and parsed as JSON, so it must not hold a bare quote or
  // backslash. An empty label is skipped without leaving a second comma, and an unknown kind gives
  // an empty summary.
  for (const auto& c : sums)
    EXPECT_EQ(summary(c.kind, json::parse(c.value).value()), json::parse(std::string("\"") + c.want + "\"").value().as_string())
        << c.kind << " " << c.value;
}

TEST(MdxAnswersStore, OpenBlocksLeaveOutSkippedOptionalAndAnswered) {
  auto spots = spots_of_text(
      "<Ask id=\"a\" prompt=\"Why?\" />\n\n<Choice id=\"c\" options={[\"X\"]} />\n\n<Ask id=\"opt\" optional />\n\n"
      "<Confirm id=\"k\" />\n\n<Rating id=\"r\" />\n");
  // Has to stop the test on failure, since the spots are dereferenced below.
  ASSERT_TRUE(spots && spots->size() == 5u);
  std::map<std::string, Answer> answers;
  answers["k"] = Answer{"k", "Confirm", json::Value(json::Object{{"confirmed", true}}), "human", "1", 1};
  // An answer to a spot the document does not hold must neither add a block nor hide one.
  answers["gone"] = Answer{"gone", "Ask", json::Value(json::Object{{"text", "x"}}), "human", "1", 1};
  // c is skipped, opt is optional and k is answered, which leaves a and r. A tag without a prompt
  // gives null, not a missing field.
  EXPECT_EQ(json::write(json::Value(open_blocks(*spots, {"c"}, answers))),
            R"([{"id":"a","kind":"Ask","line":1,"prompt":"Why?"},{"id":"r","kind":"Rating","line":9,"prompt":null}])");
  // With nothing skipped or answered only the optional spot falls out: 5 - 1 = 4.
  EXPECT_EQ(open_blocks(*spots, {}, {}).size(), 4u);
  EXPECT_TRUE(open_blocks(*spots, {"a", "c", "r"}, answers).empty());
}

// The steps build on each other: the file moved first is the one that the refused moves and the
// folder move then use.
TEST(MdxAnswersStore, AnswersFollowARename) {
  testing::TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directories(root / "p1");
  // Made on the same root, so move_answers works on the files written here.
  auto st = state::make(root);
  const fs::path dir = root / "p1/.rez/mdx-answers";
  // The docs folders are not made by the test: write_answers has to create them. A failed
  // ASSERT_TRUE leaves only this lambda, not the test.
  auto put = [&](const std::string& doc, std::uint64_t rev) {
    AnswersFile f;
    f.rev = rev;
    f.answers["q"] = Answer{"q", "Ask", json::Value(json::Object{{"text", "t"}}), "human", "t", 1};
    ASSERT_TRUE(write_answers(dir / (doc + ".json"), PathTarget{doc}, f));
  };
  // Reads the path and revision from inside the file, so a move that renamed it without rewriting
  // its content would be caught.
  auto recorded = [&](const std::string& doc) {
    auto doc_json = json::parse(testing::read_file(dir / (doc + ".json"))).value();
    return doc_json.find("path")->as_string() + " rev " + std::to_string(doc_json.find("rev")->as_uint());
  };
  put("docs/a.mdx", 2);
  // Moving a single file rewrites its path and raises its revision by one, here from 2 to 3.
  move_answers(*st, "p1", "docs/a.mdx", "docs/b.mdx");
  EXPECT_FALSE(fs::exists(dir / "docs/a.mdx.json"));
  EXPECT_EQ(recorded("docs/b.mdx"), "docs/b.mdx rev 3");
  // Not to a file that holds no spots, not onto answers already there, not
  // with a way out of the folder.
  put("docs/c.mdx", 1);
  // The last two rows have a bad source: one with a ".." segment, and one of slashes alone, which
  // must not stand for the whole answers folder.
  struct Case {
    const char* from;
    const char* to;
  } stays[] = {{"docs/b.mdx", "docs/b.md"}, {"docs/b.mdx", "docs/c.mdx"}, {"docs/b.mdx", "../b.mdx"},
               {"docs/../b.mdx", "x.mdx"}, {"//", "x.mdx"}};
  for (const auto& c : stays) {
    move_answers(*st, "p1", c.from, c.to);
    // The same file is checked after every row: a move carried out by mistake would show as a
    // missing file, another path or revision 4.
    EXPECT_EQ(recorded("docs/b.mdx"), "docs/b.mdx rev 3") << c.from << " -> " << c.to;
  }
  // A folder: every file below it records its new place, revisions kept.
  put("docs/deep/d.mdx", 5);
  // Backslashes count as slashes, and slashes at either end are dropped, so this moves docs to
  // notes.
  move_answers(*st, "p1", "\\docs\\", "notes/");
  EXPECT_FALSE(fs::exists(dir / "docs"));
  // Still 3: moving a folder does not raise the revision as moving a single file does.
  EXPECT_EQ(recorded("notes/b.mdx"), "notes/b.mdx rev 3");
  EXPECT_EQ(recorded("notes/deep/d.mdx"), "notes/deep/d.mdx rev 5");
}

}  // namespace
}  // namespace rez::mdx_answers
