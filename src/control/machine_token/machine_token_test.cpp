/*
 * Exercises the token's sources, its storage and the random helpers against real files and the
 * process environment. Some tests use the per-user secrets file and others a temporary folder
 * passed to ensure, so the first kind must leave the shared file and the MACHINE_TOKEN variable in
 * a state the others can start from. Unless a test sets it, the variable has to be absent, because
 * ensure would return its value before looking at the file's entry.
 */
#include "base/env/env.hpp"
#include "control/machine_token/machine_token.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::machine_token {
namespace {

// Walks the order of precedence on one file: file alone, environment over file, blank environment,
// blank entry, then no file. The file is removed at the end because a later test expects ensure to
// make a token at this same path.
TEST(MachineToken, EnvironmentBeforeTheSecretsFile) {
  auto file = secrets_file();
  testing::write_file(file, R"({"OTHER":"x","MACHINE_TOKEN":"file-token"})");
  EXPECT_TRUE(matches("file-token"));
  // One candidate is a byte short and the next differs only in its last byte, so both the length
  // check and the full comparison are covered.
  EXPECT_FALSE(matches("file-toke"));
  EXPECT_FALSE(matches("file-tokem"));
  EXPECT_FALSE(matches(""));
  rez::env::set_process("MACHINE_TOKEN", "env-token");
  EXPECT_TRUE(matches("env-token"));
  // The environment replaces the file's token; the two are not accepted side by side.
  EXPECT_FALSE(matches("file-token"));
  rez::env::set_process("MACHINE_TOKEN", " \t");  // blank counts as absent
  EXPECT_TRUE(matches("file-token"));
  rez::env::unset_process("MACHINE_TOKEN");
  // An entry of spaces counts as none, so current is empty although the key exists.
  testing::write_file(file, R"({"MACHINE_TOKEN":"  "})");
  EXPECT_FALSE(current());
  std::filesystem::remove(file);
  EXPECT_FALSE(current());
}

// Starts from a file with an unrelated entry, so that storing the token is shown to merge into the
// file and not replace it.
TEST(MachineToken, EnsureMakesAnOwnerOnlyEntryAndKeepsTheRest) {
  testing::TempDir dir;
  auto file = dir / "cfg/secrets.json";
  testing::write_file(file, R"({"R2_BUCKET":"b"})");
  auto made = ensure(file);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_FALSE(made->store_error);
  EXPECT_EQ(made->token.size(), 64u);
  EXPECT_EQ(lookup("MACHINE_TOKEN", file), made->token);
  EXPECT_EQ(lookup("R2_BUCKET", file), "b");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The second call finds the stored entry and returns it, which is what keeps a token stable
  // across restarts.
  auto again = ensure(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->token, made->token);

  // A file that is not an object is not overwritten; the token still serves.
  auto broken = dir / "other/secrets.json";
  // Valid JSON, but a list has no place for an entry, so ensure reports store_error and leaves the
  // bytes alone.
  testing::write_file(broken, "[1,2]");
  auto b = ensure(broken);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->store_error);
  EXPECT_EQ(testing::read_file(broken), "[1,2]");
}

// An unusable file is not a failed ensure: the result holds a fresh token and store_error explains
// why it was not stored.
TEST(MachineToken, ASecretsFileThatCannotBeUsedIsNamedAndLeftAsItIs) {
  testing::TempDir dir;
  const std::string good = R"({"MACHINE_TOKEN":"abc","R2_BUCKET":"b"})";
  // This target holds a usable token and is made owner-only below, so the link case is refused for
  // being a link and not for what it points to.
  testing::write_file(dir / "good.json", good);
  ::chmod((dir / "good.json").c_str(), 0600);
  // A plain file that later stands where a folder is expected, which makes the system answer "Not
  // a directory".
  testing::write_file(dir / "a-file", "x");
  struct Case {
    std::string name;
    std::string content;  // "->": a symbolic link to good.json
    std::string error;    // what store_error holds after the file's name
  } cases[] = {
      {"truncated", "{\"MACHINE_TOKEN\": \"ab", " is not JSON ("},
      {"list", "[1,2]", " is not a JSON object; it is left as it is: mend it or move it away, then start kivd again"},
      {"link", "->", " is a symbolic link, so it is not used; keep it as a plain file of your own, readable by you alone"},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder, since the file name has to be the same in all of them.
    auto file = dir / c.name / "secrets.json";
    std::filesystem::create_directories(file.parent_path());
    if (c.content == "->")
      std::filesystem::create_symlink(dir / "good.json", file);
    else
      testing::write_file(file, c.content);
    auto made = ensure(file);
    ASSERT_TRUE(made) << c.name;
    ASSERT_TRUE(made->store_error) << c.name;
    // Only the beginning is compared, because the JSON parser's own detail follows the bracket in
    // the truncated case.
    EXPECT_TRUE(made->store_error->starts_with(file.string() + c.error)) << *made->store_error;
    EXPECT_EQ(made->token.size(), 64u);
    // The truncated text and the link target both contain a token, and neither may leak through
    // lookup.
    EXPECT_FALSE(lookup("MACHINE_TOKEN", file)) << c.name << ": nothing from it is used";
    if (c.content == "->")
      EXPECT_TRUE(std::filesystem::is_symlink(file));
    else
      EXPECT_EQ(testing::read_file(file), c.content) << c.name;
  }
  // Writing through the link would have changed this file, so its text is checked as well as the
  // link itself.
  EXPECT_EQ(testing::read_file(dir / "good.json"), good);

  // A place that cannot be read: the sentence says what to do.
  auto nowhere = ensure(dir / "a-file/secrets.json");
  ASSERT_TRUE(nowhere);
  ASSERT_TRUE(nowhere->store_error);
  EXPECT_EQ(*nowhere->store_error, (dir / "a-file/secrets.json").string() +
                                       " cannot be read (Not a directory), so it is not used; keep it as a plain file "
                                       "of your own, readable by you alone (mode 0600)");

  // Another user's file (only root can make one).
  if (::geteuid() == 0) {
    auto theirs = dir / "theirs/secrets.json";
    testing::write_file(theirs, good);
    // The test runs as root here, so any other owner makes the file foreign; 65534 is the uid the
    // message must name.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    auto t = ensure(theirs);
    ASSERT_TRUE(t && t->store_error);
    EXPECT_TRUE(t->store_error->starts_with(theirs.string() + " belongs to another user (uid 65534)")) << *t->store_error;
    EXPECT_EQ(testing::read_file(theirs), good);
  }
}

