/*
 * Checks the gate's journal through its effects: the lines read back from the file, the modes of
 * file and folder, and the warning left in the log ring. The fixture points XDG_CONFIG_HOME at a
 * temporary folder before each test, so the user's own journal is not touched. A new fixture
 * object per test also means that one test's lines cannot appear in another's count.
 */
#include "base/env/env.hpp"
#include "local/machines/journal.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "service/logs/logs.hpp"

namespace rez {
namespace {

class MachinesJournal : public ::testing::Test {
 protected:
  void SetUp() override { rez::env::set_process("XDG_CONFIG_HOME", dir.path().c_str()); }
  std::vector<std::string> lines() { return testing::read_lines(machines::gate_journal_path()); }
  testing::TempDir dir;
};

TEST_F(MachinesJournal, OneLinePerDecisionOnAMachineRoute) {
  struct Case {
    std::string path, body;
    json::Value machine, command;
  } cases[] = {
      {"/api/machines/mch_0123456789ab/exec", R"({"command":"ls -la"})", "mch_0123456789ab", "ls -la"},
      {"/api/machines/MCH_0123456789AB/exec", R"({"command":5})", nullptr, nullptr},
      {"/api/machines", "[1]", nullptr, nullptr},
      {"/api/machines/mch_0123456789ab", "", "mch_0123456789ab", nullptr},
  };
  for (const auto& c : cases) {
    // The empty body does not parse and is passed as a null pointer, while "[1]" parses but is no
    // object. Both must give a null command.
    auto body = json::parse(c.body);
    machines::journal_gate_decision("a1", "allowed", "machine:exec", "POST", c.path, body ? &*body : nullptr);
  }
  // These two calls must add nothing, which the line count below checks; "/api/machine" is one
  // letter short of the prefix.
  machines::journal_gate_decision("a1", "refused", "read:agent", "POST", "/api/terminals/x", nullptr);
  machines::journal_gate_decision("a1", "refused", "x", "POST", "/api/machine", nullptr);
  const auto got = lines();
  // Stops the test on a wrong count, since the loop uses the index of a line to find its case.
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    auto v = json::parse(got[i]);
    ASSERT_TRUE(v) << got[i];
    std::vector<std::string> keys;
    // Collected in the order found, so the comparison also fixes the order of the keys.
    for (const auto& [k, m] : v->as_object()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"at", "agent", "decision", "action", "route", "machine", "command"}));
    EXPECT_EQ(*v->find("route"), json::Value("POST " + cases[i].path));
    EXPECT_EQ(*v->find("machine"), cases[i].machine) << got[i];
    EXPECT_EQ(*v->find("command"), cases[i].command) << got[i];
  }
  struct stat file {}, folder {};
  ASSERT_EQ(::stat(machines::gate_journal_path().c_str(), &file), 0);
  ASSERT_EQ(::stat(machines::gate_journal_path().parent_path().c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(MachinesJournal, AJournalThatCannotBeWrittenIsOneWarning) {
  // A plain file where the folder should be.
  std::filesystem::create_directories(dir.path() / "rez-platform");
  testing::write_file(dir.path() / "rez-platform" / "machines", "x");
  // Removes earlier entries, so that a match below can only come from the call that follows.
  logs::clear_ring();
  machines::journal_gate_decision("a1", "asked", "machine:exec", "POST", "/api/machines/mch_0123456789ab/exec?x=1",
                                  nullptr);
  bool seen = false;
  // Only the start of the message is compared, because what follows the colon is the system's own
  // error text.
  for (const auto& e : logs::ring_snapshot())
    seen = seen || (e.scope == "machines" &&
                    e.message.starts_with("could not journal the gate's decision on POST "
                                          "/api/machines/mch_0123456789ab/exec?x=1: "));
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace rez
