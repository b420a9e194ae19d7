// The person's role files read from a real folder.
#include "seats/agent_roles/agent_roles.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/testing.hpp"

namespace rez::agent_roles {
namespace {

using testing::write_file;

// The accepted and refused lists sit on both sides of the length limit: the alphabet plus "012345"
// makes 32 characters, and one more digit makes 33.
TEST(AgentRoles, TheIdRule) {
  for (const char* ok : {"reviewer", "a", "x_1-b", "abcdefghijklmnopqrstuvwxyz012345"}) EXPECT_EQ(check_id(ok), std::nullopt) << ok;
  // The refused value is quoted in the message even when it is empty, so the first case expects
  // the text to start with ''.
  for (const char* bad : {"", "Reviewer", "1x", "-x", "a b", "a/b", "abcdefghijklmnopqrstuvwxyz0123456"})
    EXPECT_EQ(check_id(bad), "'" + std::string(bad) +
                                 "' is not a usable role id. Start with a lowercase letter, then lowercase letters, "
                                 "digits, '_' or '-', up to 32 characters — 'reviewer', 'worker'.");
}

// Each skipped file breaks one rule while the rest of it is valid, so a wrong count points to the
// rule that stopped working.
TEST(AgentRoles, ListReadsEveryRoleFileAndSkipsTheRest) {
  testing::TempDir t;
  const fs::path dir = roles_dir(t.path());
  EXPECT_EQ(dir.filename(), "agent-roles");
  EXPECT_TRUE(list(t.path()).empty()) << "no folder";
  // Written before a.json although it must come second in the result, and it carries an unknown
  // key, which must not make the role unreadable.
  write_file(dir / "b.json",
             R"({"id":"b","label":"B","profile":"codex","instructions":"Do b.","skills":[],"tools":["core"],"docFormat":"md","extra":1})");
  write_file(dir / "a.json", R"({"id":"a","label":"A","profile":"claude","instructions":"Do a.","subagent":true})");
  write_file(dir / "c.json", R"({"id":"C","label":"C","profile":"claude","instructions":"x"})");  // id rule
  write_file(dir / "d.json", R"({"id":"d","label":"D","profile":"claude"})");                     // no charter
  // "html" is not a known format word, and that alone drops the whole role.
  write_file(dir / "e.json", R"({"id":"e","label":"E","profile":"claude","instructions":"x","docFormat":"html"})");
  // The content is a valid role; only the extension keeps it out.
  write_file(dir / "g.txt", R"({"id":"g","label":"G","profile":"claude","instructions":"x"})");
  // Opening a FIFO for reading waits until a writer appears, so a plain open here would hang the
  // test.
  ASSERT_EQ(::mkfifo((dir / "f.json").c_str(), 0600), 0);  // never blocks the list
  // The target is a valid role outside the folder, so a missing "h" shows that links are not
  // followed.
  write_file(t.path() / "elsewhere.json", R"({"id":"h","label":"H","profile":"claude","instructions":"x"})");
  fs::create_symlink(t.path() / "elsewhere.json", dir / "h.json");

  const auto roles = list(t.path());
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(roles[0].id, "a");
  EXPECT_TRUE(roles[0].subagent);
  // An absent key stays unset, while the empty array of "b" becomes an empty list; the two must
  // not be merged.
  EXPECT_FALSE(roles[0].skills);
  EXPECT_EQ(roles[1].id, "b");
  EXPECT_EQ(roles[1].skills, std::vector<std::string>{});
  EXPECT_EQ(roles[1].tools, std::vector<std::string>{"core"});
  EXPECT_EQ(roles[1].doc_format, rez::agent_roles::DocFormat::Md);
  EXPECT_FALSE(roles[1].subagent);
}

TEST(AgentRoles, BuiltinEntriesOfTheReviewAndRepairRoles) {
  const struct {
    const char* id;
    bool builtin;
    // Unset means that no entry is expected, as for a custom role that shares the id "reviewer"
    // and for "worker", which is built in but has no entry.
    std::optional<std::pair<bool, bool>> want;  // read-only, not a sub-agent
  } cases[] = {
      {"reviewer", true, std::pair{true, false}},   {"verifier", true, std::pair{true, true}},
      {"build-fixer", true, std::pair{false, false}}, {"doc-keeper", true, std::pair{false, false}},
      {"release-sanitizer", true, std::pair{true, true}}, {"reviewer", false, std::nullopt},
      {"worker", true, std::nullopt},
  };
  for (const auto& c : cases) {
    Role r;
    r.id = c.id;
    r.builtin = c.builtin;
    const auto e = builtin_entry(r);
    // This has to stop the test on a mismatch, because the block below dereferences c.want
    // whenever an entry was found.
    ASSERT_EQ(e.has_value(), c.want.has_value()) << c.id;
    if (e) {
      EXPECT_EQ(e->read_only, c.want->first) << c.id;
      EXPECT_EQ(e->not_a_subagent, c.want->second) << c.id;
    }
  }
}

}  // namespace
}  // namespace rez::agent_roles
