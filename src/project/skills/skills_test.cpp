/*
 * Exercises the skills bank from the outside: seeding, removal, search, writing, project
 * overrides, the front matter and the JSON forms. The tests that touch a bank each start from
 * their own temporary directory, act through the public functions and then compare both the
 * returned values and the files left on disk. Listing a shared bank seeds it first, so many tests
 * never call the seeding themselves, while project banks stay empty until something is written to
 * them. Disk failures are staged by failing the n-th rename, which ties those tests to the order
 * and number of files that seeding writes.
 */
#include "project/skills/skills.hpp"

#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/filesys/faulty.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/skills/builtins.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
using skills::Bank;

std::vector<std::string> slugs_of(const std::vector<skills::Listed>& l) {
  std::vector<std::string> out;
  for (const auto& s : l) out.push_back(s.slug);
  return out;
}

// Throws for an unknown slug, so a misspelt name stops the test with that name in the message
// instead of comparing against the wrong skill.
const skills::Builtin& builtin(std::string_view slug) {
  for (const auto& b : skills::builtins())
    if (b.slug == slug) return b;
  throw std::runtime_error("no built-in " + std::string(slug));
}

// Parses the record straight from disk rather than through read_seeded, so the tests check the
// file itself and not the reader under test. Text that is not a JSON object gives an empty map,
// which then shows up as a wrong size.
json::Object seeded_file(const Bank& b) {
  auto v = json::parse(testing::read_file(skills::skills_folder(b) / ".seeded.json"));
  return v && v->is_object() ? v->as_object() : json::Object{};
}

TEST(SkillsBank, SlugsOfTheBuiltInsInByteOrder) {
  auto slugs = skills::bank_slugs();
  // The number of shipped skills is fixed here and recurs below: 40 after one removal, 39 after
  // two, and 47 files in a full seeding. Adding or dropping a built-in means changing all of these
  // together.
  EXPECT_EQ(slugs.size(), 41u);
  EXPECT_TRUE(std::is_sorted(slugs.begin(), slugs.end()));
  EXPECT_NE(std::find(slugs.begin(), slugs.end(), "rez-api"), slugs.end());
  for (const auto& s : slugs) EXPECT_TRUE(skills::is_builtin(s)) << s;
}

TEST(SkillsSeed, FirstListInstallsEveryBuiltInWithItsFilesAndRecordsEachHash) {
  testing::TempDir t;
  const Bank bank = skills::shared_bank(t.path());
  // No explicit seeding is needed: the listing seeds the shared bank before it reads it, and on an
  // empty root that installs everything.
  auto listed = skills::list(bank);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 41u);
  EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end(),
                             [](const auto& a, const auto& b) { return a.slug < b.slug; }));
  const json::Object seeded = seeded_file(bank);
  EXPECT_EQ(seeded.size(), 41u);
  // Every built-in names itself, describes itself and carries its files.
  std::size_t with_files = 0;
  for (const auto& s : *listed) {
    SCOPED_TRACE(s.slug);
    EXPECT_TRUE(s.text.starts_with("---\nname: " + s.slug + "\n"));
    EXPECT_FALSE(s.description.empty());
    EXPECT_FALSE(s.tags.empty());
    EXPECT_TRUE(s.pristine);
    // The recorded hash must be that of the shipped text. That equality is what later lets seeding
    // tell an unedited copy from one a person changed.
    EXPECT_EQ(seeded.find(s.slug)->as_string(), skills::sha256_hex(builtin(s.slug).text));
    EXPECT_EQ(s.files.size(), builtin(s.slug).files.size());
    // Adds 1 for each skill that has at least one auxiliary file, as the bool converts to a
    // number.
    with_files += !s.files.empty();
  }
  EXPECT_EQ(with_files, 5u);
  auto mdx = std::find_if(listed->begin(), listed->end(), [](const auto& s) { return s.slug == "rez-mdx"; });
  EXPECT_EQ(mdx->files, (std::vector<std::string>{"design.mdx", "kit.mdx"}));
  // Index 1 is kit.mdx, since the table holds this skill's files in the same order as the sorted
  // listing: design.mdx, then kit.mdx.
  EXPECT_EQ(testing::read_file(skills::skills_folder(bank) / "rez-mdx/kit.mdx"),
            std::string(builtin("rez-mdx").files[1].content));
  // The order of the table is the order skills are seeded in.
  EXPECT_EQ(skills::builtins().front().slug, "rez-api");
  // Table order is not byte order: rez-api comes first here although code-review sorts before it.
  // The tests that fail a numbered rename depend on this order.
  EXPECT_EQ(skills::builtins().back().slug, "test-traceability");
}

