// The project-data sources over a real projects root: records made through
// the collection writers, then collected.
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/testing/testing.hpp"
#include "kg/sources/blocks.hpp"
#include "kg/sources/agents.hpp"
#include "kg/sources/attachments.hpp"
#include "project/project_store/artifacts.hpp"
#include "kg/sources/comments.hpp"
#include "kg/sources/memory.hpp"
#include "kg/sources/process.hpp"
#include "kg/sources/project.hpp"
#include "kg/sources/records.hpp"
#include "kg/sources/spec.hpp"
#include "kg/sources/planning.hpp"
#include "project/project_state/state_doc.hpp"
#include "kg/sources/tasks.hpp"
#include "project/collections/documents.hpp"
#include "project/collections/writes.hpp"
#include "project/project_store/project.hpp"

namespace rez::sources {
namespace {

// Dereferences the result unchecked, so it is only for literals known to be valid JSON.
json::Value parse(const std::string& s) { return *json::parse(s); }

// Saves a project "p1" with one step and points cx_ at the copy in memory. A test that changes
// project_ changes what sources read through cx_.project at once, but has to save it again for
// code that is given only the root and the id.
class ProjectDataSources : public ::testing::Test {
 protected:
  void SetUp() override {
    project_.meta.id = "p1";
    project_.meta.title = "P1";
    project_.meta.domain = "coding";
    project_.meta.difficulty = "beginner";
    project::Step step;
    step.id = "s1";
    step.title = "Start";
    project_.steps.push_back(step);
    // The collection writers get only the root and the id, so the project has to be on disk before
    // a test makes records.
    ASSERT_TRUE(project::save(dir_.path(), project_));
    cx_.root = dir_.path();
    cx_.project_id = "p1";
    cx_.project = &project_;
  }
  // Makes a task and returns its id, found either in a "record" member or at the top of the
  // answer. It reports with EXPECT because ASSERT cannot be used in a function that returns a
  // value; on failure it returns "", which callers can check.
  std::string task(const std::string& body) {
    auto made = collections::create_task(dir_.path(), "p1", *parse(body).get_object());
    EXPECT_TRUE(made) << (made ? "" : made.error().text);
    if (!made) return "";
    const auto* rec = made->find("record");
    const auto* id = rec ? rec->find("id") : made->find("id");
    return id && id->is_string() ? *id->get_string() : std::string();
  }
  // Points into the batch, so the result is valid only while that batch lives unchanged. It is
  // null when no node has the id.
  const model::Node* node(const model::Batch& b, const std::string& id) {
    for (const auto& n : b.nodes)
      if (n.id == id) return &n;
    return nullptr;
  }
  bool has_edge(const model::Batch& b, const std::string& from, const std::string& rel, const std::string& to) {
    for (const auto& e : b.edges)
      if (e.from == from && e.rel == rel && e.to == to) return true;
    return false;
  }
  rez::testing::TempDir dir_;
  project::Project project_;
  SourceContext cx_;
};

// Having no tasks is a success, not an error. The batch must still name its source as complete,
// because that is how tasks stored by an earlier run get removed.
TEST_F(ProjectDataSources, NoTasksGivesAnEmptyCompleteBatch) {
  auto out = TasksSource().collect(cx_);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->batch.nodes.empty());
  EXPECT_TRUE(out->batch.edges.empty());
  EXPECT_EQ(out->batch.complete_for_source, "tasks");
  ASSERT_TRUE(out->cursor.is_object());
  EXPECT_NE(out->cursor.find("at"), nullptr);
}

TEST_F(ProjectDataSources, NoCommentsGivesAnEmptyCompleteBatch) {
  auto out = CommentsSource().collect(cx_);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->batch.nodes.empty());
  EXPECT_TRUE(out->warnings.empty());
  EXPECT_EQ(out->batch.complete_for_source, "comments");
}

