/*
 * Drives the failure table through real throws and checks both the counts and what reaches the
 * sink. The fixture installs record() as the sink and empties the list of reports before each
 * test, but the tallies last for the whole process. Each test therefore uses scope names of its
 * own, or compares with a count taken beforehand. Tests that need a misbehaving sink swap it in
 * themselves, and TearDown returns to standard error.
 */
#include "base/fault/fault.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace rez::fault {
namespace {

struct Seen {
  std::string scope, message;
};
// The sink is a plain function pointer and can carry no state, so the reports go to this shared
// list.
std::vector<Seen>& seen_fault() {
  static std::vector<Seen> v;
  return v;
}
void record(std::string_view scope, std::string_view message) { seen_fault().push_back({std::string(scope), std::string(message)}); }

class Fault : public ::testing::Test {
 protected:
  void SetUp() override {
    seen_fault().clear();
    set_sink(&record);
  }
  void TearDown() override { set_sink(nullptr); }
};

// Throws a copy of e with type E, so each type a catch site may meet can be tried. caught() has to
// run inside the handler, where the exception is still current.
template <class E>
std::string throw_and_catch(std::string_view scope, E e) {
  try {
    throw e;
  } catch (...) {
    return caught(scope);
  }
}

TEST_F(Fault, EachScopeReportsItsFirstFailureAndCountsEveryOne) {
  struct Case {
    const char* scope;
    std::string (*raise)(std::string_view);
    const char* what;
  };
  // Only the runtime_error derives from std::exception. The int and the text, thrown as const
  // char*, have no what() and give the general wording.
  const Case cases[] = {
      {"t.std", [](std::string_view s) { return throw_and_catch(s, std::runtime_error("disk on fire")); }, "disk on fire"},
      {"t.int", [](std::string_view s) { return throw_and_catch(s, 42); }, "an unknown failure"},
      {"t.text", [](std::string_view s) { return throw_and_catch(s, "a bare text"); }, "an unknown failure"},
  };
  for (const auto& c : cases) {
    // The text is returned on all three rounds, although only the first is reported.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.raise(c.scope), c.what) << c.scope;
    EXPECT_EQ(count(c.scope), 3u) << c.scope;
  }
  ASSERT_EQ(seen_fault().size(), 3u) << "one report per scope";
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen_fault()[i].scope, cases[i].scope);
    EXPECT_EQ(seen_fault()[i].message, std::string("caught: ") + cases[i].what);
  }
  // The table may also hold scopes from other tests, so the entry is searched for and its position
  // is not assumed.
  bool listed = false;
  for (const auto& t : tallies())
    if (t.scope == "t.std") listed = t.count == 3 && t.first == "disk on fire";
  EXPECT_TRUE(listed);
  EXPECT_EQ(count("t.never"), 0u);
}

TEST_F(Fault, ATaskEndingInAFailureIsCaughtThroughItsCompletion) {
  auto done = report("t.task");
  // A null exception_ptr means the task ended well and must not even be counted.
  done(nullptr);
  done(nullptr, 7);  // a task with a value that ended well
  EXPECT_EQ(count("t.task"), 0u);
  // The trailing 0 stands for a task's value, which the handler accepts and ignores.
  done(std::make_exception_ptr(std::logic_error("task broke")), 0);
  EXPECT_EQ(count("t.task"), 1u);
  ASSERT_EQ(seen_fault().size(), 1u);
  EXPECT_EQ(seen_fault()[0].message, "caught: task broke");
}

// Throws instead of recording, so the first half of the next test leaves the list of reports
// empty.
void failing_sink(std::string_view, std::string_view) { throw std::runtime_error("the sink broke"); }
void reporting_sink(std::string_view scope, std::string_view message) {
  record(scope, message);
  // A sink that itself catches a failure (the log writer does) must not loop.
  try {
    throw std::runtime_error("inside");
  } catch (...) {
    caught("t.inside-sink");
  }
}

TEST_F(Fault, AFailureInsideTheSinkIsOnlyCounted) {
  set_sink(&failing_sink);
  // The sink's own exception must not replace the original text: "x" still comes back.
  EXPECT_EQ(throw_and_catch("t.sink-fails", std::runtime_error("x")), "x");
  EXPECT_EQ(count("t.sink-fails"), 1u);
  // noted() catches what the sink threw and counts it under this scope, without calling the sink
  // again.
  EXPECT_EQ(count("fault sink"), 1u);

  set_sink(&reporting_sink);
  throw_and_catch("t.sink-reports", std::runtime_error("y"));
  EXPECT_EQ(count("t.inside-sink"), 1u);
  // Two failures were counted, "y" and "inside", but only "y" was raised outside the sink.
  ASSERT_EQ(seen_fault().size(), 1u) << "the failure inside the sink is not reported again";
  EXPECT_EQ(seen_fault()[0].scope, "t.sink-reports");
}

// record() has no lock of its own. That is enough here because tally() answers "first" to just one
// of the threads, so a single report is written.
TEST_F(Fault, ThreadsCountIntoOneTally) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([] {
      for (int j = 0; j < 100; ++j) throw_and_catch("t.threads", std::runtime_error("t"));
    });
  for (auto& t : ts) t.join();
  // 8 threads with 100 throws each; a lost update would leave fewer than 800.
  EXPECT_EQ(count("t.threads"), 800u);
  EXPECT_EQ(seen_fault().size(), 1u);
}

TEST(FaultAssert, ABrokenInvariantAbortsNamingItself) {
  int rows = 3;
  REZ_ASSERT(rows == 3, "never fires");
  // EXPECT_DEATH runs the statement in a child process and matches the pattern against its
  // standard error, so the abort does not end the test run.
  EXPECT_DEATH(REZ_ASSERT(rows == 4, "the route table has two rows for one path"),
               "assertion failed: rows == 4 .*fault_test.cpp:[0-9]+.*: the route table has two rows for one path");
}

TEST_F(Fault, ABugIsCountedAndReportedOnceInARelease) {
  // "bug" is shared by every REZ_BUG in the process, so the test checks how far the count rises,
  // not its total.
  const auto before = count("bug");
#ifdef NDEBUG
  // Holds the number of the line after this one, where REZ_BUG expands __LINE__; the two lines
  // must stay next to each other.
  const int at = __LINE__ + 1;
  for (int i = 0; i < 2; ++i) REZ_BUG("a view row without its table");
  EXPECT_EQ(count("bug"), before + 2);
  // The report goes out only if no earlier bug has used up the scope's first one.
  if (before == 0) {
    ASSERT_EQ(seen_fault().size(), 1u);
    EXPECT_EQ(seen_fault()[0].scope, "bug");
    EXPECT_TRUE(seen_fault()[0].message.ends_with("fault_test.cpp:" + std::to_string(at) + ": a view row without its table"))
        << seen_fault()[0].message;
  }
#else
  EXPECT_DEATH(REZ_BUG("a view row without its table"), "assertion failed: a bug .*: a view row without its table");
  // In a debug build the abort happens in the child and skips the tally, so the count here does
  // not move.
  EXPECT_EQ(count("bug"), before);
#endif
}

}  // namespace
}  // namespace rez::fault
