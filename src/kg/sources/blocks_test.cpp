// The shared decisions of the sources, as tables.
#include "kg/sources/blocks.hpp"

#include "kg/sources/all.hpp"

#include <gtest/gtest.h>

#include "v2/project_records/records.hpp"
#include "v2/tasks/task.hpp"
#include "zid/registry/registry.hpp"

namespace rez::sources {
namespace {

TEST(SourceBlocks, TaskKindsAndIds) {
  struct Case {
    std::string kind, want;
  } cases[] = {{"epic", "epic"}, {"story", "story"}, {"Epic", "task"}, {"STORY", "task"}, {"", "task"}, {"bug", "task"}};
  for (const auto& c : cases) EXPECT_EQ(task_kind(c.kind), c.want) << c.kind;
  v2_tasks::Task t;
  t.id = "task_3";
  t.kind = "story";
  EXPECT_EQ(task_node_id(t), "story:task_3");
  // Only task_1 is indexed; task_9 shows that an unknown id gets a kind without the task having to
  // exist.
  TaskKindIndex idx{{"task_1", "epic"}};
  EXPECT_EQ(task_kind_of(idx, "task_1"), "epic");
  EXPECT_EQ(task_kind_of(idx, "task_9"), "task");
}

TEST(SourceBlocks, CollectionKinds) {
  const auto& reg = registry::get();
  struct Case {
    // "bugs", "screens" and "notes" reach their kind by losing the "s". "widgets" loses it too,
    // but no kind "widget" is registered, so it ends as "record".
    std::string collection, want;
  } cases[] = {{"tasks", "task"}, {"technology", "tech"}, {"bugs", "bug"}, {"screens", "screen"},
               {"bug", "bug"},    {"notes", "note"},      {"glass", "record"}, {"widgets", "record"}};
  for (const auto& c : cases) EXPECT_EQ(collection_kind(reg, c.collection), c.want) << c.collection;
}

TEST(SourceBlocks, ResolveRef) {
  const auto& reg = registry::get();
  project::Project p;
  p.meta.id = "p1";
  project::Step s1, s2;
  s1.id = "intro";
  s1.blocks.push_back({"b1", "text", {}});
  s2.id = "build";
  s2.blocks.push_back({"b2", "text", {}});
  // The id b1 now sits in both steps, so "blk:b1" gives "step:intro" only if the first holder
  // wins.
  s2.blocks.push_back({"b1", "text", {}});
  p.steps = {s1, s2};
  project::CollectionSpec bugs, bug_reports;
  bugs.id = "bugs";
  // The id "bugs" and an underscore also begin this one, so "rec:bugs_reports_2" tests the longest
  // match. It comes out as "record" because neither "bugs_reports" nor "bugs_report" is a
  // registered kind.
  bug_reports.id = "bugs_reports";
  std::vector<project::CollectionSpec> specs{bugs, bug_reports};
  TaskKindIndex tasks{{"task_1", "epic"}};
  struct Case {
    std::string ref;
    std::optional<std::string> want;
  } cases[] = {
      {"project", "project:p1"},       {"projects", std::nullopt},   {"Project", std::nullopt},
      {"abc", std::nullopt},           {"rec:task_1", "epic:task_1"}, {"rec:task_2", "task:task_2"},
      {"rec:bugs_4", "bug:bugs_4"},    {"rec:bugs_reports_2", "record:bugs_reports_2"},
      {"rec:tech_1", "tech:tech_1"},   {"rec:zzz_1", std::nullopt},   {"rec:bugs", std::nullopt},
      {"step:", "step:"},              {"step", std::nullopt},        {"step:build", "step:build"},
      {"blk:b1", "step:intro"},        {"blk:b2", "step:build"},      {"blk:b9", std::nullopt},
      {"other:x", std::nullopt},
  };
  // "rec:bugs" has a collection's name but no record part, and "rec:zzz_1" has no collection, so
  // both give none. "rec:task_2" is not in the index and still resolves, with the default kind.
  for (const auto& c : cases) EXPECT_EQ(resolve_ref(p, "p1", reg, specs, tasks, c.ref), c.want) << c.ref;
}

TEST(SourceBlocks, CommitHashes) {
  struct Case {
    std::string text;
    // Both ends of the range are tested from each side: 7 and 40 digits pass, 6 and 41 fail.
    // "abc123g" has an allowed length and fails on its last letter alone.
    bool want;
  } cases[] = {{"abc1234", true},          {"abc123", false}, {std::string(40, 'a'), true}, {std::string(41, 'a'), false},
               {"ABCDEF0", true},          {"abc123g", false}, {"", false},                  {"abc 123", false}};
  for (const auto& c : cases) EXPECT_EQ(is_commit_hash(c.text), c.want) << c.text;
}

TEST(SourceBlocks, PersonKeys) {
  // The calls share this map and depend on their order: the second finds Ann only because the
  // first stored her name.
  PeopleMap people;
  EXPECT_EQ(person_key(people, "Ann Lee", "<Ann@Example.COM>"), "ann@example.com");
  // The entry keeps the brackets and capitals that the key has lost.
  EXPECT_EQ(people.by_key["ann@example.com"].email, "<Ann@Example.COM>");
  EXPECT_EQ(people.by_key["ann@example.com"].name, "Ann Lee");
  // The same name in other letters, no e-mail: found by its stored name.
  EXPECT_EQ(person_key(people, "  ann lee ", ""), "ann@example.com");
  EXPECT_EQ(person_key(people, "", ""), "name:unknown");
  // Two spaces give one dash, the apostrophe another, and the closing "!" none. "bobby" has no
  // "@", so it is neither used for the key nor stored as an e-mail, as the next check shows.
  EXPECT_EQ(person_key(people, "Bob  O'Neil!", "bobby"), "name:bob-o-neil");
  EXPECT_EQ(people.by_key["name:bob-o-neil"].email, "");
  // Four person_key calls leave three keys, since the second one reused Ann's entry.
  EXPECT_EQ(people.order, (std::vector<std::string>{"ann@example.com", "name:unknown", "name:bob-o-neil"}));
  // Letters outside ASCII stay in the slug and are lower-cased too: "Ü" becomes "ü".
  EXPECT_EQ(owner_key("Zoë Ünal", ""), "name:zoë-ünal");
}

TEST(SourceBlocks, ClipText) {
  std::string five_hundred(500, 'x');
  // Trimming comes before counting: the 503 bytes passed in shrink to exactly 500, which is not
  // yet too long.
  EXPECT_EQ(clip_text("  " + five_hundred + "\n"), five_hundred);
  EXPECT_EQ(clip_text(five_hundred + "y"), five_hundred + "\xE2\x80\xA6");
  std::string wide;
  // Each letter takes two bytes, so 501 of them make 1,002 bytes. The cut after 500 letters falls
  // at byte 1,000, which a limit counted in bytes would miss.
  for (int i = 0; i < 501; ++i) wide += "\xC3\xA9";
  auto clipped = clip_text(wide);
  EXPECT_EQ(clipped, wide.substr(0, 1000) + "\xE2\x80\xA6");
}

TEST(SourceBlocks, EdgesHeadersAndRepository) {
  auto e = people_edge("person:a", "commit:1", "authored");
  EXPECT_EQ(e.source, "people");
  EXPECT_EQ(e.weight, 1.0f);
  EXPECT_TRUE(e.id.empty());
  EXPECT_EQ(part_of_edge("bug:1", "project:p").rel, "part_of");
  EXPECT_EQ(part_of_edge("bug:1", "project:p").source, "records");
  EXPECT_EQ(chunk_header("doc", "Guide", {{"path", "docs/guide.md"}}),
            "[doc \xC2\xB7 Guide \xC2\xB7 path=docs/guide.md]\n");
  SourceContext cx;
  EXPECT_FALSE(has_repository(cx));
  // Only the presence of a path counts; has_repository does not look at the folder.
  cx.repo = "/tmp";
  EXPECT_TRUE(has_repository(cx));
}

TEST(SourceBlocks, BuiltSourcesFollowTheRegistryOrder) {
  std::vector<std::string_view> order;
  for (const auto& info : kg_sources::registry()) order.push_back(info.id);
  // The registry position of the source before. It may not fall from one source to the next,
  // though the registry may hold entries in between that have no source.
  std::size_t last = 0;
  for (const auto* s : all()) {
    auto at = std::find(order.begin(), order.end(), s->id());
    // This must stop the test, as the position worked out below means nothing for an id that was
    // not found.
    ASSERT_NE(at, order.end()) << s->id();
    EXPECT_GE(static_cast<std::size_t>(at - order.begin()), last) << s->id();
    last = at - order.begin();
    // Compares pointers, so find must hand back the very object that all() lists.
    EXPECT_EQ(find(s->id()), s);
  }
  EXPECT_EQ(all().size(), 16u);  // with the history source and, last, the graph files
  EXPECT_EQ(find("code"), nullptr);
  EXPECT_EQ(find("git")->label(), "Git");
  EXPECT_EQ(find("git")->exportable(), kg_sources::Exportable::Repo);
}

}  // namespace
}  // namespace rez::sources