// Sources with no data succeed with a batch complete for their own name. Only the agents source
// warns, and it does so without failing the collect.
TEST_F(ProjectDataSources, AbsentDataAreasSendTheirEmptyBatches) {
  auto memory = MemorySource().collect(cx_);
  ASSERT_TRUE(memory);
  EXPECT_TRUE(memory->batch.nodes.empty());
  EXPECT_TRUE(memory->warnings.empty());
  EXPECT_EQ(memory->batch.complete_for_source, "memory");
  auto process = ProcessSource().collect(cx_);
  ASSERT_TRUE(process);
  EXPECT_TRUE(process->batch.nodes.empty());
  EXPECT_EQ(process->batch.complete_for_source, "process");
  auto agents = AgentsSource().collect(cx_);
  ASSERT_TRUE(agents);
  EXPECT_EQ(agents->batch.complete_for_source, "agents");
  ASSERT_EQ(agents->warnings.size(), 1u);
  EXPECT_TRUE(agents->warnings[0].starts_with("the agents' graph could not be read: ")) << agents->warnings[0];
}

// Three tasks cover the cases: an epic, a story under it with most fields set, and a plain task
// with only a title.
TEST_F(ProjectDataSources, TasksBecomeNodesChunksAndEdges) {
  auto epic = task(R"({"title":"Big","fields":{"kind":"epic"}})");
  // Later JSON and expected ids are built from this id, so going on with an empty one would give
  // misleading failures.
  ASSERT_FALSE(epic.empty());
  // The three evidence entries take different ways: the 40-digit hash becomes a commit edge, the
  // note "src/app.ts" a file edge, and the note "abcdef" no file edge.
  auto child = task(R"({"title":"Child","body":"","fields":{"kind":"story","parent":")" + epic +
                    R"(","stepId":"s1","priority":"p1","labels":["ui"],"checklist":[{"text":"one"},{"text":"two"}],"evidence":[{"kind":"commit","ref":")" +
                    std::string(40, 'a') + R"("},{"kind":"note","ref":"src/app.ts"},{"kind":"note","ref":"abcdef"}]}})");
  auto orphan = task(R"({"title":"Orphan"})");
  auto out = TasksSource().collect(cx_);
  ASSERT_TRUE(out) << out.error().message;
  const auto& b = out->batch;
  EXPECT_EQ(b.nodes.size(), 3u);
  // The node id takes its prefix from the task's kind, here "story:", while the origin checked
  // below keeps the kind "task".
  const auto* story = node(b, "story:" + child);
  ASSERT_NE(story, nullptr);
  EXPECT_EQ(story->title, "Child");
  EXPECT_EQ(story->origin, parse(R"({"kind":"task","id":")" + child + R"("})"));
  ASSERT_NE(story->props.find("parent"), nullptr);
  // The parent is kept as a full node id with the parent's own kind, not as the bare record id.
  EXPECT_EQ(*story->props.find("parent")->get_string(), "epic:" + epic);
  EXPECT_EQ(*story->props.find("priority")->get_string(), "p1");
  EXPECT_NE(story->props.find("labels"), nullptr);
  // A task made without a kind gets the "task:" prefix, and without a parent it has no "parent"
  // key at all.
  const auto* o = node(b, "task:" + orphan);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->props.find("parent"), nullptr);

  std::string text;
  for (const auto& c : b.chunks)
    if (c.node_id == story->id) text = c.text;
  // After the header come the title and one line for each checklist entry. The empty body adds no
  // line, and the labels and priority are kept out of the text.
  EXPECT_EQ(text, "[story \xC2\xB7 Child]\nChild\none\ntwo\n");

  EXPECT_TRUE(has_edge(b, story->id, "part_of", "project:p1"));
  EXPECT_TRUE(has_edge(b, "epic:" + epic, "parent_of", story->id));
  EXPECT_TRUE(has_edge(b, story->id, "implements", "step:s1"));
  EXPECT_TRUE(has_edge(b, story->id, "evidence_of", "commit:" + std::string(40, 'a')));
  EXPECT_TRUE(has_edge(b, story->id, "evidence_of", "file:src/app.ts"));
  EXPECT_FALSE(has_edge(b, story->id, "evidence_of", "file:abcdef"));
  EXPECT_EQ(b.complete_for_source, "tasks");
}

