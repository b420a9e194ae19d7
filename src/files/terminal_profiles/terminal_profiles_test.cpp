/*
 * Checks the profile's JSON form, the built-in catalogue and the merging of a person's file. The
 * catalogue tests fill CatalogueInputs by hand and call build_catalogue, so they do not depend on
 * this machine's profiles file, daemon unit or tools folder. The expected ids and texts also
 * depend on the agent table, so a changed row there can fail these tests without a change to the
 * profile code.
 */
#include "files/terminal_profiles/terminal_profiles.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"

namespace rez::terminal_profiles {
namespace {

// Read then written back, or the reader's refusal.
std::string round_trip(std::string_view text) {
  auto p = json::read<Profile>(text);
  // Takes the bare message, without the line and column that a problem from the person's file
  // carries.
  if (!p) return "error: " + p.error().message;
  return json::write(json::to_value(*p));
}

TEST(ProfileRecord, ReadsAndWritesTheFourteenFields) {
  // Pairs of input and expected output. They pin that an empty args list is dropped, that a null
  // optional reads as absent, that the unknown "icon" is ignored, and that fields come out in
  // record order whatever order they came in. A null summary or builtin is an error, since a
  // default covers only a field left out. An array fills the fields by position, so ["a","b"] is
  // enough and ["a"] lacks the label.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"id":"htop","label":"htop","command":"htop"})",
       R"({"id":"htop","label":"htop","command":"htop","summary":"","builtin":false})"},
      {R"({"id":"a","label":"b","args":[]})", R"({"id":"a","label":"b","summary":"","builtin":false})"},
      {R"({"id":"a","label":"b","manual":true,"shellIntegration":false,"builtin":true})",
       R"({"id":"a","label":"b","summary":"","builtin":true,"manual":true,"shellIntegration":false})"},
      {R"({"id":"a","label":"b","command":null,"cwd":null,"shellIntegration":null,"icon":"x"})",
       R"({"id":"a","label":"b","summary":"","builtin":false})"},
      {R"({"shellIntegration":true,"variant":"v","permission":"p","shape":"s","family":"f","agentKind":"k",)"
       R"("builtin":true,"summary":"S","cwd":"/w","args":["x"],"command":"c","label":"L","id":"I"})",
       R"({"id":"I","label":"L","command":"c","args":["x"],"cwd":"/w","summary":"S","builtin":true,"agentKind":"k",)"
       R"("family":"f","shape":"s","permission":"p","variant":"v","shellIntegration":true})"},
      {R"(["a","b"])", R"({"id":"a","label":"b","summary":"","builtin":false})"},
      {R"({"id":"a"})", "error: missing field `label`"},
      {R"({"label":"a"})", "error: missing field `id`"},
      {R"({"id":"a","label":"b","summary":null})", "error: invalid type: null, expected a string"},
      {R"({"id":"a","label":"b","builtin":null})", "error: invalid type: null, expected a boolean"},
      {R"({"id":"a","label":"b","label":"c"})", "error: duplicate field `label`"},
      {R"(["a"])", "error: invalid length 1, expected struct Profile with 14 elements"},
      {R"([])", "error: invalid length 0, expected struct Profile with 14 elements"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(round_trip(in), want) << in;
}

// Points into the given catalogue, so that must outlive the result. Null when the id is missing,
// which most callers here dereference without a test.
const Profile* catalogue_entry(const ProfileCatalogue& c, std::string_view id) {
  for (const auto& p : c.profiles)
    if (p.id == id) return &p;
  return nullptr;
}

TEST(ProfileCatalogue, BuiltInRowsInOrder) {
  CatalogueInputs in;
  in.tools = "/opt/tools";
  in.daemon_unit = "my-unit";
  const auto c = build_catalogue(in);
  EXPECT_FALSE(c.problem);
  std::vector<std::string> ids;
  for (const auto& p : c.profiles) ids.push_back(p.id);
  // Fixes the order users see: the shell, each agent's modes with its sign-in right after them,
  // then the daemon terminals. Agents without sign-in arguments, such as agy and pi, have no login
  // entry.
  EXPECT_EQ(ids, (std::vector<std::string>{"shell", "claude-interactive-yolo", "claude-interactive-auto",
                                           "claude-interactive", "claude-yolo", "claude-auto", "claude",
                                           "claude-login", "codex-yolo", "codex-auto", "codex", "codex-login",
                                           "agy-yolo", "agy-auto", "agy", "gemini-yolo", "gemini-auto", "gemini",
                                           "opencode", "opencode-login", "pi", "zuzaro-logs", "zuzaro-run"}));
  // The whole entry is compared because this mode uses most of the composing: both words in the
  // label, pane arguments before the permission argument, and a summary made from parts since this
  // id has no fixed one.
  EXPECT_EQ(json::write(json::to_value(*catalogue_entry(c, "claude-interactive-yolo"))),
            R"x({"id":"claude-interactive-yolo","label":"claude (interactive, skip permissions)","command":"claude",)x"
            R"x("args":["--plugin-dir","/opt/tools/claude-mods/rez-interactive","--settings","{\"tui\":\"fullscreen\"}",)x"
            R"x("--dangerously-skip-permissions"],"summary":"Claude with the Interactive pane with every permission )x"
            R"x(prompt skipped. It can edit and delete without asking — worth it inside a project you can throw )x"
            R"x(away, and not otherwise.","builtin":true,"agentKind":"claude","family":"claude","shape":"interactive",)x"
            R"x("permission":"skip","variant":"interactive · skip permissions"})x");
  const auto* codex_auto = catalogue_entry(c, "codex-auto");
  EXPECT_EQ(codex_auto->summary,
            "Codex in its automatic mode: it approves what it judges safe and asks about the rest.");
  EXPECT_EQ(codex_auto->variant, "auto mode");
  EXPECT_EQ(catalogue_entry(c, "claude-interactive")->label, "claude (interactive)");
  // Shows that manual comes from the agent row, and that an agent without a kind leaves agentKind
  // unset.
  EXPECT_EQ(catalogue_entry(c, "agy")->manual, true);
  EXPECT_FALSE(catalogue_entry(c, "agy")->agent_kind);
  const auto* login = catalogue_entry(c, "opencode-login");
  // No family, shape or permission may appear here, which is what keeps the agent's extra
  // arguments off the sign-in command.
  EXPECT_EQ(json::write(json::to_value(*login)),
            R"({"id":"opencode-login","label":"opencode sign-in","command":"opencode","args":["auth","login"],)"
            R"("summary":"Signs in to OpenCode: runs `opencode auth login` in a terminal you watch. Whatever you )"
            R"(type stays in this terminal; REZ reads no credentials.","builtin":true,"manual":true})");
  EXPECT_EQ(catalogue_entry(c, "zuzaro-logs")->args, (std::vector<std::string>{"--user", "-fu", "my-unit", "-n", "200"}));
  EXPECT_EQ(catalogue_entry(c, "zuzaro-run")->command, "rez-zuzaro");

  CatalogueInputs no_tools;
  no_tools.extra_args = {{"claude", {"--x", "1"}}};
  no_tools.extra_warnings = {"w1"};
  const auto d = build_catalogue(no_tools);
  // Index 1 is the value after --plugin-dir. Without a tools folder it is the bare relative path.
  EXPECT_EQ(catalogue_entry(d, "claude-interactive")->args[1], "claude-mods/rez-interactive");
  for (const auto& p : d.profiles) {
    const bool gets = p.family == "claude";
    // The size test must come first: size() is unsigned, so subtracting 2 from a shorter list
    // would wrap round and index far outside it.
    const bool has = p.args.size() >= 2 && p.args[p.args.size() - 2] == "--x" && p.args.back() == "1";
    // Tests both directions: the extras end the argument list of profiles in the claude family and
    // of no others, so claude-login must not have them.
    EXPECT_EQ(has, gets) << p.id;
  }
  // A warning about the extra arguments becomes the problem text even when there is no profiles
  // file.
  EXPECT_EQ(d.problem, "w1");
}

