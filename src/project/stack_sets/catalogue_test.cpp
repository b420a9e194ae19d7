/*
 * Pins down the carried stack definitions and the functions that read, check, report and summarise
 * them. Most tests start from a stack parsed out of the JSON built into the program, change one
 * thing in that private copy, and compare the resulting sentence or JSON text exactly, so a
 * reworded message or a reordered key fails here. The report tests replace the machine with a fake
 * whose bank, services and PATH are plain sets, which keeps the results independent of where the
 * tests run. No test writes to disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "project/stack_sets/catalogue.hpp"
#include "project/stack_sets/install.hpp"
#include "project/stack_sets/report.hpp"
#include "project/stack_sets/rows.hpp"

namespace rez::stack_sets {
namespace {

// Parses the carried JSON anew on each call and returns the stack by value, so a test may spoil
// its copy without touching what another test or the next loop round sees.
StackSet carried(std::string_view id) {
  auto text = carried_json(id);
  EXPECT_TRUE(text) << id;
  auto s = read_stack(*text);
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  return *s;
}

// Compares whole sentences, not fragments: a problem that differs by one character from the wanted
// text does not count.
bool has_problem(const std::vector<std::string>& problems, const std::string& want) {
  return std::ranges::find(problems, want) != problems.end();
}

// Puts each problem on its own line for failure messages, so a failing check shows what validate
// did say.
std::string problem_lines(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

// Fixes the order as well as the content. Sentences elsewhere list the stacks as flutter, convex,
// supabase, and the item keys follow a set sequence that the indexes below rely on.
TEST(StackCatalogue, CarriesThreeSoundStacksInOrder) {
  const auto stacks = all();
  // ASSERT rather than EXPECT, because the lines below index the list and must not run on a
  // shorter one.
  ASSERT_EQ(stacks.size(), 3u);
  EXPECT_EQ(stacks[0].id, "flutter");
  EXPECT_EQ(stacks[1].id, "convex");
  EXPECT_EQ(stacks[2].id, "supabase");
  for (const auto& s : stacks) EXPECT_TRUE(validate(s).empty()) << problem_lines(validate(s));
  // The line for people leaves out tools and libraries, while the counts object checked below has
  // both (5 and 6).
  EXPECT_EQ(brings_line(stacks[0]), "8 skills, 1 MCP server, 3 project templates, 1 service, 3 flows");
  EXPECT_EQ(stacks[1].version, 3u);
  EXPECT_TRUE(stacks[2].draft);
  EXPECT_EQ(json::write(json::Value(counts(stacks[0]))),
            R"({"skills":8,"mcp":1,"projectTemplates":3,"services":1,"flows":3,"tools":5,"libraries":6})");
  const auto keys = item_ids(stacks[0]);
  // The sum is skills, MCP server, templates, service, flows and tools, 21 keys in all. The 6
  // libraries get no key, so they never show up as report items or in an update's added and
  // removed lists.
  ASSERT_EQ(keys.size(), 8u + 1 + 3 + 1 + 3 + 5);
  EXPECT_EQ(keys.front(), "skill:flutter-apply-architecture-best-practices");
  // Eight skills fill indexes 0 to 7, so index 8 is the one MCP server and index 9 the first
  // template.
  EXPECT_EQ(keys[8], "mcp:dart");
  EXPECT_EQ(keys[9], "template:flutter-app");
  EXPECT_EQ(keys.back(), "tool:supabase");
}

TEST(StackCatalogue, KnownIdsAndTheNotFoundSentence) {
  // Ids match exactly: a trailing space or a capital letter makes an id unknown, and the empty id
  // is unknown too.
  for (auto [id, known] : std::vector<std::pair<std::string, bool>>{
           {"flutter", true}, {"supabase", true}, {"", false}, {"flutter ", false}, {"Flutter", false}})
    EXPECT_EQ(is_known(id), known) << "'" << id << "'";
  auto r = get_or_not_found("Flutter");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 404);
  EXPECT_EQ(r.error().message, "no such stack 'Flutter': the stacks are flutter, convex, supabase.");
  // A 100-character id: 60 of x, then 40 of y. The message quotes just the first 40 characters,
  // all of them x, so a very long id from a request cannot swell the answer.
  auto long_id = get_or_not_found(std::string(60, 'x') + std::string(40, 'y'));
  ASSERT_FALSE(long_id);
  EXPECT_EQ(long_id.error().message,
            "no such stack '" + std::string(40, 'x') + "': the stacks are flutter, convex, supabase.");
  EXPECT_TRUE(get_or_not_found("convex"));
}

// Reading is lenient about keys it does not know but strict about repeated and missing ones, so a
// definition may carry extra data while an ambiguous or incomplete one is refused.
TEST(StackCatalogue, ReadingKeepsUnknownKeysAndRefusesRepeats) {
  const std::string base = *carried_json("flutter");
  // Splices a new first key in right after the opening brace and leaves the rest of the carried
  // text as it is, so `extra` is the sole difference from a stack that reads well.
  auto extra = read_stack("{\"extra\": 1, " + base.substr(base.find('{') + 1));
  ASSERT_TRUE(extra) << extra.error().message;
  EXPECT_TRUE(validate(*extra).empty());
  // This text lacks `label` as well, yet the repeat is what gets reported. Taking either id
  // silently would hide which stack was meant.
  auto twice = read_stack(R"({"id":"flutter","id":"convex"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message.find("duplicate field `id`"), std::string::npos) << twice.error().message;
  auto missing = read_stack(R"({"id":"flutter"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing field `label`"), std::string::npos) << missing.error().message;
}

// Each case spoils one part of the flutter stack and names one sentence
// the check must give.
TEST(StackValidation, EachRuleNamesWhatIsWrong) {
  const std::string P = "stack 'flutter'";
  struct Case {
    std::string name;
    // A plain function pointer, so a lambda here cannot capture anything and works on nothing but
    // the stack it is given.
    void (*spoil)(StackSet&);
    std::string want;
  };
  const std::vector<Case> cases = {
      {"version 0", [](StackSet& s) { s.version = 0; }, P + ": `version` is a whole number from 1"},
      {"unknown id", [](StackSet& s) { s.id = "rust"; },
       "stack 'rust': not a stack Rez knows (expected one of flutter, convex, supabase)"},
      {"label of 40 two-byte letters passes, 41 fails",
       [](StackSet& s) {
         // 41 letters of two bytes each make 82 bytes. The limit counts characters, so this is one
         // too many, while the 40 letters (80 bytes) further down pass although they are well over
         // 40 bytes.
         s.label.clear();
         for (int i = 0; i < 41; ++i) s.label += "é";
       },
       P + ": `label` is 1 to 40 characters"},
      {"13 skills",
       [](StackSet& s) {
         while (s.skills.size() < 13) s.skills.push_back({"extra-" + std::to_string(s.skills.size()), "w", {"ours"}});
       },
       P + " skills: at most 12 skills; there are 13"},
      {"vendored without licence", [](StackSet& s) { s.skills[0].source.licence = ""; },
       P + " skills[0] 'flutter-apply-architecture-best-practices': a vendored skill names its repository and its "
           "licence (`source.repo`, `source.licence`)"},
      {"other source kind", [](StackSet& s) { s.skills[7].source.kind = "copied"; },
       P + " skills[7] 'rez-flutter': `source.kind` is 'vendored' or 'ours', not 'copied'"},
      {"blank why", [](StackSet& s) { s.mcp[0].why = "  "; }, P + " mcp[0] 'dart': a reason (`why`) is required"},
      {"why of 241 characters", [](StackSet& s) { s.mcp[0].why = std::string(241, 'w'); },
       P + " mcp[0] 'dart': `why` is at most 240 characters"},
      {"library names another template", [](StackSet& s) { s.libraries[0].templates = {"convex-react"}; },
       P + " libraries[0] 'flutter_lints': names the template 'convex-react', which this stack does not offer"},
      {"default not among the templates", [](StackSet& s) { s.project_templates.default_id = "nope"; },
       P + " projectTemplates: the default 'nope' is not one of the templates"},
      {"no project template", [](StackSet& s) { s.project_templates.items.clear(); },
       P + " projectTemplates: at least one project template"},
      {"flow kind", [](StackSet& s) { s.flows[0].kind = "job"; },
       P + " flows[0] 'flutter-release': `kind` is one of loop, automation, guarded, script, not 'job'"},
      {"flow file in a folder", [](StackSet& s) { s.flows[0].when = FlowWhen{{"src/main.dart"}}; },
       P + " flows[0] 'flutter-release': `when.anyFile` 'src/main.dart' is not a file name at the project's root"},
      {"flow file ..", [](StackSet& s) { s.flows[0].when = FlowWhen{{".."}}; },
       P + " flows[0] 'flutter-release': `when.anyFile` '..' is not a file name at the project's root"},
      {"service mode", [](StackSet& s) { s.services[0].mode = "on"; },
       P + " services[0] 'supabase': `mode` is 'offer': a stack offers its services and enables none (D23)"},
      {"service modes", [](StackSet& s) { s.services[0].modes = {"local", "edge", "x"}; },
       P + " services[0] 'supabase': `modes` are from local, cloud"},
      {"guarded not an environment", [](StackSet& s) { s.services[0].guarded = {"staging"}; },
       P + " services[0] 'supabase': guarded environment 'staging' is not one of the environments"},
      {"need without a tool", [](StackSet& s) { s.mcp[0].needs = {"node"}; },
       P + ": 'node' is needed by a service or an MCP entry but is not in `tools` (so the report cannot tell the "
           "person where to get it)"},
      {"tool link", [](StackSet& s) { s.tools[0].link = "http://flutter.dev"; },
       P + " tools[0] 'flutter': `link` is an https URL"},
      {"run script with a slash in the source", [](StackSet& s) { s.run_scripts[0].id = "a/b:.:x"; },
       P + " runScripts[0] 'a/b:.:x': not a run-script id (source:dir:name — an id the project derives, never a "
           "command)"},
      {"run script leaving its folder", [](StackSet& s) { s.run_scripts[0].id = "pkg:../x:y"; },
       P + " runScripts[0] 'pkg:../x:y': not a run-script id (source:dir:name — an id the project derives, never a "
           "command)"},
      {"run script without a folder", [](StackSet& s) { s.run_scripts[0].id = "pkg::y"; },
       P + " runScripts[0] 'pkg::y': not a run-script id (source:dir:name — an id the project derives, never a "
           "command)"},
      {"theme writer", [](StackSet& s) { s.theme->writer = "scss"; },
       P + " theme: `writer` is 'css' or 'dart', not 'scss'"},
      {"note too long", [](StackSet& s) { s.notes = {std::string(401, 'n')}; },
       P + " notes: a note is at most 400 characters"},
  };
  // Each case gets a newly parsed stack, so spoiled parts do not add up. The wanted sentence has
  // to be among the problems but need not be alone, since one change can break several rules:
  // emptying the template list, for example, also leaves the default pointing at nothing.
  for (const auto& c : cases) {
    StackSet s = carried("flutter");
    c.spoil(s);
    const auto problems = validate(s);
    EXPECT_TRUE(has_problem(problems, c.want)) << c.name << ":\n" << problem_lines(problems);
  }
  // Passing forms: 40 two-byte letters, an MCP entry that needs npx, an
  // "ours" skill without a repository, a flow file at the root.
  StackSet ok = carried("flutter");
  ok.label.clear();
  for (int i = 0; i < 40; ++i) ok.label += "é";
  // `npx` is accepted as a need, whereas `node` in the cases above is refused for not being in
  // `tools`.
  ok.mcp[0].needs = {"npx"};
  // A bare file name passes. The refused forms above were a path with a folder in it and `..`.
  ok.flows[0].when = FlowWhen{{"wrangler.toml"}};
  EXPECT_TRUE(validate(ok).empty()) << problem_lines(validate(ok));
  // Three of one skill: two repeat sentences, every entry still checked.
  StackSet thrice = carried("flutter");
  // Entries 1 and 2 are overwritten instead of new ones being added, so the list stays at eight
  // and the limit of 12 skills does not come into play.
  thrice.skills[1] = thrice.skills[0];
  thrice.skills[2] = thrice.skills[0];
  const auto problems = validate(thrice);
  EXPECT_EQ(std::ranges::count(problems, P + " skills: 'flutter-apply-architecture-best-practices' is listed twice"),
            2);
  // A service whose modes are empty gets the modes sentence once.
  StackSet empty_modes = carried("convex");
  // An empty list is a problem in itself, even though it holds no wrong mode that could be named.
  empty_modes.services[0].modes.clear();
  EXPECT_EQ(std::ranges::count(validate(empty_modes), "stack 'convex' services[0] 'convex': `modes` are from local, cloud"),
            1);
}

// Covers the lookup of skills built into the program and the rule that picks a skill's description
// out of its front matter.
TEST(StackCatalogue, CarriedSkillsAndTheirDescriptions) {
  auto ours = carried_skill("flutter", "rez-flutter");
  ASSERT_TRUE(ours);
  EXPECT_TRUE(ours->description.starts_with("How a Flutter project runs")) << ours->description;
  EXPECT_TRUE(ours->body.starts_with("# Flutter inside Rez")) << ours->body.substr(0, 40);
  EXPECT_TRUE(has_carried_skill("flutter", "rez-flutter"));
  // The vendored skills are not carried by this build; neither is a skill
  // under another stack or with an id that is not a slug.
  EXPECT_FALSE(carried_skill("flutter", "flutter-add-widget-test"));
  // The skill exists, but under flutter: a lookup needs the right pair of stack and skill, not
  // just a known skill id.
  EXPECT_FALSE(has_carried_skill("convex", "rez-flutter"));
  EXPECT_FALSE(has_carried_skill("flutter", "../flutter"));
  EXPECT_FALSE(has_carried_skill("Flutter", "rez-flutter"));

  // `md` is the whole skill text, `parsed` the description a simpler reading of the front matter
  // gave, and `want` the description that should come out of the two.
  struct Case {
    std::string md, parsed, want;
  };
  // The cases cover a one-line value, a folded block whose parsed value is just the marker `>-`, a
  // literal block with CRLF line ends and a tab indent, front matter that is absent or has no
  // description, and a plain value running on to a second line. Multi-line values come out as one
  // line: `one`, a blank line and `two` give `one two`, and the next key, `name`, ends the block.
  const std::vector<Case> cases = {
      {"---\ndescription: plain\n---\nbody", "plain", "plain"},
      {"---\ndescription: >-\n  one\n\n  two\nname: x\n---\n", ">-", "one two"},
      {"---\r\ndescription: |\r\n\tfirst line\r\n---\r\n", "", "first line"},
      {"no front matter", "", ""},
      {"---\nname: x\n---\n", "", ""},
      {"---\ndescription: a\n  b\n---\n", "a\nb", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(carried_description(c.md, c.parsed), c.want) << c.md;
}

// A machine whose answers the test sets.
class FakeEnv final : public StackEnv {
 public:
  // The transparent comparator lets the string_view parameters below be looked up without building
  // a string first.
  std::set<std::string, std::less<>> bank, services, templates, flows, path;
  // Three states per server id: no key means it is not listed, a key with an empty value means it
  // is listed and requires no program, and a key with text names the program it requires.
  std::map<std::string, std::optional<std::string>, std::less<>> mcp;
  const std::set<std::string, std::less<>>& bank_skills() override { return bank; }
  std::optional<std::optional<std::string>> mcp_entry(std::string_view id) override {
    auto it = mcp.find(id);
    if (it == mcp.end()) return std::nullopt;
    // Wraps the inner optional in an engaged outer one even when the inner is empty, so a listed
    // server without a required program is not mistaken for one that is not listed.
    return it->second;
  }
  bool service_listed(std::string_view id) override { return services.contains(id); }
  bool template_carried(std::string_view id) override { return templates.contains(id); }
  // The stack and kind arguments are ignored; for these tests the flow's id alone decides.
  bool flow_carried(std::string_view, std::string_view, std::string_view id) override { return flows.contains(id); }
  bool tool_on_path(std::string_view p) override { return path.contains(p); }
};

// Finds an item by kind and id together, because one id can appear under several kinds, as
// `supabase` does as a service and as a tool. The result refers into the given vector, which must
// outlive it.
const ReportItem& item(const std::vector<ReportItem>& items, std::string_view kind, std::string_view id) {
  for (const auto& i : items)
    if (i.kind == kind && i.id == id) return i;
  // Marks the test as failed but still returns the first item, so the remaining checks run. The
  // list therefore has to hold at least one item.
  ADD_FAILURE() << kind << ":" << id;
  return items.front();
}

// Sets up a half-equipped machine so that one report shows ready, missing and unavailable items
// side by side, each with its reason and its fix.
TEST(StackReport, ItemsSayWhatIsReadyAndWhatToDo) {
  const StackSet s = carried("flutter");
  FakeEnv env;
  env.bank = {"flutter-add-widget-test"};  // in the bank though this build does not carry it
  env.mcp = {{"dart", std::string("dart")}};
  env.services = {"supabase"};
  env.templates = {"flutter-app"};
  env.flows = {"flutter-release"};
  // Neither `dart` nor `supabase` is on this PATH. That alone makes the MCP server and the service
  // below unavailable, since both are listed.
  env.path = {"flutter", "docker"};
  // What this build carries is asked through a callback, apart from the machine's answers, because
  // it decides between a skill Rez can install and one it cannot.
  const auto items = report_items(s, env, [&](std::string_view id) { return has_carried_skill("flutter", id); });
  ASSERT_EQ(items.size(), item_ids(s).size());
  // Being in the bank is enough to be ready; whether the build carries the skill matters just for
  // one that is absent.
  EXPECT_EQ(item(items, "skill", "flutter-add-widget-test").state, ItemState::Ready);
  const auto& carried_missing = item(items, "skill", "rez-flutter");
  EXPECT_EQ(carried_missing.reason, "not in the skills bank of this machine");
  // Absent from the bank but carried by the build, so an install can put it there. The next skill
  // is absent from both, and no fix is offered for it.
  EXPECT_EQ(carried_missing.fix.kind, FixKind::Install);
  const auto& not_carried = item(items, "skill", "flutter-fix-layout-issues");
  EXPECT_EQ(not_carried.reason, "this build of Rez does not carry the skill yet");
  EXPECT_EQ(not_carried.fix.kind, FixKind::None);
  const auto& mcp = item(items, "mcp", "dart");
  EXPECT_EQ(mcp.state, ItemState::Unavailable);
  EXPECT_EQ(mcp.reason, "dart is not on PATH");
  EXPECT_EQ(mcp.fix.kind, FixKind::Tool);
  EXPECT_EQ(mcp.fix.text, "Install dart and make sure it is on your PATH.");
  EXPECT_EQ(mcp.fix.link, "https://dart.dev/get-dart");
  EXPECT_EQ(item(items, "service", "supabase").reason, "supabase is not on PATH");
  EXPECT_EQ(item(items, "template", "flutter-a2ui").reason, "this build of Rez does not carry the project template yet");
  EXPECT_EQ(item(items, "flow", "flutter-release").state, ItemState::Ready);
  EXPECT_EQ(item(items, "flow", "flutter-pub-outdated").reason, "this build of Rez does not carry the flow yet");
  const auto& adb = item(items, "tool", "adb");
  EXPECT_EQ(adb.state, ItemState::Unavailable);
  // Optional does not soften the state: the item still counts as unavailable, and the flag is
  // passed on beside it.
  EXPECT_TRUE(adb.optional);
  // Compares the full text to fix the key order and the optional parts. `link` and `optional`
  // appear here and are absent from the ready item below, while `reason` and the fix text are
  // written even when empty.
  EXPECT_EQ(json::write(json::to_value(adb)),
            R"({"kind":"tool","id":"adb","state":"unavailable","why":"Runs the apps on an Android device.","reason":"adb is not on PATH","fix":{"kind":"tool","text":"Install adb and make sure it is on your PATH.","link":"https://developer.android.com/tools/adb"},"optional":true})");
  EXPECT_EQ(json::write(json::to_value(item(items, "tool", "flutter"))),
            R"({"kind":"tool","id":"flutter","state":"ready","why":"Builds and runs the apps.","reason":"","fix":{"kind":"none","text":""}})");
  // A listed MCP server whose entry requires nothing and which needs
  // nothing is ready (supabase-local).
  FakeEnv bare;
  bare.mcp = {{"supabase-local", std::nullopt}};
  const auto sb = report_items(carried("supabase"), bare, [](std::string_view) { return false; });
  EXPECT_EQ(item(sb, "mcp", "supabase-local").state, ItemState::Ready);
  const auto c = summarise(sb);
  // Each item falls in exactly one of the three counts, so they add up to the number of items.
  EXPECT_EQ(c.ready + c.missing + c.unavailable, sb.size());
  EXPECT_EQ(c.unavailable, 4u);  // the four tools
}

// The update block compares the bundled stack with what was recorded when it was applied to a
// workspace; the state of the items plays no part in it.
TEST(StackReport, UpdateBlockFollowsTheAppliedRecord) {
  const StackSet s = carried("convex");
  const std::vector<ReportItem> none;
  auto update = [&](const Applied* a) {
    // The report is a temporary, and `find` points into it. Writing the text inside the same
    // expression keeps the pointer valid; storing it first would leave it dangling.
    return json::write(*report_object(s, none, a).find("update"));
  };
  // Without a record there is nothing to compare with, so no update is offered and the added list
  // stays empty instead of naming the whole stack.
  EXPECT_EQ(update(nullptr),
            R"({"available":false,"appliedVersion":null,"bundledVersion":3,"settingsChanged":false,"added":[],"removed":[]})");
  // Same version and fingerprint: nothing to offer, whatever the items.
  Applied same{"convex", 3, {"skill:gone"}, settings_fingerprint(s)};
  EXPECT_EQ(update(&same),
            R"({"available":false,"appliedVersion":3,"bundledVersion":3,"settingsChanged":false,"added":[],"removed":[]})");
  // An older version lists what was added and removed.
  auto keys = item_ids(s);
  // Drops the first key and appends one the stack does not have. Compared with the bundled version
  // 3, the dropped `skill:convex-expert` must come out as added and the extra `tool:yarn` as
  // removed.
  std::vector<std::string> old(keys.begin() + 1, keys.end());
  old.push_back("tool:yarn");
  Applied older{"convex", 2, old, std::nullopt};
  const auto u = json::parse(update(&older));
  ASSERT_TRUE(u);
  EXPECT_EQ(json::write(*u->find("added")), "[\"skill:convex-expert\"]");
  EXPECT_EQ(json::write(*u->find("removed")), "[\"tool:yarn\"]");
  EXPECT_TRUE(u->find("available")->as_bool());
  EXPECT_FALSE(u->find("settingsChanged")->as_bool());
  // A different fingerprint is a settings change; none recorded never is.
  Applied changed{"convex", 3, keys, std::string(64, '0')};
  EXPECT_NE(update(&changed).find("\"settingsChanged\":true"), std::string::npos);
  const json::Object report = report_object(s, none, &same);
  // The record is shown as it was written, with `skill:gone` still in it though the stack has no
  // such item. The fingerprint goes out under the key `template`.
  EXPECT_EQ(json::write(*report.find("applied")),
            "{\"stack\":\"convex\",\"version\":3,\"items\":[\"skill:gone\"],\"template\":\"" +
                settings_fingerprint(s) + "\"}");
}

TEST(StackRows, WordsOpenItemsAndProgress) {
  // Filler words are matched in lower case and after punctuation at the ends is dropped: `'still-`
  // is filler, but `The` is content. A word made of punctuation alone counts as content.
  for (auto [word, content] : std::vector<std::pair<std::string, bool>>{{"the", false},
                                                                          {"'still-", false},
                                                                          {"The", true},
                                                                          {"convex", true},
                                                                          {"--", true},
                                                                          {"versus", false}})
    EXPECT_EQ(is_content_word(word), content) << word;
  // Exactly `done` closes an item. A different case, a missing status or a value that is not an
  // object all leave it open, so odd data stays visible.
  for (auto [item, open] : std::vector<std::pair<std::string, bool>>{
           {R"({"status":"done"})", false}, {R"({"status":"Done"})", true}, {R"({})", true}, {"3", true}})
    EXPECT_EQ(is_open_item(*json::parse(item)), open) << item;
  // Progress is written as the text `2/5`, not as two numbers.
  EXPECT_EQ(json::write(json::Value(progress({"Skills", 2, 5}))), R"({"label":"Skills","progress":"2/5"})");
}

}  // namespace
}  // namespace rez::stack_sets
