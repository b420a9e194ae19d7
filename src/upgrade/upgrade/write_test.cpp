/*
 * Checks that a project written into a split-layout folder reads back as it was meant, and that
 * the helper rules for ids, counts, numbers and folder copies hold. One sample content is shared,
 * and tests that need a difference change a copy of it. The fixture opens a store in a temporary
 * directory and makes the project folder before a test writes into it. Its tests then go through
 * the readers and also look at raw files, so a mistake shared by writer and reader can still show.
 * The rule tests at the end need no store.
 */
#include "upgrade/upgrade/write.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/testing/testing.hpp"
#include "project/tasks/doc.hpp"
#include "store/handle/handle.hpp"
#include "store/text/hlc.hpp"
#include "v2/project/changelog.hpp"
#include "v2/project/document.hpp"
#include "v2/tasks/tasks.hpp"

namespace fs = std::filesystem;
namespace json = rez::json;
namespace upgrade = rez::upgrade;
using rez::testing::read_file;
using rez::testing::write_file;

namespace {

// Fixtures are given as JSON and read through T's own record, so the tests work on typed values
// without building them field by field. A text that does not fit T is reported with the reader's
// message.
template <class T>
T read_as(std::string_view text) {
  auto r = json::read<T>(text);
  EXPECT_TRUE(r) << r.error().text();
  return *r;
}

json::Value parse_write(std::string_view text) { return *json::parse(text); }

// A project with something in every part, as an older folder holds it.
upgrade::ProjectContent sample() {
  upgrade::ProjectContent c;
  c.project = read_as<rez::project::Project>(R"({"meta":{"id":"p1","title":"P1","domain":"coding"}})");
  // The CRLF after "First" makes this title differ from its normal form, and the second task has
  // an empty creation time; both must still pass the read-back.
  auto tasks = read_as<rez::tasks::Doc>(R"({"tasks":[
      {"id":"task_001","title":"First\r\n","status":"todo","createdAt":"2026-01-05T10:00:00Z"},
      {"id":"task_002","title":"Second","status":"done","createdAt":""}],"next":3,"migrated":["b1"]})");
  c.tasks = tasks.tasks;
  c.migrated = tasks.migrated;
  c.next = tasks.next;
  // edge_2 points at task_404, which is not among the tasks, so only edge_1 is expected back from
  // the folder. The y of 20.5 has a fraction so that a layout cut to whole numbers would be
  // noticed.
  c.edges = read_as<rez::edges::EdgeDoc>(R"({"edges":[
      {"id":"edge_1","from":"task_002","to":"task_001","type":"depends_on","createdAt":"2026-01-05T10:00:00Z"},
      {"id":"edge_2","from":"task_002","to":"task_404","type":"depends_on","createdAt":"2026-01-05T10:00:00Z"}],
      "next":3,"layout":{"task_001":{"x":10,"y":20.5}}})");
  // The first body spells its accented letter as e plus U+0301 and ends in two line feeds.
  // normalize_value brings both to one form, and the read-back must accept the section all the
  // same.
  c.prd = read_as<rez::layout::PrdDoc>(
      R"({"sections":[{"id":"sec_1","title":"Goals","body":"Cafe\u0301\n\n","level":1,"status":"draft","createdAt":"2026-01-05T10:00:00Z"},{"id":"sec_2","title":"Non-goals","level":1,"status":"draft","createdAt":"2026-01-05T10:00:00Z"}],"next":3})");
  c.scope = read_as<rez::layout::ScopeDoc>(R"({"cards":[{"id":"card_1","title":"Login","facet":"in","status":"open","createdAt":"2026-01-05T10:00:00Z"}],"next":2,"seeded":true})");
  c.brainstorm = read_as<rez::layout::BrainstormDoc>(
      R"({"questions":[{"id":"q_1","title":"Who?","round":"r1","status":"open","createdAt":"2026-01-05T10:00:00Z"},{"id":"q_2","title":"Why?","round":"r1","status":"open","createdAt":"2026-01-05T10:00:00Z"},{"id":"q_3","title":"When?","round":"r1","status":"open","createdAt":"2026-01-05T10:00:00Z"}]})");
  c.comments = read_as<rez::layout::CommentsDoc>(
      R"({"comments":[{"id":"c_1","target":"task_001","body":"looks fine","author":"ann","at":"2026-01-05T10:00:00Z"}]})");
  c.handoffs = read_as<rez::layout::HandoffDoc>(
      R"({"items":[{"id":"h_1","from":"a","to":"b","summary":"s","status":"open","at":"2026-01-05T10:00:00Z"}]})");
  c.files = read_as<upgrade::FilesTree>(
      R"({"folders":[{"id":"fo_1","name":"docs","createdAt":"2026-01-05T10:00:00Z"}],
          "files":[{"id":"fi_1","folderId":"fo_1","name":"a.txt","key":"k","mime":"text/plain","bytes":3,"createdAt":"2026-01-05T10:00:00Z"}]})");
  // n_1 has dates and n_2 has empty ones, so both shapes of a record go through the write and the
  // read-back.
  c.collections.push_back(
      {"notes", read_as<rez::records::RecordsDoc>(
                    R"({"records":[{"id":"n_1","title":"Note","fields":{"text":"hi"},"createdAt":"2026-01-05T10:00:00Z","updatedAt":"2026-01-05T10:00:00Z"},
                    {"id":"n_2","title":"Undated","fields":{},"createdAt":"","updatedAt":""}],"next":3})")});
  // Both entries carry the same time and the second has neither actor nor args, so the import must
  // tell equal times apart and fill in what is absent.
  c.changelog = {parse_write(R"({"seq":0,"ts":"2026-01-05T10:00:00.5Z","tool":"a","actor":"ann","args":{}})"),
                 parse_write(R"({"seq":1,"ts":"2026-01-05T10:00:00.5Z","tool":"b"})")};
  // One text ends in CRLF and the other sits in a sub-folder, which tests exact bytes and the
  // making of parent folders.
  c.texts = {{"brief.md", "# Brief\r\n"}, {"notes/deep.md", "deep"}};
  return c;
}

