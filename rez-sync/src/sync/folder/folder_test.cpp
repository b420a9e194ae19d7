// The folder target over real folders and real bare repositories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "sync/folder/folder.hpp"

namespace rez::sync::folder {
namespace {

using git::GitFailureKind;
using testing::read_file;
using testing::write_file;

// A failing git is recorded as a test failure without stopping the test, and gives "" here. The
// callers compare with texts such as "true", so the output has to come back without git's closing
// newline.
std::string git_out(const fs::path& dir, const std::vector<std::string>& args) {
  auto r = git::exec_text(git::GitCall(dir), args);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? *r : "";
}

TEST(FolderPrepare, MakesTheLayoutOnceAndKeepsTheMarker) {
  testing::TempDir t;
  // The folder exists already, so `make` can be false: it governs only whether a missing folder is
  // created, not whether the layout and marker are written.
  auto made = prepare(t.path(), "USB", "aaaaaaaa", false);
  ASSERT_TRUE(made) << made.error().message;
  for (const char* d : {"repos", "blobs", "locks"}) EXPECT_TRUE(fs::is_directory(t / d)) << d;
  const std::string marker = read_file(t / "rez-target.json");
  auto v = json::parse(marker);
  ASSERT_TRUE(v);
  const auto& o = v->as_object();
  // Exactly three members, with the version first. A reader can refuse a layout it does not know
  // by that number.
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o.members()[0].first, "rezTarget");
  EXPECT_EQ(o.find("rezTarget")->as_uint(), 1u);
  const std::string id = o.find("id")->as_string();
  // 14 characters: the 4 of "fld_" and 10 that tell one folder from another.
  EXPECT_EQ(id.size(), 14u);
  EXPECT_TRUE(id.starts_with("fld_"));
  EXPECT_EQ(id, made->marker_id());
  const std::string created = o.find("createdAt")->as_string();
  // 24 characters ending in Z is the length of a UTC time with milliseconds,
  // YYYY-MM-DDTHH:MM:SS.mmmZ.
  EXPECT_EQ(created.size(), 24u);
  EXPECT_TRUE(created.ends_with("Z"));
  EXPECT_TRUE(marker.starts_with("{\n  \"rezTarget\": 1,\n") && marker.ends_with("}\n")) << marker;
  // Once a sync folder, always the same one: the marker stays, the id too.
  auto again = prepare(t.path(), "Other name", "bbbbbbbb", true);
  ASSERT_TRUE(again);
  // A new id would make every target that remembers the old one take this folder for a different
  // drive. The text is compared whole below, so rewriting the marker with the same id would fail
  // too.
  EXPECT_EQ(again->marker_id(), id);
  EXPECT_EQ(read_file(t / "rez-target.json"), marker);
  EXPECT_EQ(again->describe().kind, "folder");
  EXPECT_EQ(again->describe().identity, id);
  // The name is the caller's and is not kept in the marker, so two machines may call one folder by
  // different names.
  EXPECT_EQ(again->describe().name, "Other name");
}

TEST(FolderPrepare, MissingFoldersAndBadMarkers) {
  testing::TempDir t;
  // Both a and a/b are missing. The refusal must come before anything is created; the later call
  // with `make` true then creates both levels.
  auto missing = prepare(t / "a/b", "USB", "d", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "the folder " + (t / "a/b").string() +
                                         " is not there: is the drive plugged in? (make the folder first, or ask REZ "
                                         "to make it)");
  // Offline, not Local: plugging the drive in may cure it, while a damaged marker stays damaged.
  EXPECT_EQ(missing.error().failure, GitFailureKind::Offline);
  EXPECT_TRUE(prepare(t / "a/b", "USB", "d", true));

  auto none = open(t / "nothing", "USB", "d");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message.starts_with("the folder " + (t / "nothing").string() +
                                               " is not there: is the drive plugged in? ("));
  fs::create_directories(t / "plain");
  // The folder is there but has no marker. That gets its own sentence, because an empty mount
  // point looks just like this when the drive is away.
  auto plain = open(t / "plain", "USB", "d");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, (t / "plain").string() +
                                       " is not a REZ sync folder yet, or the drive it was on is not the one plugged "
                                       "in (no rez-target.json in it)");

  // Each text is written as the marker of the same folder. Missing and repeated fields are
  // refused, and so is version 2; version 0 and the unknown field "extra" are accepted, so only a
  // higher version number shuts a reader out.
  struct Case {
    const char* marker;
    const char* starts;  // nullptr: opens
  } cases[] = {
      {"not json", "is damaged: "},
      {"{\"rezTarget\":1,\"id\":\"fld_0123456789\"}", "is damaged: missing field `createdAt`"},
      {"{\"rezTarget\":1,\"id\":\"x\",\"id\":\"y\",\"createdAt\":\"c\"}", "is damaged: duplicate field `id`"},
      {"{\"rezTarget\":2,\"id\":\"fld_0123456789\",\"createdAt\":\"c\"}", "was made by a newer REZ (sync folder version 2)"},
      {"{\"rezTarget\":0,\"id\":\"fld_0123456789\",\"createdAt\":\"c\",\"extra\":[1]}", nullptr},
  };
  for (const auto& c : cases) {
    write_file(t / "m/rez-target.json", c.marker);
    auto r = open(t / "m", "USB", "d");
    if (!c.starts) {
      EXPECT_TRUE(r) << c.marker;
      continue;
    }
    ASSERT_FALSE(r) << c.marker;
    // The text may stand anywhere in the message, which can name the folder before it.
    EXPECT_NE(r.error().message.find(c.starts), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().failure, GitFailureKind::Local);
  }
}

