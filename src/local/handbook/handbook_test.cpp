// The handbook store over real folders: ids, the entry format, seeding
// against the shipped copy, edits and tombstones, the index, search and
// images (links refused).
#include "local/handbook/handbook.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include <thread>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "base/text/text.hpp"
#include "local/handbook/shipped.hpp"

namespace rez::handbook {
namespace {

using rez::testing::read_file;
using rez::testing::TempDir;
using rez::testing::write_file;

// Builds a minimal valid page: front matter with title and status, a blank line, then a one-line
// body. The rest argument goes in verbatim just before the closing dashes, so it has to be whole
// "key: value" lines, each ending in a newline; without that newline the closing "---" would join
// the last value. The body repeats the title, which matters where a test searches bodies or
// compares whole files.
std::string entry_text(const std::string& title, const std::string& status, const std::string& rest = "") {
  return "---\ntitle: " + title + "\nstatus: " + status + "\n" + rest + "---\n\nbody of " + title + "\n";
}

// An id is the shipped path with its last three characters, ".md", cut off, so "a/b/c.md" gives
// "a/b/c". The order of shipped_files() is kept, and the seeding test compares the record with it
// position by position.
std::vector<std::string> shipped_ids() {
  std::vector<std::string> ids;
  for (const auto& f : shipped_files())
    if (f.path.ends_with(".md")) ids.emplace_back(f.path.substr(0, f.path.size() - 3));
  return ids;
}

// Flattens a refusal into its status, a space and its JSON body, such as 409 {"error":"exists"},
// so that one string comparison covers both parts.
std::string err(const HandbookError& e) { return std::to_string(e.status) + " " + json::write(json::Value(e.body)); }

// The variables are set on the whole process, so both are unset at the end; otherwise later tests
// in the same binary would resolve dir() to these paths.
TEST(HandbookStore, FolderFromTheEnvironment) {
  TempDir t;
  env::set_process("XDG_CONFIG_HOME", (t / "xdg").string());
  // A value of blanks only counts as unset, so dir() falls back to the folder under
  // XDG_CONFIG_HOME.
  env::set_process("REZ_HANDBOOK_DIR", "   ");
  EXPECT_EQ(dir(), t / "xdg/rez-zevireru/handbook");
  // A value with any other character is taken exactly as given: the blanks are examined to decide
  // whether it is empty but are not trimmed from the path.
  env::set_process("REZ_HANDBOOK_DIR", " /tmp/hb ");
  EXPECT_EQ(dir().string(), " /tmp/hb ");
  env::unset_process("REZ_HANDBOOK_DIR");
  env::unset_process("XDG_CONFIG_HOME");
}

TEST(HandbookStore, IdsAreThreePiecesOfLowerCaseLettersDigitsAndDashes) {
  // One character over the limit of 64, the shortest piece that is refused for its length alone.
  const std::string long_piece(65, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"a/b/c", ""},
      {"a/b", "id must be 'group/subgroup/slug', got 'a/b'"},
      {"a/b/c/d", "id must be 'group/subgroup/slug', got 'a/b/c/d'"},
      {"A/b/c", "invalid id segment 'A' in 'A/b/c' — each of group/subgroup/slug must be 1-64 chars of [a-z0-9-]"},
      {"a_b/c/d", "invalid id segment 'a_b' in 'a_b/c/d' — each of group/subgroup/slug must be 1-64 chars of [a-z0-9-]"},
      {"a//c", "invalid id segment '' in 'a//c' — each of group/subgroup/slug must be 1-64 chars of [a-z0-9-]"},
      {"a/b/" + long_piece, "invalid id segment '" + long_piece + "' in 'a/b/" + long_piece +
                                "' — each of group/subgroup/slug must be 1-64 chars of [a-z0-9-]"},
      {"a/../b", "invalid id segment '..' in 'a/../b' — each of group/subgroup/slug must be 1-64 chars of [a-z0-9-]"},
  };
  for (const auto& [id, want] : cases) {
    // An accepted id is mapped to an empty string, so the table's empty message means "must
    // parse". The number of pieces is reported before their spelling: 'a/b' gets the general
    // message, while 'a//c' has three pieces and is refused for its empty middle one.
    auto r = parse_id(id);
    EXPECT_EQ(r ? std::string() : r.error().message, want) << id;
  }
}

TEST(HandbookStore, ReadsAndWritesTheEntryFormat) {
  // One text gathers the lenient cases: a comment line, a repeated key, quotes, a comma inside
  // quotes, a trailing comma, a list without brackets, unknown keys, and blank lines both inside
  // the block and before the body.
  auto e = parse_entry(
      "---\n# a comment\ntitle: \"Quoted\"\ntitle: 'Last' wins\nstatus: built\ntags: [a, 'b, c', d, ]\n"
      "tools: x, y\nodd: [p, q]\nnote: \"kept\"\n\n---\n\n\nThe body.\n");
  ASSERT_TRUE(e) << e.error().message;
  // The later title replaces the earlier one. Its opening quote is dropped although the text does
  // not end in a quote, so 'Last' wins is read as Last' wins, with the inner quote kept.
  EXPECT_EQ(e->title, "Last' wins");
  // The comma inside the quotes does not split, so 'b, c' is one tag, and the empty piece after
  // the last comma is dropped.
  EXPECT_EQ(e->tags, (std::vector<std::string>{"a", "b, c", "d"}));
  EXPECT_EQ(e->tools, (std::vector<std::string>{"x", "y"}));
  // Unknown keys are kept in the order they were read, a bracketed value as an array and any other
  // as a string. This is what lets an update carry over keys the store does not know.
  EXPECT_EQ(json::write(json::Value(e->extra)), R"({"odd":["p","q"],"note":"kept"})");
  EXPECT_EQ(e->body, "The body.\n");
  // Rendering puts the known fields first and the unknown ones after them. The comment line and
  // the quotes are not reproduced, and the body follows after exactly one blank line however many
  // the source had.
  EXPECT_EQ(render_entry(*e),
            "---\ntitle: Last' wins\nstatus: built\ntags: [a, b, c, d]\ntools: [x, y]\nodd: [p, q]\nnote: kept\n---\n\n"
            "The body.\n");
  EXPECT_TRUE(parse_list("[]").empty());
  EXPECT_TRUE(parse_list("").empty());

  // The first case has Windows line endings: its first line is "---" plus a carriage return, which
  // does not count as the opening marker. In the fourth the quotes are stripped before the check,
  // so a title of two quotes is as good as missing.
  const std::pair<const char*, const char*> refused[] = {
      {"---\r\ntitle: a\r\n---\r\n", "entry must start with a '---' frontmatter block"},
      {"---\ntitle: a\nstatus: b\n", "frontmatter block is not closed with '---'"},
      {"---\ntitle a\n---\n", "frontmatter line is not 'key: value': title a"},
      {"---\ntitle: \"\"\nstatus: built\n---\n", "frontmatter is missing required 'title'"},
      {"---\ntitle: t\n---\n", "frontmatter is missing required 'status'"},
  };
  for (const auto& [text, want] : refused) {
    auto r = parse_entry(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, want);
  }
}

// The first seed writes every page at once: one that cannot be written
// (its subgroup folder is a file) fails the seed with its error and leaves
// no seed record, the pages that could be written are whole, and the next
// seed, once the way is clear, records them all.
TEST(HandbookStore, ASeedWithAPageThatCannotBeWrittenFailsAndTheNextCompletes) {
  TempDir t;
  const auto folder = t / "hb";
  const auto ids = shipped_ids();
  ASSERT_GE(ids.size(), 3u);
  // For an id "g/s/slug" this is the folder "g/s". Putting a regular file there makes it
  // impossible to create the folder, and so to write any page below it.
  const auto blocked = entry_path(folder, ids.back(), "md").parent_path();
  write_file(blocked, "not a folder");
  auto failed = seed_into(folder, "");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find(blocked.string()), std::string::npos) << failed.error().message;
  // The record must not exist after a partial seed, since it would claim pages that were not
  // written.
  EXPECT_FALSE(std::filesystem::exists(folder / ".seed.json"));
  std::filesystem::remove(blocked);
  ASSERT_TRUE(seed_into(folder, ""));
  json::Object record = load_seed_record(folder);
  ASSERT_EQ(record.size(), ids.size());
  // Only paths with exactly two slashes, group/subgroup/slug.md, are pages; each must hold the
  // shipped bytes, whether the first or the second seed wrote it.
  for (const auto& f : shipped_files()) {
    const std::string path(f.path);
    if (!path.ends_with(".md") || std::count(path.begin(), path.end(), '/') != 2) continue;
    EXPECT_EQ(read_file(folder / path), std::string(f.bytes)) << path;
  }
}

