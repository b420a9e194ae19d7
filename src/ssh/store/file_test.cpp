// connections.json on disk: what reads, what is refused and left as it is,
// the permissions, and the written form.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json/record_fwd.hpp"
#include "base/testing/testing.hpp"
#include "ssh/store/file.hpp"

namespace rez::ssh_store {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the nine
// permission bits and drops the file type.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Writes each text to one path, loads it, and compares either the count of connections or the
// refusal. The texts cover the object form, the bare array, and files that are empty, cut short or
// wrong in one member.
TEST(SshStoreFile, WhatReadsAndWhatIsRefusedUntouched) {
  testing::TempDir dir;
  const fs::path file = dir / "ssh/connections.json";
  EXPECT_EQ(load(file).value(), File{});  // no file: an empty store

  // An unknown key such as "extra" is passed over, but one connection without a name refuses the
  // whole file, even when the one before it reads. An empty text is refused too, while a missing
  // file is an empty store: only the second means that nothing was saved yet.
  struct Case {
    std::string text;
    std::size_t connections;  // npos: refused
  } cases[] = {
      {"{}", 0},
      {"[]", 0},
      {"{\"version\":1,\"connections\":[{\"name\":\"A\"},{\"name\":\"B\",\"extra\":1}]}", 2},
      {"[{\"name\":\"A\"}]", 1},  // the bare array of connections
      {"", std::string::npos},
      {"{\"version\":1,\"connections\":[{\"name\":\"A\"},{\"host\":\"h\"}]}", std::string::npos},
      {"[{\"host\":\"h\"}]", std::string::npos},
      {"{\"connections\":null}", std::string::npos},
      {"{\"version\":1.5}", std::string::npos},
      {"{\"version\":1,\"connections\":[{\"name\":\"A\",\"port\":\"22\"}]}", std::string::npos},
      {"{\"version\":1,\"conn", std::string::npos},
  };
  for (const auto& c : cases) {
    testing::write_file(file, c.text);
    ::chmod(file.c_str(), 0600);
    auto got = load(file);
    if (c.connections == std::string::npos) {
      ASSERT_FALSE(got) << c.text;
      // The prefix is fixed by load; the reason after it comes from the JSON reader, so it is left
      // open here.
      EXPECT_TRUE(got.error().message.starts_with(file.string() + " cannot be read: ")) << got.error().message;
      // The text on disk is the same after the refusal, so the person can still mend it by hand.
      EXPECT_EQ(testing::read_file(file), c.text);
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message;
      EXPECT_EQ(got->connections.size(), c.connections) << c.text;
    }
  }
  // Only a name: every other member at its default.
  testing::write_file(file, "[{\"name\":\"A\"}]");
  Connection want;
  want.name = "A";
  EXPECT_EQ(load(file)->connections.at(0), want);
  testing::write_file(file, "{\"connections\":[{\"name\":\"A\",\"forwards\":[{\"id\":\"db\",\"kind\":\"remote\","
                            "\"targetHost\":\"db\",\"targetPort\":5432}]}]}");
  EXPECT_EQ(load(file)->connections.at(0).forwards.at(0),
            (ForwardSpec{"db", ForwardKind::Remote, "127.0.0.1", 0, "db", 5432, true, ""}));
}

// Covers two outcomes for a file that is not private: the owner's own is tightened during the
// load, and a link is refused without being followed or replaced.
TEST(SshStoreFile, OpenFilesAreTightenedOrRefused) {
  testing::TempDir dir;
  const fs::path file = dir / "connections.json";
  testing::write_file(file, "[]");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(load(file));
  // 0644 went in and 0600 came out, so the load itself changed the mode.
  EXPECT_EQ(mode_of(file), 0600u);
  // A link is refused, whatever it points at, and left in place.
  const fs::path link = dir / "link.json";
  fs::create_symlink(file, link);
  auto refused = load(link);
  ASSERT_FALSE(refused);
  // A link gets the same sentence as a file open to others, not the "cannot be read" one.
  EXPECT_EQ(refused.error().message, link.string() + " is readable by other users; chmod 600 it");
  EXPECT_TRUE(fs::is_symlink(link));
  // Another user's open file.
  testing::write_file(dir / "theirs.json", "[]");
  ASSERT_EQ(::chown((dir / "theirs.json").c_str(), 65534, 65534), 0);
  ::chmod((dir / "theirs.json").c_str(), 0644);
  if (::geteuid() == 0) {
    auto theirs = load(dir / "theirs.json");
    ASSERT_FALSE(theirs);
    EXPECT_EQ(theirs.error().message, (dir / "theirs.json").string() + " is readable by other users; chmod 600 it");
    EXPECT_EQ(mode_of(dir / "theirs.json"), 0644u);
  }
}

// Saves one connection with most members set, then checks the modes, the text, the way back
// through load, the order of the keys and the empty list.
TEST(SshStoreFile, SaveWritesTheWholeFileEveryMemberAndReadsBack) {
  testing::TempDir dir;
  // None of these folders exists yet, so the save has to make the whole chain.
  const fs::path file = dir / "cfg/rez-zevireru/ssh/connections.json";
  Connection c;
  c.id = "ssh_0123456789ab";
  c.name = "Web";
  c.host = "127.0.0.1";
  c.port = 2222;
  c.user = "root";
  c.auth = AuthMethod::Key;
  c.key_path = "/k/id";
  c.forwards = {{"db", ForwardKind::Local, "127.0.0.1", 0, "db", 5432, true, ""}};
  c.health = Health{5, true, "ok", 1, 2, 3, std::nullopt, "SHA256:x", 5, ssh::Probe{.kernel = "Linux"}, {}, "known"};
  c.created_at = c.updated_at = 7;
  c.version = 1;
  ASSERT_TRUE(save(file, {c}));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  const std::string text = testing::read_file(file);
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"connections\": [\n    {\n      \"id\": \"ssh_0123456789ab\",\n"))
      << text;
  // Unset optionals are written as null and not left out. "arch" is no key of the records in this
  // folder; it comes from the probe inside health, so the rule holds for nested records too.
  EXPECT_NE(text.find("\"alias\": null"), std::string::npos);
  EXPECT_NE(text.find("\"pendingKey\": null"), std::string::npos);
  EXPECT_NE(text.find("\"arch\": null"), std::string::npos);
  auto back = load(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, 1u);
  // Compares every member through the defaulted equality, so a member lost on the way out or in
  // fails here.
  EXPECT_EQ(back->connections, std::vector<Connection>{c});
  // The 22 members, in their order.
  const auto v = json::to_value(c);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  // A member added to Connection, or moved within it, has to be changed here as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "host", "port", "user", "alias", "jumps", "auth", "keyPath",
                                            "secrets", "tags", "projects", "notes", "agentAccess", "monitor",
                                            "monitorSecs", "forwards", "health", "pendingKey", "createdAt",
                                            "updatedAt", "version"}));
  // Saving an empty list replaces the earlier content and leaves a valid file with "connections":
  // [], which load takes as no connections.
  ASSERT_TRUE(save(file, {}));
  EXPECT_EQ(testing::read_file(file), "{\n  \"version\": 1,\n  \"connections\": []\n}");
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    EXPECT_EQ(e.path().filename(), "connections.json") << "a temporary file was left";
}

}  // namespace
}  // namespace rez::ssh_store
