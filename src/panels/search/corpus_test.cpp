// The corpus over a real projects root: a project saved through the store,
// tasks and records made through the collection writers, files on disk.
#include <gtest/gtest.h>

#include <fstream>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "base/json/write.hpp"
#include "panels/search/corpus.hpp"
#include "panels/search/file_bodies.hpp"
#include "store/handle/handle.hpp"
#include "v2/layout/parts.hpp"
#include "project/collections/writes.hpp"
#include "project/project_store/project.hpp"

namespace rez::project_search {
namespace {

namespace fs = std::filesystem;

// Dereferences the parse result unchecked, so a literal handed to it must be valid JSON.
json::Value parse(const std::string& s) { return *json::parse(s); }

// gtest makes a fresh fixture object for each test, so each has its own temporary projects root
// with project "p1" saved in it. The lent file reader is process-wide, though, and a test that
// sets one must put it back.
class SearchCorpusOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.meta.id = "p1";
    p_.meta.title = "Shop";
    p_.meta.domain = "coding";
    p_.meta.difficulty = "beginner";
    project::Step step;
    step.id = "s1";
    step.title = "Start";
    step.eyebrow = "First things";
    // Padded text and a number among the tags: the body expected below has the text trimmed, then
    // the two string tags on their own lines, and the 3 is dropped.
    project::Block text{"b1", "text", *parse(R"({"text":"  Write the intro  ","tags":["intro",3,"draft"]})").get_object()};
    // A "concept" key on a block of another type: b2 is expected to carry the "knowledge" tag
    // after its own type and to open in the knowledge view.
    project::Block idea{"b2", "note", *parse(R"({"concept":"Idempotence"})").get_object()};
    project::Block know{"b3", "knowledge", *parse(R"({"text":"Cache keys"})").get_object()};
    project::Block empty{"b4", "text", *parse(R"({"text":"   ","n":4,"ok":true})").get_object()};
    step.blocks = {text, idea, know, empty};
    p_.steps.push_back(step);
    project::CollectionSpec bugs;
    bugs.id = "bugs";
    bugs.label = "Bugs";
    bugs.item = "bug";
    // Names the field that holds a record's status; its value, "open" below, is expected as the
    // record's second tag, after the collection id.
    bugs.status = "state";
    project::FieldSpec notes, code, state;
    // The Markdown field feeds a record's body while the String fields stay out of it, so "E42"
    // must not turn up there.
    notes.name = "notes";
    notes.type = project::FieldType::Markdown;
    code.name = "code";
    code.type = project::FieldType::String;
    state.name = "state";
    state.type = project::FieldType::String;
    bugs.fields = {notes, code, state};
    p_.collections.push_back(bugs);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a project
    // that was not saved.
    ASSERT_TRUE(project::save(dir_.path(), p_));
  }
  // The pointer goes into b's own document list, so it is valid only while b lives; it is null
  // when no document has that source and id.
  const SearchDoc* find(const Built& b, const std::string& source, const std::string& id) {
    for (const auto& d : b.corpus.documents)
      if (d.source == source && d.id == id) return &d;
    return nullptr;
  }
  Built build() {
    auto b = build_corpus(dir_.path(), dir_.path() / "memory", "p1");
    // Not a fatal assertion, because gtest allows those only in functions returning void. A failed
    // build yields an empty Built, in which find gives null.
    EXPECT_TRUE(b) << (b ? "" : b.error().message);
    return b ? std::move(*b) : Built{};
  }
  testing::TempDir dir_;
  project::Project p_;
};

