// The workspace operations over an in-memory view and the locked edit over
// a real projects root.
#include <gtest/gtest.h>

#include <thread>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/config/store.hpp"
#include "project/locks/locks.hpp"
#include "project/spaces/edit.hpp"
#include "project/spaces/records.hpp"
#include "project/spaces/rows.hpp"

namespace rez::spaces {
namespace {

std::vector<ProjectNode> chain_nodes(int n) {
  std::vector<ProjectNode> nodes;
  for (int i = 0; i < n; ++i)
    nodes.push_back({"c" + std::to_string(i), i ? std::optional<std::string>("c" + std::to_string(i - 1)) : std::nullopt, false});
  return nodes;
}

// p ─ a ─ a1
//   └ b
// q (archived)
std::vector<ProjectNode> tree() {
  return {{"p", {}, false}, {"a", "p", false}, {"b", "p", false}, {"a1", "a", false}, {"q", {}, true}};
}

SpacesDoc with_space(std::vector<SpaceMember> members = {}) {
  SpacesDoc doc;
  doc.spaces.push_back(Space{"sp_aaaaaaaa", "Work", kDefaultIcon, {}, {}, std::move(members), json::Object{}, "t", "t"});
  return doc;
}

std::string joined_ids(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

TEST(SpacesErrors, TheCarrierKeepsStatusAndExtraAndAnUnmarkedTextIs500) {
  SpacesError e{409, "used", json::Value(json::Object{{"spaces", json::Array{}}})};
  const SpacesError back = parse_error_text(error_text(e));
  EXPECT_EQ(back.status, 409);
  EXPECT_EQ(back.message, "used");
  auto [status, body] = error_response(back);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body, R"({"spaces":[],"error":"used"})");
  EXPECT_EQ(error_response(SpacesError{42, "odd", {}}).first, 400);
  const SpacesError plain = parse_error_text("write workspace.json: disk full");
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(plain.message, "write workspace.json: disk full");
  EXPECT_EQ(parse_error_text("\x01spaces\x01[1]").message, "refused");
  EXPECT_EQ(parse_error_text("\x01spaces\x01{not json").status, 500);
}

TEST(SpacesErrors, RevisionSeedsFromTheClockAndEveryChangeAddsOne) {
  const std::uint64_t first = revision();
  EXPECT_GT(first, 1'600'000'000'000u);
  bump_revision();
  bump_revision();
  EXPECT_EQ(revision(), first + 2);
}

TEST(SpacesRules, NamesIconsReferencesAndEntries) {
  struct Case {
    std::string text;
    std::string message;  // empty: passes
  };
  const Case names[] = {
      {"  Work  ", ""},
      {std::string(40, 'x'), ""},
      {std::string(41, 'x'), "A workspace name is at most 40 characters; this one has 41."},
      {"   ", "A workspace needs a name."},
      {"a\tb", "A workspace name cannot contain control characters."},
      {"a\xc2\x85z", "A workspace name cannot contain control characters."},
  };
  for (const auto& c : names) {
    auto r = check_name("workspace", c.text);
    EXPECT_EQ(r.value.has_value(), c.message.empty()) << c.text;
    EXPECT_EQ(r.message, c.message) << c.text;
  }
  EXPECT_EQ(check_name("type", "  Work  ").value, "Work");
  EXPECT_FALSE(check_icon("layers-2"));
  EXPECT_EQ(check_icon("Big").value_or(""), "icon 'Big' must be 1 to 40 characters of a to z, 0 to 9 and '-'.");
  EXPECT_EQ(check_project_ref("r:host:p").value_or(""),
            "'r:host:p' is a project of another host; only a project of this machine can be in a workspace yet.");
  EXPECT_EQ(check_project_ref("__all__").value_or(""), "'__all__' is not a project.");
  EXPECT_EQ(check_member_entry({"p", false, {"p"}}).value_or(""), "exclude cannot list the project itself");
  EXPECT_EQ(check_member_entry({"p", false, {"a"}}).value_or(""), "exclude needs includeDescendants");
  EXPECT_EQ(check_member_entry({"r:h:p", true, {"BAD"}}).value_or("").substr(0, 8), "'r:h:p' ");
  EXPECT_EQ(shorten_for_message("abcdef"), "abc…");
  EXPECT_EQ(shorten_for_message("abc"), "abc");
  EXPECT_EQ(new_id("sp_").size(), 11u);
  EXPECT_TRUE(is_space_id(new_id("sp_")));
}

TEST(SpacesRows, EntryViewsItemsBelowAndSetTests) {
  EXPECT_EQ(json::write(json::Value(entry_view("sp_aaaaaaaa", "Work"))), R"({"id":"sp_aaaaaaaa","name":"Work"})");
  EXPECT_EQ(json::write(json::Value(entry_view(std::nullopt, std::nullopt))), R"({"id":null,"name":null})");

  // An order number equal to the limit is dropped; the given order is kept,
  // not the order numbers'.
  std::vector<std::pair<std::uint64_t, json::Value>> items = {
      {5, json::Value("e")}, {0, json::Value("a")}, {8, json::Value("limit")}, {7, json::Value("g")}, {9, json::Value("z")}};
  EXPECT_EQ(json::write(json::Value(json::Array(items_below(items, 8)))), R"(["e","a","g"])");
  EXPECT_TRUE(items_below(items, 0).empty());

  const std::vector<std::string> next = {"a", "b"}, current = {"b", "c"};
  struct Case {
    std::string item;
    bool want;
  } cases[] = {{"a", true}, {"b", false}, {"c", false}, {"d", false}};
  for (const auto& c : cases) EXPECT_EQ(in_first_not_second(c.item, next, current), c.want) << c.item;
  EXPECT_TRUE(is_other_entry("p1", "p2"));
  EXPECT_FALSE(is_other_entry("p1", "p1"));
  EXPECT_TRUE(is_other_entry("p1", "P1"));  // ids are compared exactly
}

TEST(SpacesMembers, EntriesResolveOverTheTree) {
  const auto nodes = tree();
  auto r = resolve_members({{"p", true, {"a"}}, {"a1", false, {}}, {"gone", true, {}}, {"gone", true, {}}}, nodes);
  EXPECT_EQ(joined_ids(r.member_ids), "p,b,a1");
  EXPECT_EQ(joined_ids(r.dangling), "gone");
  EXPECT_EQ(joined_ids(resolve_members({{"b", true, {}}, {"p", true, {}}}, nodes).member_ids), "b,p,a,a1");
  const auto deep = chain_nodes(40);
  EXPECT_EQ(resolve_members({{"c0", true, {}}}, deep).member_ids.size(), 33u);
  EXPECT_EQ(validate_entries({{"p", true, {"q"}}}, nodes).value_or(""), "exclude must be sub-projects of p: q");
  EXPECT_FALSE(validate_entries({{"nope", true, {"q"}}}, nodes));
  EXPECT_EQ(validate_entries({{"p", true, {}}, {"p", false, {}}}, nodes).value_or(""),
            "'p' is listed twice; one entry holds a project.");
}

TEST(SpacesMembers, PinsSelectionAndTheListAnswer) {
  const auto nodes = tree();
  SpacesDoc doc = with_space({{"a", true, {}}});
  EXPECT_EQ(pin(doc, "sp_aaaaaaaa", "b", {}, nodes).error().message,
            "'b' is not in workspace “Work”; add it to the workspace first.");
  EXPECT_EQ(pin(doc, "all", "q", {}, nodes).error().message,
            "'q' is removed from the list; bring it back before pinning it.");
  EXPECT_EQ(pin(doc, "sp_nope0000", "a", {}, nodes).error().status, 404);
  ASSERT_TRUE(pin(doc, "sp_aaaaaaaa", "a", {}, nodes));
  ASSERT_TRUE(pin(doc, "sp_aaaaaaaa", "a1", 0, nodes));
  EXPECT_EQ(joined_ids(doc.pins["sp_aaaaaaaa"]), "a1,a");
  ASSERT_TRUE(pin(doc, "sp_aaaaaaaa", "a", 0, nodes));  // moved, not refused
  EXPECT_EQ(joined_ids(doc.pins["sp_aaaaaaaa"]), "a,a1");
  EXPECT_EQ(set_pins(doc, "all", {"p", "p"}, nodes).error().message, "'p' is pinned twice.");
  EXPECT_EQ(set_pins(doc, "all", std::vector<std::string>(9, "p"), nodes).error().message,
            "A workspace holds at most 8 pins; unpin one first.");
  ASSERT_TRUE(set_pins(doc, "all", {"p"}, nodes));
  EXPECT_EQ(pinned_project_id(doc).value_or(""), "p");
  ASSERT_TRUE(select(doc, "sp_aaaaaaaa"));
  EXPECT_EQ(pinned_project_id(doc).value_or(""), "a");
  // Members that go take their pins along.
  ASSERT_TRUE(set_members(doc, "sp_aaaaaaaa", {{"a1", true, {}}}, nodes, "t2"));
  EXPECT_EQ(joined_ids(doc.pins["sp_aaaaaaaa"]), "a1");
  ASSERT_TRUE(unpin(doc, "sp_aaaaaaaa", "a1"));
  EXPECT_FALSE(doc.pins.contains("sp_aaaaaaaa"));
  ASSERT_TRUE(unpin(doc, "all", "p"));
  EXPECT_TRUE(doc.pins.contains("all"));

  doc.selected_space_id = "sp_gone0000";
  doc.pins["sp_gone0000"] = {"p"};
  const json::Value list = list_answer(doc, nodes, 7);
  EXPECT_EQ(json::write(list),
            R"({"selectedId":"all","revision":7,"spaces":[)"
            R"({"id":"all","name":"All","icon":"layers","builtin":true,"typeId":null,"templateId":null,"members":[],"overrides":{},"pins":[],"memberIds":null,"dangling":[],"projectCount":4},)"
            R"({"id":"sp_aaaaaaaa","name":"Work","icon":"layers","typeId":null,"templateId":null,"members":[{"projectId":"a1","includeDescendants":true,"exclude":[]}],"overrides":{},"pins":[],"memberIds":["a1"],"dangling":[],"projectCount":1}],)"
            R"("staleSelectedId":"sp_gone0000"})");
  EXPECT_TRUE(needs_healing(doc, nodes));
  repair_selection(doc);
  EXPECT_TRUE(prune_pins(doc, nodes));
  EXPECT_FALSE(doc.pins.contains("sp_gone0000"));
  EXPECT_FALSE(needs_healing(doc, nodes));
}

TEST(SpacesWorkspaces, CreateRenameDeleteAndTypes) {
  const auto nodes = tree();
  SpacesDoc doc = with_space();
  const Catalogue any;
  EXPECT_EQ(create_space(doc, {" all "}, nodes, "t", any).error().status, 409);
  EXPECT_EQ(create_space(doc, {"WORK"}, nodes, "t", any).error().message,
            "The name “WORK” is already a workspace (names are compared ignoring case, and “All” is always there).");
  EXPECT_EQ(create_space(doc, {"X", {}, {}, "nope"}, nodes, "t", any).error().message,
            "unknown workspace template 'nope'");
  auto made = create_space(doc, {"Agents", {}, {}, "ai-agents"}, nodes, "t", any);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->icon, "bot");
  ASSERT_EQ(doc.types.size(), 1u);
  EXPECT_EQ(made->type_id, doc.types[0].id);
  EXPECT_EQ(json::write(doc.types[0].overrides), R"({"views":{"hidden":{"design":true,"ship":true}}})");
  auto again = create_space(doc, {"Agents 2", {}, {}, "ai-agents"}, nodes, "t", any);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->type_id, made->type_id);  // one type per template
  EXPECT_EQ(doc.types.size(), 1u);

