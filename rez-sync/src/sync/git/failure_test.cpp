// Failure kinds, masking, credential masks and the retry wait: pure
// functions, checked as tables.
#include <gtest/gtest.h>

#include "sync/git/failure.hpp"

namespace rez::sync::git {
namespace {

using K = GitFailureKind;

// Several rows match more than one list and so pin the order of the tests. The first holds an auth
// phrase but is timed out, the second has both protected branch and non-fast-forward, and the
// third shows the hook veto falling through to Local.
TEST(SyncGitFailure, ClassifiesErrorOutput) {
  struct Case {
    const char* text;
    bool timed_out;
    K kind;
  } cases[] = {
      {"fatal: Authentication failed for 'https://h/x'", true, K::Timeout},
      {"remote: GH006: PROTECTED BRANCH hook declined\n ! [rejected] main (non-fast-forward)", false, K::Auth},
      {"! [remote rejected] main (pre-receive hook declined)\nnon-fast-forward", false, K::Local},
      {"Updates were rejected because the remote contains work (fetch first)", false, K::StaleRef},
      {"The requested URL returned HTTP 503", false, K::Server},
      {"The requested URL returned error: 429 Too Many Requests", false, K::RateLimit},
      {"ssh: connect to host h port 22: Connection refused", false, K::Offline},
      {"fatal: Could not resolve host: example.invalid", false, K::Offline},
      {"Permission denied (publickey).", false, K::Auth},
      {"", false, K::Local},
      {"fatal: not a git repository", false, K::Local},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_failure(c.text, c.timed_out), c.kind) << c.text;
}

// The list is written out again in enum order, so a kind inserted in the middle or a swapped name
// fails here.
TEST(SyncGitFailure, KindNamesAndText) {
  const char* names[] = {"offline", "auth",        "stale-ref",   "rate-limit", "server",
                         "timeout", "git-missing", "git-too-old", "local"};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(kind_name(static_cast<K>(i)), names[i]);
    EXPECT_EQ(kind_from_name(names[i]), static_cast<K>(i));
  }
  // Name lookup is case-sensitive.
  EXPECT_FALSE(kind_from_name("Local"));
  const GitError e{"push", "rejected", 1, K::StaleRef};
  EXPECT_EQ(e.text(), "git push failed (stale-ref): rejected");
}

// The rows run the three passes together, so they also show that one pass leaves the output of
// another alone. In the header rows the carriage return goes with the value while the newline
// survives.
TEST(SyncGitFailure, Redacts) {
  struct Case {
    const char* text;
    std::vector<std::string> secrets;
    const char* want;
  } cases[] = {
      {"tok abc tok", {"abc", "tok"}, "tok abc tok"},  // under 4 bytes: kept
      {"x s3cret y s3cret", {"s3cret"}, "x *** y ***"},
      {"a\nProxy-Authorization: Basic Zm9v\r\nb", {}, "a\nProxy-Authorization: ***\nb"},
      {"< Set-Cookie: a=b; cookie: c", {}, "< Set-Cookie: ***"},
      {"authorization: x", {}, "authorization: ***"},
      {"fatal: https://user:pa@ss@host.example/x/y.git not found", {}, "fatal: https://***@host.example/x/y.git not found"},
      {"see https://host.example/path and ssh://git@h:22/r 'x'", {}, "see https://host.example/path and ssh://***@h:22/r 'x'"},
      {"end://a@b", {}, "end://***@b"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text, c.secrets), c.want) << c.text;
}

// Covers the two length limits: 7 bytes give no mask, and "Basic abc" gives the whole value but
// not its 3-byte tail.
TEST(SyncGitFailure, CredentialMasks) {
  EXPECT_TRUE(credential_masks("").empty());
  EXPECT_TRUE(credential_masks("1234567").empty());
  EXPECT_EQ(credential_masks("Basic abc"), std::vector<std::string>{"Basic abc"});
  // The token is trimmed, while the whole value keeps its spaces because it must match byte for
  // byte.
  EXPECT_EQ(credential_masks("Authorization: Bearer  tok123 "),
            (std::vector<std::string>{"Authorization: Bearer  tok123 ", "tok123"}));
  EXPECT_EQ(credential_masks("token abcd"), (std::vector<std::string>{"token abcd", "abcd"}));
}

TEST(SyncGitFailure, Backoff) {
  using namespace std::chrono;
  const nanoseconds base = milliseconds(500), cap = seconds(15);
  // Jitter 0.5 makes the factor exactly 1. Doubling from 0.5 s reaches 16 s at attempt 5, where
  // the 15 s cap takes over.
  const double want[] = {0.5, 1, 2, 4, 8, 15, 15};
  for (std::uint32_t a = 0; a < 7; ++a)
    EXPECT_EQ(backoff(base, cap, a, 0.5), duration_cast<nanoseconds>(duration<double>(want[a]))) << a;
  // 2^20 ms is about 1049 s, far below the 1000-hour cap, so the equality proves the limit on the
  // exponent and not the cap.
  EXPECT_EQ(backoff(milliseconds(1), hours(1000), 25, 0.5), backoff(milliseconds(1), hours(1000), 20, 0.5));
  // Out-of-range jitter is clamped: -3 acts as 0 and gives 750 ms, and 7 acts as 0.999999, just
  // short of 1250 ms.
  EXPECT_EQ(backoff(seconds(1), seconds(10), 0, -3), milliseconds(750));
  EXPECT_LT(backoff(seconds(1), seconds(10), 0, 7), milliseconds(1250));
  EXPECT_GT(backoff(seconds(1), seconds(10), 0, 7), milliseconds(1249));
  EXPECT_EQ(backoff(seconds(0), seconds(10), 3, 0.5), nanoseconds(0));
}

}  // namespace
}  // namespace rez::sync::git