TEST(SkillsSeed, PristineCopiesFollowTheShippedTextEditedAndRemovedOnesAreLeftAlone) {
  testing::TempDir t;
  const Bank bank = skills::shared_bank(t.path());
  // A full seeding comes first, so that each of the five skills changed below starts as an
  // unedited, recorded copy.
  ASSERT_TRUE(skills::seed(bank));
  const fs::path folder = skills::skills_folder(bank);

  // rez-api: an unedited copy of an earlier shipped text (its hash is the
  // recorded one). verify: the person's edit. release: a copy equal to the
  // shipped text that the record lost. council: deleted by hand. maintain:
  // removed through the bank.
  const std::string old_text = "---\nname: rez-api\ndescription: \"old\"\n---\n\nold body\n";
  testing::write_file(folder / "rez-api/SKILL.md", old_text);
  // The text and its hash have to change together. Seeding replaces a copy only when its hash
  // differs from the shipped one and equals the recorded one; with the old text alone, rez-api
  // would look like an edit and be kept.
  ASSERT_TRUE(skills::record_seeded_hash(bank, "rez-api", skills::sha256_hex(old_text)));
  const std::string edited = "---\nname: verify\ndescription: \"mine\"\n---\n\nmy own steps\n";
  // The record is left alone on purpose: it still holds the shipped hash, which no longer matches
  // this text, and that mismatch is what marks the copy as edited.
  testing::write_file(folder / "verify/SKILL.md", edited);
  // Passing no hash drops the entry while SKILL.md stays in place. Seeding then finds a file equal
  // to the shipped text without a record and only writes the entry back.
  ASSERT_TRUE(skills::record_seeded_hash(bank, "release", std::nullopt));
  // Deleting the folder behind the bank's back leaves no line in .removed, so seeding sees a
  // missing built-in and installs it again. Only a removal through the bank, as for maintain, is
  // remembered.
  fs::remove_all(folder / "council");
  ASSERT_TRUE(skills::remove(bank, "maintain"));

  auto listed = skills::list(bank);
  ASSERT_TRUE(listed) << listed.error().message;
  auto find = [&](std::string_view slug) {
    return std::find_if(listed->begin(), listed->end(), [&](const auto& s) { return s.slug == slug; });
  };
  EXPECT_EQ(find("rez-api")->text, builtin("rez-api").text);
  EXPECT_TRUE(find("rez-api")->pristine);
  EXPECT_EQ(find("verify")->text, edited);
  EXPECT_FALSE(find("verify")->pristine);
  // An edited copy is not verbatim either, because verbatim() needs a pristine or a third-party
  // skill and this one is neither.
  EXPECT_FALSE(find("verify")->verbatim());
  EXPECT_TRUE(find("release")->pristine);
  EXPECT_EQ(find("council")->text, builtin("council").text);
  EXPECT_EQ(find("maintain"), listed->end());
  // 41 built-ins less maintain; council is back and the edited verify still counts.
  EXPECT_EQ(listed->size(), 40u);

  const json::Object seeded = seeded_file(bank);
  EXPECT_EQ(seeded.find("rez-api")->as_string(), skills::sha256_hex(builtin("rez-api").text));
  EXPECT_EQ(seeded.find("release")->as_string(), skills::sha256_hex(builtin("release").text));
  // Removing a skill also drops its hash, and later seedings skip removed slugs before they reach
  // the record, so the entry does not return.
  EXPECT_EQ(seeded.find("maintain"), nullptr);
  EXPECT_EQ(testing::read_file(folder / ".removed"), "maintain\n");
}