// Collects four times over changing data: no briefing file, briefings behind links, a real
// briefing with a plan that does not exist, and a plan reference to the project itself.
TEST_F(ProjectDataSources, ProjectNodeWithBriefingAndPlanRelative) {
  auto out = ProjectSource().collect(cx_);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(out->batch.nodes.size(), 1u);
  const auto& n = out->batch.nodes[0];
  EXPECT_EQ(n.id, "project:p1");
  EXPECT_EQ(n.title, "P1");
  // Compares the whole object, so a key written for an unset fact such as "repo" or "typeId" would
  // fail here.
  EXPECT_EQ(json::Value(n.props), parse(R"({"domain":"coding","version":1})"));
  ASSERT_EQ(out->batch.chunks.size(), 1u);
  EXPECT_TRUE(out->batch.chunks[0].text.starts_with("[project \xC2\xB7 P1]\n")) << out->batch.chunks[0].text;
  EXPECT_EQ(out->batch.complete_for_source, "project");
  EXPECT_TRUE(out->batch.edges.empty());

  // A briefing that is a link, or lies in a linked folder, is not read:
  // the project is described from its record.
  rez::testing::TempDir outside;
  rez::testing::write_file(outside / "briefing.md", "Words from outside the project.\n");
  // One link is the briefing file itself, the other a docs folder that holds a briefing.md, so
  // both the first and the second place looked at lead outside the project.
  std::filesystem::create_symlink(outside / "briefing.md", dir_ / "p1/briefing.md");
  std::filesystem::create_directory_symlink(outside.path(), dir_ / "p1/docs");
  out = ProjectSource().collect(cx_);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(out->batch.chunks.size(), 1u);
  // The composed briefing does not contain the word "outside", so finding it would mean a linked
  // file had been read.
  EXPECT_EQ(out->batch.chunks[0].text.find("outside"), std::string::npos) << out->batch.chunks[0].text;
  EXPECT_TRUE(out->batch.chunks[0].text.starts_with("[project \xC2\xB7 P1]\n# P1\n")) << out->batch.chunks[0].text;
  // The link has to go first, or the next write would go through it into the other directory. The
  // docs link can stay, because the folder's own briefing.md is tried before it.
  std::filesystem::remove(dir_ / "p1/briefing.md");

  rez::testing::write_file(dir_ / "p1/briefing.md", "Our briefing.\n");
  // No project "gone" exists under the root, so its node has to fall back to the id as title.
  project_.meta.plan = project::PlanRef{"gone", "link_1"};
  out = ProjectSource().collect(cx_);
  ASSERT_TRUE(out);
  // An edited briefing follows the header unchanged, its final newline included.
  EXPECT_EQ(out->batch.chunks[0].text, "[project \xC2\xB7 P1]\nOur briefing.\n");
  ASSERT_EQ(out->batch.nodes.size(), 2u);
  EXPECT_EQ(out->batch.nodes[1].id, "project:gone");
  EXPECT_EQ(out->batch.nodes[1].title, "gone");
  EXPECT_TRUE(has_edge(out->batch, "project:gone", "produces", "project:p1"));
  // A plan reference to the project itself must add neither a node nor an edge.
  project_.meta.plan = project::PlanRef{"p1", "link_1"};
  out = ProjectSource().collect(cx_);
  EXPECT_EQ(out->batch.nodes.size(), 1u);
}