// The start announces its seed before it serves and runs it beside the
// first answers: a reader waits for the folder as seeded, and with no seed
// announced nothing waits.
TEST(HandbookStore, AReaderWaitsForTheAnnouncedSeedToEnd) {
  TempDir t;
  const auto folder = t / "hb";
  // wait_for_seed() and seed() take no folder here, so the variable is what points them at the
  // temporary one. It is restored when the test leaves its scope.
  rez::testing::ScopedEnv dir("REZ_HANDBOOK_DIR", folder.string());
  const auto began = std::chrono::steady_clock::now();
  wait_for_seed(std::chrono::seconds(20));
  // The bound is half the wait's own limit, so passing shows that the call returned because
  // nothing was pending and not because it ran out of time.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << "nothing announced";

  // The announcement has to come before the thread starts: a reader that runs first would find
  // nothing pending and return at once.
  seed_pending();
  std::atomic<bool> returned{false};
  // A plain bool is enough: the reader writes it before it ends and the test reads it only after
  // join(). The flag above is atomic because the test reads it while the reader may still be
  // running.
  bool seeded_then = false;
  std::thread reader([&] {
    wait_for_seed(std::chrono::seconds(30) * rez::testing::kTimeScale);
    seeded_then = std::filesystem::exists(folder / ".seed.json");
    returned = true;
  });
  // Gives a reader that does not wait the time to get past the call. A reader that is merely slow
  // to start leaves the flag false as well, so a loaded machine cannot make the next check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned) << "the reader went on before the seed";
  // The end of this seed is what lets the reader go on; by then the record must already be on
  // disk, which is what the reader looks for the moment it wakes.
  ASSERT_TRUE(seed());
  reader.join();
  EXPECT_TRUE(seeded_then);
  EXPECT_EQ(load_seed_record(folder).size(), shipped_ids().size());
}