TEST(SkillsSeed, AFailedWriteIsReportedAndTheNextSeedingFinishesTheJob) {
  testing::TempDir t;
  const Bank bank = skills::shared_bank(t.path());
  const fs::path folder = skills::skills_folder(bank);
  {
    // The third file seeding puts in place cannot be: the listing says so,
    // and what was written before stays.
    filesys::FaultyFileSystem faulty;
    filesys::Installed in(faulty);
    // Each file is put in place by one rename. In table order the first two are the SKILL.md files
    // of rez-api and rez-brainstorming, so the third is that of rez-planning, the path named in
    // the message below.
    faulty.fail(filesys::Op::Rename, 3, ENOSPC);
    auto listed = skills::list(bank);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, "seed skills: write " + (folder / "rez-planning/SKILL.md").string() + ": " +
                                          std::strerror(ENOSPC));
  }
  EXPECT_TRUE(fs::exists(folder / "rez-brainstorming/SKILL.md"));
  // The folder exists because it is created before its files are written. It is left without a
  // SKILL.md, which is the state the next seeding recognises as unfinished.
  EXPECT_TRUE(fs::is_directory(folder / "rez-planning"));
  // Seeding returns at the first failed write and the record is written last, so even the two
  // skills that landed are not recorded yet.
  EXPECT_FALSE(fs::exists(folder / ".seeded.json"));
  // The half-made folder is finished by the next seeding, not left empty.
  auto listed = skills::list(bank);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->size(), 41u);
  EXPECT_EQ(testing::read_file(folder / "rez-planning/SKILL.md"), std::string(builtin("rez-planning").text));
  // The second run fills the record by two routes: its first pass finds the copies already on disk
  // equal to the shipped text, and its second pass records those it installs.
  EXPECT_EQ(seeded_file(bank).size(), 41u);
}

TEST(SkillsSeed, ALostRecordIsRebuiltFromTheUneditedCopies) {
  testing::TempDir t;
  const Bank bank = skills::shared_bank(t.path());
  const fs::path folder = skills::skills_folder(bank);
  {
    // Every skill lands but the record cannot be written: seeding still
    // succeeds, and the next one records the unedited copies again.
    filesys::FaultyFileSystem faulty;
    filesys::Installed in(faulty);
    // The 47 are 41 SKILL.md files plus 6 auxiliary ones: five skills have such files and rez-mdx
    // has two of them. A new auxiliary file among the built-ins shifts this number, and the fault
    // would then hit a skill instead of the record.
    faulty.fail(filesys::Op::Rename, 48, EIO);  // 47 files, then the record
    auto listed = skills::list(bank);
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(listed->size(), 41u);
    // Exactly 48 shows that the record was attempted once, after all the files, and not retried.
    EXPECT_EQ(faulty.calls(filesys::Op::Rename), 48u);
  }
  // The atomic write either replaces the file or leaves it as it was, so a failed first write
  // leaves no record at all.
  EXPECT_FALSE(fs::exists(folder / ".seeded.json"));
  auto listed = skills::list(bank);
  ASSERT_TRUE(listed);
  EXPECT_EQ(seeded_file(bank).size(), 41u);
  for (const auto& s : *listed) EXPECT_TRUE(s.pristine) << s.slug;
}

// Each call reads the whole map, changes one entry and writes the whole file back. Without the
// shared lock two threads could start from the same map, and the later write would lose the
// other's entry.
TEST(SkillsSeed, RecordsMadeAtOnceAreAllKept) {
  testing::TempDir t;
  const Bank bank = skills::shared_bank(t.path());
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      EXPECT_TRUE(skills::record_seeded_hash(bank, "s" + std::to_string(i), skills::sha256_hex(std::to_string(i))));
    });
  // All threads must be done before the file is read, or the count could be taken while entries
  // are still missing.
  for (auto& th : threads) th.join();
  const json::Object seeded = seeded_file(bank);
  // Exactly 16 and no built-ins, because recording a hash does not seed the bank.
  EXPECT_EQ(seeded.size(), 16u);
  EXPECT_EQ(seeded.find("s7")->as_string(), skills::sha256_hex("7"));
  // Recording what is already there, or forgetting what is not, writes nothing.
  filesys::FaultyFileSystem faulty;
  // No fault is set here; the file system serves only to count renames, and none means that the
  // file was not rewritten.
  filesys::Installed in(faulty);
  EXPECT_TRUE(skills::record_seeded_hash(bank, "s7", skills::sha256_hex("7")));
  EXPECT_TRUE(skills::record_seeded_hash(bank, "absent", std::nullopt));
  EXPECT_EQ(faulty.calls(filesys::Op::Rename), 0u);
}