// Three steps give the outcomes: s1 with its text and knowledge blocks ticked, s2 with an unticked
// block, and s3 with no blocks.
TEST_F(ProjectDataSources, StepsAndConceptsWithTheirCompletion) {
  // Puts the type-specific fields into `rest`, beside the id and type that every block has.
  auto block = [](std::string id, std::string type, std::string fields) {
    project::Block b;
    b.id = std::move(id);
    b.type = std::move(type);
    b.rest = *json::parse(fields)->get_object();
    return b;
  };
  project::Step done, open, blank;
  done.id = "s1";
  done.title = "Start";
  done.eyebrow = "First";
  done.blocks = {block("b1", "text", R"({"body":"Read the guide."})"), block("b2", "knowledge", R"({"title":"Scopes","text":["a", " "]})"),
                 block("b3", "task", R"({"n":3})")};
  open.id = "s2";
  // The blank title makes the step use its id, "s2". Block b4 has a blank title too and takes the
  // step's, so its concept is also called "s2".
  open.title = "  ";
  open.blocks = {block("b4", "knowledge", R"({"title":"  "})"), block("b5", "Knowledge", R"({})")};
  blank.id = "s3";
  blank.title = "Empty";
  project_.steps = {done, open, blank};
  project_state::ProjectState ticks;
  ticks.checks = {{"b1", true}, {"b2", true}, {"b4", false}};
  ASSERT_TRUE(project_state::save(dir_.path(), "p1", ticks));
  auto out = SpecSource().collect(cx_);
  ASSERT_TRUE(out) << out.error().message;
  const auto& b = out->batch;
  EXPECT_EQ(node(b, "step:s1")->status, "complete");
  EXPECT_EQ(node(b, "step:s2")->status, "pending");
  EXPECT_EQ(node(b, "step:s2")->title, "s2");
  // A step without blocks is pending: having nothing left to tick does not make it complete.
  EXPECT_EQ(node(b, "step:s3")->status, "pending");
  // The order counts from 0, so the second step has 1.
  EXPECT_EQ(*node(b, "step:s2")->props.find("order"), json::Value(1u));
  EXPECT_EQ(node(b, "concept:b2")->title, "Scopes");
  EXPECT_EQ(node(b, "concept:b4")->title, "s2");
  // The type is matched exactly: "Knowledge" with a capital makes no concept.
  EXPECT_EQ(node(b, "concept:b5"), nullptr);
  std::map<std::string, std::string> texts;
  // Keys have the form "step:s1#0". Text is appended, so two chunks sharing a node and an ord
  // would show up as a wrong text below.
  for (const auto& c : b.chunks) texts[c.node_id + "#" + std::to_string(c.ord)] += c.text;
  // The step's text runs from the eyebrow through its blocks in order; the blank entry of "text"
  // and the task block add nothing.
  EXPECT_EQ(texts["step:s1#0"], "[step \xC2\xB7 Start]\nFirst\nRead the guide.\nScopes\na");
  EXPECT_EQ(texts["concept:b2#0"], "[concept \xC2\xB7 Scopes]\nScopes\na");
  EXPECT_EQ(texts["concept:b4#0"], "[concept \xC2\xB7 s2]\n");
  // An empty step gets its node and edges but no chunk, while the concept without text above still
  // has its header as a chunk.
  EXPECT_FALSE(texts.contains("step:s3#0"));
  EXPECT_TRUE(has_edge(b, "project:p1", "contains", "step:s3"));
  EXPECT_TRUE(has_edge(b, "step:s3", "part_of", "project:p1"));
  EXPECT_TRUE(has_edge(b, "concept:b2", "part_of", "step:s1"));
  EXPECT_EQ(b.complete_for_source, "spec");
}

TEST_F(ProjectDataSources, PlanningItemsAndTheirOutline) {
  // Covers a list that opens below the top level, a level of 0 and one deeper than 2.
  EXPECT_EQ(outline_numbers({2, 1, 2, 2, 0, 3}), (std::vector<std::string>{"1", "2", "2.1", "2.2", "3", "3.1"}));
  auto scope = collections::scope_create(dir_.path(), "p1", *parse(R"({"title":"Login","fields":{"facet":"ux"}})").get_object());
  ASSERT_TRUE(scope) << scope.error().diagnostic();
  auto top = collections::prd_create(dir_.path(), "p1", *parse(R"({"title":"Goals","fields":{"level":1}})").get_object());
  ASSERT_TRUE(top) << top.error().diagnostic();
  auto sub = collections::prd_create(dir_.path(), "p1", *parse(R"({"title":"Speed","fields":{"level":2}})").get_object());
  ASSERT_TRUE(sub) << sub.error().diagnostic();
  auto out = PlanningSource().collect(cx_);
  ASSERT_TRUE(out) << out.error().message;
  const auto& b = out->batch;
  // Gathers the PRD ids in batch order, so prds[0] is "Goals" and prds[1] is "Speed", the order
  // they were created in.
  std::vector<std::string> prds;
  for (const auto& n : b.nodes) {
    if (n.kind == "prd") prds.push_back(n.id);
    EXPECT_TRUE(has_edge(b, n.id, "part_of", "project:p1")) << n.id;
  }
  ASSERT_EQ(prds.size(), 2u);
  EXPECT_TRUE(has_edge(b, prds[0], "contains", prds[1]));
  EXPECT_EQ(*node(b, prds[1])->props.find("number")->get_string(), "1.1");
  // The writer chose the card's id, so the chunk is recognised by its header instead.
  bool scoped = false;
  for (const auto& c : b.chunks) scoped = scoped || c.text.starts_with("[scope \xC2\xB7 Login]\n");
  EXPECT_TRUE(scoped);
  EXPECT_EQ(b.complete_for_source, "planning");
}

