/*
 * These tests drive the MDX gate from its path rules, through the slot-limited check, up to the
 * three entry points that answer a write. They compare whole JSON strings and messages, so member
 * order and wording are part of what is pinned. Most checks use the real validator; a blocking one
 * holds slots on demand, and a throwing one stops a check midway. The slots belong to the process
 * and not to a test, so a blocked check has to be released before later checks can count on a free
 * slot.
 */
#include "ui/mdx_gate/mdx_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/json/write.hpp"

namespace rez::mdx_gate {
namespace {

using namespace std::chrono_literals;

// A check that waits until the test lets it go.
struct Gate {
  // Must stay declared before `open`: members are initialised in declaration order, and `open`
  // takes its future from this promise.
  std::promise<void> go;
  // Shared, so that several blocked checks can wait on the one promise; a plain future allows a
  // single retrieval.
  std::shared_future<void> open = go.get_future().share();
  // Counts checks that have begun, not ones that have finished. Atomic because the checks raise it
  // on other threads while the test polls it.
  std::atomic<int> started{0};
  Validator slow() {
    return [this](std::string_view, const std::optional<std::string>&) {
      // Raised before the wait, so a count of 2 tells the test that two checks are running and
      // both slots are taken.
      ++started;
      open.wait();
      return Problems{};
    };
  }
  // Releases checks that are still blocked when a test ends or leaves early on a failed ASSERT. If
  // the test has already released them, `set_value` throws because the promise is satisfied, and a
  // destructor must not let that escape.
  ~Gate() {
    try {
      go.set_value();
    } catch (...) {
    }
  }
};

TEST(MdxGate, MdxPathsAndSystemDocuments) {
  // "a.mdx" has exactly the five characters needed, while ".mdx" has four and fails even behind a
  // directory, because only the last segment is measured.
  const std::pair<const char*, bool> paths[] = {
      {"a.mdx", true},      {"docs/a.MDX", true}, {"x\\y\\b.Mdx", true}, {".mdx", false},
      {"dir/.mdx", false},  {"a.md", false},      {"a.mdx/b", false},    {"a.mdx.bak", false},
      {"\xc3\xa9.mdx", true},
  };
  for (const auto& [p, yes] : paths) EXPECT_EQ(is_mdx_path(p), yes) << p;

  // The rows for src/a.mdx share a path outside the system directories, so their text alone
  // decides. The last row shows that docs/ counts only at the start of the path.
  struct Case {
    const char* path;
    const char* text;
    bool system;
  } docs[] = {
      {"./.\\docs\\guide.mdx", "# hi", false},  // "./" then ".\": only the leading "./" runs go
      {"././docs\\guide.mdx", "# hi", true},
      {".rez/notes/a.mdx", "", true},
      {".claude/x.mdx", "", true},
      {"src/a.mdx", "---\nkind: spec\n---\n# A", true},
      {"src/a.mdx", "---\nkind: \"decision\"\n---\n", true},
      {"src/a.mdx", "\xEF\xBB\xBF---\nkind: 'note'\n---\n", true},
      {"src/a.mdx", "---\ntitle: t\nkind: page\n---\n", false},
      {"src/a.mdx", "---\n kind: spec\n---\n", false},  // not at the start of its line
      {"src/a.mdx", "---\ntitle: t\n---\nkind: spec\n", false},  // past the front matter
      {"src/a.mdx", "# kind: spec", false},
      {"src/docs/a.mdx", "", false},
  };
  for (const auto& c : docs) EXPECT_EQ(is_system_document(c.path, c.text), c.system) << c.path << " " << c.text;
}

TEST(MdxGate, ChecksAtTheSizeLimitAndNamesProblems) {
  // The limit is inclusive: 524288 bytes are checked and 524289 are not. Shown in whole KB both
  // sizes read 512, hence the message that names the same number twice.
  const std::string at_limit(kMaxCheckedBytes, 'a');
  EXPECT_TRUE(check_text(at_limit, std::nullopt, 3s).checked);
  const CheckOutcome over = check_text(at_limit + "a", std::nullopt, 3s);
  EXPECT_FALSE(over.checked);
  EXPECT_EQ(over.reason, "the file is 512 KB, over the 512 KB a write is checked at; it was not checked");

  // Lines and columns count from 1: in "x { y" on the second line the brace is the third
  // character, giving 2:3.
  const CheckOutcome bad = check_text("ok\nx { y\n", std::string("a.mdx"), 3s);
  ASSERT_TRUE(bad.checked);
  ASSERT_EQ(bad.problems.size(), 1u);
  EXPECT_EQ(json::write(json::Value(bad.problems[0])),
            R"({"line":2,"col":3,"rule":"bare-brace","message":"a bare '{' — write \\{ or put it in code"})");

  // An exception inside the validator must not reach the caller; it becomes an outcome that was
  // not checked, with its own reason and without the exception's text.
  const Validator throws = [](std::string_view, const std::optional<std::string>&) -> Problems {
    throw std::runtime_error("boom");
  };
  EXPECT_EQ(check_text("x", std::nullopt, 3s, throws).reason, "the check stopped; it was not checked");
  // The slot of a check that stopped is free again: two more run.
  EXPECT_TRUE(check_text("x", std::nullopt, 3s).checked);
  EXPECT_TRUE(check_text("x", std::nullopt, 3s).checked);
}

TEST(MdxGate, TwoSlotsAndTheTimeLimit) {
  Gate gate;
  // The explicit async policy matters: a deferred task would not start until `get()`, and the loop
  // below that waits for two started checks would never end.
  auto first = std::async(std::launch::async, [&] { return check_text("a", std::nullopt, 1000ms, gate.slow()); });
  auto second = std::async(std::launch::async, [&] { return check_text("b", std::nullopt, 1000ms, gate.slow()); });
  while (gate.started < 2) std::this_thread::yield();
  // Its 200 ms run out well before the 1000 ms of the first two callers, so it gives up while
  // waiting for a slot. The reason differs from that of a check that started and ran too long.
  const CheckOutcome third = check_text("c", std::nullopt, 200ms);
  EXPECT_FALSE(third.checked);
  EXPECT_EQ(third.reason, "other checks were running and none finished in time; it was not checked");
  EXPECT_EQ(first.get().reason, "the check took longer than 1 s; it was not checked");
  EXPECT_EQ(second.get().reason, "the check took longer than 1 s; it was not checked");
  // The slow checks keep their slots past their callers' limits.
  EXPECT_EQ(check_text("d", std::nullopt, 100ms).reason, "other checks were running and none finished in time; it was not checked");
  // Lets both slow checks return and free their slots; the 3 s of the next call leave time for
  // that to happen.
  gate.go.set_value();
  EXPECT_TRUE(check_text("e", std::nullopt, 3s).checked);
}

TEST(MdxGate, RefusalsAndAnswersOfAFileWrite) {
  const Writer agent{};
  // Each of these three calls carries a text that would be refused, so only the writer, the file
  // name or the system document rule can explain why the gate does not apply.
  EXPECT_FALSE(gate_write(Writer{true, false}, "a.mdx", "{", false, false).applies());
  EXPECT_FALSE(gate_write(agent, "a.md", "{", false, false).applies());
  EXPECT_FALSE(gate_write(agent, "src/a.mdx", "{", true, false).applies()) << "not a system document";
  // A Markdown project's single .mdx file is gated all the same.
  const GateResult refused = gate_write(Writer{false, true}, "docs/a.mdx", "x {\n<", true, false);
  ASSERT_TRUE(refused.refusal);
  EXPECT_EQ(refused.refusal->status, 422);
  // With `system_documents_only` set, the message names the text by its path in backticks. The
  // position 1:3 is the line and column of the first problem.
  EXPECT_EQ(refused.refusal->body.find("error")->as_string(),
            "`docs/a.mdx` is not valid MDX (1 problem; first 1:3 a bare '{' — write \\{ or put it in code). Fix them "
            "and write again — `rez_mdx_components` lists what a file may use, `rez_mdx_check` checks without writing "
            "— or pass force:true to save it as it is");
  EXPECT_EQ(json::write(*refused.refusal->body.find("mdx")),
            R"({"ok":false,"problems":[{"line":1,"col":3,"rule":"bare-brace","message":"a bare '{' — write \\{ or put it in code"}]})");
  const GateResult forced = gate_write(agent, "a.mdx", "{", false, true);
  // Forcing does not skip the check: the problems are still found and listed, but they arrive in
  // `mdx` beside the write and not as a refusal.
  ASSERT_TRUE(forced.mdx);
  EXPECT_EQ(json::write(*forced.mdx),
            R"({"checked":true,"ok":false,"forced":true,"problems":[{"line":1,"col":1,"rule":"bare-brace","message":"a bare '{' — write \\{ or put it in code"}]})");
  const GateResult clean = gate_write(agent, "a.mdx", "# fine", false, false);
  EXPECT_EQ(json::write(*clean.mdx), R"({"checked":true,"ok":true,"problems":[]})");
  // The text is all braces, so it would be refused if it were read. Size is decided first, and the
  // answer has `checked` false with no `ok` member.
  const GateResult big = gate_write(agent, "a.mdx", std::string(kMaxCheckedBytes + 1, '{'), false, false);
  EXPECT_EQ(json::write(*big.mdx),
            R"({"checked":false,"reason":"the file is 512 KB, over the 512 KB a write is checked at; it was not checked"})");

  json::Value answer(json::Object{{"ok", true}});
  attach_mdx(answer, clean.mdx);
  EXPECT_EQ(json::write(answer), R"({"ok":true,"mdx":{"checked":true,"ok":true,"problems":[]}})");
  // An array has no place for a member, so it stays as it was.
  json::Value list(json::Array{});
  attach_mdx(list, clean.mdx);
  EXPECT_EQ(json::write(list), "[]");
  // With nothing to attach, the `mdx` member set earlier is neither removed nor replaced.
  attach_mdx(answer, std::nullopt);
  EXPECT_EQ(json::write(answer), R"({"ok":true,"mdx":{"checked":true,"ok":true,"problems":[]}})");
}

TEST(MdxGate, RecordFields) {
  const Writer agent{};
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Unlike a single .mdx file, record fields are not gated in a project whose documents are
  // Markdown.
  EXPECT_FALSE(run_checks(Writer{false, true}, "the record's body", Fields{{"body", "{"}}, false).applies());
  EXPECT_FALSE(run_checks(Writer{true, false}, "the record's body", Fields{{"body", "{"}}, false).applies());
  // Fields that are empty or only white space are left out; when none remain, the answer says so
  // and does not claim a clean check.
  EXPECT_EQ(json::write(*run_checks(agent, "the record's body", Fields{{"body", "  \n"}, {"note", ""}}, false).mdx),
            R"({"checked":false,"reason":"there was no text to check"})");
  // Problems are gathered over the fields in their given order: one from `context`, none from the
  // empty `why`, one from `outcome`. The count is 2 and the first position comes from `context`.
  const GateResult two = run_checks(agent, "the decision", Fields{{"context", "a {"}, {"why", ""}, {"outcome", "<"}}, false);
  ASSERT_TRUE(two.refusal);
  const std::string error = two.refusal->body.find("error")->as_string();
  // Cuts the message after its first closing parenthesis, leaving out the advice that follows the
  // summary.
  EXPECT_EQ(error.substr(0, error.find(')') + 1),
            "the decision is not valid MDX (2 problems; first 1:3 a bare '{' — write \\{ or put it in code)");
  const json::Array& problems = two.refusal->body.find("mdx")->find("problems")->as_array();
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].find("field")->as_string(), "context");
  EXPECT_EQ(problems[1].find("field")->as_string(), "outcome");
  const GateResult forced = run_checks(agent, "the decision", Fields{{"context", "a {"}, {"outcome", "<"}}, true);
  EXPECT_EQ(forced.mdx->find("forced")->as_bool(), true);
  EXPECT_EQ(forced.mdx->find("problems")->as_array().size(), 2u);
  EXPECT_EQ(json::write(*run_checks(agent, "the record's body", Fields{{"body", "# fine"}}, false).mdx),
            R"({"checked":true,"ok":true,"problems":[]})");
  // One field not checked in time and one clean: the not-checked shape.
  Gate gate;
  // The limit of a record write is fixed at three seconds; a field that
  // outlasts it is reported with that limit.
  const GateResult late = run_checks(agent, "the record's body", Fields{{"body", "slow"}, {"summary", "# fine"}}, false,
                                     [&](std::string_view t, const std::optional<std::string>& n) {
                                       // Only the field whose text is "slow" blocks; the other
                                       // goes through the real check. One unfinished field is
                                       // enough to make the whole record count as not checked.
                                       return t == "slow" ? gate.slow()(t, n) : validate(t, n);
                                     });
  EXPECT_EQ(json::write(*late.mdx),
            R"({"checked":false,"reason":"the check took longer than 3 s; it was not checked"})");
}

TEST(MdxGate, TheSynchronousGate) {
  const Writer agent{};
  // The Markdown exemption holds here as it does for record fields.
  EXPECT_FALSE(gate_text(Writer{false, true}, "the drafted spec", "body", "{", false).mdx);
  const TextGate refused = gate_text(agent, "the drafted spec", "body", "{", false);
  ASSERT_TRUE(refused.error);
  // `rfind` with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(refused.error->rfind(R"({"error":"the drafted spec is not valid MDX (1 problem; first 1:1 )", 0), 0u)
      << *refused.error;
  EXPECT_NE(refused.error->find(R"("field":"body")"), std::string::npos);
  // The reason says "the text" here, where the check of a file write says "the file".
  EXPECT_EQ(json::write(*gate_text(agent, "the drafted spec", "body", std::string(kMaxCheckedBytes + 1, 'a'), false).mdx),
            R"({"checked":false,"reason":"the text is 512 KB, over the 512 KB a write is checked at; it was not checked"})");
  EXPECT_EQ(gate_text(agent, "the drafted spec", "body", "{", true).mdx->find("forced")->as_bool(), true);
}

}  // namespace
}  // namespace rez::mdx_gate