TEST(SkillsRemove, BuiltInsAreRememberedOwnSkillsAreNot) {
  testing::TempDir t;
  const Bank bank = skills::shared_bank(t.path());
  // The first empty braces give an absent file list, not an empty one: the fields are slug,
  // description, body, files, category and tags.
  ASSERT_TRUE(skills::write_skill(bank, skills::Skill{"my-notes", "Notes of mine", "body", {}, {}, {}}));
  const fs::path folder = skills::skills_folder(bank);
  ASSERT_TRUE(skills::remove(bank, "rez-api"));
  ASSERT_TRUE(skills::remove(bank, "code-review"));
  ASSERT_TRUE(skills::remove(bank, "my-notes"));
  // rez-api was removed first but stands second, as each slug is inserted at its sorted place; the
  // lookups in this list are binary searches and rely on that. my-notes is no built-in and so is
  // not listed.
  EXPECT_EQ(testing::read_file(folder / ".removed"), "code-review\nrez-api\n");
  EXPECT_FALSE(fs::exists(folder / "rez-api"));
  EXPECT_FALSE(fs::exists(folder / "my-notes"));
  // Gone for good: later seedings leave the removed built-ins out.
  ASSERT_TRUE(skills::seed(bank));
  ASSERT_TRUE(skills::seed(bank));
  EXPECT_FALSE(fs::exists(folder / "rez-api"));
  EXPECT_EQ(skills::list(bank)->size(), 39u);
  EXPECT_EQ(seeded_file(bank).find("rez-api"), nullptr);

  // A second removal fails because the folder is gone, and the seeding that comes before a removal
  // does not bring it back.
  EXPECT_EQ(skills::remove(bank, "rez-api").error().message, "no such skill: rez-api");
  // A bad slug gets the slug refusal rather than "no such skill", since the rule is checked before
  // the folder is looked for. The first 38 characters end within the word "Lowercase".
  EXPECT_EQ(skills::remove(bank, "-x").error().message.substr(0, 38), "'-x' is not a usable skill slug. Lower");
}

TEST(SkillsSlug, TheRuleAndItsSentence) {
  // A dash is barred only from the first place, so "a-" with a trailing dash is accepted.
  for (const char* ok : {"a", "7", "code-review", "rez-api", "a-", "0-0"}) EXPECT_TRUE(skills::validate_slug(ok)) << ok;
  // Covers the empty slug, each kind of wrong character and one length past the limit: 65 is
  // refused here, while 64 is accepted below.
  for (std::string bad : {std::string(), std::string("Bad"), std::string("-lead"), std::string("a_b"),
                          std::string("a b"), std::string("../x"), std::string(65, 'a'), std::string("é")})
    EXPECT_FALSE(skills::validate_slug(bad)) << bad;
  EXPECT_TRUE(skills::validate_slug(std::string(64, 'a')));
  EXPECT_EQ(skills::validate_slug("Bad").error().message,
            "'Bad' is not a usable skill slug. Lowercase letters, digits and '-', starting with a letter or digit, up "
            "to 64 characters — 'code-review', 'rez-api'.");
}

TEST(SkillsSearch, RanksBySlugDescriptionTextAndTagsOncePerTerm) {
  testing::TempDir t;
  const Bank bank = skills::shared_bank(t.path());
  // The spaces and the capital are deliberate: the query has to be trimmed and lowered before it
  // can match. score itself expects terms that are already lowered, as in the loop below.
  auto review = skills::search(bank, "  Review ");
  ASSERT_TRUE(review) << review.error().message;
  ASSERT_GE(review->size(), 3u);
  // Both slugs hold the word and score 8; the tie goes by slug.
  EXPECT_EQ(slugs_of(*review)[0], "code-review");
  EXPECT_EQ(slugs_of(*review)[1], "review-loop");
  for (const auto& s : *review) EXPECT_GT(skills::score(s, {"review"}), 0) << s.slug;

  skills::Listed s;
  s.slug = "deploy-notes";
  s.description = "How we ship";
  s.text = "---\n---\nship it";
  s.tags = {"shipping", "ship-fast", "other"};
  // A term without a match adds nothing but does not cancel the others: "notes" scores 3 for the
  // slug and "nothing" 0, so that pair still scores 3. The result is 0 only when no term is found.
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"ship"}, 2 + 1 + 2},       // description, text, tags (two tags hold it: counted once)
      {{"deploy"}, 3},             // slug only
      {{"deploy", "ship"}, 3 + 5}, // summed over the terms
      {{"notes", "nothing"}, 3},
      {{"nothing"}, 0},
  };
  for (const auto& [terms, want] : cases) EXPECT_EQ(skills::score(s, terms), want) << terms.front();

  // A query of blanks holds no terms and gives the whole listing in its usual order, unlike a word
  // that is found nowhere, which gives an empty result.
  auto blank = skills::search(bank, " \t ");
  auto all = skills::list(bank);
  EXPECT_EQ(slugs_of(*blank), slugs_of(*all));
  EXPECT_TRUE(skills::search(bank, "zzzz-nowhere")->empty());
}