TEST_F(SearchCorpusOnDisk, StepsBlocksTasksRecordsAndTheBriefing) {
  // The labels are expected back as tags and the checklist texts as the body, one line an item.
  auto made = collections::create_task(
      dir_.path(), "p1",
      *parse(R"({"title":"Deploy pipeline","fields":{"labels":["ops"],"checklist":[{"text":"build"},{"text":"ship"}]}})")
           .get_object());
  ASSERT_TRUE(made) << made.error().text;
  auto rec = collections::create(dir_.path(), "p1", "bugs",
                                 *parse(R"({"title":"Crash","fields":{"notes":"on save","code":"E42","state":"open"}})")
                                      .get_object());
  ASSERT_TRUE(rec) << rec.error().diagnostic();
  const Built b = build();

  const auto* step = find(b, "steps", "s1");
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->tags, std::vector<std::string>{"step"});
  EXPECT_EQ(step->body, "First things");
  const auto* b1 = find(b, "steps", "b1");
  ASSERT_NE(b1, nullptr);
  EXPECT_EQ(b1->title, "Start");
  EXPECT_EQ(b1->body, "Write the intro\nintro\ndraft");
  EXPECT_EQ(b1->tags, (std::vector<std::string>{"text", "intro", "draft"}));
  const auto* b2 = find(b, "steps", "b2");
  ASSERT_NE(b2, nullptr);
  EXPECT_EQ(b2->tags, (std::vector<std::string>{"note", "knowledge"}));
  EXPECT_EQ(*b2->ref.find("viewId"), json::Value("knowledge"));
  EXPECT_EQ(find(b, "steps", "b3")->tags, std::vector<std::string>{"knowledge"});
  EXPECT_EQ(find(b, "steps", "b4"), nullptr) << "a block with no text has no document";

  const auto* brief = find(b, "briefing", "briefing");
  ASSERT_NE(brief, nullptr);
  // This test writes no briefing.md, so the briefing is composed from the project; its title must
  // appear somewhere in the text.
  EXPECT_EQ(brief->tags, std::vector<std::string>{"composed"});
  EXPECT_NE(brief->body.find("Shop"), std::string::npos);

  // The test does not choose the task's id, so the document is looked up by its source; with one
  // task saved there is one match.
  const SearchDoc* task = nullptr;
  for (const auto& d : b.corpus.documents)
    if (d.source == "tasks") task = &d;
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->title, "Deploy pipeline");
  EXPECT_EQ(task->body, "build\nship");
  // Fatal, because the next line indexes tags[1].
  ASSERT_GE(task->tags.size(), 2u);
  EXPECT_EQ(task->tags[1], "ops");

  const SearchDoc* bug = nullptr;
  for (const auto& d : b.corpus.documents)
    if (d.source == "records:bugs") bug = &d;
  ASSERT_NE(bug, nullptr);
  EXPECT_EQ(bug->body, "on save") << "only text and markdown fields are the body";
  EXPECT_EQ(bug->tags, (std::vector<std::string>{"bugs", "open"}));
  EXPECT_EQ(b.collections.front(), "records:bugs");
  // front() on an empty vector would be undefined, but gtest evaluates the streamed message only
  // when the expectation fails, which is when there is a line to show.
  EXPECT_TRUE(b.corpus.skipped.empty()) << b.corpus.skipped.front();
}

TEST_F(SearchCorpusOnDisk, AnEditedBriefingIsTakenByteForByteAndABlankOneIsNot) {
  {
    // The unnamed stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the build reads it.
    std::ofstream(dir_.path() / "p1" / "briefing.md") << " \n  \n";
  }
  // The temporary Built lives until the end of the full expression, so the pointer from find still
  // holds during the comparison.
  EXPECT_EQ(find(build(), "briefing", "briefing")->tags, std::vector<std::string>{"composed"});
  {
    std::ofstream(dir_.path() / "p1" / "briefing.md") << "\n  Our house style  \n";
  }
  const Built b = build();
  EXPECT_EQ(find(b, "briefing", "briefing")->tags, std::vector<std::string>{"edited"});
  EXPECT_EQ(find(b, "briefing", "briefing")->body, "\n  Our house style  \n");
}

TEST_F(SearchCorpusOnDisk, AnIndexIsReusedUntilTheRevisionMoves) {
  auto first = index_for(dir_.path(), dir_.path() / "memory", "p1", false);
  ASSERT_TRUE(first) << first.error().message;
  auto again = index_for(dir_.path(), dir_.path() / "memory", "p1", false);
  ASSERT_TRUE(again);
  // This compares pointers, so it proves the same index object was handed back, not two builds
  // with equal contents.
  EXPECT_EQ(*first, *again);
  auto forced = index_for(dir_.path(), dir_.path() / "memory", "p1", true);
  ASSERT_TRUE(forced);
  EXPECT_NE(*first, *forced);
  // Writing a task moves the project's revision, so the next unforced call must build a new index
  // instead of returning the forced one.
  ASSERT_TRUE(collections::create_task(dir_.path(), "p1", *parse(R"({"title":"Later"})").get_object()));
  auto moved = index_for(dir_.path(), dir_.path() / "memory", "p1", false);
  ASSERT_TRUE(moved);
  EXPECT_NE(*moved, *forced);
  EXPECT_GT((*moved)->stats.rev, (*forced)->stats.rev);
  EXPECT_FALSE(index_for(dir_.path(), dir_.path() / "memory", "nope", false));
}