class WriteTest : public ::testing::Test {
 protected:
  // The assertions are fatal, so when the store or the folder cannot be made the test body does
  // not run and never meets an empty handle.
  void SetUp() override {
    auto h = rez::store::projects::open_store(t.path(), "p1");
    ASSERT_TRUE(h) << h.error();
    handle = *h;
    auto made = rez::v2_project::create_project_folder(*handle, sample().project);
    ASSERT_TRUE(made) << made.error().message;
  }
  fs::path folder() const { return t.path() / "p1"; }
  // Declared before the handle on purpose: members are destroyed in reverse order, so the handle
  // is released before the directory it works in.
  rez::testing::TempDir t;
  rez::store::HandlePtr handle;
};

}  // namespace

TEST_F(WriteTest, EveryPartReadsBackAsWritten) {
  const auto c = sample();
  auto w = upgrade::write_v2_project(*handle, c);
  ASSERT_TRUE(w) << w.error();
  auto v = upgrade::verify_written(*handle, c);
  ASSERT_TRUE(v) << v.error();

  EXPECT_TRUE(fs::exists(folder() / "tasks/task_001.md"));
  // The content's migrated list has a file of its own, where it sits under the key "blocks".
  EXPECT_EQ(parse_write(read_file(folder() / "migrated.json")), parse_write(R"({"blocks":["b1"]})"));
  // The CRLF must survive, because text documents are kept as raw bytes and not normalised like
  // the item texts.
  EXPECT_EQ(read_file(folder() / "docs/text/brief.md"), "# Brief\r\n");
  EXPECT_EQ(read_file(folder() / "docs/text/notes/deep.md"), "deep");
  // The edge to a task the project does not have is not carried.
  auto deps = rez::v2_tasks::needs_of(*rez::v2_tasks::store_of(*handle), "task_002");
  // The read must succeed and also hold a value before the double dereference below is allowed.
  ASSERT_TRUE(deps && *deps);
  EXPECT_EQ(**deps, std::vector<std::string>{"task_001"});

  // Writing the same content again writes nothing new and still holds.
  ASSERT_TRUE(upgrade::write_v2_project(*handle, c));
  EXPECT_TRUE(upgrade::verify_written(*handle, c));
}