// A folder of the test's seeded once from the shipped copy.
std::filesystem::path seeded_folder(const TempDir& t) {
  const auto folder = t / "hb";
  // EXPECT and not ASSERT: the ASSERT macros return without a value, which does not compile in a
  // function that returns a path.
  EXPECT_TRUE(seed_into(folder, ""));
  return folder;
}

// A start stopped after the page writes and before the record (SIGKILL):
// the next seed records the pages that are as shipped, keeps an edit made
// meanwhile, and a later shipped change would still reach the recorded ones.
TEST(HandbookStore, ASeedStoppedBeforeItsRecordIsCompletedByTheNextWithoutTouchingAnEdit) {
  TempDir t;
  const auto folder = seeded_folder(t);
  const auto ids = shipped_ids();
  ASSERT_GE(ids.size(), 2u);
  // The record of the complete seed is kept as the reference for the hashes that the repaired one
  // must hold.
  const json::Object full = load_seed_record(folder);
  // Removing only the record leaves the folder as a start stopped between the two steps would: all
  // pages written, none recorded.
  std::filesystem::remove(folder / ".seed.json");
  const auto edited = entry_path(folder, ids[0], "md");
  write_file(edited, entry_text("Mine", "built"));
  ASSERT_TRUE(seed_into(folder, ""));
  EXPECT_EQ(read_file(edited), entry_text("Mine", "built"));
  json::Object record = load_seed_record(folder);
  EXPECT_FALSE(record.contains(ids[0])) << "an edit is never taken for the shipped page";
  // One fewer than shipped: every page but the edited ids[0] matched its shipped bytes and was
  // recorded again.
  EXPECT_EQ(record.size(), ids.size() - 1);
  for (std::size_t i = 1; i < ids.size(); ++i) {
    const json::Value* got = record.find(ids[i]);
    ASSERT_NE(got, nullptr) << ids[i] << " was not recorded";
    EXPECT_EQ(*got, *full.find(ids[i])) << ids[i];
  }

  // An upgrade stopped the same way: the page is new, the record still old.
  record.set(ids[1], sha256_hex("what an older release shipped"));
  // Now the record holds a foreign hash for ids[1] while the file already has the shipped bytes.
  // Compared with the record alone the page would look edited, so seeding must also compare it
  // with the shipped copy and bring the recorded hash up to date.
  ASSERT_TRUE(save_seed_record(folder, record));
  ASSERT_TRUE(seed_into(folder, ""));
  const json::Object after = load_seed_record(folder);
  const json::Value* upgraded = after.find(ids[1]);
  ASSERT_NE(upgraded, nullptr);
  EXPECT_EQ(*upgraded, *full.find(ids[1]));
}