// The stored texts of a project's files: textual ones small enough are read
// from the local disk store into their bodies; the rest keep their names,
// paths and notes, and the reads that fail are one skipped line with the
// last reason.
TEST_F(SearchCorpusOnDisk, StoredTextFilesAreReadIntoTheirBodiesWithinTheCap) {
  const fs::path store = dir_ / ".files/projects/p1";
  fs::create_directories(store);
  fs::create_directories(dir_ / "elsewhere");
  auto put_bytes = [&](const fs::path& at, const std::string& bytes) {
    std::ofstream(at, std::ios::binary) << bytes;
  };
  put_bytes(store / "f1", "Rollout notes: canary first");
  // 256 × 1024 = 262144 bytes is exactly the cap and is still accepted; f4 below is one byte
  // longer and is not.
  put_bytes(store / "f2", std::string(262144, 'j'));
  put_bytes(store / "f3", "never read: its recorded size is over the cap");
  put_bytes(store / "f4", std::string(262145, 'k'));
  put_bytes(store / "f5", "png bytes");
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8, so this file is refused after its read
  // although its type and size pass.
  put_bytes(store / "f6", "bad \xff\xfe bytes");
  // The link's target is readable text, so following the link would show up as "outside text" in
  // f8's body.
  put_bytes(dir_ / "elsewhere/secret", "outside text");
  fs::create_symlink(dir_ / "elsewhere/secret", store / "f8");
  auto file = [](const std::string& id, const std::string& folder, const std::string& name, const std::string& mime,
                 std::uint64_t bytes) {
    item_file::FileMeta f;
    f.id = id;
    if (!folder.empty()) f.folder_id = folder;
    f.name = name;
    f.key = id;
    f.mime = mime;
    f.bytes = bytes;
    f.created_at = "2026-01-01T00:00:00Z";
    // The note is what remains as the body when a file's text is not taken; with the name in it,
    // each fallback can be told apart.
    f.note = "note of " + name;
    return f;
  };
  // The project's file tree as the store keeps it, one item a file.
  auto store_tree = [&](const std::vector<item_file::FileMeta>& files) {
    // A fatal assertion in here returns from the lambda alone, so the test body goes on after a
    // failed write.
    auto h = store::projects::open_store(dir_.path(), "p1");
    ASSERT_TRUE(h) << h.error();
    item_file::Folder specs, docs;
    specs.id = "d1";
    specs.name = "specs";
    specs.created_at = "x";
    docs.id = "d2";
    docs.parent_id = "d1";
    docs.name = "docs";
    docs.created_at = "x";
    ASSERT_TRUE(v2_project::save_part<item_file::Folder>(**h, {specs, docs}));
    // The later calls with a single file rely on this list replacing the one stored before: they
    // expect a count of 1.
    auto saved = v2_project::save_part<item_file::FileMeta>(**h, files);
    ASSERT_TRUE(saved) << saved.error();
  };
  // The recorded type and size decide which files are read at all: f3 is recorded one byte over
  // the cap and f5 is an image, so neither is tried. f4 is recorded as 10 bytes, so its real size
  // is found only by reading. f7 has no bytes on disk and stands last, which makes its reason the
  // one reported.
  store_tree({file("f1", "d2", "notes.md", "text/markdown", 27), file("f2", "", "data.json", "application/json", 262144),
        file("f3", "", "big.txt", "text/plain", 262145), file("f4", "", "lies.txt", "text/plain", 10),
        file("f5", "", "pic.png", "image/png", 9), file("f6", "", "bad.txt", "text/plain", 12),
        file("f8", "", "link.txt", "text/plain", 12), file("f7", "", "feed.xml", "application/atom+xml", 5)});

  auto index = index_for(dir_.path(), dir_.path() / "memory", "p1", true);
  ASSERT_TRUE(index) << index.error().message;
  auto stored_body_of = [&](const std::string& id) -> std::string {
    for (const auto& d : (*index)->documents)
      if (d.source == "files" && d.id == id) return d.body;
    return "<no document>";
  };
  struct Case {
    std::string id, body;
  } cases[] = {{"f1", "Rollout notes: canary first"},
               {"f2", std::string(262144, 'j')},
               {"f3", "note of big.txt"},
               {"f4", "note of lies.txt"},
               {"f5", "note of pic.png"},
               {"f6", "note of bad.txt"},
               {"f8", "note of link.txt"},
               {"f7", "note of feed.xml"}};
  // A plain comparison with a message cut at 80 bytes keeps a failure from printing the 256 KB
  // body.
  for (const auto& c : cases) EXPECT_TRUE(stored_body_of(c.id) == c.body) << c.id << ": " << stored_body_of(c.id).substr(0, 80);
  for (const auto& d : (*index)->documents)
    if (d.id == "f1") EXPECT_EQ(json::write(d.ref), R"({"viewId":"files","fileId":"f1","path":"specs/docs/notes.md"})");
  std::vector<std::string> lines;
  for (const auto& l : (*index)->stats.skipped)
    if (l.starts_with("files:")) lines.push_back(l);
  // The four are f4 (too large), f6 (not UTF-8), f8 (a link) and f7 (missing); f3 and f5 were
  // never tried, so they do not count.
  EXPECT_EQ(lines, std::vector<std::string>{"files: 4 text bodies not indexed (read projects/p1/f7: No such file or "
                                            "directory) — names and paths still are"});

  // Each failure's own reason, when it is the last.
  struct Reason {
    item_file::FileMeta tree_file;
    std::string reason;
  } reasons[] = {{file("f4", "", "lies.txt", "text/plain", 10), "larger than the 256KB cap"},
                 {file("f6", "", "bad.txt", "text/plain", 12), "not valid UTF-8"},
                 {file("f8", "", "link.txt", "text/plain", 12), "could not read the file: Too many levels of symbolic links"}};
  for (const auto& r : reasons) {
    store_tree({r.tree_file});
    auto one = index_for(dir_.path(), dir_.path() / "memory", "p1", true);
    ASSERT_TRUE(one);
    EXPECT_EQ((*one)->stats.skipped.back(),
              "files: 1 text bodies not indexed (" + r.reason + ") — names and paths still are");
  }

  // A lent reader stands for the store; without a .files folder the local
  // store is not configured.
  store_tree({file("f1", "", "notes.md", "text/markdown", 27)});
  // The disk still holds the first text of f1, so finding the lent text in its body shows that the
  // reader replaced the local store.
  set_file_reader([](std::string_view p, std::string_view f, std::size_t) -> Result<std::string> {
    return "lent text of " + std::string(p) + "/" + std::string(f);
  });
  auto lent = index_for(dir_.path(), dir_.path() / "memory", "p1", true);
  // Put back before the assertions: a fatal one would leave the test early and lend this reader to
  // the tests after it.
  set_file_reader(nullptr);
  ASSERT_TRUE(lent);
  bool lent_read = false;
  for (const auto& d : (*lent)->documents)
    if (d.source == "files" && d.id == "f1") lent_read = d.body == "lent text of p1/f1";
  EXPECT_TRUE(lent_read);
  fs::remove_all(dir_ / ".files");
  auto none = index_for(dir_.path(), dir_.path() / "memory", "p1", true);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->stats.skipped.back(),
            "files: 1 text bodies not indexed (file storage is not configured) — names and paths still are");
}

