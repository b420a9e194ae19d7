/*
 * Exercises the graph files against real temporary folders: naming, a full write and read cycle
 * with damaged input, refusal of symbolic links, and size limits. The helpers doc and link build
 * small valid records, which the tests write through the public functions. Broken or stale files
 * are planted directly with write_file, because write_node and append_link would not produce them.
 */
#include "zid/graph_files/graph_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "base/testing/testing.hpp"

namespace rez::graph_files {
namespace {

using rez::testing::read_file;
using rez::testing::write_file;

// The kind is derived from the id, so calling this again with the same id gives an equal value to
// compare with what was read back.
model::NodeDoc doc(std::string id) {
  model::NodeDoc d;
  d.id = std::move(id);
  d.kind = std::string(model::kind_of(d.id));
  d.title = "T";
  d.source = d.created_by = "person:ann";
  return d;
}

model::LogEntry link(std::string src, std::string dst) {
  model::LinkEntry e;
  e.src = std::move(src);
  e.rel = "depends_on";
  e.dst = std::move(dst);
  e.by = "agent:s1";
  e.at = "t";
  return e;
}

TEST(GraphFiles, Names) {
  EXPECT_EQ(file_stem("file:src/App.tsx").value(), "file~3Asrc~2F~41pp~2Etsx");
  EXPECT_EQ(file_stem("task:\xC3\xA9").value(), "task~3A~C3~A9");
  // The 98 dots grow to 294 characters; with "a" and "~3A" that makes 298, though the id itself
  // has only 100 bytes.
  EXPECT_EQ(file_stem("nocolon").error().message, "a node id is '<kind>:<name>'");
  EXPECT_EQ(file_stem("a:" + std::string(98, '.')).error().message,
            "the id is too long for a file name once its odd characters are written out (298 > 200)");
  EXPECT_EQ(node_path("/g", "task:t1").value(), fs::path("/g/nodes/task~3At1.md"));
  EXPECT_EQ(graph_dir("/p"), fs::path("/p/.rez/graph"));
}

TEST(GraphFiles, WriteReadAndAppend) {
  rez::testing::TempDir tmp;
  const fs::path dir = graph_dir(tmp.path());
  EXPECT_FALSE(has_files(dir));
  const std::string before = fingerprint(dir);
  ASSERT_FALSE(write_node(dir, doc("task:t1")));
  ASSERT_FALSE(write_node(dir, doc("concept:c")));
  EXPECT_TRUE(has_files(dir));
  ASSERT_FALSE(append_link(dir, link("task:t1", "task:t2")));
  // A line cut short by a crash stays a line of its own.
  write_file(dir / "links.jsonl", read_file(dir / "links.jsonl") + "{\"op\":\"li");
  ASSERT_FALSE(append_link(dir, link("task:t2", "task:t3")));
  write_file(dir / "links.jsonl", read_file(dir / "links.jsonl") + "\n  \n");
  EXPECT_NE(fingerprint(dir), before);

  // Files that are not usable are skipped with a warning.
  write_file(dir / "nodes" / "task~3Aother.md", "---\nid: task:wrong\n---\n");
  write_file(dir / "nodes" / "bad.md", "no front matter\n");
  write_file(dir / "nodes" / "notes.txt", "ignored");
  write_file(dir / "nodes" / "big.md", std::string(kMaxNodeFile + 1, 'x'));
  write_file(dir / "nodes" / "x.md.1-0.tmp", "left over");
  const auto old_tmp = (dir / "nodes" / "x.md.1-0.tmp").string();
  // A modification time of 1000 seconds after the epoch is far beyond the one-minute age limit,
  // while the "fresh" file below keeps its current time and must survive.
  struct utimbuf old{1000, 1000};
  ASSERT_EQ(::utime(old_tmp.c_str(), &old), 0);
  write_file(dir / "nodes" / "y.md.1-1.tmp", "fresh");

  auto r = read_all(dir);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->nodes.size(), 2u);
  // File names decide the order, not the order of writing: concept~3Ac.md sorts before
  // task~3At1.md.
  EXPECT_EQ(r->nodes[0].id, "concept:c");
  EXPECT_EQ(r->nodes[1], doc("task:t1"));
  ASSERT_EQ(r->links.size(), 2u);
  EXPECT_EQ(std::get<model::LinkEntry>(r->links[1]).src, "task:t2");
  // The order is fixed: the temporary file sweep comes first, then node files by name, then the
  // log. notes.txt and the fresh temporary file are absent because other endings are ignored
  // silently. Column 9 is the length of the cut text.
  EXPECT_EQ(r->warnings,
            (std::vector<std::string>{
                "x.md.1-0.tmp: a leftover temp file of an interrupted write: removed",
                "bad.md: no front matter: the file starts with '---': skipped",
                "big.md: 262145 bytes, over the 262144 a node file may have: skipped",
                "task~3Aother.md: its id 'task:wrong' belongs in another file name: skipped",
                "links.jsonl line 2: EOF while parsing a string at line 1 column 9: skipped",
            }));
  EXPECT_FALSE(fs::exists(old_tmp));
  EXPECT_TRUE(fs::exists(dir / "nodes" / "y.md.1-1.tmp"));
}

TEST(GraphFiles, NeverThroughASymbolicLink) {
  rez::testing::TempDir tmp;
  const fs::path dir = graph_dir(tmp.path());
  fs::create_directories(tmp.path() / "elsewhere");
  fs::create_directories(dir);
  fs::create_directory_symlink(tmp.path() / "elsewhere", dir / "nodes");
  const std::string refusal = (dir / "nodes").string() + " is a symbolic link: the graph files are not written or read through one";
  EXPECT_EQ(write_node(dir, doc("task:t1")), refusal);
  // The log path itself is no link here, yet the append is refused, since one link among the
  // checked paths blocks every write.
  EXPECT_EQ(append_link(dir, link("a:1", "b:2")), refusal);
  auto r = read_all(dir);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->warnings, std::vector<std::string>{refusal});
  // Shows that nothing reached the link's target, beyond the refusals being returned.
  EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
}

TEST(GraphFiles, Limits) {
  rez::testing::TempDir tmp;
  model::NodeDoc big = doc("task:big");
  // The body alone fills the limit exactly, so the front matter pushes the file over it.
  big.body = std::string(kMaxNodeFile, 'x');
  auto refusal = write_node(tmp.path(), big);
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->starts_with("the node is ")) << *refusal;
  EXPECT_TRUE(refusal->ends_with(" bytes as a file; the limit is 262144")) << *refusal;
  model::LinkEntry huge = std::get<model::LinkEntry>(link("a:1", "b:2"));
  huge.via = std::string(kMaxLogLine, 'v');
  auto line = append_link(tmp.path(), huge);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->ends_with(" bytes; one line of links.jsonl is at most 65536"));
  // The length check runs before the open that would create the log, so a refused entry leaves no
  // empty file.
  EXPECT_FALSE(fs::exists(tmp.path() / "links.jsonl"));
}

}  // namespace
}  // namespace rez::graph_files