TEST(SkillsWrite, WholeSkillRoundTripsAndTheFileListIsTheWholeSet) {
  testing::TempDir t;
  const Bank bank = skills::shared_bank(t.path());
  // The input is chosen to change on its way through the file: the line break in the description
  // becomes a space, the blank lines before the body are dropped, the absent category reads back
  // as "native", and the files, given out of order, come back sorted.
  skills::Skill s{"my-skill", "Say \"hi\" \\ then\nstop", "\n\n# Body\ntext\n",
                  std::vector<skills::SkillFile>{{"docs/guide-1.md", "guide"}, {"a.txt", "a"}},
                  std::nullopt, {"one", "two"}};
  ASSERT_TRUE(skills::write_skill(bank, s));
  auto back = skills::load(bank, "my-skill");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->description, "Say \"hi\" \\ then stop");
  EXPECT_EQ(back->body, "# Body\ntext\n");
  EXPECT_EQ(back->tags, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(back->category, "native");
  ASSERT_TRUE(back->files);
  EXPECT_EQ(*back->files, (std::vector<skills::SkillFile>{{"a.txt", "a"}, {"docs/guide-1.md", "guide"}}));

  // Absent list: the files stay. Given list: exactly those. Empty: none.
  s.files.reset();
  ASSERT_TRUE(skills::write_skill(bank, s));
  EXPECT_EQ(skills::aux_files(bank, "my-skill")->size(), 2u);
  s.files = std::vector<skills::SkillFile>{{"a.txt", "A"}};
  ASSERT_TRUE(skills::write_skill(bank, s));
  EXPECT_EQ(*skills::aux_files(bank, "my-skill"), std::vector<std::string>{"a.txt"});
  // An empty list is not an absent one: it asks for a skill without auxiliary files, so a.txt is
  // deleted.
  s.files = std::vector<skills::SkillFile>{};
  ASSERT_TRUE(skills::write_skill(bank, s));
  EXPECT_TRUE(skills::aux_files(bank, "my-skill")->empty());
  auto files = skills::read_files(bank, "my-skill");
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(files->front().path, "SKILL.md");
}

TEST(SkillsWrite, RefusalsComeBeforeAnyFileIsWritten) {
  testing::TempDir t;
  // A project bank does not seed, so this test starts with no folder at all and any folder found
  // at its end would come from a refused write.
  const Bank bank = *skills::project_bank(t.path(), "app");
  // Slug and description are valid here, which leaves the auxiliary path as the only reason for a
  // refusal.
  auto with_path = [](std::string p) {
    return skills::Skill{"x", "d", "", std::vector<skills::SkillFile>{{std::move(p), ""}}, {}, {}};
  };
  // Each case pairs a skill with the start of its refusal. Note that 'x..y' is refused although
  // none of its segments is "..": two dots in a row are barred anywhere in a path. A length of 129
  // is just past the limit of 128.
  const std::pair<skills::Skill, std::string> cases[] = {
      {skills::Skill{"Bad", "d", "", {}, {}, {}}, "'Bad' is not a usable skill slug."},
      {skills::Skill{"x", "  ", "", {}, {}, {}}, "a skill needs a description — it is what a session reads"},
      {with_path(""), "aux path must be 1-128 characters, got 0"},
      {with_path(std::string(129, 'a')), "aux path must be 1-128 characters, got 129"},
      {with_path("/etc/x"), "aux path '/etc/x' must be relative and stay inside the skill"},
      {with_path("../x"), "aux path '../x' must be relative and stay inside the skill"},
      {with_path("x..y"), "aux path 'x..y' must be relative and stay inside the skill"},
      {with_path("a\\b"), "aux path 'a\\b' must be relative and stay inside the skill"},
      {with_path("SKILL.md"), "SKILL.md is written from `description` and `body`, not as an aux file"},
      {with_path("a//b"), "aux path 'a//b': every segment must be letters, digits, '-', '_' or '.', and may not"},
      {with_path(".hidden/x"), "aux path '.hidden/x': every segment must be"},
      {with_path("sp ace"), "aux path 'sp ace': every segment must be"},
  };
  for (const auto& [skill, start] : cases) {
    auto r = skills::write_skill(bank, skill);
    ASSERT_FALSE(r) << start;
    EXPECT_TRUE(r.error().message.starts_with(start)) << r.error().message;
  }
  // Even the project's root folder must be absent, which shows that the checks run before the
  // first directory is created.
  EXPECT_FALSE(fs::exists(t / "app"));
}