// A file id that is not one path segment never reaches the disk.
TEST(SearchLocalFileStore, KeysAreOneSegmentEach) {
  rez::testing::TempDir dir;
  fs::create_directories(dir / ".files/projects/p1");
  std::ofstream(dir / ".files/projects/p1/f1") << "inside";
  // A real file where "../top" would lead from the project folder, so an unchecked id would
  // succeed instead of merely missing.
  std::ofstream(dir / ".files/projects/top") << "one level up";
  for (const char* id : {"../top", "..", ".", "", "a/b"}) {
    auto got = read_local_file(dir.path(), "p1", id, 100);
    ASSERT_FALSE(got) << id;
    // The exact message tells a refused key from a file that was looked for and not found.
    EXPECT_EQ(got.error().message, "'projects/p1/" + std::string(id) + "' is not a stored file's key");
  }
  EXPECT_FALSE(read_local_file(dir.path(), "..", "top", 100));
  // A project folder of the store that is a link is not followed either.
  fs::create_directories(dir / "outside");
  std::ofstream(dir / "outside/f1") << "outside";
  fs::create_symlink(dir / "outside", dir / ".files/projects/p2");
  auto linked = read_local_file(dir.path(), "p2", "f1", 100);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "could not read the file: Too many levels of symbolic links");
  auto inside = read_local_file(dir.path(), "p1", "f1", 3);
  ASSERT_TRUE(inside);
  EXPECT_EQ(*inside, "insi") << "at most one byte past the cap";
}

TEST(SearchTextualMime, TheTextualTypes) {
  for (const char* m : {"text/plain", "text/markdown", "application/json", "application/xml", "application/javascript",
                        "application/ld+json", "image/svg+xml"})
    EXPECT_TRUE(textual_mime(m)) << m;
  // "application/jsonx" and "application/json5" show that the named types match whole, and
  // "texts/plain" that the prefix includes its slash.
  for (const char* m : {"image/png", "application/pdf", "application/jsonx", "", "texts/plain", "application/json5"})
    EXPECT_FALSE(textual_mime(m)) << m;
}

TEST(SearchValueText, StringsTrimmedInOrderOthersNothing) {
  std::string out;
  // Nested arrays and objects are walked in order; the number, null, boolean and blank string add
  // neither text nor an empty line.
  value_text(parse(R"({"a":" x ","b":[1,"y",null,{"c":"z"}],"d":true,"e":"  "})"), out);
  EXPECT_EQ(out, "x\ny\nz");
}

}  // namespace
}  // namespace rez::project_search