  EXPECT_TRUE(update_space(doc, "sp_aaaaaaaa", {"work"}, "t2"));  // its own name in other letters
  EXPECT_EQ(update_space(doc, "sp_aaaaaaaa", {"agents"}, "t2").error().status, 409);
  auto bad_type = update_space(doc, "sp_aaaaaaaa", {"Renamed", {}, true, "st_nope"}, "t2");
  EXPECT_EQ(bad_type.error().message, "unknown workspace type 'st_nope'");
  EXPECT_EQ(find_space(doc, "sp_aaaaaaaa")->name, "work");
  EXPECT_EQ(update_space(doc, "all", {"x"}, "t").error().message, "“All” is always there and cannot be changed.");

  const std::string type = doc.types[0].id;
  auto used = delete_type(doc, type, false);
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().message,
            "The type “AI agents (no UI)” is used by 2 workspaces: Agents, Agents 2. Detach them first, or delete it with force.");
  EXPECT_EQ(json::write(*used.error().extra).substr(0, 17), R"({"spaces":[{"id":)");
  auto detached = delete_type(doc, type, true);
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->size(), 2u);
  EXPECT_TRUE(doc.types.empty());

  doc.selected_space_id = made->id;
  EXPECT_EQ(delete_space(doc, made->id).value_or(""), "all");
  EXPECT_EQ(delete_space(doc, made->id).error().status, 404);
  EXPECT_EQ(delete_space(doc, "all").error().status, 400);

  EXPECT_EQ(templates_builtin().size(), 7u);
  EXPECT_EQ(delete_template(doc, "flutter-app").error().message, "“Flutter app” is a bundled template and cannot be deleted.");
  EXPECT_EQ(save_template(doc, {"sp_aaaaaaaa", "tauri APP"}).error().status, 409);
  auto saved = save_template(doc, {"sp_aaaaaaaa", "Mine"});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->type_name, "Mine");
  EXPECT_TRUE(delete_template(doc, saved->id));
  EXPECT_EQ(delete_template(doc, saved->id).error().status, 404);
}