TEST(SkillsLinks, LinkedFoldersSkillFilesAndAuxFilesAreRefusedOnReadAndWrite) {
  testing::TempDir t;
  const Bank bank = *skills::project_bank(t.path(), "app");
  const fs::path folder = skills::skills_folder(bank);
  testing::write_file(t / "outside/SKILL.md", "---\ndescription: \"elsewhere\"\n---\nsecret\n");
  testing::write_file(t / "outside/data.txt", "secret");
  testing::write_file(folder / "real/SKILL.md", "---\ndescription: \"real\"\n---\nbody\n");
  // These three are real folders and have to exist before links can be placed inside them;
  // folder-link is itself a link and gets no folder.
  fs::create_directories(folder / "dir-link");
  fs::create_directories(folder / "md-link");
  fs::create_directories(folder / "aux-link");
  fs::create_directory_symlink(t / "outside", folder / "folder-link");
  fs::create_symlink(t / "outside/SKILL.md", folder / "md-link/SKILL.md");
  testing::write_file(folder / "aux-link/SKILL.md", "---\ndescription: \"a\"\n---\nb\n");
  fs::create_symlink(t / "outside/data.txt", folder / "aux-link/data.txt");
  testing::write_file(folder / "dir-link/SKILL.md", "---\ndescription: \"a\"\n---\nb\n");
  fs::create_directory_symlink(t / "outside", folder / "dir-link/sub");

  // One link at each level: the skill folder, its SKILL.md, an auxiliary file and a subfolder. In
  // the last two the SKILL.md is a regular file, yet the whole skill is refused.
  const std::pair<const char*, std::string> reads[] = {
      {"folder-link", "skills/folder-link is a symlink — refusing to read through it"},
      {"md-link", "skills/md-link/SKILL.md is a symlink — refusing to read through it"},
      {"aux-link", "skills/aux-link/data.txt is a symlink — refusing to read through it"},
      {"dir-link", "skills/dir-link/sub is a symlink — refusing to read through it"},
  };
  for (const auto& [slug, sentence] : reads) {
    auto r = skills::load(bank, slug);
    ASSERT_FALSE(r) << slug;
    EXPECT_EQ(r.error().message, sentence);
  }
  // A listing leaves them out rather than reading through them.
  EXPECT_EQ(slugs_of(*skills::list(bank)), std::vector<std::string>{"real"});

  // The list is always given here, even when empty, because it is moved into the optional. The
  // first two calls therefore also ask for the removal of all auxiliary files, and must be refused
  // before that.
  auto write = [&](const char* slug, std::vector<skills::SkillFile> files) {
    return skills::write_skill(bank, skills::Skill{slug, "d", "b", std::move(files), {}, {}});
  };
  EXPECT_EQ(write("folder-link", {}).error().message, "skills/folder-link is a symlink — refusing to write through it");
  EXPECT_EQ(write("md-link", {}).error().message, "skills/md-link/SKILL.md is a symlink — refusing to write through it");
  EXPECT_EQ(write("aux-link", {{"data.txt", "x"}}).error().message,
            "'data.txt' is a symlink — refusing to write through it");
  EXPECT_EQ(write("dir-link", {{"sub/new.txt", "x"}}).error().message,
            "'sub' is a symlink — refusing to write through it");
  // The files behind the links must be unchanged, and no new one may appear there: a refusal that
  // came after a write would show up here.
  EXPECT_EQ(testing::read_file(t / "outside/SKILL.md"), "---\ndescription: \"elsewhere\"\n---\nsecret\n");
  EXPECT_EQ(testing::read_file(t / "outside/data.txt"), "secret");
  EXPECT_FALSE(fs::exists(t / "outside/new.txt"));
}

