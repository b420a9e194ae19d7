/*
 * Runs tables of inputs against the settings patch, the engine hooks and the switch helpers, on
 * values held in memory. A patch's text becomes an object through object(), is applied to a fresh
 * base_meta(), and the result is turned back into JSON, so that a table can name keys the way a
 * patch does. The engine hooks are state shared by the whole process: a test that needs the
 * shells' checks installs them itself, and the hook test clears them before and after, so no test
 * can count on what another one left.
 */
#include "project/project/settings.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "app/control_plane/control_plane.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/project/engine_hooks.hpp"
#include "project/project/switches.hpp"

namespace rez {
namespace {

// The match is by exact bytes, with no trimming or case folding: "ON" and " on" both fail. A
// caller that wants to take those has to normalise the text first.
TEST(Tristate, ExactWords) {
  for (auto [s, want] : {std::pair<const char*, bool>{"on", true}, {"off", true}, {"inherit", true}, {"ON", false},
                         {"", false}, {" on", false}, {"yes", false}})
    EXPECT_EQ(project::is_tristate(s), want) << s;
}

// EXPECT records a bad text without stopping the test, so the function still has to return
// something: the empty object keeps it from reading a value that is not there, and the caller goes
// on with a patch that names no key.
json::Object object(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->as_object() : json::Object{};
}

// Holds values for settings that the table below clears, so a row that expects a key to be gone,
// such as docFormat after "inherit" or autoCommit after null, proves a removal and not a key that
// was never set. Take a key out here and such a row would pass without testing anything.
project::Meta base_meta() {
  auto m = project::meta_from_value(json::parse(R"({"id":"demo","title":"Demo","look":"ocean","docFormat":"md",
      "componentLibrary":"on","autoCommit":"turn","centerWidth":50})").value());
  EXPECT_TRUE(m);
  return *m;
}

// Three rows hold two owned keys and show the fixed order: {"plan":{},"id":"x"} is refused for id
// although plan comes first, guards wins over application, and zevireruProjectId over targets.
// Null, a string and a list are refused alike, since the key alone decides.
TEST(OwnedKeys, RefusedInTheirOwnOrderWhateverTheValue) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"parentId":null})",
       "meta.parentId is not editable here — set it with PUT /api/projects/:id/parent (rez_project_set_parent), which "
       "checks the parent exists and that the move makes no cycle."},
      {R"({"plan":{},"id":"x"})", "meta.id cannot be changed — export and re-import under a new id"},
      {R"({"application":1,"guards":null})",
       "meta.guards cannot be set here: a project's guards are the person's, in project Settings > Guards"},
      {R"({"targets":[],"zevireruProjectId":"z"})",
       "meta.zevireruProjectId is not editable here — link or unlink the project through rez_project_link / "
       "rez_project_unlink instead."},
      {R"({"bindings":[]})",
       "meta.bindings is not editable here — it records what POST /api/projects/:id/bindings actually wrote (the env "
       "file and the vault entries). Re-bind through that route instead."},
      {R"({"targets":null})",
       "meta.targets is not editable here — set a target with PATCH /api/projects/:id/targets or rez_target_set, "
       "which check it and journal who set it"},
      {R"({"application":null})",
       "meta.application is not editable here — use rez_application_set (PUT /api/projects/:id/application), which "
       "checks the application and its sources."},
      {R"({"plan":null})",
       "meta.plan is not editable here — a project gets its plan when it is made from one (POST "
       "/api/plans/:id/convert, the Plan screen's Projects)."},
      {R"({"title":"ok"})", ""},
  };
  for (auto [patch, want] : cases) {
    // Success is compared as an empty message, so the title row also proves that a patch without
    // owned keys passes.
    auto st = project::refuse_owned_keys(object(patch));
    EXPECT_EQ(st ? "" : st.error().message, want) << patch;
  }
}

