// Whole sync turns against stored targets through rezdev: a folder target
// two roots share, and a git target on another computer reached over a real
// sshd on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/need.hpp"
#include "sync/git/git.hpp"
#include "sync/gitremote/ssh_fixture.hpp"

namespace rez::sync::targets {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// A git failure comes back as text, so a failed comparison prints git's reason next to the
// expected value.
std::string git_text_target_sync(const fs::path& dir, const std::vector<std::string>& args) {
  auto r = git::exec_text(git::GitCall(dir), args);
  return r ? *r : "error: " + r.error().text();
}

// Uses EXPECT, since gtest's ASSERT macros cannot return from a function with a value. Output that
// does not parse yields null after the failure is recorded.
json::Value ok_json(const testing::Ran& r) {
  EXPECT_EQ(r.code, 0) << r.err;
  auto v = json::parse(r.out);
  EXPECT_TRUE(v) << r.out;
  return v ? *v : json::Value(nullptr);
}

// A project folder adopted as a data repository by device `dev`.
void make_project(const fs::path& folder, const std::string& dev) {
  write_file(folder / "rez.json", "{\"id\":\"p\"}\n");
  write_file(folder / "tasks/t1.md", "---\nid: t1\ntitle: One\n---\n");
  ok_json(testing::rezdev("sync adopt " + folder.string() + " p --device " + dev + " --person Ann"));
}

// One story in order: root ra fills the folder, root rc clones from it, then the folder is swapped
// for another. Each stage uses the ids and commits left by the one before.
TEST(TargetSync, AFolderTwoRootsShare) {
  testing::TempDir t;
  make_project(t / "ra/p", "aaaaaaaa");
  const std::string usb = (t / "usb").string();
  // Nothing has made the usb folder yet, hence "create". The same body serves root rc later, when
  // the folder already exists.
  const std::string body = R"({"kind":"folder","name":"USB","location":")" + usb + R"(","create":true})";
  const auto added = ok_json(testing::rezdev("sync target add " + (t / "ra").string() + " --device aaaaaaaa", body));
  const std::string tid = added.as_object().find("id")->as_string();

  const auto synced =
      ok_json(testing::rezdev("sync target sync " + (t / "ra").string() + " " + tid + " p --device aaaaaaaa"));
  const auto& o = synced.as_object();
  EXPECT_EQ(o.find("kind")->as_string(), "Synced");
  EXPECT_TRUE(o.find("pushed")->as_bool());
  EXPECT_TRUE(o.find("event_recorded")->as_bool());
  const fs::path bare = t / "usb/repos/p.git";
  // With these set, git refuses pushes that rewrite or delete a branch in the shared repository,
  // and checks incoming objects.
  for (const char* k : {"receive.denyNonFastForwards", "receive.denyDeletes", "receive.fsckObjects"})
    EXPECT_EQ(git_text_target_sync(bare, {"config", k}), "true") << k;
  EXPECT_EQ(git_text_target_sync(bare, {"rev-parse", "main"}), git_text_target_sync(t / "ra/p", {"rev-parse", "HEAD"}));
  const std::string events = read_file(t / "usb/events.jsonl");
  // One newline means one event, which is also what lets the whole file be parsed below as a
  // single JSON value.
  EXPECT_EQ(std::count(events.begin(), events.end(), '\n'), 1);
  std::vector<std::string> keys;
  const auto event = json::parse(events);
  ASSERT_TRUE(event) << events;
  for (const auto& [k, v] : event->as_object().members()) keys.push_back(k);
  // The whole list is compared, so an added, missing or reordered member fails the test.
  EXPECT_EQ(keys, (std::vector<std::string>{"t", "project", "repo", "ref", "sha", "by", "at"}));
  EXPECT_TRUE(fs::is_empty(t / "usb/locks"));  // the lease went back

  // Nothing new: a second turn pushes nothing.
  const auto again =
      ok_json(testing::rezdev("sync target sync " + (t / "ra").string() + " " + tid + " p --device aaaaaaaa"));
  // Only the Synced form of the answer has a "pushed" member, so this also expects a turn with
  // nothing new to answer Synced rather than Unchanged.
  EXPECT_FALSE(again.as_object().find("pushed")->as_bool());

  // Another root adds the same folder (the same marker) and brings the project in.
  const auto added_c = ok_json(testing::rezdev("sync target add " + (t / "rc").string() + " --device cccccccc", body));
  // The marker belongs to the folder and must match between roots; each root's own target id is
  // read separately for the commands that follow.
  EXPECT_EQ(added_c.as_object().find("marker")->as_string(), added.as_object().find("marker")->as_string());
  const std::string tid2 = added_c.as_object().find("id")->as_string();
  const auto cloned =
      ok_json(testing::rezdev("sync target clone " + (t / "rc").string() + " " + tid2 + " p --device cccccccc"));
  const fs::path rc = t / "rc/p";
  // The clone leaves no configured git remote, yet the next check finds a tracking ref under the
  // name rez- plus the target id, level with HEAD.
  EXPECT_EQ(git_text_target_sync(rc, {"remote"}), "");
  EXPECT_EQ(git_text_target_sync(rc, {"rev-parse", "refs/remotes/rez-" + tid2 + "/main"}), git_text_target_sync(rc, {"rev-parse", "HEAD"}));
  EXPECT_EQ(read_file(rc / "tasks/t1.md"), read_file(t / "ra/p/tasks/t1.md"));
  // The first clone made rc/p, so a repeat has to stop with an error instead of writing into it.
  auto twice = testing::rezdev("sync target clone " + (t / "rc").string() + " " + tid2 + " p --device cccccccc");
  EXPECT_EQ(twice.code, 1);
  EXPECT_EQ(twice.err, "this machine already has a project called p\n");

  // Another stick at the same path is refused before anything is sent.
  fs::rename(t / "usb", t / "usb-real");
  // With the real folder moved away, a third root creates a fresh one at the same path. No
  // --device is given, so the device id comes from that root's machine database.
  auto made = testing::rezdev("sync target add " + (t / "rx").string(),
                              R"({"kind":"folder","name":"Other","location":")" + usb + R"(","create":true})");
  // Stops here on failure: without the replacement in place, the refusal below could come from a
  // missing folder instead of a different one.
  ASSERT_EQ(made.code, 0) << made.err;
  auto refused = testing::rezdev("sync target sync " + (t / "ra").string() + " " + tid + " p --device aaaaaaaa");
  EXPECT_EQ(refused.code, 1);
  // The message uses the name ra stored, USB, and not the name Other given to the replacement.
  EXPECT_NE(refused.err.find("is not the one you added as USB"), std::string::npos) << refused.err;
}

// The same adopt, add and sync steps as for the folder, with the repository reached through ssh.
TEST(TargetSync, AGitTargetOverSsh) {
  testing_ssh::SshServer server;
  REZ_NEED_PROGRAM("sshd", "openssh-server");
  REZ_NEED(server.ok(), "a running sshd", "the Debian package openssh-server");
  testing::TempDir t;
  make_project(t / "ra/p", "aaaaaaaa");
  fs::create_directories(t / "place");
  const std::string body = "{\"kind\":\"git\",\"name\":\"Box\",\"location\":\"ssh://" + server.user() + "@127.0.0.1:" +
                           std::to_string(server.port()) + (t / "place").string() + "\",\"ssh\":{\"identityFile\":\"" +
                           server.key().string() + "\",\"knownHostsFile\":\"" + server.known_hosts().string() + "\"}}";
  const auto added = ok_json(testing::rezdev("sync target add " + (t / "ra").string() + " --device aaaaaaaa", body));
  const std::string tid = added.as_object().find("id")->as_string();
  const auto synced =
      ok_json(testing::rezdev("sync target sync " + (t / "ra").string() + " " + tid + " p --device aaaaaaaa"));
  EXPECT_TRUE(synced.as_object().find("pushed")->as_bool()) << json::write(synced);
  // The server runs on this machine, so the test can open the pushed repository by its path and
  // compare commits without going through ssh.
  EXPECT_EQ(git_text_target_sync(t / "place/repos/p.git", {"rev-parse", "main"}), git_text_target_sync(t / "ra/p", {"rev-parse", "HEAD"}));
}

}  // namespace
}  // namespace rez::sync::targets