TEST(SkillsWrite, APersonsCopyOfABuiltInIsNeverTakenForAnUneditedSeed) {
  testing::TempDir t;
  const Bank bank = skills::shared_bank(t.path());
  ASSERT_TRUE(skills::remove(bank, "rez-api"));
  // The same slug as the removed built-in but a text of its own, so its hash cannot equal the
  // shipped one.
  ASSERT_TRUE(skills::write_skill(bank, skills::Skill{"rez-api", "My own API notes", "mine", {}, {}, {}}));
  // Writing it again lifts the remembered removal; the record does not call
  // the person's text a seed, so no shipped text replaces it.
  EXPECT_EQ(testing::read_file(skills::skills_folder(bank) / ".removed"), "");
  // With no entry recorded and a hash unlike the shipped one, neither branch of the seeding's
  // first pass applies, so the seeding below leaves the text alone.
  EXPECT_EQ(seeded_file(bank).find("rez-api"), nullptr);
  ASSERT_TRUE(skills::seed(bank));
  auto s = skills::load(bank, "rez-api");
  EXPECT_EQ(s->description, "My own API notes");
  EXPECT_EQ(s->body, "mine");
}

TEST(SkillsOverrides, AProjectsCopyWinsAndRevertingNeedsOne) {
  testing::TempDir t;
  // verify is also a built-in, so the same slug now exists in two banks and the project id decides
  // which copy is read.
  ASSERT_TRUE(skills::save(t.path(), std::string("app"), skills::Skill{"verify", "Project's own", "ours", {}, {}, {}}));
  auto own = skills::get(t.path(), std::string("app"), "verify");
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_TRUE(own->from_project);
  EXPECT_EQ(own->skill.description, "Project's own");
  auto shared = skills::get(t.path(), std::nullopt, "verify");
  EXPECT_FALSE(shared->from_project);
  EXPECT_EQ(shared->skill.body, skills::parse_skill_md(builtin("verify").text).body);
  // A project without an override gets the shared copy and no error; reverting in such a project
  // is refused.
  auto other = skills::get(t.path(), std::string("other"), "verify");
  EXPECT_FALSE(other->from_project);

  EXPECT_EQ(skills::revert(t.path(), std::string("other"), "verify").error().message,
            "'verify' has no override in this project — nothing to revert (the global bank's copy is what it uses)");
  // The override goes through a bank that does not seed, so the slug is not added to .removed
  // although it names a built-in.
  ASSERT_TRUE(skills::revert(t.path(), std::string("app"), "verify"));
  EXPECT_FALSE(skills::get(t.path(), std::string("app"), "verify")->from_project);
  // The shared copy is untouched and nothing was remembered as removed.
  const Bank bank = skills::shared_bank(t.path());
  EXPECT_TRUE(skills::has_skill_file(bank, "verify"));
  EXPECT_TRUE(skills::read_removed(bank).empty());
  EXPECT_EQ(skills::get(t.path(), std::string("Bad Id"), "verify").error().message,
            "project id 'Bad Id' may only contain lowercase letters, digits, '-' and '_'");
}

TEST(SkillsFolder, FollowsTheWorkspaceLayoutOfTheRoot) {
  testing::TempDir t;
  // A workspace.local.json at the root selects the split layout, with the skills below
  // "workspace"; a plain workspace.json leaves them directly under the root.
  testing::write_file(t / "split/workspace.local.json", "{}");
  testing::write_file(t / "single/workspace.json", "{}");
  EXPECT_EQ(skills::skills_folder(skills::shared_bank(t / "split")), t / "split/workspace/skills");
  EXPECT_EQ(skills::skills_folder(skills::shared_bank(t / "single")), t / "single/skills");
}

TEST(SkillsFrontMatter, ReadsTheHeaderFieldsAndKeepsTheBody) {
  struct Case {
    const char* text;
    const char* description;
    std::optional<std::string> category;
    std::vector<std::string> tags;
    const char* body;
  };
  // The last three cases hold the fallbacks. Without a header, or with one that is never closed,
  // the whole text is body. With a closed header that cannot be read, the fields stay empty but
  // the body is still taken from after the closing line.
  const Case cases[] = {
      {"---\nname: x\ndescription: \"A: b\"\ncategory: third-party\ntags: [a, \"b c\"]\n---\n\nBody\n", "A: b",
       "third-party", {"a", "b c"}, "Body\n"},
      {"---\r\ndescription: plain words\r\n---\r\nBody", "plain words", std::nullopt, {}, "Body"},
      {"no header\n", "", std::nullopt, {}, "no header\n"},
      {"---\ndescription: \"never closed\"\n", "", std::nullopt, {}, "---\ndescription: \"never closed\"\n"},
      {"---\ndescription: [unclosed\n---\nbody", "", std::nullopt, {}, "body"},
  };
  for (const auto& c : cases) {
    auto p = skills::parse_skill_md(c.text);
    EXPECT_EQ(p.description, c.description) << c.text;
    EXPECT_EQ(p.category, c.category) << c.text;
    EXPECT_EQ(p.tags, c.tags) << c.text;
    EXPECT_EQ(p.body, c.body) << c.text;
    // An absent category compares unequal to the word, so the flag is false for it.
    EXPECT_EQ(p.third_party, c.category == "third-party");
  }
}

