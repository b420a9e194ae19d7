/*
 * Pins the exact sentences of the look checks, the written form of font sizes, the rezdev command
 * and the JSON record. The tests on structs go through failure_terminal_look, which turns a pass
 * into an empty string, so one string comparison covers both acceptance and refusal. The rezdev
 * test sends JSON text instead and so also runs the overload that reads each look. The last test
 * reads and writes the record directly, with none of the look checks in between. Changing the
 * wording of a sentence means changing it here too.
 */
#include "terminals/terminal_look/terminal_look.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez {
namespace {

namespace tl = terminal_look;

// The default name passes the name check, so a test that varies the id or an optional field is
// refused for that alone. The optional fields start unset.
tl::TerminalLook look_terminal_look(std::string id, std::string name = "A look") { return tl::TerminalLook{std::move(id), std::move(name)}; }

// Leaving out def and shells gives no default and no shell choices, so a sentence that comes back
// is about the looks themselves.
std::string failure_terminal_look(const std::vector<tl::TerminalLook>& looks, std::optional<std::string> def = std::nullopt,
                    std::map<std::string, std::string> shells = {}) {
  return tl::check_looks(looks, def, shells).value_or("");
}

TEST(TerminalLooks, EachLookInTurn) {
  // Starts each case from a fresh valid look 'a' and lets set spoil or fill one field, so nothing
  // carries over from one row to the next.
  auto with = [](auto set) {
    tl::TerminalLook l = look_terminal_look("a");
    set(l);
    return failure_terminal_look({l});
  };
  const std::string nan_size = with([](auto& l) { l.font_size = std::numeric_limits<double>::quiet_NaN(); });
  // Each row is the sentence got, then the one wanted, with "" for a pass. Limits are tried on
  // both sides: an id of 39 characters passes and 40 fails, a name of 40 passes and 41 fails. Rows
  // with substr compare just the start, up to the quoted id: "terminal.looks: '-a' " is 21
  // characters.
  const std::pair<std::string, std::string> cases[] = {
      {failure_terminal_look({look_terminal_look(std::string(39, 'a'))}), ""},
      {failure_terminal_look({look_terminal_look(std::string(40, 'a'))}),
       "terminal.looks: '" + std::string(40, 'a') +
           "' is not a valid look id (lower-case letters, digits and '-', at most 39 characters, starting with a letter "
           "or a digit)."},
      {failure_terminal_look({look_terminal_look("-a")}).substr(0, 21), "terminal.looks: '-a' "},
      {failure_terminal_look({look_terminal_look("a_b")}).substr(0, 22), "terminal.looks: 'a_b' "},
      {failure_terminal_look({look_terminal_look("Ab")}).substr(0, 21), "terminal.looks: 'Ab' "},
      {failure_terminal_look({look_terminal_look("a", "  ")}), "terminal.looks: the name of look 'a' is 1 to 40 characters, with no control characters."},
      {failure_terminal_look({look_terminal_look("a", std::string(41, 'n'))}),
       "terminal.looks: the name of look 'a' is 1 to 40 characters, with no control characters."},
      {failure_terminal_look({look_terminal_look("a", std::string(40, 'n'))}), ""},
      {failure_terminal_look({look_terminal_look("a", "tab\there")}),
       "terminal.looks: the name of look 'a' is 1 to 40 characters, with no control characters."},
      {with([](auto& l) { l.theme = "one dark"; }),
       "terminal.looks: look 'a': theme 'one dark' is not a theme id (letters, digits, '.', '_' and '-', at most 60)."},
      {with([](auto& l) { l.theme = "Solarized_Dark-2.1"; }), ""},
      {with([](auto& l) { l.font_family = "Menlo; color: red"; }),
       "terminal.looks: look 'a': fontFamily is a font stack of at most 400 characters without { } ; < > \\ or control "
       "characters."},
      {with([](auto& l) { l.font_family = "'JetBrains Mono', monospace"; }), ""},
      {with([](auto& l) { l.font_size = 6; }), ""},
      {with([](auto& l) { l.font_size = 72; }), ""},
      {with([](auto& l) { l.font_size = 5.9; }), "terminal.looks: look 'a': fontSize is 5.9; it must be from 6 to 72."},
      {with([](auto& l) { l.font_size = 72.5; }), "terminal.looks: look 'a': fontSize is 72.5; it must be from 6 to 72."},
      {with([](auto& l) { l.font_size = 100; }), "terminal.looks: look 'a': fontSize is 100; it must be from 6 to 72."},
      {nan_size, "terminal.looks: look 'a': fontSize is null; it must be from 6 to 72."},
      {with([](auto& l) { l.cursor_style = "beam"; }),
       "terminal.looks: look 'a': cursorStyle is 'beam'; it must be block, underline or bar."},
      {with([](auto& l) { l.cursor_style = "bar"; }), ""},
  };
  // EXPECT_EQ does not stop the loop, so one run shows each row that differs.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(TerminalLooks, TheListTheDefaultAndTheShells) {
  std::vector<tl::TerminalLook> forty;
  // The ids run from l0 to l39, all valid and different, so the length of the list is the one
  // thing under test.
  for (int i = 0; i < 40; ++i) forty.push_back(look_terminal_look("l" + std::to_string(i)));
  EXPECT_EQ(failure_terminal_look(forty), "");
  // The 41st look is itself valid, so the refusal can come just from the count.
  forty.push_back(look_terminal_look("l40"));
  EXPECT_EQ(failure_terminal_look(forty), "terminal.looks: at most 40 looks; there are 41.");
  // The repeat is found on the second look, before the bad third one.
  EXPECT_EQ(failure_terminal_look({look_terminal_look("a"), look_terminal_look("a"), look_terminal_look("B")}), "terminal.looks: the id 'a' is used twice.");
  // With no looks at all, a default that is set has nothing to match.
  EXPECT_EQ(failure_terminal_look({}, "x"), "terminal.defaultLook is 'x', which is not one of terminal.looks.");
  EXPECT_EQ(failure_terminal_look({look_terminal_look("a")}, "a"), "");
  // The key zsh is accepted, so the check goes on to the look it names and refuses that.
  EXPECT_EQ(failure_terminal_look({}, std::nullopt, {{"zsh", "a"}}),
            "terminal.shellLooks: the look 'a' of shell 'zsh' is not one of terminal.looks.");
  EXPECT_EQ(failure_terminal_look({look_terminal_look("a")}, std::nullopt, {{"zsh", "a"}, {"bash", "a"}}), "");
  // The first 61 characters reach as far as "is not a "; the rest of the sentence comes from the
  // shell key check and is left open here.
  EXPECT_EQ(failure_terminal_look({look_terminal_look("a")}, std::nullopt, {{"/bin/zsh", "a"}}).substr(0, 61),
            "terminal.shellLooks: the key '/bin/zsh': '/bin/zsh' is not a ");
  // The keys s0 to s40 are never judged as shell names, because the count is checked before the
  // first entry.
  std::map<std::string, std::string> many;
  for (int i = 0; i < 41; ++i) many["s" + std::to_string(i)] = "a";
  EXPECT_EQ(failure_terminal_look({look_terminal_look("a")}, std::nullopt, many), "terminal.shellLooks: at most 40 shells; there are 41.");
}

// Covers each way out of font_size_value. -0.0 equals its own truncation, so it becomes the
// integer 0 and loses its sign. 2000000000.0 is whole but over the 1e9 bound, so it stays a float;
// that case tests the kind of value and not its text.
TEST(TerminalLooks, FontSizesAsWritten) {
  EXPECT_EQ(json::write(tl::font_size_value(12.0)), "12");
  EXPECT_EQ(json::write(tl::font_size_value(-0.0)), "0");
  EXPECT_EQ(json::write(tl::font_size_value(12.5)), "12.5");
  EXPECT_EQ(json::write(tl::font_size_value(std::numeric_limits<double>::infinity())), "null");
  EXPECT_TRUE(tl::font_size_value(2000000000.0).is_float());
}

// The settings as the document holds them, through rezdev.
TEST(TerminalLooks, RezdevChecksTheDocumentsLooks) {
  // Expects exit code 0 for refused settings as well, since the command reports a refusal on
  // stdout. The output ends in a newline, which the expected strings include.
  auto check = [](const std::string& input) {
    auto r = testing::rezdev("looks check", input);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  };
  std::string many = "[";
  // Puts a comma before each object but the first, giving {"id":"l0","name":"L"} up to l40: 41
  // looks that are each valid.
  for (int i = 0; i < 41; ++i) many += std::string(i ? "," : "") + R"({"id":"l)" + std::to_string(i) + R"(","name":"L"})";
  many += "]";
  EXPECT_EQ(check(R"({"looks":)" + many + "}"), "{\"error\":\"terminal.looks: at most 40 looks; there are 41.\"}\n");
  // The names differ, so this shows that the id alone makes a repeat.
  EXPECT_EQ(check(R"({"looks":[{"id":"a","name":"A"},{"id":"a","name":"B"}]})"),
            "{\"error\":\"terminal.looks: the id 'a' is used twice.\"}\n");
  EXPECT_EQ(check(R"({"looks":[{"id":"a","name":"A","fontSize":5.9}]})"),
            "{\"error\":\"terminal.looks: look 'a': fontSize is 5.9; it must be from 6 to 72.\"}\n");
  EXPECT_EQ(check(R"({"looks":[],"defaultLook":"x"})"),
            "{\"error\":\"terminal.defaultLook is 'x', which is not one of terminal.looks.\"}\n");
  // The font size is a JSON integer here, and it reads into the double field.
  EXPECT_EQ(check(R"({"looks":[{"id":"a","name":"A","fontSize":14,"cursorBlink":true}],"defaultLook":"a",)"
                  R"("shellLooks":{"zsh":"a"}})"),
            "{\"ok\":true}\n");
  // A look that does not read is refused where it stands.
  const std::string bad = check(R"({"looks":[{"id":"a","name":"A","fontSize":"big"}]})");
  // Searching backwards from position 0 can match just at the start, so this is a starts-with
  // test. The rest of the sentence is the JSON reader's own.
  EXPECT_EQ(bad.rfind("{\"error\":\"terminal.looks: ", 0), 0u) << bad;
}

}  // namespace
}  // namespace rez