// Checks how attachment text is cut into chunks and which MIME types count as text.
TEST(AttachmentTexts, ParagraphsPackedAndMimeTypes) {
  EXPECT_EQ(attachment_chunks("doc", "T", ""), std::vector<std::string>{"[doc \xC2\xB7 T]\n"});
  // The paragraph of spaces disappears and the space after "two" is trimmed, leaving one blank
  // line between the paragraphs.
  EXPECT_EQ(attachment_chunks("doc", "T", "one\n\n  \n\ntwo "), std::vector<std::string>{"[doc \xC2\xB7 T]\none\n\ntwo"});
  // The two paragraphs of 1000 characters are too long to share a chunk, so they are split into
  // two.
  auto long_parts = attachment_chunks("doc", "T", std::string(1000, 'a') + "\n\n" + std::string(1000, 'b'));
  EXPECT_EQ(long_parts.size(), 2u);
  // The "+json" and "+xml" endings count as text, which is why an SVG passes although its type
  // starts with "image/".
  struct Case {
    std::string mime;
    bool want;
  } cases[] = {{"text/plain", true}, {"application/json", true}, {"application/ld+json", true},
               {"image/svg+xml", true}, {"application/pdf", false}, {"image/png", false}};
  for (const auto& c : cases) EXPECT_EQ(is_textual_mime(c.mime), c.want) << c.mime;
}

TEST_F(ProjectDataSources, ArtifactsOfTheProjectDocument) {
  ASSERT_TRUE(project::write_artifact(dir_.path(), "p1", "notes/plan.md", "# Plan\n\nShip it.\n"));
  auto p = project::get(dir_.path(), "p1");
  ASSERT_TRUE(p);
  // The artifact was written through the root, so project_ is reloaded to match the stored
  // document. Assigning into it keeps cx_.project valid, as that points at this member.
  project_ = *p;
  auto out = AttachmentsSource().collect(cx_);
  ASSERT_TRUE(out) << out.error().message;
  const auto* art = node(out->batch, "artifact:notes/plan.md");
  ASSERT_NE(art, nullptr);
  EXPECT_TRUE(has_edge(out->batch, art->id, "part_of", "project:p1"));
  std::string text;
  for (const auto& c : out->batch.chunks)
    if (c.node_id == art->id) text += c.text;
  // The Markdown comes through as written except for its final newline, which is trimmed.
  EXPECT_EQ(text, "[artifact \xC2\xB7 notes/plan.md]\n# Plan\n\nShip it.");
  EXPECT_EQ(out->batch.complete_for_source, "attachments");
}