// The two kinds of note are independent: a case can give none, either one, or both, with the mode
// note first because ensure adds it straight after reading.
TEST(MachineToken, ALooseFileIsTightenedAndATokenWithWhiteSpaceIsUsedAsStoredAndNamed) {
  testing::TempDir dir;
  struct Case {
    std::string token;
    unsigned mode;
    std::vector<std::string> notes;  // after the file's name
  } cases[] = {
      {"abc", 0600, {}},
      {"abc", 0644, {" was readable by others; its mode is now 0600"}},
      {" abc\t", 0600, {" has white space around it; it is used as stored, white space included"}},
      {"abc\n", 0604, {" was readable by others; its mode is now 0600", " has white space around it;"}},
  };
  // The counter names a new folder for each case, so no mode or text carries over from the case
  // before.
  int n = 0;
  for (const auto& c : cases) {
    auto file = dir / std::to_string(++n) / "secrets.json";
    // The JSON writer escapes the tab and the newline, so the file stays valid while the decoded
    // token keeps them.
    const std::string text = json::write(json::Value(json::Object{{"MACHINE_TOKEN", c.token}}));
    testing::write_file(file, text);
    ::chmod(file.c_str(), c.mode);
    auto made = ensure(file);
    ASSERT_TRUE(made);
    EXPECT_FALSE(made->store_error);
    EXPECT_EQ(made->token, c.token) << "the token is used as stored";
    EXPECT_EQ(lookup("MACHINE_TOKEN", file), c.token);
    ASSERT_EQ(made->notes.size(), c.notes.size()) << n;
    // Notes are matched by position, which also fixes their order. The size assertion above keeps
    // the index within made->notes.
    for (std::size_t i = 0; i < c.notes.size(); ++i) {
      const std::string& note = made->notes[i];
      const bool about_file = note.starts_with(file.string()) || note.starts_with("the MACHINE_TOKEN in " + file.string());
      EXPECT_TRUE(about_file) << note;
      EXPECT_NE(note.find(c.notes[i]), std::string::npos) << note;
    }
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A rewrite of the file could lose entries or formatting, so the text must be byte for byte
    // the same after tightening.
    EXPECT_EQ(testing::read_file(file), text) << "only the mode changes";
  }
}

}  // namespace
}  // namespace rez::machine_token

namespace rez::machine_token {
namespace {

// Zero bytes is a valid request and gives an empty string, not an error.
TEST(MachineTokenRandom, HexIsTwoLowercaseDigitsPerByteAndBytesVary) {
  EXPECT_EQ(random_hex(0), "");
  EXPECT_EQ(random_bytes(0), "");
  // The sizes run from a single byte to 300, well past the 32 that the tokens use.
  for (std::size_t n : {1u, 16u, 32u, 300u}) {
    const std::string h = random_hex(n);
    EXPECT_EQ(h.size(), 2 * n);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    EXPECT_EQ(random_bytes(n).size(), n);
  }
  // Two equal draws of 256 bits are so unlikely that equality would mean the source repeats
  // itself.
  EXPECT_NE(random_hex(32), random_hex(32));
}

// Follows one file through a first start, a restart, an edit by hand and an override from the
// environment. The file must hold no token at the beginning, or the length check would meet an old
// value.
TEST(MachineToken, AFirstStartStoresATokenTheNextKeepsAndAChangedFileIsSeenAtOnce) {
  rez::env::unset_process("MACHINE_TOKEN");
  auto made = ensure(secrets_file());
  ASSERT_TRUE(made && !made->store_error);
  EXPECT_EQ(made->token.size(), 64u);
  EXPECT_TRUE(matches(made->token));
  EXPECT_EQ(ensure(secrets_file())->token, made->token);
  // Replaced by hand while the service runs: the new token is the one.
  const std::string other(64, 'e');
  // The replacement has 64 characters like the made token, so a stale result cannot be told apart
  // by length alone.
  testing::write_file(secrets_file(), R"({"MACHINE_TOKEN":")" + other + "\"}");
  EXPECT_TRUE(matches(other));
  EXPECT_FALSE(matches(made->token));
  // From the environment: accepted, nothing written.
  rez::env::set_process("MACHINE_TOKEN", "env-token");
  auto env = ensure(secrets_file());
  EXPECT_EQ(env->token, "env-token");
  // The hand-written token is still in the file, so the environment's value was not stored over
  // it.
  EXPECT_NE(testing::read_file(secrets_file()).find(other), std::string::npos);
  rez::env::unset_process("MACHINE_TOKEN");
}

}  // namespace
}  // namespace rez::machine_token