// The six entries cover a repeated time, an unreadable one, one that goes back in time, and
// fractions of a second both finer and coarser than milliseconds.
TEST_F(WriteTest, TheChangelogGetsStampedMonthFilesAndTheClockMovesPastThem) {
  auto c = sample();
  c.changelog = {
      parse_write(R"({"ts":"2026-10-23T10:00:00.5Z","tool":"a","actor":"ann","args":[1]})"),
      parse_write(R"({"ts":"2026-10-23T10:00:00.5Z","tool":"a","actor":null})"),
      parse_write(R"({"ts":"yesterday","tool":"b"})"),
      parse_write(R"({"ts":"2026-10-01T00:00:00Z","tool":"c"})"),
      parse_write(R"({"ts":"2026-11-02T00:00:00.12345Z","tool":"d"})"),
      parse_write(R"({"ts":"2026-11-02T00:00:00.1Z","tool":"e"})"),
  };
  ASSERT_TRUE(upgrade::import_changelog(*handle, c.changelog));
  const std::string oct = read_file(folder() / "log/changelog-2026-10.jsonl");
  const std::string nov = read_file(folder() / "log/changelog-2026-11.jsonl");
  std::vector<json::Value> lines;
  for (const auto& text : {oct, nov}) {
    std::size_t at = 0;
    // Counts on every line, the last one included, ending in a line feed; end + 1 steps over it to
    // the next line.
    while (at < text.size()) {
      const auto end = text.find('\n', at);
      lines.push_back(parse_write(text.substr(at, end - at)));
      at = end + 1;
    }
  }
  ASSERT_EQ(lines.size(), 5u);  // "yesterday" went to the current month's file
  const std::string device = handle->clock.device();
  const std::uint64_t t0 = 1792749600500;  // 2026-10-23T10:00:00.500Z
  // The fraction .12345 is cut to 123, as stamps count whole milliseconds.
  const std::uint64_t t4 = 1793577600123;  // 2026-11-02T00:00:00.123Z
  auto hlc = [&](std::uint64_t wall, std::uint16_t n) { return rez::store::hlc::format(wall, n, device); };
  EXPECT_EQ(*lines[0].find("hlc"), json::Value(hlc(t0, 0)));
  EXPECT_EQ(*lines[1].find("hlc"), json::Value(hlc(t0, 1)));
  // The counter is 3 and not 2 because the entry dated "yesterday" comes earlier in the list and
  // has used 2, though its line is in another file.
  EXPECT_EQ(*lines[2].find("hlc"), json::Value(hlc(t0, 3)));  // earlier in time: the clock never goes back
  // An entry later than the last stamp brings its own time, and the counter starts at 0 again.
  EXPECT_EQ(*lines[3].find("hlc"), json::Value(hlc(t4, 0)));
  // .1 means 100 ms, which is behind the 123 ms already used, so the time stays and only the
  // counter rises.
  EXPECT_EQ(*lines[4].find("hlc"), json::Value(hlc(t4, 1)));
  EXPECT_EQ(*lines[0].find("actor"), json::Value("ann"));
  EXPECT_EQ(*lines[0].find("args"), parse_write("[1]"));
  // A null actor stays null. Only an absent one becomes "unknown", as the next line of the log
  // shows.
  EXPECT_TRUE(lines[1].find("actor")->is_null());
  EXPECT_TRUE(lines[1].find("args")->is_null());
  EXPECT_EQ(*lines[2].find("actor"), json::Value("unknown"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : lines[0].as_object()) keys.push_back(k);
  // Compared as a list because the order of keys within a line is checked too.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "hlc", "ts", "tool", "actor", "args"}));
  // The same entry at another place has another id.
  EXPECT_NE(*lines[0].find("id"), *lines[1].find("id"));
  EXPECT_EQ(lines[0].find("id")->as_string().size(), 13u);
  // Six against the five lines above: the entry dated "yesterday" sits in a file this test did not
  // open itself.
  EXPECT_EQ(rez::v2_project::read_changelog(*handle).size(), 6u);
  EXPECT_EQ(rez::v2_project::changelog_count(*handle), 6u);
  // A stamp made now comes after every imported one, even those ahead of the wall clock.
  const std::string next = rez::store::store_handle::next_stamp(*handle);
  EXPECT_EQ(rez::store::hlc::compare(next, hlc(t4, 1)), std::strong_ordering::greater);
}

// The folder is written once and stays as base has it. Each case changes only the content it is
// held against, so one folder serves the whole table.
TEST_F(WriteTest, AFolderThatDoesNotHoldWhatWasMeantFailsAtTheFirstDifference) {
  const auto base = sample();
  ASSERT_TRUE(upgrade::write_v2_project(*handle, base));
  // An empty sentence marks a change that verification must let through.
  struct Case {
    std::string name;
    std::function<void(upgrade::ProjectContent&)> change;
    std::string sentence;
  };
  // The id in a sentence comes from the content: after the swap it names task_002 at item 0,
  // although the folder has task_001 there. Giving edge_2 another project turns it from a dropped
  // edge into a kept one, which the folder then lacks. The lag of an edge is not compared. One
  // added line feed is enough to fail a text document, since those are held byte for byte.
  const std::vector<Case> cases = {
      {"task order", [](auto& c) { std::swap(c.tasks[0], c.tasks[1]); },
       "verification failed: the tasks item 0 (task_002) reads differently in v2"},
      {"task created", [](auto& c) { c.tasks[0].created_at = "2020-01-01T00:00:00Z"; },
       "verification failed: the tasks item 0 (task_001) reads differently in v2"},
      {"blocks", [](auto& c) { c.migrated.push_back("b2"); },
       "verification failed: the list of lifted blocks reads differently in v2"},
      {"edge with another project",
       [](auto& c) { c.edges.edges[1].to_project = "p9"; },
       "verification failed: the dependencies read differently in v2"},
      {"edge lag only", [](auto& c) { c.edges.edges[0].lag = 4; }, ""},
      {"layout", [](auto& c) { c.edges.layout["task_001"].y = 20; },
       "verification failed: the outline layout reads differently in v2"},
      {"seeded", [](auto& c) { c.scope.seeded = false; },
       "verification failed: the scope's seeded mark reads differently in v2"},
      {"question title", [](auto& c) { c.brainstorm.questions[1].title = "How?"; },
       "verification failed: the brainstorm item 1 (q_2) reads differently in v2"},
      {"comment count", [](auto& c) { c.comments.comments.clear(); },
       "verification failed: the comments had 0 items in v1 and 1 in v2"},
      {"records", [](auto& c) { c.collections[0].doc.records[0].title = "Other"; },
       "verification failed: the notes records item 0 (n_1) reads differently in v2"},
      {"changelog", [](auto& c) { c.changelog.push_back(parse_write("{}")); },
       "verification failed: the changelog had 3 entries in v1 and 2 in v2"},
      {"text bytes", [](auto& c) { c.texts[0].bytes += "\n"; },
       "verification failed: docs/text/brief.md is not the file it was"},
      {"text missing", [](auto& c) { c.texts.push_back({"guide.md", "g"}); },
       "verification failed: docs/text/guide.md is not the file it was"},
  };
  for (const auto& k : cases) {
    // A fresh copy for each case keeps the changes from adding up, so each sentence comes from one
    // difference alone.
    auto c = base;
    k.change(c);
    auto v = upgrade::verify_written(*handle, c);
    if (k.sentence.empty()) {
      EXPECT_TRUE(v) << k.name << ": " << v.error();
    } else {
      ASSERT_FALSE(v) << k.name;
      EXPECT_EQ(v.error(), k.sentence) << k.name;
    }
  }
}

TEST(UpgradeRules, NormalFormIdsCountsAndNumbers) {
  EXPECT_EQ(upgrade::normalize_value(parse_write(R"({"a\n":["x\r\n\n\n","\ufeffy","e\u0301"],"n":1.5})")),
            parse_write(R"({"a\n":["x","y","\u00e9"],"n":1.5})"));

  auto c = sample();
  EXPECT_TRUE(upgrade::check_item_ids(c));
  // The ids break the rule in different ways: a capital and a dot, a leading hyphen, a capital.
  // One message must name all three, part by part, and call the record by its collection's name.
  c.tasks[1].id = "Bad.Id";
  c.scope.cards[0].id = "-x";
  c.collections[0].doc.records[0].id = "N1";
  auto ids = upgrade::check_item_ids(c);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error(),
            "task 'Bad.Id', scope card '-x', notes record 'N1' cannot be a file name in layout v2 (ids are lowercase "
            "letters, digits, - and _). The project was left as it was; rename them and upgrade again");

  // Seven bad ids: the sentence names the first five, in list order.
  auto many = sample();
  many.tasks.resize(1);
  // "con" and "com1" use only permitted letters but are reserved device names on Windows, so they
  // must be refused as well.
  for (const char* id : {"A", "b c", "-x", "con", "com1", "lpt9_x"}) {
    auto t = many.tasks[0];
    t.id = id;
    many.tasks.push_back(std::move(t));
  }
  many.tasks.back().id = std::string(97, 'q');
  // The valid task_001 was only the template for the copies; without it the list begins with 'A'.
  many.tasks.erase(many.tasks.begin());
  auto five = upgrade::check_item_ids(many);
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error(),
            "task 'A', task 'b c', task '-x', task 'con', task 'com1' cannot be a file name in layout v2 (ids are "
            "lowercase letters, digits, - and _). The project was left as it was; rename them and upgrade again");

  const auto counts = upgrade::count_parts(sample());
  std::vector<std::string> keys;
  for (const auto& [k, n] : counts) keys.push_back(k);
  // sample() has no attachments, yet the key is expected: a kind with no items still gets its
  // entry.
  EXPECT_EQ(keys, (std::vector<std::string>{"tasks", "dependencies", "prd", "scope", "brainstorm", "comments",
                                            "attachments", "handoffs", "files", "folders", "records", "collections",
                                            "changelog", "textArtifacts"}));
  EXPECT_EQ(upgrade::count_of(counts, "tasks"), 2u);
  // Counts the content as given, so edge_2 is included although the writer leaves it out.
  EXPECT_EQ(upgrade::count_of(counts, "dependencies"), 2u);
  EXPECT_EQ(upgrade::count_of(counts, "records"), 2u);
  EXPECT_EQ(upgrade::count_of(counts, "textArtifacts"), 2u);

  const std::string stamp = "2026-01-05T10:00:00Z";
  EXPECT_EQ(upgrade::number_at(stamp, 5, 2), 1);
  // The text has 20 characters and this range would end at 22, so there is no number even though
  // it starts on a digit.
  EXPECT_EQ(upgrade::number_at(stamp, 18, 4), std::nullopt);
  EXPECT_EQ(upgrade::number_at("+", 0, 1), std::nullopt);
  EXPECT_EQ(upgrade::number_at("-12", 0, 3), -12);
  // This is 2^63, one more than a signed 64-bit number can hold. With a minus sign it is exactly
  // the smallest one, so the next line must succeed.
  EXPECT_EQ(upgrade::number_at("9223372036854775808", 0, 19), std::nullopt);
  EXPECT_EQ(upgrade::number_at("-9223372036854775808", 0, 20), INT64_MIN);
  // The whole range must be digits; a number followed by something else is not read in part.
  EXPECT_EQ(upgrade::number_at("1a", 0, 2), std::nullopt);
}

