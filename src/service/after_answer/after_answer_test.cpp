#include "service/after_answer/after_answer.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace rez::after_answer {
namespace {

TEST(AfterAnswer, DeferredWorkWaitsForTheOutermostScopeAndRunsInOrder) {
  std::string seen;
  defer([&] { seen += "now;"; });  // no scope: at once
  EXPECT_EQ(seen, "now;");
  {
    Scope answer;
    defer([&] { seen += "a;"; });
    {
      Scope inner;  // a handler run inside another's: the outer one runs it
      defer([&] {
        seen += "b;";
        defer([&] { seen += "c;"; });  // left by deferred work: after it
      });
    }
    seen += "answered;";
    defer([] { throw std::runtime_error("one job fails"); });
    defer([&] { seen += "d;"; });
    EXPECT_EQ(seen, "now;answered;");
  }
  EXPECT_EQ(seen, "now;answered;a;b;d;c;");
  defer([&] { seen += "after;"; });  // the scope is closed again
  EXPECT_EQ(seen, "now;answered;a;b;d;c;after;");
}

TEST(AfterAnswer, AScopeHoldsOnlyItsOwnThreadsWork) {
  int other = 0;
  Scope answer;
  std::thread([&] { defer([&] { ++other; }); }).join();
  EXPECT_EQ(other, 1);
}

}  // namespace
}  // namespace rez::after_answer