TEST(RecordsPacking, LinesSplitAtTheLimitAndAdrOptions) {
  EXPECT_EQ(pack_lines("[h]\n", {}), std::vector<std::string>{"[h]\n"});
  // With a limit of 14, the header and the first two lines make 4 + 4 + 1 + 4 = 13 characters.
  // Adding a newline and "cc" would make 16, so "cc" starts a new chunk, which repeats the header.
  EXPECT_EQ(pack_lines("[h]\n", {"aaaa", "bbbb", "cc"}, 14), (std::vector<std::string>{"[h]\naaaa\nbbbb", "[h]\ncc"}));
  // A line longer than the limit stays whole: the 20 letters get a chunk of their own, 24
  // characters with the header.
  EXPECT_EQ(pack_lines("[h]\n", {"x", std::string(20, 'y')}, 10),
            (std::vector<std::string>{"[h]\nx", "[h]\n" + std::string(20, 'y')}));
  auto options = parse(R"(["A",{"option":"B","pros":"fast","cons":""},{"option":"C","pros":"p","cons":"c"}])");
  // An option may be a bare string or an object. An empty "cons" is left out together with its
  // label.
  EXPECT_EQ(adr_options_text(options), "A\nB \xE2\x80\x94 pros: fast\nC \xE2\x80\x94 pros: p; cons: c");
}

// One technology choice and one record of a custom collection, whose fields show the two ways a
// value can go: Markdown into the text, a reference into an edge.
TEST_F(ProjectDataSources, RecordsOfTechnologyAndCollections) {
  project::TechChoice t;
  t.id = "tech_1";
  t.layer = "db";
  t.choice = "SQLite";
  project_.technology.push_back(t);
  project::CollectionSpec risks;
  risks.id = "risks";
  risks.label = "Risks";
  risks.item = "risk";
  project::FieldSpec notes, about;
  notes.name = "notes";
  notes.type = project::FieldType::Markdown;
  about.name = "about";
  about.type = project::FieldType::Ref;
  about.ref = "tasks";
  risks.fields = {notes, about};
  project_.collections.push_back(risks);
  // collections::create is given only the root and the id, so the new collection has to be saved
  // before a record can be made in it.
  ASSERT_TRUE(project::save(dir_.path(), project_));
  auto epic = task(R"({"title":"Big","fields":{"kind":"epic"}})");
  auto made = collections::create(dir_.path(), "p1", "risks",
                                  *parse(R"({"title":"Leak","fields":{"notes":"watch it","about":")" + epic + R"("}})").get_object());
  ASSERT_TRUE(made) << made.error().diagnostic();

  auto out = RecordsSource().collect(cx_);
  ASSERT_TRUE(out) << out.error().message;
  const auto& b = out->batch;
  const auto* tech = node(b, "tech:tech_1");
  ASSERT_NE(tech, nullptr);
  EXPECT_EQ(tech->title, "db: SQLite");
  // The choice was made without a status, and that reads as proposed.
  EXPECT_EQ(tech->status, "proposed");
  EXPECT_FALSE(tech->updated_at.empty());
  // The record's id is made by the writer, so the node is found by its kind; this project has just
  // one record.
  const model::Node* risk = nullptr;
  for (const auto& n : b.nodes)
    if (n.kind == "record") risk = &n;
  ASSERT_NE(risk, nullptr);
  // The exact comparison shows that field values are not copied into the props.
  EXPECT_EQ(json::Value(risk->props), parse(R"({"collection":"risks"})"));
  EXPECT_EQ(risk->title, "Leak");
  std::string text;
  for (const auto& c : b.chunks)
    if (c.node_id == risk->id) text = c.text;
  // Only the Markdown field appears in the text. The reference shows as the edge checked below,
  // which ends at the epic's node id although the field holds the bare task id.
  EXPECT_EQ(text, "[record \xC2\xB7 Leak]\nnotes: watch it");
  EXPECT_TRUE(has_edge(b, risk->id, "part_of", "project:p1"));
  // "about" is a relation of the registry, so the field names the edge.
  EXPECT_TRUE(has_edge(b, risk->id, "about", "epic:" + epic)) << [&] {
    // Lists the batch's edges as the failure message; it runs only when the check fails.
    std::string all;
    for (const auto& e : b.edges) all += e.from + " " + e.rel + " " + e.to + "\n";
    return all;
  }();
  EXPECT_TRUE(has_edge(b, "tech:tech_1", "part_of", "project:p1"));
  EXPECT_EQ(b.complete_for_source, "records");
}

}  // namespace
}  // namespace rez::sources
