// The rezdev families over the store's text formats, run as a real child process.
#include <gtest/gtest.h>
#include "base/testing/need.hpp"

#include <cstdio>
#include <filesystem>
#include <string>

#include "store/text/rezdev_runner.hpp"

namespace {

using rez::store::testing::Outcome;

// Arguments are passed as one command line, and input is what the command reads. The Outcome
// carries the exit code along with both output streams, so tests can check that errors leave the
// normal output empty.
Outcome rezdev_text_cli(const std::string& args, const std::string& input) {
  return rez::store::testing::run_rezdev(args, input);
}

class StoreTextCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before each test, since every case here depends on the built executable.
    REZ_NEED(rez::store::testing::rezdev_built(), "rezdev", "the build (scripts/build)");
  }
};

TEST_F(StoreTextCli, ParsesRendersAndRefuses) {
  // Value types have to survive: 2 stays a number beside the string a, and 1e+16 keeps its
  // exponent form.
  Outcome parsed = rezdev_text_cli("yaml parse", "id: t_1\ntags: [a, 2]\nn: 1e+16\n");
  EXPECT_EQ(parsed.code, 0);
  EXPECT_EQ(parsed.out, "{\"id\":\"t_1\",\"tags\":[\"a\",2],\"n\":1e+16}\n");

  Outcome bad = rezdev_text_cli("yaml parse", "a: 1\n  b: 2\n");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "line 2: unexpected indentation\n");
  EXPECT_EQ(bad.out, "");

  // The fields arrive as title, status, id but are written with id first. The body also gains a
  // final newline, so parsing the file gives "B\n" rather than the "B" that went in.
  Outcome rendered = rezdev_text_cli("record render tasks/t_1.md", "{\"fields\":{\"title\":\"x\",\"status\":\"open\",\"id\":\"t_1\"},\"body\":\"B\"}");
  EXPECT_EQ(rendered.code, 0);
  EXPECT_EQ(rendered.out, "---\nid: t_1\ntitle: x\nstatus: open\n---\nB\n");
  Outcome back = rezdev_text_cli("record parse", rendered.out);
  EXPECT_EQ(back.out, "{\"fields\":{\"id\":\"t_1\",\"title\":\"x\",\"status\":\"open\"},\"body\":\"B\\n\"}\n");

  EXPECT_EQ(rezdev_text_cli("record parse", "---\nid: a\n").err, "line 3: the front matter is not closed by a `---` line\n");
  EXPECT_EQ(rezdev_text_cli("rank between a0 a1", "").out, "\"a0V\"\n");
  // Keys compare as plain text: a0 is a prefix of a0G, and G, V and l rise in ASCII order, all
  // staying below a1.
  EXPECT_EQ(rezdev_text_cli("rank between a0 a1 3", "").out, "[\"a0G\",\"a0V\",\"a0l\"]\n");
  EXPECT_EQ(rezdev_text_cli("rank between a1 a0", "").err, "a1 >= a0\n");
  EXPECT_EQ(rezdev_text_cli("names slug workspaces", "").out, "{\"valid\":true}\n");
  // Refused because the part before the underscore is a Windows device name.
  EXPECT_EQ(rezdev_text_cli("names id con_1", "").out, "{\"valid\":false}\n");
  EXPECT_EQ(rezdev_text_cli("hlc parse 1735787045000-00ff-abcd1234", "").out,
            "{\"wall\":1735787045000,\"counter\":255,\"device\":\"abcd1234\",\"stamp\":\"1735787045000-00ff-abcd1234\"}\n");
  // The given stamp is far ahead of the present, so the new one keeps its wall, raises the counter
  // from 4 to 5 and takes the local device.
  Outcome tick = rezdev_text_cli("hlc tick abcd1234 9999999999999-0004-ffffffff", "");
  EXPECT_EQ(tick.out, "{\"stamp\":\"9999999999999-0005-abcd1234\"}\n");
}

// Quotes inside list items: what render writes, parse reads back, through
// the YAML family and through record files.
TEST_F(StoreTextCli, QuotesInListItemsRoundTrip) {
  // Without the C++ escapes the second item is a"b. A quote in the middle of an item needs no
  // quoting in the YAML, so both items are rendered bare.
  const std::string json = "{\"k\":[\"it's\",\"a\\\"b\"]}";
  Outcome rendered = rezdev_text_cli("yaml render", json);
  ASSERT_EQ(rendered.code, 0) << rendered.err;
  EXPECT_EQ(rendered.out, "k: [it's, a\"b]\n");
  Outcome parsed = rezdev_text_cli("yaml parse", rendered.out);
  EXPECT_EQ(parsed.code, 0) << parsed.err;
  EXPECT_EQ(parsed.out, json + "\n");

  const std::string fields = "{\"id\":\"t_1\",\"tags\":[\"it's\",\"a\\\"b\"]}";
  Outcome file = rezdev_text_cli("record render tasks/t_1.md", "{\"fields\":" + fields + ",\"body\":\"B\"}");
  ASSERT_EQ(file.code, 0) << file.err;
  EXPECT_EQ(file.out, "---\nid: t_1\ntags: [it's, a\"b]\n---\nB\n");
  Outcome back = rezdev_text_cli("record parse", file.out);
  EXPECT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(back.out, "{\"fields\":" + fields + ",\"body\":\"B\\n\"}\n");
}

}  // namespace
