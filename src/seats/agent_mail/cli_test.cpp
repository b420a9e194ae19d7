// rezdev mail, run as a child process.
#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "base/testing/need.hpp"

namespace fs = std::filesystem;
using rez::testing::rezdev;

// Runs two mail subcommands with JSON on their input and compares exit codes and printed text. The
// first half checks the introduction a worker gets, with and without a branch; the second builds a
// mail file of four messages to lead and checks which of them a selection picks, printed as
// zero-based positions in the message list.
TEST(MailCli, WhereAndSelect) {
  REZ_NEED_REZDEV();
  // A worker with a worktree and no branch: the closing backtick meets the full stop.
  auto where = rezdev("mail where", R"({"name":"w5","coordinator":"coord","cwd":"/p","worktree":"/wt/w5",)"
                                    R"("startedAt":"T","state":"running"})");
  ASSERT_EQ(where.code, 0) << where.err;
  EXPECT_EQ(where.out.rfind("# Where you are\n\nYou are worker `w5`, started by `coord`. Your working directory is a "
                            "git worktree of your own, `/wt/w5`. Nothing you change there reaches the main checkout "
                            "until `coord` merges it, so commit your work on that branch.\n\n",
                            0),
            0u)
      << where.out;
  auto branch = rezdev("mail where", R"({"name":"w5","coordinator":"coord","cwd":"/p","worktree":"/wt/w5",)"
                                     R"("branch":"agent/w5","startedAt":"T","state":"running"})");
  EXPECT_NE(branch.out.find("`/wt/w5` (branch `agent/w5`). Nothing"), std::string::npos) << branch.out;

  const std::string msg = R"({"id":"m_00N","kind":"K","from":"w1","to":"lead","body":"b","at":"T","status":"S")";
  // The template has no closing brace, so an answer can still be appended. Matching K and S with
  // their quotes keeps the replacements off the keys.
  auto m = [&](char n, const char* kind, const char* status, bool answered = false) {
    std::string s = msg;
    s.replace(s.find('N'), 1, 1, n);
    s.replace(s.find("\"K\""), 3, std::string("\"") + kind + "\"");
    s.replace(s.find("\"S\""), 3, std::string("\"") + status + "\"");
    return s + (answered ? R"(,"answer":"a"})" : "}");
  };
  const std::string file = R"({"file":{"messages":[)" + m('1', "question", "delivered", true) + "," +
                           m('2', "question", "delivered") + "," + m('3', "worker_done", "delivered") + "," +
                           m('4', "question", "pending") + R"(]},"selection":)";
  // Without redeliver only the pending message 3 is picked. With it the delivered 1 and 2 come
  // back too, but not 0, which has its answer.
  struct Case {
    std::string selection, out;
  } cases[] = {
      {R"({"recipient":"lead"})", "[3]\n"},
      {R"({"recipient":"lead","redeliver":true})", "[1,2,3]\n"},
      {R"({"recipient":"lead","redeliver":true,"types":["worker_done"]})", "[2]\n"},
      {R"({"recipient":"w2","redeliver":true})", "[]\n"},
  };
  for (const auto& c : cases) {
    auto r = rezdev("mail select", file + c.selection + "}");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.selection;
  }
  // Input with neither a file nor a selection must fail.
  EXPECT_NE(rezdev("mail select", "{}").code, 0);
}
