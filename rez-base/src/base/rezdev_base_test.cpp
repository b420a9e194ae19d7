// The base helpers' rezdev families, run as the child process a developer runs.
#include <string>

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace {

rez::testing::Ran rezdev(const std::string& args, const std::string& input) {
  return rez::testing::run_shell("'" + (rez::testing::bin_dir() / "rezdev").string() + "' " + args, input);
}

TEST(RezdevBase, AnswersJsonOrTheSentence) {
  struct Case {
    const char* args;
    std::string input;
    int code;
    std::string out;  // stdout on success, stderr on failure
  } cases[] = {
      {"text validate", "a\xF1\x80", 0, "{\n  \"valid\": false,\n  \"bytes\": 3\n}\n"},
      {"text count", "a\xF1\x80\x80\xE1\x80\xC2", 0, "{\n  \"chars\": 4,\n  \"bytes\": 7\n}\n"},
      {"text lossy", "a\xED\xA0\x80", 0, "\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"\n"},
      {"text trim", "\xE3\x80\x80 x\xC2\x85", 0, "\"x\"\n"},
      {"text lower", "\xC4\xB0X", 0, "\"i\xCC\x87x\"\n"},
      {"text nfc", "e\xCC\x81", 0, "\"\xC3\xA9\"\n"},
      {"text shout", "", 1, "unknown text command 'shout'\n"},
      {"time from-secs 951782400", "", 0, "\"2000-02-29T00:00:00Z\"\n"},
      {"time parse 2024-02-31T00:00:00Z", "", 0, "1709337600000\n"},
      {"time parse 2024-05-06T07:08:09+02:00", "", 1, "'2024-05-06T07:08:09+02:00' is not an RFC 3339 UTC time\n"},
      {"paths key '\\\\?\\UNC\\Server\\Share\\x'", "", 0,
       "{\n  \"windows\": \"//server/share/x\",\n  \"native\": \"\\\\\\\\?\\\\UNC\\\\Server\\\\Share\\\\x\"\n}\n"},
      {"paths simplify '\\\\?\\C:\\con\\x'", "", 0, "\"\\\\\\\\?\\\\C:\\\\con\\\\x\"\n"},
      {"json compact", "{ \"a\" : [1, 1.0, -0] }", 0, "{\"a\":[1,1.0,-0.0]}\n"},
      {"json pretty", "{\"a\":", 1, "EOF while parsing a value at line 1 column 5\n"},
  };
  for (const auto& c : cases) {
    auto r = rezdev(c.args, c.input);
    EXPECT_EQ(r.code, c.code) << c.args << ": " << r.err;
    EXPECT_EQ(c.code == 0 ? r.out : r.err, c.out) << c.args;
  }
}

}  // namespace
