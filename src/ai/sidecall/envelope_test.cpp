// The side call's argument lists, envelope reading and error-stream tail.
#include "envelope.hpp"

#include <gtest/gtest.h>

#include "ai/sidecall/sidecall.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"

namespace sc = rez::sidecall;

TEST(SideCallEnvelope, ArgumentListsHaveARealEmptyToolList) {
  // The whole list is compared because order matters: each value must directly follow its option.
  const auto resume = sc::base_args("--resume", "s1", "/p/.rez/ask/mcp.json");
  const std::vector<std::string> want{"-p", "--output-format", "json", "--resume", "s1", "--tools", "",
                                      "--strict-mcp-config", "--mcp-config", "/p/.rez/ask/mcp.json"};
  EXPECT_EQ(resume, want);
  auto fresh = sc::new_session_args("s2", "/m.json", "haiku");
  ASSERT_EQ(fresh.size(), 12u);
  EXPECT_EQ(fresh[3], "--session-id");
  // Index 6 is the value of `--tools`; if the empty string were dropped, every later argument
  // would move up by one.
  EXPECT_EQ(fresh[6], "");
  EXPECT_EQ(fresh[10], "--model");
  EXPECT_EQ(fresh[11], "haiku");
}

TEST(SideCallEnvelope, ReadsAnswersAndNamesEveryRefusal) {
  // An error names the result text first, then the subtype, then "unknown error". An empty subtype
  // is still a string, so its sentence ends after the colon. Without the error flag, a document
  // that is no object, has no result or has a result that is no string gives the same one
  // sentence.
  struct Case {
    std::string out;
    std::string error;  // empty: an answer
  } cases[] = {
      {R"({"result":"","is_error":true,"subtype":"error_max_turns"})", "claude reported an error: error_max_turns"},
      {R"({"result":"","is_error":true})", "claude reported an error: unknown error"},
      {R"({"result":"rate limited","is_error":true,"subtype":"x"})", "claude reported an error: rate limited"},
      {R"({"is_error":true,"subtype":""})", "claude reported an error: "},
      {R"([1,2])", "claude's JSON envelope carried no result text"},
      {R"({"session_id":"s"})", "claude's JSON envelope carried no result text"},
      {R"({"result":42})", "claude's JSON envelope carried no result text"},
  };
  for (const auto& c : cases) {
    auto got = sc::parse_envelope(c.out);
    // An ASSERT, because the next line reads the error, which exists only when the call was
    // refused.
    ASSERT_FALSE(got) << c.out;
    EXPECT_EQ(got.error().message, c.error) << c.out;
  }

  // White space around the document is accepted, an empty session id reads as none, and a cost of
  // 0 is still reported as a cost.
  auto ok = sc::parse_envelope("  \n{\"result\":\"It is X.\",\"session_id\":\"\",\"total_cost_usd\":0}\n");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->result, "It is X.");
  EXPECT_FALSE(ok->session_id);
  ASSERT_TRUE(ok->total_cost_usd);
  EXPECT_EQ(*ok->total_cost_usd, 0.0);
  // A key the reader does not know is ignored. 0.25 has an exact binary form, so plain equality is
  // enough.
  auto full = sc::parse_envelope(R"({"result":"a","session_id":"abc","total_cost_usd":0.25,"other":1})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->session_id.value_or(""), "abc");
  EXPECT_EQ(full->total_cost_usd.value_or(-1), 0.25);
}

TEST(SideCallEnvelope, PlainTextIsQuotedUpToTwoHundredWholeBytes) {
  const std::string prefix = "claude -p answered with something other than its JSON envelope: ";
  // 300 letters are not JSON; the first 200 are quoted and the other 100 dropped.
  auto plain = sc::parse_envelope(std::string(300, 'x'));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, prefix + std::string(200, 'x'));
  // Byte 200 falls inside a three-byte character: the quote stops before it.
  auto cut = sc::parse_envelope(std::string(199, 'y') + "\u20AC and more");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, prefix + std::string(199, 'y'));
}

TEST(SideCallEnvelope, TheErrorTailIsItsLastFourHundredBytesOnOneLine) {
  // An error stream of white space alone adds nothing, not even the "stderr:" label.
  EXPECT_EQ(sc::with_stderr_tail("`claude -p` failed (exit code: 1)", " \n\t "), "`claude -p` failed (exit code: 1)");
  // 600 + 10 + 390 + 1 = 1001 bytes. Trimming takes the last line feed and leaves 1000, so the 400
  // kept start at byte 600, exactly on the line feed before "line two". The result is not trimmed
  // again, so that line feed shows as a second space after "stderr:".
  std::string err = std::string(600, 'a') + "\nline two\n" + std::string(390, 'b') + "\n";
  const std::string got = sc::with_stderr_tail("failed", err);
  const std::string tail = std::string(err.substr(err.size() - 401, 400));  // the trailing line feed is trimmed first
  std::string flat = tail;
  for (char& c : flat)
    if (c == '\n') c = ' ';
  EXPECT_EQ(got, "failed \u2014 stderr: " + flat);
  // A cut inside a character moves forward to the next whole one.
  const std::string wide = "\u00E9" + std::string(399, 'z');  // 401 bytes: the cut lands on é's second byte
  // Dropping the half character leaves 399 bytes, one fewer than the limit.
  EXPECT_EQ(sc::with_stderr_tail("m", wide), "m \u2014 stderr: " + std::string(399, 'z'));

  sc::Captured c;
  // The byte 0xFF cannot occur in UTF-8, so it must come back as one replacement character with
  // the text before it unchanged.
  c.bytes = "ok \xff";
  EXPECT_EQ(sc::captured_text(c), "ok \uFFFD");
}

namespace rez::sidecall {
namespace {

// The refused texts sit close to the pattern's edges: 500 is not a sign-in status, 4013 and
// "unauthorizedx" run on past the word boundary, and "sign in" lacks the "to", "again" or
// "required" that must follow. The accepted ones also show that case is ignored and that a colon
// may stand before the number.
TEST(SideCallSignIn, TheFailurePatternTellsSignInFromOtherFailures) {
  for (const char* yes : {"Error: 401 Unauthorized", "Please run /login", "Invalid API key", "HTTP 403", "status: 401",
                          "Sign in again", "you are NOT LOGGED IN", "authentication_error: bad key"})
    EXPECT_TRUE(sign_in_failure(yes)) << yes;
  for (const char* no : {"rate limited", "error 500", "HTTP 4013", "sign in", "unauthorizedx"})
    EXPECT_FALSE(sign_in_failure(no)) << no;
}

}  // namespace
}  // namespace rez::sidecall

namespace rez::sidecall {
namespace {

TEST(SideCallSignIn, TheDefaultBackendIsClaudeInItsOwnConfigurationFolder) {
  rez::testing::TempDir d;
  // Must be set before default_backend is called, which takes its folder from this variable; the
  // test then does not depend on the configuration of the person running it.
  rez::testing::ScopedEnv xdg("XDG_CONFIG_HOME", d.path().string());
  const Backend b = default_backend();
  EXPECT_EQ(b.program, "claude");
  EXPECT_EQ(b.folder, d / "rez-zevireru/sidecall");
}

}  // namespace
}  // namespace rez::sidecall