TEST(SpacesOverrides, LayeringDifferenceAndStructure) {
  auto v = [](const char* t) { return *json::parse(t); };
  const json::Value type = v(R"({"ai":{"skills":["a","b"]},"services":{"offer":["s"],"config":{"s":{"modes":["local"],"environments":["dev"]}}},"newProject":{"options":{"x":1,"y":true}},"targets":{"run":"go"}})");
  const json::Value own = v(R"({"ai":{"skills":["b","c"]},"services":{"offer":["s"],"config":{"s":{"modes":["cloud"]}}},"newProject":{"options":{"x":2}},"agentUi":"x"})");
  EXPECT_EQ(json::write(layer_overrides(&type, own)),
            R"({"ai":{"skills":["a","b","c"]},"services":{"offer":["s"],"config":{"s":{"modes":["cloud"]}}},"newProject":{"options":{"x":2,"y":true}}})");
  const json::Value stored = v(R"({"defaultAgent":"claude","ai":{"skills":["gone"]},"open":{"terminals":[{"profile":"shell"}]}})");
  EXPECT_EQ(json::write(overrides_changes(stored, stored)), R"({"ai":{"skills":[]},"open":{"terminals":[]}})");
  struct Case {
    const char* overrides;
    const char* message;
  } cases[] = {
      {"{}", ""},
      {R"({"docFormat":"rtf"})", "overrides.docFormat: 'rtf' is not a document format; use 'mdx' or 'md'."},
      {R"({"open":{"terminals":[{"profile":"shell","label":"a label that is much too long"}]}})",
       "overrides.open.terminals: a label is at most 24 characters."},
      {R"({"newProject":{"templates":{"ids":["a","a"],"default":"a"}}})", "overrides.newProject.templates: 'a' is listed twice."},
      {R"({"services":{"config":{"abcdefghijklmnopqrstuvwxyz0123":{}}}})",
       "overrides.services.config.abc…: service 'abc…' is not enabled or offered by this workspace, so there is nothing to configure; add it to services.offer first."},
      {R"({"services":{"offer":["s"],"config":{"s":{"modes":["remote"]}}}})",
       "overrides.services.config.s.modes: 'rem…' is not a mode; use local or cloud."},
      {R"({"newProject":{"options":{"region":"eu-west","strict":true}}})", ""},
      {R"({"newProject":{"options":{"region":"eu","apiKey":"abc123"}}})",
       "overrides.newProject.options: apiKey: a key, a secret or a project reference has no place here (only environment "
       "names do) (no key, project reference or URL with credentials is kept in a workspace)."},
      {R"({"newProject":{"options":{"db":"postgres://me:hunter2@db.example.com/app"}}})",
       "overrides.newProject.options: db: looks like a URL with a user and a password in it (no key, project reference "
       "or URL with credentials is kept in a workspace)."},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_overrides(v(c.overrides)).value_or(""), c.message) << c.overrides;
  EXPECT_EQ(json::write(normalize_overrides(v(R"({"targets":{"run":"go"},"x":1,"look":null,"views":{"hidden":{}}})"))),
            R"({"views":{"hidden":{}},"targets":{"run":"go"}})");
  // A template saved from a workspace whose stored settings hold a secret
  // is refused, naming where it sits and never the value.
  SpacesDoc doc = with_space();
  doc.spaces[0].overrides = v(R"({"newProject":{"options":{"token":"s3cr3t-value"}}})");
  auto saved = save_template(doc, {"sp_aaaaaaaa", "Shared"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message,
            "overrides.newProject.options.token: a key, a secret or a project reference has no place here (only "
            "environment names do) (no key, project reference or URL with credentials is kept in a workspace).");
  EXPECT_TRUE(doc.templates.empty());
  Catalogue only_b;
  only_b.has_skill = [](std::string_view s) { return s == "b"; };
  EXPECT_EQ(check_overrides_catalogue(v(R"({"ai":{"skills":["a","b"]}})"), only_b).value_or(""),
            "overrides.ai.skills: skill 'a' is not installed on this machine.");
}

TEST(SpacesDocument, RecordsReadFromObjectsOrArraysAndWriteTheirKeysInOrder) {
  auto space = json::from_value<Space>(*json::parse(R"(["s1","Work"])"));
  ASSERT_TRUE(space);
  EXPECT_EQ(json::write(json::to_value(*space)),
            R"({"id":"s1","name":"Work","icon":"layers","typeId":null,"templateId":null,"members":[],"overrides":{},"createdAt":"","updatedAt":""})");
  auto member = json::from_value<SpaceMember>(*json::parse(R"({"projectId":"p"})"));
  ASSERT_TRUE(member);
  EXPECT_EQ(json::write(json::to_value(*member)), R"({"projectId":"p","includeDescendants":true,"exclude":[]})");
  auto type = json::from_value<SpaceType>(*json::parse(R"({"id":"st_abcd","name":"T","description":""})"));
  ASSERT_TRUE(type);
  EXPECT_EQ(json::write(json::to_value(*type)), R"({"id":"st_abcd","name":"T","icon":"layers","overrides":{}})");
  EXPECT_FALSE(json::from_value<SpaceType>(*json::parse(R"({"id":"st_abcd"})")));
  auto short_template = json::from_value<SpaceTemplate>(*json::parse(R"(["t","T","x","d",false])"));
  ASSERT_FALSE(short_template);
  EXPECT_NE(short_template.error().detail().find("expected struct SpaceTemplate with 10 elements"), std::string::npos)
      << short_template.error().detail();
}

TEST(SpacesDocument, TheSaveRulesOfTheWholeSpacesData) {
  config::Workspace w = config::default_workspace();
  EXPECT_FALSE(validate_document(w));
  w.spaces.push_back(*json::parse(R"({"id":"sp_AAAAAAAA","name":"x"})"));
  EXPECT_EQ(validate_document(w).value_or(""),
            "spaces[0] 'sp_AAAAAAAA': the id must be 'sp_' and 8 lowercase letters or digits.");
  w.spaces.assign(25, *json::parse(R"({"id":"sp_aaaaaaaa","name":"x"})"));
  EXPECT_EQ(validate_document(w).value_or(""), "spaces: at most 24 workspaces; the document has 25.");
  w.spaces.clear();
  w.space_types.push_back(*json::parse(R"({"id":"st_ab","name":"t"})"));
  EXPECT_EQ(validate_document(w).value_or(""), "spaceTypes[0] 'st_ab': the id must be 'st_' and lowercase letters or digits.");
  w.space_types[0] = *json::parse(R"({"id":"st_abcd","name":"t"})");
  EXPECT_FALSE(validate_document(w));
  w.ui = config::default_ui_settings();
  w.ui->space_pins["all"] = {"p", "p"};
  EXPECT_EQ(validate_document(w).value_or(""), "ui.spacePins.all: 'p' is pinned twice.");
}

// The edit over a real root: a refusal and a held lock write nothing, two
// edits at once both land.
TEST(SpacesEdit, RefusalsAndAnExpiredWaitWriteNothingAndConcurrentEditsBothLand) {
  testing::TempDir t;
  auto& store = config::store_for(t.path());
  ASSERT_TRUE(config::load_workspace(store));
  const auto file = config::workspace_files(t.path());
  const std::string before = testing::read_file(file);

  auto taken = change<Space>(t.path(), [](SpacesDoc& doc, std::span<const ProjectNode> nodes) {
    return create_space(doc, {"All"}, nodes, "t", {});
  });
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().status, 409);
  EXPECT_EQ(testing::read_file(file), before);

  {
    const auto prev = locks::set_wait_limit(std::chrono::milliseconds(200));
    auto held = locks::write_lock_waiting(t.path(), "", "workspace");
    ASSERT_FALSE(held.refused());
    std::optional<SpacesResult<Space>> got;
    std::thread other([&] {
      got = change<Space>(t.path(), [](SpacesDoc& doc, std::span<const ProjectNode> nodes) {
        return create_space(doc, {"Late"}, nodes, "t", {});
      });
    });
    other.join();
    locks::set_wait_limit(prev);
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error().status, 409);
    EXPECT_NE(got->error().message.find("workspace write lock"), std::string::npos) << got->error().message;
  }
  EXPECT_EQ(testing::read_file(file), before);

  std::vector<std::thread> writers;
  for (int i = 0; i < 6; ++i)
    writers.emplace_back([&, i] {
      auto r = change<Space>(t.path(), [i](SpacesDoc& doc, std::span<const ProjectNode> nodes) {
        return create_space(doc, {"W" + std::to_string(i)}, nodes, "t", {});
      });
      EXPECT_TRUE(r) << r.error().message;
    });
  for (auto& w : writers) w.join();
  auto loaded = load(t.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->doc.spaces.size(), 6u);
}

}  // namespace
}  // namespace rez::spaces