TEST(HandbookStore, SeedsWithoutOverwritingAnEditAndRetiresWhatNoLongerShips) {
  TempDir t;
  const auto folder = seeded_folder(t);
  const auto ids = shipped_ids();
  ASSERT_GE(ids.size(), 3u);
  EXPECT_EQ(read_file(folder / "handbook.json"), std::string(*shipped_file("handbook.json")));
  json::Object record = load_seed_record(folder);
  ASSERT_EQ(record.size(), ids.size());
  // The record keeps the order of the shipped files as well as their ids.
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(record.members()[i].first, ids[i]);
  auto first = read_entry(folder, ids[0]);
  ASSERT_TRUE(first) << err(first.error());
  EXPECT_EQ(json::write(json::Value(json::Object{{"edited", *first->find("edited")},
                                                 {"divergent", *first->find("divergent")},
                                                 {"bundled", *first->find("bundled")}})),
            R"({"edited":false,"divergent":false,"bundled":true})");
  // Images stay in the program.
  for (const auto& f : shipped_files())
    if (image_type(f.path)) EXPECT_FALSE(std::filesystem::exists(folder / std::string(f.path))) << f.path;

  // A person's edit, a deletion, a page only as .mdx, an untouched retired
  // page and a changed retired one; a changed groups file.
  const auto edited = entry_path(folder, ids[0], "md");
  write_file(edited, entry_text("Mine", "built"));
  ASSERT_TRUE(delete_entry(folder, ids[1]));
  // With the .md gone and an .mdx in its place, the id still has a page, so the next seed must not
  // put the shipped .md beside it.
  std::filesystem::remove(entry_path(folder, ids[2], "md"));
  write_file(entry_path(folder, ids[2], "mdx"), entry_text("As MDX", "built"));
  // Neither of these two pages is shipped; what decides their fate is whether the file still has
  // the hash recorded for it below.
  write_file(folder / "old/gone/page.md", entry_text("Gone", "built"));
  write_file(folder / "old/kept/page.md", entry_text("Kept", "built"));
  record = load_seed_record(folder);
  // This hash matches the file, so the page is unchanged since it was seeded: the next seed
  // removes the file, its emptied folder and its record entry.
  record.set("old/gone/page", sha256_hex(entry_text("Gone", "built")));
  // This hash does not match the file, so the page counts as edited: both the file and its record
  // entry stay.
  record.set("old/kept/page", sha256_hex("what seeding once wrote"));
  // There is no file for this id at all, so just the record entry is dropped.
  record.set("old/missing/page", sha256_hex("x"));
  ASSERT_TRUE(save_seed_record(folder, record));
  // The groups file is treated differently from a page: a changed copy is replaced by the next
  // seed, not kept as an edit.
  write_file(folder / "handbook.json", "{}");

  ASSERT_TRUE(seed_into(folder, ""));
  EXPECT_EQ(read_file(edited), entry_text("Mine", "built"));
  EXPECT_FALSE(std::filesystem::exists(entry_path(folder, ids[1], "md")));
  EXPECT_FALSE(std::filesystem::exists(entry_path(folder, ids[2], "md")));
  EXPECT_FALSE(std::filesystem::exists(folder / "old/gone"));
  EXPECT_TRUE(std::filesystem::exists(folder / "old/kept/page.md"));
  EXPECT_NE(read_file(folder / "handbook.json"), "{}");
  record = load_seed_record(folder);
  // The tombstone has to survive the seed. If it were dropped, the missing page would look new and
  // the deletion would be undone at the next start.
  EXPECT_EQ(*record.find(ids[1]), json::Value("deleted"));
  EXPECT_FALSE(record.contains("old/gone/page"));
  EXPECT_FALSE(record.contains("old/missing/page"));
  EXPECT_TRUE(record.contains("old/kept/page"));

  // Nothing changed: the record is not written again.
  const auto before = std::filesystem::last_write_time(folder / ".seed.json");
  // Lets the clock move on, so that a rewrite of the record would get a visibly different
  // modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(seed_into(folder, ""));
  EXPECT_EQ(std::filesystem::last_write_time(folder / ".seed.json"), before);

  // The source tree's own folder is left alone.
  TempDir src;
  // When the target and the source folder passed as second argument are the same, the call
  // succeeds and writes nothing. The other tests pass an empty source.
  ASSERT_TRUE(seed_into(src.path(), src.path()));
  EXPECT_FALSE(std::filesystem::exists(src / "handbook.json"));
}

