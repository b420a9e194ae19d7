/*
 * Drives set_node, remove_node, link and unlink against a temporary project, and compares what
 * they return with the rows read back by SQL and with the node files and links.jsonl on disk.
 * Every test builds its own Project, so revisions start at 1 and the link log starts empty. Within
 * a test the writes build on one another: a revision or a line count expected late in a test
 * counts the writes before it, so adding or moving a write shifts those numbers.
 */
#include "zid/authored/authored.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "zid/graph_files/graph_files.hpp"

namespace rez::authored {
namespace {

struct Project {
  // Declared first on purpose of lifetime: the initializer of gf reads its path, and s, which is
  // destroyed before it, has its database underneath it.
  rez::testing::TempDir tmp;
  std::unique_ptr<sqlite_store::GraphStore> s;
  fs::path gf;
  Project() : gf(graph_files::graph_dir(tmp.path() / "p1")) {
    const fs::path p = tmp.path() / ".rez" / "index" / "p1" / "graph.sqlite";
    s = std::move(sqlite_store::from_opened(std::move(sqlite::open(p, "project").value()), p, "p1").value());
  }
  std::string one(const std::string& sql) {
    return s->with_conn([&](Conn& c) {
      auto st = c.prepare(sql);
      auto row = st->step();
      return row && *row ? (st->is_null(0) ? std::string("NULL") : st->text(0)) : std::string("<none>");
    });
  }
  // Reading the request from JSON puts the field names under test too, such as baseRev for
  // base_rev.
  template <class Body>
  static Body body(const char* text) {
    auto b = json::read<Body>(text);
    EXPECT_TRUE(b) << b.error().text();
    return *b;
  }
};

// Compares the whole message, so rewording an error in the writes means changing the text here as
// well.
void expect_error(const GraphError& e, int status, std::string_view code, const std::string& message) {
  EXPECT_EQ(e.status(), status);
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.message, message);
}

// Follows one node: created at revision 1, refused on a stale baseRev, locked by a person, then
// refused to an agent.
TEST(AuthoredNodes, SetStaleLockedAndFile) {
  Project p;
  auto n = set_node(*p.s, p.gf,
                    Project::body<NodeSet>(R"({"actor":"agent:s1","id":"task:t1","title":"Fix login","status":" Done "})"));
  ASSERT_TRUE(n) << n.error().message;
  // The request said " Done ": set_node trims and lowercases a status before it looks it up among
  // the statuses of the kind.
  EXPECT_EQ(n->node.status, "done");
  EXPECT_EQ(n->rev, 1);
  // No confidence was given, so this is the default for an agent.
  EXPECT_EQ(n->confidence, 0.7);
  // The colon of the id is escaped in the file name: task:t1 becomes task~3At1.md.
  const fs::path file = p.gf / "nodes" / "task~3At1.md";
  const std::string text = rez::testing::read_file(file);
  std::vector<std::string> keys;
  // Takes what stands before the first colon of each header line. This works because the node has
  // no summary, so no body lines follow the header.
  for (const std::string& line : rez::testing::read_lines(file))
    if (line != "---" && !line.empty()) keys.push_back(line.substr(0, line.find(':')));
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "title", "status", "source", "createdBy", "confidence",
                                            "locked", "removed", "rev", "updatedAt"}));
  EXPECT_TRUE(text.ends_with("---\n\n"));
  // Without a summary the note text is the title alone, with no blank line after it.
  EXPECT_EQ(p.one("SELECT text || '|' || meta FROM chunks WHERE id = 'task:t1#note'"), "Fix login|{\"authored\":true}");
  EXPECT_EQ(p.one("SELECT kind FROM events ORDER BY seq DESC LIMIT 1"), "node.create");

  auto none = set_node(*p.s, p.gf, Project::body<NodeSet>(R"({"id":"task:t1","title":"x"})"));
  ASSERT_FALSE(none);
  expect_error(none.error(), 400, "actor_required",
               R"(every write names its actor: "actor": "agent:<seat>" or "person:<id>")");
  auto stale = set_node(*p.s, p.gf, Project::body<NodeSet>(R"({"actor":"agent:s1","id":"task:t1","title":"Y","baseRev":3})"));
  ASSERT_FALSE(stale);
  expect_error(stale.error(), 409, "stale_rev",
               "node task:t1 is at revision 1, but this write was made against revision 3: read it again and retry "
               "(nothing was changed)");
  // The revision is checked before the file is written, so a stale write leaves the file byte for
  // byte as it was.
  EXPECT_EQ(rez::testing::read_file(file), text);

  // Only the lock is sent; the title and the other fields carry over from the stored row.
  ASSERT_TRUE(set_node(*p.s, p.gf, Project::body<NodeSet>(R"({"actor":"person:ann","id":"task:t1","locked":true})")));
  auto locked = set_node(*p.s, p.gf, Project::body<NodeSet>(R"({"actor":"agent:s1","id":"task:t1","title":"Z"})"));
  ASSERT_FALSE(locked);
  expect_error(locked.error(), 403, "locked", "node task:t1 is locked: only a person changes or unlocks it");

  // Nothing is stored under these ids, so each request is judged as a new node. widget:x names no
  // kind, which is then taken from the prefix of the id.
  const std::pair<const char*, std::string> refused[] = {
      {R"({"actor":"agent:s1","id":"task:x","kind":"epic","title":"T"})", "the id task:x must start with its kind: 'epic:'"},
      {R"({"actor":"agent:s1","id":"task:x"})", "a new node needs a title"},
      {R"({"actor":"agent:s1","id":"task:x","title":"T","status":"finished"})",
       "a task is todo, doing, blocked, review, done, not 'finished'"},
      {R"({"actor":"agent:s1","id":"widget:x","title":"T"})", "'widget' is not a kind of the registry"},
      {R"({"actor":"bot:x","id":"task:x","title":"T"})",
       "the actor 'bot:x' is not agent:<seat> or person:<id> (letters, digits, . _ @ -, at most 80)"},
  };
  for (const auto& [b, msg] : refused) {
    auto r = set_node(*p.s, p.gf, Project::body<NodeSet>(b));
    ASSERT_FALSE(r) << b;
    EXPECT_EQ(r.error().message, msg);
  }
}