TEST(FolderRepos, EnsureHeadAndList) {
  testing::TempDir t;
  auto f = prepare(t / "usb", "USB", "d", true);
  ASSERT_TRUE(f);
  auto where = f->ensure_repo("p", false);
  ASSERT_TRUE(where) << where.error().message;
  const fs::path repo = t / "usb/repos/p.git";
  EXPECT_EQ(*where, repo.string());
  // With these settings git itself refuses pushes that rewrite history, delete a ref or carry
  // malformed objects, whichever machine pushes.
  for (const char* k : {"receive.denyNonFastForwards", "receive.denyDeletes", "receive.fsckObjects"})
    EXPECT_EQ(git_out(repo, {"config", k}), "true") << k;
  // Git by default refuses a push to the checked-out branch of a repository with a work tree; a
  // bare one has none.
  EXPECT_EQ(git_out(repo, {"rev-parse", "--is-bare-repository"}), "true");
  // A repository that exists is left as it is.
  git_out(repo, {"config", "receive.denyDeletes", "false"});
  // The changed setting shows that ensure_repo does not write its configuration again. It also
  // shows that a known key with another value does not stop the repository's use.
  EXPECT_EQ(*f->ensure_repo("p", false), repo.string());
  EXPECT_EQ(git_out(repo, {"config", "receive.denyDeletes"}), "false");
  // No commit on main yet: no head, not an error.
  auto h = f->head("p", false);
  // Two layers: the result succeeded, and the optional inside it is empty.
  ASSERT_TRUE(h);
  EXPECT_FALSE(*h);
  // Project q was never made. Asking for its head or location is no failure and does not create
  // it, as the list of projects below confirms.
  EXPECT_FALSE(*f->head("q", false));
  EXPECT_FALSE(*f->repo_location("q", false));
  // Push a commit from a clone; the head is that commit.
  const fs::path work = t / "work";
  fs::create_directories(work);
  // The branch is named outright because the default depends on the user's git configuration, and
  // the head is read from main.
  git_out(work, {"init", "-q", "--initial-branch=main"});
  write_file(work / "a.md", "a\n");
  git_out(work, {"add", "a.md"});
  git::GitCall c(work);
  // Without an identity the commit would fail on a machine whose git has no user set.
  c.set_identity("T", "t@x");
  ASSERT_TRUE(git::exec_checked(c, {"commit", "-q", "-m", "one"}));
  git_out(work, {"push", "-q", repo.string(), "main"});
  EXPECT_EQ(f->head("p", false)->value_or(""), git_out(work, {"rev-parse", "HEAD"}));
  // Read from the ref files, loose or packed, as git itself answers.
  git_out(repo, {"pack-refs", "--all"});
  // pack-refs has moved the ref into packed-refs and deleted the loose file, so the next head can
  // only come from the packed one.
  ASSERT_FALSE(fs::exists(repo / "refs/heads/main"));
  EXPECT_EQ(f->head("p", false)->value_or(""), git_out(work, {"rev-parse", "HEAD"}));

  // For the workspace the project text is not used as an id: "" is accepted here and refused as a
  // project below.
  ASSERT_TRUE(f->ensure_repo("", true));
  EXPECT_TRUE(fs::is_regular_file(t / "usb/repos/_workspace.git/HEAD"));
  ASSERT_TRUE(f->ensure_repo("a", false));
  // Entries the list has to pass over: a repository without HEAD, a name that is no project id
  // although its HEAD is there, and a folder without the .git ending.
  fs::create_directories(t / "usb/repos/nohead.git");
  fs::create_directories(t / "usb/repos/Bad.git");
  write_file(t / "usb/repos/Bad.git/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(t / "usb/repos/plain");
  write_file(t / "usb/repos/plain/HEAD", "x");
  // _workspace is left out as well, and a comes before p although p was made first.
  EXPECT_EQ(*f->list_projects(), (std::vector<std::string>{"a", "p"}));

  for (const char* bad : {"has space", "Caps", ""}) {
    auto r = f->ensure_repo(bad, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, std::string(bad) + " is not a project id");
    EXPECT_EQ(r.error().failure, GitFailureKind::Local);
  }
}

TEST(FolderRepos, AnUnpluggedDriveIsOffline) {
  testing::TempDir t;
  auto f = prepare(t / "usb", "USB", "d", true);
  ASSERT_TRUE(f);
  // Only the marker goes; the folder and its repos stay. Presence is judged by the marker, since
  // an empty mount point is a folder too.
  fs::remove(t / "usb/rez-target.json");
  const std::string msg =
      "the folder " + (t / "usb").string() + " is not there or is not the sync folder it was: is the drive plugged in?";
  std::vector<SyncError> errors;
  errors.push_back(f->ensure_repo("p", false).error());
  errors.push_back(f->head("p", false).error());
  errors.push_back(f->list_projects().error());
  errors.push_back(f->take_lease("p", std::chrono::seconds(300)).error());
  errors.push_back(f->announce({"p", "abc", "d"}).error());
  // 64 hex digits make a well-formed blob name, so the failure comes from the absent marker and
  // not from the name.
  errors.push_back(f->blob_size(std::string(64, 'a')).error());
  errors.push_back(f->open_notifier(std::nullopt).error());
  for (const auto& e : errors) {
    EXPECT_EQ(e.message, msg);
    EXPECT_EQ(e.failure, GitFailureKind::Offline);
  }
  // Describing the target needs no drive, so it can still be shown while it is offline.
  EXPECT_EQ(f->describe().location, (t / "usb").string());
}

TEST(FolderEvents, AnnounceRotateAndNotify) {
  testing::TempDir t;
  auto f = prepare(t / "usb", "USB", "d", true);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->announce({"p", "1111", "aaaaaaaa"}));
  // The log was new, so the whole file is one line and parses as one object.
  const std::string line = read_file(t / "usb/events.jsonl");
  auto v = json::parse(line);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (const auto& [k, val] : v->as_object().members()) keys.push_back(k);
  // The members are compared in sequence, so the order of the fields in a line is fixed as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"t", "project", "repo", "ref", "sha", "by", "at"}));
  EXPECT_EQ(v->as_object().find("repo")->as_string(), "data");
  EXPECT_TRUE(line.ends_with("}\n"));

  // Positions: a text of digits (a "+" allowed), else refused.
  EXPECT_EQ((*f->open_notifier(std::string("+12")))->position(), "12");
  // An empty text is refused, unlike no position at all, which means the end of the log.
  for (const char* bad : {"-1", "x", ""}) {
    auto r = f->open_notifier(std::string(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, std::string(bad) + " is not a position in this target's events");
  }
  // Without a position only later events count; the first wait gives the cursor at once.
  auto n = std::move(*f->open_notifier(std::nullopt));
  auto first = n->wait(std::chrono::seconds(5));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].kind, TargetChange::Kind::Cursor);
  // A position is a byte offset into events.jsonl. Starting at the end gives the length of the one
  // line announced so far.
  EXPECT_EQ((*first)[0].position, std::to_string(line.size()));
  // Running out of time is a success with no changes, and the cursor is not given a second time.
  EXPECT_TRUE(n->wait(std::chrono::milliseconds(50))->empty());
  // A line without its newline yet is not read; once whole it is.
  {
    std::ofstream out(t / "usb/events.jsonl", std::ios::app | std::ios::binary);
    // "garbage" is a whole line that is no event; the event after it still lacks its end. The next
    // wait must report neither, nor step past the start of the unfinished line.
    out << "garbage\n{\"t\":\"moved\",\"project\":\"q\",\"repo\":\"data\",\"ref\":\"main\",\"sha\":\"22\",\"by\":\"b\"";
  }
  EXPECT_TRUE(n->wait(std::chrono::milliseconds(50))->empty());
  {
    std::ofstream out(t / "usb/events.jsonl", std::ios::app | std::ios::binary);
    out << ",\"at\":\"now\"}\n";
  }
  auto moved = n->wait(std::chrono::seconds(5));
  ASSERT_TRUE(moved);
  // One change only: the garbage line was skipped without an error and without blocking what
  // follows it.
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ((*moved)[0].project, "q");
  EXPECT_EQ((*moved)[0].sha, "22");
  const auto size = fs::file_size(t / "usb/events.jsonl");
  // The position lies just past the newline, so a notifier opened with it later continues at the
  // next line.
  EXPECT_EQ((*moved)[0].position, std::to_string(size));
  EXPECT_EQ(n->position(), std::to_string(size));

  // Exactly 1 MiB stays; one byte more is rotated before the next line.
  fs::resize_file(t / "usb/events.jsonl", 1'048'576);
  // The size is checked before the line is added: at 1,048,576 bytes there is no rotation, though
  // this line takes the log past the limit.
  ASSERT_TRUE(f->announce({"p", "3333", "a"}));
  EXPECT_FALSE(fs::exists(t / "usb/events.old"));
  // This cuts the line just added down to its first byte, leaving 1 MiB and one byte, the smallest
  // size that rotates.
  fs::resize_file(t / "usb/events.jsonl", 1'048'577);
  ASSERT_TRUE(f->announce({"p", "4444", "a", true}));
  // The old log is moved whole, and the line for 4444 starts a new events.jsonl.
  EXPECT_EQ(fs::file_size(t / "usb/events.old"), 1'048'577u);
  // A log shorter than the position: the notifier starts over at 0.
  auto after = n->wait(std::chrono::seconds(5));
  ASSERT_TRUE(after);
  // The position covered three lines and the new log holds one, so the log is now the shorter.
  // Reading from 0 finds the new line; 3333 went with the rotated log and is not reported.
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].sha, "4444");
  // The fourth member of the event, true for this one, turns "data" into "workspace".
  EXPECT_EQ((*after)[0].repo, "workspace");
}