TEST(HandbookStore, CreatesUpdatesDeletesAndResets) {
  TempDir t;
  const auto folder = t / "hb";
  ASSERT_TRUE(seed_into(folder, ""));
  const std::string shipped = shipped_ids().front();

  EntryWrite w;
  w.id = "platform/handbook/bar-note";
  w.title = "Bar note";
  w.status = "built";
  w.body = "alpha beta";
  w.tags = std::vector<std::string>{"x"};
  auto made = create_entry(folder, w, "md");
  ASSERT_TRUE(made) << err(made.error());
  EXPECT_EQ(*made->find("updated"), json::Value(today()));
  EXPECT_EQ(*made->find("edited"), json::Value(true));
  EXPECT_EQ(*made->find("bundled"), json::Value(false));
  const auto file = entry_path(folder, w.id, "md");
  // The hash covers the whole file as stored, front matter included, so a client may send it back
  // as ifHash and an edit made directly on disk is noticed too.
  EXPECT_EQ(made->find("hash")->as_string(), sha256_hex(read_file(file)));
  // The body was given without a final newline; writing adds it.
  EXPECT_TRUE(read_file(file).ends_with("alpha beta\n"));

  // The optional fields tell a field that was not sent from one sent blank. The rows below fill
  // the members by position, so their order here matters.
  struct Refusal {
    std::string id;
    std::optional<std::string> title, status, body;
    std::string want;
  };
  // The first row sends nothing but an id that is taken and gets 409, so existence is checked
  // before the required fields. A blank title counts as missing, while a status must match a
  // listed word exactly: " built" with its leading space is refused.
  const Refusal refusals[] = {
      {w.id, {}, {}, {}, R"(409 {"error":"exists"})"},
      {"a/b", "t", "built", "b", R"(400 {"error":"id must be 'group/subgroup/slug', got 'a/b'"})"},
      {"a/b/new", " ", "built", "b", R"(400 {"error":"title is required"})"},
      {"a/b/new", "t", {}, "b", R"(400 {"error":"status is required"})"},
      {"a/b/new", "t", "Built", "b",
       R"(400 {"error":"invalid status 'Built' — use one of: planned, in-progress, built, outdated, deprecated"})"},
      {"a/b/new", "t", " built", "b",
       R"(400 {"error":"invalid status ' built' — use one of: planned, in-progress, built, outdated, deprecated"})"},
      {"a/b/new", "t", "built", {}, R"(400 {"error":"body is required"})"},
  };
  for (const auto& r : refusals) {
    EntryWrite bad;
    bad.id = r.id;
    bad.title = r.title;
    bad.status = r.status;
    bad.body = r.body;
    auto got = create_entry(folder, bad, "md");
    ASSERT_FALSE(got) << r.want;
    EXPECT_EQ(err(got.error()), r.want);
  }
  // A refused create must leave no trace, not even the group folder of the id it was given.
  EXPECT_FALSE(std::filesystem::exists(folder / "a"));

  // Merge-patch with ifHash; the stale one is refused with the new hash.
  write_file(file, entry_text("Bar note", "built", "custom: kept\n"));
  // Taken after the file was rewritten by hand above, since the hash returned by the create no
  // longer fits.
  const std::string h = sha256_hex(read_file(file));
  EntryWrite up;
  up.id = w.id;
  up.title = "Bar note 2";
  up.ifHash = h;
  // A list that is present but empty differs from one not sent: it sets the tags to none, and then
  // no tags line is written.
  up.tags = std::vector<std::string>{};
  auto updated = update_entry(folder, up);
  ASSERT_TRUE(updated) << err(updated.error());
  // Status and body were not sent and keep their values, the unknown key survives, and the new
  // date stands between the known fields and the unknown one.
  EXPECT_EQ(read_file(file), "---\ntitle: Bar note 2\nstatus: built\nupdated: " + today() +
                                 "\ncustom: kept\n---\n\nbody of Bar note\n");
  // The very same request is sent again. Its ifHash described the file before the first update, so
  // it is now stale, and the refusal carries the current hash for the client to retry with.
  auto stale = update_entry(folder, up);
  ASSERT_FALSE(stale);
  EXPECT_EQ(err(stale.error()), "409 {\"error\":\"hash mismatch\",\"hash\":\"" + sha256_hex(read_file(file)) + "\"}");
  // A status outside the listed words is refused on update as well, and the file on disk keeps the
  // one it had.
  EntryWrite done;
  done.id = w.id;
  done.status = "done";
  ASSERT_FALSE(update_entry(folder, done));
  EXPECT_TRUE(read_file(file).find("status: built") != std::string::npos);

  // A page stored as .mdx keeps its form; both files of one id are deleted.
  write_file(entry_path(folder, "a/b/m", "mdx"), entry_text("M", "planned"));
  EntryWrite mdx;
  mdx.id = "a/b/m";
  mdx.body = "new";
  // The id alone is given, so the update has to find the .mdx file and write back to it rather
  // than create an .md beside it.
  auto m = update_entry(folder, mdx);
  ASSERT_TRUE(m) << err(m.error());
  EXPECT_EQ(*m->find("format"), json::Value("mdx"));
  write_file(entry_path(folder, "a/b/m", "md"), entry_text("M", "planned"));
  // Removing just one of the two files would let the other show up as the page, so the entry would
  // seem to survive its deletion.
  ASSERT_TRUE(delete_entry(folder, "a/b/m"));
  EXPECT_FALSE(std::filesystem::exists(entry_path(folder, "a/b/m", "md")));
  EXPECT_FALSE(std::filesystem::exists(entry_path(folder, "a/b/m", "mdx")));
  EXPECT_EQ(err(delete_entry(folder, "a/b/m").error()), R"(404 {"error":"no handbook entry 'a/b/m'"})");

  // Delete and reset a shipped page; reset of an unshipped id is refused.
  ASSERT_TRUE(delete_entry(folder, shipped));
  EXPECT_EQ(*load_seed_record(folder).find(shipped), json::Value("deleted"));
  // A stray .mdx put there after the deletion: the reset has to remove it along with restoring the
  // .md, or the id would have two files.
  write_file(entry_path(folder, shipped, "mdx"), entry_text("Stray", "built"));
  auto back = reset_entry(folder, shipped);
  ASSERT_TRUE(back) << err(back.error());
  EXPECT_EQ(*back->find("edited"), json::Value(false));
  EXPECT_EQ(*back->find("divergent"), json::Value(false));
  EXPECT_FALSE(std::filesystem::exists(entry_path(folder, shipped, "mdx")));
  // The reset replaces the tombstone with the hash of the shipped bytes, so later seeds treat the
  // page as an ordinary unedited one.
  EXPECT_EQ(*load_seed_record(folder).find(shipped), json::Value(sha256_hex(*shipped_file(shipped + ".md"))));
  EXPECT_EQ(err(reset_entry(folder, "a/b/none").error()), R"(400 {"error":"'a/b/none' is not a bundled entry"})");
  // The form of the id is checked before the shipped copy is looked up, hence a different message
  // from the well-formed but unshipped id above.
  EXPECT_EQ(err(reset_entry(folder, "").error()), R"(400 {"error":"id must be 'group/subgroup/slug', got ''"})");
}