// Each patch against the same meta: the refusal, or the keys the result
// holds ("-key" when it must be gone).
TEST(PatchedMeta, ChecksAndNormalisesOnlyWhatThePatchNames) {
  // The shells' checks as the service fills them in.
  control_plane::install_project_hooks();
  // Gives the workingDir and codeFolder rows a folder that exists on whatever machine runs them.
  // Its child "none" is not created, which makes the "not an existing directory" refusal certain.
  // It has to be made before the table, whose rows are built from its path.
  testing::TempDir dir;
  const std::string d = dir.path().string();
  // A row with a refusal does not look at `holds`. A row with neither asks only that the patch is
  // accepted, as the blank repo does.
  struct Case {
    std::string patch;
    std::string refusal;
    std::vector<std::pair<std::string, std::string>> holds;  // key, its JSON ("" for absent)
  };
  // Both ends of centerWidth are inside the range: 20 and 90 are kept, 19 and 91 refused. Word
  // settings differ in how strict they are: docFormat turns " Markdown " into md and "MDX" into
  // mdx, yet refuses "Inherit", and componentLibrary refuses "ON". Scope paths are normalised
  // before repeats are dropped, so "./src/" and "src" leave one entry and the backslash in the
  // third becomes a slash.
  const Case cases[] = {
      {R"({"title":"Demo 2"})", "", {{"title", R"("Demo 2")"}, {"look", R"("ocean")"}}},
      {R"({"centerWidth":19})", "centerWidth '19' must be a percentage between 20 and 90", {}},
      {R"({"centerWidth":91})", "centerWidth '91' must be a percentage between 20 and 90", {}},
      {R"({"centerWidth":20})", "", {{"centerWidth", "20"}}},
      {R"({"centerWidth":90})", "", {{"centerWidth", "90"}}},
      {R"({"centerWidth":null})", "", {{"centerWidth", ""}}},
      {R"({"centerWidth":"wide"})", "patch produced invalid meta: centerWidth: invalid type: string \"wide\", expected u8", {}},
      {R"({"docFormat":" Markdown ","title":"Demo 2"})", "", {{"docFormat", R"("md")"}, {"title", R"("Demo 2")"}}},
      {R"({"docFormat":"MDX"})", "", {{"docFormat", R"("mdx")"}}},
      {R"({"docFormat":"inherit"})", "", {{"docFormat", ""}}},
      {R"({"docFormat":"Inherit"})", "'Inherit' is not a docFormat — use 'mdx', 'md' or 'inherit' (null means inherit)", {}},
      {R"({"componentLibrary":"inherit"})", "", {{"componentLibrary", ""}}},
      {R"({"componentLibrary":"ON"})",
       "'ON' is not a componentLibrary mode — use 'inherit', 'on' or 'off' (null means inherit)", {}},
      {R"({"autoCommit":"Step"})",
       "'Step' is not an autoCommit mode — use 'off', 'step' or 'turn' (null means the default, 'step')", {}},
      {R"({"autoCommit":null})", "", {{"autoCommit", ""}}},
      {R"({"look":null})", "", {{"look", ""}}},
      {R"({"look":7})", "look: a look is a look id such as \"production-red\" (lower-case letters, digits and '-').", {}},
      {R"({"look":"Ocean"})",
       "look: 'Ocean' is not a valid look id (lower-case letters, digits and '-', at most 39 characters, starting with "
       "a letter or a digit).",
       {}},
      {R"({"look":"production-red"})", "", {{"look", R"("production-red")"}}},
      {R"({"defaultShell":{"linux":"zsh","windows":"pwsh"}})", "", {{"defaultShell", R"({"linux":"zsh","windows":"pwsh"})"}}},
      {R"({"defaultShell":5})",
       "defaultShell: a shell is a shell id, or a map of OS to shell id such as {\"windows\": \"pwsh\", \"linux\": "
       "\"zsh\"}.",
       {}},
      {R"({"defaultShell":{"beos":"sh"}})", "defaultShell: 'beos' is not an OS; use windows, linux, macos.", {}},
      {R"({"defaultTerminal":"nope"})", "defaultTerminal 'nope' is not a known terminal profile. Known: ", {}},
      {R"({"defaultTerminal":"shell:zsh"})", "", {{"defaultTerminal", R"("shell:zsh")"}}},
      {R"({"agentUi":{"appearance":"dark"}})", "", {{"agentUi", R"({"appearance":"dark"})"}}},
      {R"({"agentUi":{"appearance":"neon"}})", "agentUi: appearance: unknown variant `neon`", {}},
      {R"({"repo":"  "})", "", {}},
      {R"({"repo":"relative/path"})", "repo 'relative/path' must be an absolute path", {}},
      {R"({"repo":"/nowhere/at/all"})", "", {{"repo", R"("/nowhere/at/all")"}}},
      {R"({"workingDir":"rel"})", "workingDir 'rel' must be an absolute path", {}},
      {R"({"workingDir":")" + d + R"(/none"})", "workingDir '" + d + "/none' is not an existing directory", {}},
      {R"({"codeFolder":")" + d + R"("})", "", {{"codeFolder", "\"" + d + "\""}}},
      {R"({"docsFolder":" /srv/docs "})", "that path must be relative, not absolute", {}},
      {R"({"docsFolder":" . "})", "", {{"docsFolder", R"("")"}}},
      {R"({"docsFolder":".git/docs"})", "docsFolder may not point inside '.git'", {}},
      {R"({"previewUrl":"ftp://x"})", "previewUrl 'ftp://x' must be an http(s) URL", {}},
      {R"({"previewUrl":"http://localhost:5173"})", "", {{"previewUrl", R"("http://localhost:5173")"}}},
      {R"({"asana":{"workspaceGid":" 12a "}})",
       "asana workspaceGid '12a' doesn't look like an Asana gid (digits only) — gids are visible in an Asana "
       "task/project URL, e.g. .../1234567890123456",
       {}},
      {R"({"asana":{"workspaceGid":"12","projectGid":" "}})", "asana projectGid must not be empty", {}},
      {R"({"prdTemplateId":"huge"})", "'huge' is not a known PRD template — pick one of: standard, lean, technical", {}},
      {R"({"prdTemplateId":"lean"})", "", {{"prdTemplateId", R"("lean")"}}},
      {R"({"enabledServices":[]})", "", {}},
      {R"({"enabledServices":["n8n","redis"]})",
       "'redis' is not a known service. Known: penpot, supabase, n8n, convex, dodezidov, db-studio", {}},
      {R"({"scope":["./src/","src","docs\\api"]})", "", {{"scope", R"(["src","docs/api"])"}}},
      {R"({"scope":[""]})", "scope paths cannot be empty — leave `scope` empty to mean the whole repo", {}},
      {R"({"kg":{"codeEngine":"ctags"}})", "'ctags' is not a known kg.codeEngine — use 'auto', 'razud' or 'tree-sitter'", {}},
      {R"({"kg":{"codeEngine":"tree-sitter"}})", "", {}},
      {R"({"deploy":{"targets":[{"id":"Web","kind":"pages","name":"site"}]}})",
       "deploy target id 'Web' must be 1-64 characters of a-z, 0-9, '-' and '_'", {}},
      {R"({"icon":null,"summary":"s"})", "", {{"icon", ""}, {"summary", R"("s")"}}},
  };
  for (const auto& c : cases) {
    // The base is built anew for each row, so no row sees what an earlier one changed.
    auto m = project::patched_meta(base_meta(), object(c.patch));
    if (!c.refusal.empty()) {
      // ASSERT and not EXPECT, because error() may be read only when there is no value. It ends
      // the whole test, so the rows after a failing one are not run.
      ASSERT_FALSE(m) << c.patch;
      // Only the start of the message is compared, since some rows give just a prefix: the unknown
      // terminal profile stops at "Known: ", before the list that follows, and the neon row stops
      // after the variant's name.
      EXPECT_EQ(m.error().message.substr(0, c.refusal.size()), c.refusal) << c.patch;
      continue;
    }
    ASSERT_TRUE(m) << c.patch << ": " << m.error().message;
    // Checking the written form, not the struct, lets a cleared setting show up as a missing key.
    const json::Value v = project::meta_to_value(*m);
    for (const auto& [key, want] : c.holds) {
      const json::Value* got = v.find(key);
      // Absence cannot be confused with an empty text value here, because that one is written with
      // its two quotes, as in the docsFolder row for " . ".
      if (want.empty()) {
        EXPECT_FALSE(got) << c.patch << " keeps " << key;
      } else {
        EXPECT_TRUE(got) << c.patch << " lacks " << key;
        // find gives null for a missing key, so the value is read only behind this test; the line
        // above has already reported the gap.
        if (got) EXPECT_EQ(json::write(*got), want) << c.patch;
      }
    }
  }
}

// Unset, the engines' hooks know no MCP server, pass every check and
// materialise nothing; filled, the shells' check refuses an unknown profile.
TEST(EngineHooks, UnsetTheyKnowNothingAndPassEverything) {
  // The patch test leaves the hooks filled, so they are cleared here rather than taken to be
  // empty.
  project::set_engine_hooks({});
  EXPECT_TRUE(project::mcp_server_ids("/nowhere").empty());
  EXPECT_TRUE(project::check_service_choices(*json::parse("[]")));
  EXPECT_TRUE(project::check_shell_setting(*json::parse(R"({"beos":"sh"})")));
  EXPECT_TRUE(project::resolve_terminal_profile("defaultTerminal", "nope"));
  EXPECT_TRUE(project::rematerialize("/nowhere", "p", "/nowhere").is_null());
  // The same "nope" and "beos" that passed above now fail, which shows that the passes came from
  // the empty hooks and not from the values.
  control_plane::install_project_hooks();
  EXPECT_FALSE(project::resolve_terminal_profile("defaultTerminal", "nope"));
  EXPECT_FALSE(project::check_shell_setting(*json::parse(R"({"beos":"sh"})")));
  project::set_engine_hooks({});
}

// Enabling "b" in {a, b} removes it, adds it and sorts, which gives {a, b} again; disabling it in
// {b, a, b} takes out both copies. In the last row 'B' is 66, '_' 95 and 'a' 97, hence that order.
TEST(Switches, ListsStaySortedAndFreeOfRepeats) {
  using V = std::vector<std::string>;
  const std::tuple<V, const char*, bool, V> cases[] = {
      {{"c", "a"}, "b", true, {"a", "b", "c"}},
      {{"a", "b"}, "b", true, {"a", "b"}},
      {{"b", "a", "b"}, "b", false, {"a"}},
      {{"a"}, "z", false, {"a"}},
      {{"rez"}, "n8n", true, {"n8n", "rez"}},
      {{"B", "a"}, "_", true, {"B", "_", "a"}},  // byte order
  };
  // The bindings are copies of the row, so switch_entry can change `list` in place while the table
  // stays const.
  for (auto [list, entry, on, want] : cases) {
    project::switch_entry(list, entry, on);
    EXPECT_EQ(list, want) << entry;
  }
}

// A flag that is missing and one that is false both count as off, and any single flag set to true
// makes the project count as on.
TEST(Switches, MemorySweepTouchesOnlyProjectsWithAFlagOn) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"id":"a","title":"A"})", false},
      {R"({"id":"a","title":"A","memorySync":false})", false},
      {R"({"id":"a","title":"A","memoryAuto":{"recall":false,"retain":false}})", false},
      {R"({"id":"a","title":"A","memorySync":true})", true},
      {R"({"id":"a","title":"A","memoryAuto":{"retain":true}})", true},
      {R"({"id":"a","title":"A","memoryAuto":{"recall":true}})", true},
  };
  for (auto [doc, on] : cases) {
    auto m = project::meta_from_value(json::parse(doc).value());
    ASSERT_TRUE(m) << doc;
    EXPECT_EQ(project::memory_flags_on(*m), on) << doc;
    if (!on) continue;
    // Turning off writes false into both settings and removes neither key, so a row that had only
    // memorySync ends with memoryAuto as well.
    project::turn_memory_flags_off(*m);
    EXPECT_FALSE(project::memory_flags_on(*m));
    const json::Value v = project::meta_to_value(*m);
    EXPECT_EQ(json::write(*v.find("memorySync")), "false");
    EXPECT_EQ(json::write(*v.find("memoryAuto")), R"({"recall":false,"retain":false})");
  }
}

}  // namespace
}  // namespace rez