// Whoever can write to the folder can change its repositories: a program in
// hooks/ or a setting the sync did not write stops the target's use, with
// a sentence naming it.
TEST(FolderRepos, PlantedProgramsAndSettingsAreRefused) {
  testing::TempDir t;
  auto f = prepare(t / "usb", "USB", "aaaaaaaa", true);
  ASSERT_TRUE(f) << f.error().message;
  const fs::path repo = t / "usb/repos/p.git";
  // The mode is set after writing, so the umask does not decide whether git could run the file.
  auto plant = [](const fs::path& file, const std::string& text, fs::perms mode) {
    fs::create_directories(file.parent_path());
    write_file(file, text);
    fs::permissions(file, mode);
  };
  const auto exec = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;
  const auto plain = fs::perms::owner_read | fs::perms::owner_write;
  // `change` alters a freshly made repository; `refusal` is the middle of the sentence expected
  // afterwards. Git runs a hook only when it is executable and has the exact hook name, which is
  // why samples and plain files pass.
  struct Case {
    std::string what;
    std::function<void()> change;
    std::string refusal;  // empty: still used
  } cases[] = {
      {"nothing", [] {}, ""},
      {"an executable post-receive", [&] { plant(repo / "hooks/post-receive", "#!/bin/sh\ntouch x\n", exec); },
       "there is a program hooks/post-receive"},
      {"a link as a hook", [&] { fs::create_directories(repo / "hooks"); fs::create_symlink("/bin/true", repo / "hooks/update"); },
       "there is a program hooks/update"},
      {"git's own samples", [&] { plant(repo / "hooks/pre-receive.sample", "#!/bin/sh\n", exec); }, ""},
      {"a hook git cannot run", [&] { plant(repo / "hooks/post-update", "#!/bin/sh\n", plain); }, ""},
      {"a hooks path", [&] { git_out(repo, {"config", "core.hooksPath", "/tmp"}); },
       "the setting core.hookspath is in the configuration"},
      {"an fsmonitor", [&] { git_out(repo, {"config", "core.fsmonitor", "touch /tmp/x"}); },
       "the setting core.fsmonitor is in the configuration"},
      {"an include", [&] { git_out(repo, {"config", "include.path", "/tmp/c"}); },
       "the setting include.path is in the configuration"},
      {"a setting the sync writes", [&] { git_out(repo, {"config", "receive.denyDeletes", "true"}); }, ""},
  };
  for (const auto& c : cases) {
    // Each case starts from a new repository, so a hook or setting from the case before cannot
    // cause the refusal.
    fs::remove_all(repo);
    ASSERT_TRUE(f->ensure_repo("p", false)) << c.what;
    EXPECT_FALSE(fs::exists(repo / "hooks") && !fs::is_empty(repo / "hooks")) << "a new repository has no hooks";
    c.change();
    // The repository exists now, so this call creates nothing and only checks it. repo_location
    // must refuse too, or its caller would get the path unchecked.
    auto again = f->ensure_repo("p", false);
    auto located = f->repo_location("p", false);
    if (c.refusal.empty()) {
      EXPECT_TRUE(again) << c.what << ": " << again.error().message;
      EXPECT_TRUE(located) << c.what;
      continue;
    }
    ASSERT_FALSE(again) << c.what;
    // The key appears as core.hookspath although it was set as core.hooksPath: git lists section
    // and variable names in lower case.
    EXPECT_EQ(again.error().message, "the sync target USB is not used: " + c.refusal + " in " + repo.string() +
                                         ", which the sync never writes; a sync folder holds only data, so someone "
                                         "with access to the folder may have planted it. Remove it if you do not "
                                         "know it, then sync again")
        << c.what;
    EXPECT_FALSE(located) << c.what;
  }
}

}  // namespace
}  // namespace rez::sync::folder