TEST(UpgradeRules, CopyFolderKeepsLinksAsLinks) {
  rez::testing::TempDir t;
  write_file(t.path() / "outside/secret.txt", "secret");
  write_file(t.path() / "src/a.txt", "a");
  write_file(t.path() / "src/sub/b.txt", "b");
  // Both links lead out of the source folder. A copy that followed them would bring in the outside
  // file's bytes, or a whole second folder.
  fs::create_symlink(t.path() / "outside/secret.txt", t.path() / "src/link.txt");
  fs::create_directory_symlink(t.path() / "outside", t.path() / "src/dirlink");
  ASSERT_TRUE(upgrade::copy_folder(t.path() / "src", t.path() / "dst"));
  EXPECT_EQ(read_file(t.path() / "dst/a.txt"), "a");
  EXPECT_EQ(read_file(t.path() / "dst/sub/b.txt"), "b");
  EXPECT_TRUE(fs::is_symlink(t.path() / "dst/link.txt"));
  EXPECT_TRUE(fs::is_symlink(t.path() / "dst/dirlink"));
  // The link's target is carried over unchanged, not rewritten to suit the new place.
  EXPECT_EQ(fs::read_symlink(t.path() / "dst/dirlink"), t.path() / "outside");
  // A missing source is an error and not an empty copy, and the message names the source path.
  auto missing = upgrade::copy_folder(t.path() / "nope", t.path() / "dst2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("copy " + (t.path() / "nope").string() + ": ")) << missing.error();
}