// A tag is written between double quotes with its backslashes and quotes
// escaped, so the front matter reads it back as it was; a line break cannot
// start a new line of the front matter.
TEST(SkillsFrontMatter, TagsAreQuotedAndReadBack) {
  // Pairs of raw tag and quoted form. A backslash followed by a quote becomes six characters: the
  // opening quote, two backslashes, a backslash and a quote, and the closing quote. In the last
  // case the carriage return is dropped and the line feed becomes a space, so one space is left
  // and not two.
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a \"b\"", "\"a \\\"b\\\"\""},
      {"C:\\x", "\"C:\\\\x\""},
      {"\\\"", "\"\\\\\\\"\""},
      {"two\r\nlines", "\"two lines\""},
  };
  for (const auto& [tag, item] : cases) EXPECT_EQ(skills::tag_item(tag), item) << tag;

  skills::Skill s;
  s.slug = "x";
  s.description = "d";
  // Each tag holds a character with a meaning in the list syntax: a comma, a quote, a backslash
  // and a closing bracket. Unquoted, "a, b" would read back as two tags and "]" would end the list
  // early.
  s.tags = {"a, b", "say \"hi\"", "back\\slash", "]"};
  const std::string md = skills::render_skill_md(s);
  EXPECT_NE(md.find("\ntags: [\"a, b\", \"say \\\"hi\\\"\", \"back\\\\slash\", \"]\"]\n"), std::string::npos) << md;
  EXPECT_EQ(skills::parse_skill_md(md).tags, s.tags);
  s.tags = {};
  EXPECT_EQ(skills::render_skill_md(s).find("tags:"), std::string::npos);
}

// The JSON forms: files only when listed ([] when listed empty), the
// category always one of its two words, tags and verbatim only when there
// is something to say.
TEST(SkillForms, WhatTheJsonFormsHold) {
  using skills::Skill;
  // Collects the names in the order in which the object is walked, so the comparisons below fix
  // the order of the members as well as their presence.
  const auto keys = [](const json::Object& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o) out.push_back(k);
    return out;
  };
  Skill none{"s", "d", "b", std::nullopt, std::nullopt, {}};
  EXPECT_EQ(keys(skills::skill_json(none)), (std::vector<std::string>{"slug", "description", "body", "category"}));
  EXPECT_EQ(json::write(*skills::skill_json(none).find("category")), "\"native\"");
  Skill listed{"s", "d", "b", std::vector<skills::SkillFile>{}, std::string("third-party"), {"t"}};
  const auto full = skills::skill_json(listed);
  EXPECT_EQ(keys(full), (std::vector<std::string>{"slug", "description", "body", "files", "category", "tags"}));
  EXPECT_EQ(json::write(*full.find("files")), "[]");
  EXPECT_EQ(json::write(*full.find("category")), "\"third-party\"");
  // The documented forms and the wrong members, as a case file.
  testing::RecordCases cases;
  cases.add<Skill>("Skill");
  // The lower bound makes the test fail if the case file shrinks, so that dropped cases do not
  // pass unnoticed.
  EXPECT_GE(cases.run("src/project/skills/testdata/skill.txt"), 11);
  // A category of null is no category word.
  EXPECT_FALSE(json::read<Skill>(R"({"slug":"s","description":"d","body":"b","category":null})"));

  skills::Listed row;
  row.slug = "s";
  row.description = "d";
  EXPECT_EQ(keys(skills::row_json(row)), (std::vector<std::string>{"slug", "description", "category"}));
  // This alone makes verbatim() true, since pristine keeps its default of false; the row above had
  // neither and so showed no verbatim member.
  row.third_party = true;
  row.category = "third-party";
  row.files = {"a.md"};
  row.tags = {"t"};
  EXPECT_EQ(keys(skills::row_json(row)),
            (std::vector<std::string>{"slug", "description", "files", "category", "tags", "verbatim"}));
}

}  // namespace
}  // namespace rez