TEST(ProfileCatalogue, ThePersonsFileMerged) {
  struct Case {
    std::string_view text;
    std::vector<std::string> added;  // ids appended after the built-in ones
    std::optional<std::string> problem;
  };
  // The cases split into two kinds. Refused entries are skipped while good neighbours stay, as
  // with "ok" after a blank id. A text that does not read as an array of profiles adds nothing, so
  // the good "a" is lost with the broken "b". The last case shows two refusals joined in file
  // order.
  const Case cases[] = {
      {R"([{"id":"claude","label":"mine"}])", {}, "'claude' is already a built-in profile"},
      {R"([{"id":"n","label":"1"},{"id":"n","label":"2"}])", {"n"}, "'n' is already a built-in profile"},
      {R"([{"id":"c","label":"c","command":"/opt/x/corral"},{"id":"d","label":"d","command":"/opt/corral.exe"}])",
       {"d"},
       "'c' is the corral profile, which REZ removed (50.50-T21); it is ignored, delete it from this file"},
      {R"([{"id":"   ","label":"blank"},{"id":"ok","label":"ok"}])", {"ok"}, "a profile has an empty id"},
      {R"([{"id":"a","label":"a"},{"id":"b"}])", {}, "/p.json: missing field `label` at line 1 column 36"},
      {R"({"id":"a"})", {}, "/p.json: invalid type: map, expected a sequence at line 1 column 1"},
      {R"([{"id":"x","label":"y"},{"id":"claude","label":"z"},{"id":"  ","label":"q"}])", {"x"},
       "'claude' is already a built-in profile; a profile has an empty id"},
  };
  // The number of built-in profiles. The person's entries are appended, so whatever lies from this
  // index on came from the file.
  const auto base = build_catalogue({}).profiles.size();
  for (const auto& c : cases) {
    CatalogueInputs in;
    in.file_path = "/p.json";
    in.file_text = std::string(c.text);
    const auto got = build_catalogue(in);
    std::vector<std::string> added;
    for (std::size_t i = base; i < got.profiles.size(); ++i) added.push_back(got.profiles[i].id);
    EXPECT_EQ(added, c.added) << c.text;
    if (c.problem && c.problem->starts_with("/p.json")) {
      ASSERT_TRUE(got.problem) << c.text;
      // Compares only up to " at line", so the position the reader reports is not pinned while the
      // path and the reason are.
      EXPECT_EQ(got.problem->substr(0, got.problem->find(" at line")), c.problem->substr(0, c.problem->find(" at line")))
          << c.text;
    } else {
      EXPECT_EQ(got.problem, c.problem) << c.text;
    }
  }

  // Sets fields the catalogue decides itself as well as ones a person may set. family, shape,
  // permission and variant must vanish and builtin and manual turn false, while agentKind, cwd and
  // shellIntegration survive. The false shellIntegration is still written because the optional
  // holds a value.
  CatalogueInputs kept;
  kept.file_path = "/p.json";
  kept.file_text = std::string(R"([{"id":"k","label":"k","agentKind":"claude","family":"claude","shape":"plain",)"
                          R"("permission":"skip","variant":"v","builtin":true,"manual":true,"cwd":"/w",)"
                          R"("shellIntegration":false}])");
  const auto k = build_catalogue(kept);
  EXPECT_EQ(json::write(json::to_value(k.profiles.back())),
            R"({"id":"k","label":"k","cwd":"/w","summary":"","builtin":false,"agentKind":"claude",)"
            R"("shellIntegration":false})");

  // A read failure is reported with the path in front, and the catalogue is still built.
  CatalogueInputs unreadable;
  unreadable.file_path = "/p.json";
  unreadable.file_error = "Permission denied";
  EXPECT_EQ(build_catalogue(unreadable).problem, "/p.json: Permission denied");
}

TEST(ProfileCatalogue, LegacyCommands) {
  // The third case has two spaces inside the command. Only the ends are trimmed, so it falls back
  // to the shell and not to "claude".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  claude --dangerously-skip-permissions ", "claude-yolo"},
      {"claude", "claude"},
      {"claude  --dangerously-skip-permissions", "shell"},
      {"", "shell"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(profile_for_legacy_command(in), want) << in;
}

}  // namespace
}  // namespace rez::terminal_profiles