// Each thread works on its own id, but all of them read, change and rewrite the one seed record.
// Without a lock around the whole of that, two threads could start from the same record and the
// later write would drop the earlier change.
TEST(HandbookStore, ConcurrentDeletesAndResetsLoseNoTombstone) {
  TempDir t;
  const auto folder = t / "hb";
  ASSERT_TRUE(seed_into(folder, ""));
  const auto ids = shipped_ids();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i)
    threads.emplace_back([&, i] {
      ASSERT_TRUE(delete_entry(folder, ids[i]));
      // Odd positions are restored and even ones stay deleted, so the final record must hold both
      // kinds, and a lost update of either kind shows.
      if (i % 2) ASSERT_TRUE(reset_entry(folder, ids[i]));
    });
  for (auto& th : threads) th.join();
  // Parses the file's text directly, so a damaged record fails here by itself, before any id is
  // looked up.
  auto parsed = json::parse(read_file(folder / ".seed.json"));
  ASSERT_TRUE(parsed && parsed->get_object());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const json::Value* v = parsed->find(ids[i]);
    ASSERT_TRUE(v) << ids[i];
    EXPECT_EQ(*v == json::Value("deleted"), i % 2 == 0) << ids[i];
  }
}

TEST(HandbookView, IndexOrdersDeclaredGroupsThenTheRestAndCountsEveryStatus) {
  TempDir t;
  const auto folder = t.path();
  // The group "late" has order 1000, above the 999 shown for undeclared subgroups, to prove that
  // declared groups come before undeclared ones whatever their number. The subgroups of "first"
  // are listed in reverse so that only sorting by order can put them right.
  write_file(folder / "handbook.json",
             R"({"groups":[{"id":"late","title":"Late","order":1000,"subgroups":[{"id":"empty","title":"Empty"}]},
                           {"id":"first","title":"First","order":5,"description":"d",
                            "subgroups":[{"id":"b","title":"B","order":2},{"id":"a","title":"A","order":1}]}]})");
  write_file(folder / "first/a/z.md", entry_text("Zeta", "built"));
  write_file(folder / "first/a/y.md", entry_text("alpha", "planned"));
  // "done" is not one of the counted statuses: the page is still listed, but it adds to no count.
  write_file(folder / "first/a/x.md", entry_text("Beta", "done"));
  // The same id as the .md above, which wins: this title must appear neither in the list nor in
  // the counts.
  write_file(folder / "first/a/x.mdx", entry_text("Hidden", "built"));
  write_file(folder / "first/a/w.mdx", entry_text("Omega", "built"));
  write_file(folder / "first/extra/q.md", entry_text("Q", "built"));
  write_file(folder / "zz/s/p.md", entry_text("P", "outdated"));
  write_file(folder / "aa/s/p.md", entry_text("P", "outdated"));
  // A page without front matter and one with a byte that is not valid UTF-8 are left out, and the
  // rest of the index is still built.
  write_file(folder / "first/a/broken.md", "no front matter");
  write_file(folder / "first/a/bytes.md", entry_text("Bad \xff", "built"));

  auto titles = [](const json::Value& sub) {
    std::vector<std::string> out;
    for (const auto& e : sub.find("entries")->as_array()) out.push_back(e.find("title")->as_string());
    return out;
  };
  const json::Value all = index(folder, std::nullopt);
  std::vector<std::string> order;
  for (const auto& g : all.find("groups")->as_array()) {
    std::string line = g.find("id")->as_string() + ":";
    for (const auto& s : g.find("subgroups")->as_array())
      line += s.find("id")->as_string() + "(" + json::write(*s.find("order")) + ")";
    order.push_back(line);
  }
  // Each group is one string of its subgroups with their orders. Subgroups without entries, such
  // as "b" and "empty", are still shown, and the undeclared groups follow in order of id.
  EXPECT_EQ(order, (std::vector<std::string>{"first:a(1)b(2)extra(999)", "late:empty(0)", "aa:s(999)", "zz:s(999)"}));
  const auto& first_a = all.find("groups")->as_array()[0].find("subgroups")->as_array()[0];
  // Titles are compared by character code, so capitals sort before small letters and "alpha" comes
  // after "Zeta".
  EXPECT_EQ(titles(first_a), (std::vector<std::string>{"Beta", "Omega", "Zeta", "alpha"}));
  EXPECT_EQ(*first_a.find("entries")->as_array()[1].find("format"), json::Value("mdx"));
  EXPECT_FALSE(first_a.find("entries")->as_array()[0].find("format"));
  // Built is three: Zeta, Omega and Q. The hidden .mdx, the "done" page and the two unreadable
  // ones are not in it.
  EXPECT_EQ(json::write(*all.find("counts")),
            R"({"planned":1,"in-progress":0,"built":3,"outdated":2,"deprecated":0})");

  const json::Value built = index(folder, std::string("built"));
  EXPECT_EQ(titles(built.find("groups")->as_array()[0].find("subgroups")->as_array()[0]),
            (std::vector<std::string>{"Omega", "Zeta"}));
  // The status filter narrows the entries but not the counts, which still describe the whole
  // folder.
  EXPECT_EQ(*built.find("counts"), *all.find("counts"));
}