// The look as a record: unknown keys are refused with the seven named; the
// array form may end after the name; none is left out when written.
TEST(TerminalLooks, TheRecordRefusesUnknownKeys) {
  // The integer 13 reads as the double 13.0 and is written back as 13.0: the record writes the
  // field as it is and does not go through font_size_value.
  auto size = rez::json::read<rez::tl::TerminalLook>(R"({"id":"a","name":"A","fontSize":13})");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->font_size, 13.0);
  EXPECT_FALSE(size->theme);
  // Written, the keys a look leaves as none are left out.
  EXPECT_EQ(rez::json::write(rez::json::to_value(*size)), R"({"id":"a","name":"A","fontSize":13.0})");
  // One unknown key fails the whole read although the other three are good. The error lists the
  // keys in the order the record declares them, so adding or moving a field changes this text.
  auto unknown = rez::json::read<rez::tl::TerminalLook>(R"({"id":"a","name":"A","fontSize":13,"colour":"red"})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().text().find("unknown field `colour`, expected one of `id`, `name`, `theme`, `fontFamily`, "
                                        "`fontSize`, `cursorStyle`, `cursorBlink`"),
            std::string::npos)
      << unknown.error().text();
  // The array form fills fields by position, so "a" is the id and "A" the name, and the five that
  // follow take their defaults.
  EXPECT_TRUE(rez::json::read<rez::tl::TerminalLook>(R"(["a","A"])"));
  // The name has no default, so an array that stops after the id is refused.
  auto one = rez::json::read<rez::tl::TerminalLook>(R"(["a"])");
  ASSERT_FALSE(one);
  // The 7 counts the record's fields, optional ones included, not the two that must be given.
  EXPECT_NE(one.error().text().find("struct TerminalLook with 7 elements"), std::string::npos) << one.error().text();
}