// A note chunk whose stored hash cannot be read fails the write: it is not
// taken for a chunk without a hash, rewritten, and stripped of its vectors.
TEST(AuthoredNodes, AnUnreadableNoteHashFailsTheWrite) {
  Project p;
  ASSERT_TRUE(set_node(*p.s, p.gf, Project::body<NodeSet>(R"({"actor":"agent:s1","id":"task:t1","title":"Fix login"})")));
  p.s->with_conn([](Conn& c) {
    // Gives the note chunk a vector, so that the count below shows whether the write dropped it.
    ASSERT_TRUE(c.exec("INSERT INTO vectors (chunk_id, model, dims, hash, vec) VALUES ('task:t1#note', 'm', 1, 'h', x'00000000')"));
    // The chunk rows stay readable, but reading a hash fails on the step.
    ASSERT_TRUE(c.exec("ALTER TABLE chunks RENAME TO chunks_kept;"
                       "CREATE VIEW chunks AS SELECT id, node_id, ord, meta, json('not json') AS hash FROM chunks_kept"));
  });
  // The new title changes the node row before the hash is read, so the checks below also show that
  // the rollback undid that row: still "Fix login" at revision 1.
  auto r = set_node(*p.s, p.gf, Project::body<NodeSet>(R"({"actor":"agent:s1","id":"task:t1","title":"Fix logout"})"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("chunk of task:t1: ")) << r.error().message;
  EXPECT_EQ(p.one("SELECT count(*) FROM vectors WHERE chunk_id = 'task:t1#note'"), "1");
  EXPECT_EQ(p.one("SELECT title || '|' || rev FROM nodes WHERE id = 'task:t1'"), "Fix login|1");
  // Read from the renamed table, since the view that took its name has no text column.
  EXPECT_EQ(p.one("SELECT text FROM chunks_kept WHERE id = 'task:t1#note'"), "Fix login");
}

TEST(AuthoredLinks, RulesDanglingAndUnchanged) {
  Project p;
  // No node task:t2 exists; the rule on where a relation starts still applies, with the kind read
  // from the id.
  auto bad_rel = link(*p.s, p.gf, Project::body<LinkSet>(R"({"actor":"agent:s1","src":"task:t2","rel":"touched","dst":"file:x"})"));
  ASSERT_FALSE(bad_rel);
  expect_error(bad_rel.error(), 422, "rel_not_allowed",
               "'touched' cannot start from a task (it starts from: work, commit, session, cli_session, agent_work)");
  // Neither task exists. The link is accepted all the same, and both ends are reported as
  // dangling, src first.
  const char* dep = R"({"actor":"agent:s1","src":"task:t2","rel":"depends_on","dst":"task:zz"})";
  auto first = link(*p.s, p.gf, Project::body<LinkSet>(dep));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->dangling, (std::vector<std::string>{"task:t2", "task:zz"}));
  // The same request again finds nothing to change, so the log keeps its single line.
  auto again = link(*p.s, p.gf, Project::body<LinkSet>(dep));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(rez::testing::read_lines(p.gf / "links.jsonl").size(), 1u);
  EXPECT_EQ(json::write(link_outcome_json(*again).get_object()->find("dangling")[0]), R"(["task:t2","task:zz"])");

  auto self = link(*p.s, p.gf, Project::body<LinkSet>(R"({"actor":"agent:s1","src":"a:1","rel":"calls","dst":"a:1"})"));
  EXPECT_EQ(self.error().message, "a node is not linked to itself");
  auto gone = unlink(*p.s, p.gf, Project::body<Unlink>(R"({"actor":"agent:s1","src":"a:1","rel":"calls","dst":"b:1"})"));
  expect_error(gone.error(), 404, "unknown_edge", "no link a:1 -[calls]-> b:1");
  // The revision goes from 1 to 2, which also shows that the repeated link above did not use one
  // up.
  auto un = unlink(*p.s, p.gf, Project::body<Unlink>(R"({"actor":"agent:s1","src":"task:t2","rel":"depends_on","dst":"task:zz"})"));
  ASSERT_TRUE(un);
  EXPECT_TRUE(un->changed && un->edge.removed);
  EXPECT_EQ(un->edge.rev, 2);
  // A second unlink finds the tombstone and succeeds without a change: the log stays at two lines,
  // one link and one unlink.
  auto twice = unlink(*p.s, p.gf, Project::body<Unlink>(R"({"actor":"agent:s1","src":"task:t2","rel":"depends_on","dst":"task:zz"})"));
  ASSERT_TRUE(twice);
  EXPECT_FALSE(twice->changed);
  EXPECT_EQ(rez::testing::read_lines(p.gf / "links.jsonl").size(), 2u);
}