TEST(HandbookView, SearchFindsTheFirstFieldAndCutsOnCharacterBoundaries) {
  TempDir t;
  const auto folder = t.path();
  write_file(folder / "git/basics/a.md", entry_text("Git basics", "built", "tools: [rez_git, rez_diff]\n"));
  write_file(folder / "git/basics/b.md", entry_text("Another", "planned", "tools: [rez_git_log, other]\n"));
  write_file(folder / "files/x/c.md", "---\ntitle: Another one\nstatus: built\n---\n\n" + std::string(30, 'x') +
                                          " git " + std::string(500, 'y') + "\n");
  // Its front matter is not closed, so the page does not parse and is no hit although its title is
  // the very word searched for.
  write_file(folder / "files/x/bad.md", "---\ntitle: git\n");

  auto ids = [](const json::Array& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.find("id")->as_string());
    return out;
  };
  const auto hits = search(folder, "git", std::nullopt, std::nullopt, 20);
  // Hits are ordered by title, "Another", "Another one", "Git basics", and not by path or by the
  // field that matched.
  EXPECT_EQ(ids(hits), (std::vector<std::string>{"git/basics/b", "files/x/c", "git/basics/a"}));
  EXPECT_EQ(*hits[0].find("snippet"), json::Value("rez_git_log, other"));
  EXPECT_EQ(*hits[2].find("snippet"), json::Value("Git basics"));
  // Up to 80 characters are kept on each side of the match. Only 31 stand before it, so the text
  // starts at its beginning; after it come the space and 79 of the 500 letters, hence 80 - 1.
  EXPECT_EQ(hits[1].find("snippet")->as_string(), std::string(30, 'x') + " git " + std::string(80 - 1, 'y'));
  EXPECT_EQ(ids(search(folder, "git", std::nullopt, std::string("git"), 20)),
            (std::vector<std::string>{"git/basics/b", "git/basics/a"}));
  // Two built pages match; the limit of 1 keeps the first in title order, "Another one".
  EXPECT_EQ(ids(search(folder, "git", std::string("built"), std::nullopt, 1)),
            (std::vector<std::string>{"files/x/c"}));

  // The accented letters take two bytes each in UTF-8, so positions in bytes and in characters
  // differ on both sides of the match. The snippet must remain valid UTF-8 and hold the match
  // whole.
  const std::string wide = std::string(79, 'a') + "é" + std::string(10, 'b') + "needle" + std::string(77, 'c') + "ü";
  auto s = snippet(wide, "needle");
  ASSERT_TRUE(s);
  EXPECT_TRUE(text::valid_utf8(*s)) << *s;
  EXPECT_TRUE(s->find("needle") != std::string::npos);
}