TEST(AuthoredNodes, RemoveWritesTheLogAndTombstones) {
  Project p;
  ASSERT_TRUE(set_node(*p.s, p.gf, Project::body<NodeSet>(R"({"actor":"agent:s1","id":"task:a","title":"A"})")));
  // One link leaves task:a and the next one enters it, so the removal has to find both directions.
  ASSERT_TRUE(link(*p.s, p.gf, Project::body<LinkSet>(R"({"actor":"agent:s1","src":"task:a","rel":"depends_on","dst":"task:b"})")));
  ASSERT_TRUE(link(*p.s, p.gf, Project::body<LinkSet>(R"({"actor":"agent:s1","src":"task:c","rel":"depends_on","dst":"task:a"})")));
  auto r = remove_node(*p.s, p.gf, Project::body<NodeRemove>(R"({"actor":"agent:s1","id":"task:a"})"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->removed);
  EXPECT_EQ(r->rev, 2);
  const auto lines = rez::testing::read_lines(p.gf / "links.jsonl");
  // Two links, two unlinks, then the removal. The unlinks are ordered by src, so task:a comes
  // before task:c.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[2].find(R"("op":"unlink","src":"task:a")"), std::string::npos);
  EXPECT_NE(lines[3].find(R"("op":"unlink","src":"task:c")"), std::string::npos);
  EXPECT_NE(lines[3].find(R"("via":"task:a was removed")"), std::string::npos);
  EXPECT_NE(lines[4].find(R"("op":"remove","id":"task:a")"), std::string::npos);
  EXPECT_EQ(p.one("SELECT count(*) FROM edges WHERE removed = 0"), "0");
  EXPECT_EQ(p.one("SELECT count(*) FROM chunks"), "0");
  // The node file is kept and marked as removed, not deleted.
  auto doc = model::parse_node_doc(rez::testing::read_file(p.gf / "nodes" / "task~3Aa.md"));
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->removed);
  // Removing it again returns the tombstone as it stands, still at revision 2.
  auto again = remove_node(*p.s, p.gf, Project::body<NodeRemove>(R"({"actor":"agent:s1","id":"task:a"})"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rev, 2);
  auto missing = remove_node(*p.s, p.gf, Project::body<NodeRemove>(R"({"actor":"agent:s1","id":"task:none"})"));
  expect_error(missing.error(), 404, "unknown_node", "no node task:none");
}

}  // namespace
}  // namespace rez::authored