TEST(HandbookView, ImagesAreRegularFilesBelowTheFolderElseTheShippedCopy) {
  TempDir t;
  const auto folder = t / "hb";
  std::string shipped_image;
  for (const auto& f : shipped_files())
    if (image_type(f.path)) shipped_image = std::string(f.path);
  ASSERT_FALSE(shipped_image.empty());

  // Gives the content type and bytes of an image that was found, or the status and body of the
  // refusal, as one string.
  auto answer = [&](const std::string& path) {
    auto a = read_asset(folder, path);
    return a ? a->content_type + " " + a->bytes : err(a.error());
  };
  // These fail on their form, before any file is looked for: a parent step, a leading dot, a
  // space, an empty piece, backslashes. JSON doubles each backslash, so the expected text for the
  // last one is spelled separately.
  for (const char* bad : {"a/b/../c.png", "a/b/.c.png", "a/b/c d.png", "a//c.png", "a\\b\\c.png"})
    EXPECT_EQ(answer(bad), std::string("400 {\"error\":\"'") + (std::string(bad) == "a\\b\\c.png" ? "a\\\\b\\\\c.png" : bad) +
                               "' is not an image beside a handbook page (group/subgroup/file.png)\"}");
  for (const char* bad : {"a/b/c.txt", "a/b/png"})
    EXPECT_EQ(answer(bad), std::string("400 {\"error\":\"'") + bad + "' is not an image (png, webp, jpg, gif or svg)\"}");
  EXPECT_EQ(answer("a/b/none.png"), R"(404 {"error":"there is no image 'a/b/none.png' in the handbook"})");

  // The extension is matched without regard to case, while the file name itself is used as given.
  write_file(folder / "a/b/c.PNG", "png bytes");
  EXPECT_EQ(answer("a/b/c.PNG"), "image/png png bytes");
  EXPECT_EQ(answer(shipped_image), "image/png " + std::string(*shipped_file(shipped_image)));
  // A file in the folder takes precedence over the shipped image of the same path, so an image can
  // be replaced as a page can.
  write_file(folder / shipped_image, "mine");
  EXPECT_EQ(answer(shipped_image), "image/png mine");
  std::filesystem::remove(folder / shipped_image);

  // A link is never followed: not as the file, nor as either folder.
  write_file(t / "outside/secret.png", "secret");
  // A real folder, so that in the next check the file itself is the only link on the path.
  std::filesystem::create_directories(folder / "l/k");
  std::filesystem::create_symlink(t / "outside/secret.png", folder / "l/k/x.png");
  EXPECT_EQ(answer("l/k/x.png"), R"(404 {"error":"there is no image 'l/k/x.png' in the handbook"})");
  std::filesystem::create_symlink(t / "outside", folder / "l/out");
  EXPECT_EQ(answer("l/out/secret.png"), R"(404 {"error":"there is no image 'l/out/secret.png' in the handbook"})");
  // The subgroup folder and the file are real here; only the group folder is a link, which shows
  // that every level of the path is checked and not just the last. The answer is the same 404 as
  // for an image that does not exist.
  std::filesystem::create_directories(t / "og/sub");
  write_file(t / "og/sub/y.png", "secret");
  std::filesystem::create_symlink(t / "og", folder / "og");
  EXPECT_EQ(answer("og/sub/y.png"), R"(404 {"error":"there is no image 'og/sub/y.png' in the handbook"})");
}

}  // namespace
}  // namespace rez::handbook
