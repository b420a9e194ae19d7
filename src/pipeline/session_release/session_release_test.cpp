/*
 * Puts a table of tag and commit pairs through check_dispatchable and compares both the verdict
 * and, for refusals, the exact message.
 */
#include "pipeline/session_release/session_release.hpp"

#include <gtest/gtest.h>

#include <string>

namespace rez::session_release {
namespace {

TEST(SessionRelease, WhatAWorkflowMayBeDispatchedWith) {
  const std::string sha(40, 'a');
  struct Case {
    std::string tag, sha;
    bool ok;
  };
  // The rows sit on the edges: tags of 80 and 81 bytes, commits of 39, 40 and 41 digits, and a
  // 'g', the first letter past the hexadecimal ones.
  const Case cases[] = {
      {"shop-v1.2.3", sha, true},
      {"shop-v1.2.3", std::string(20, 'A') + std::string(20, '9'), true},
      {std::string(80, 'v'), sha, true},
      {"", sha, false},
      {std::string(81, 'v'), sha, false},
      {"shop/v1.2.3", sha, false},
      {"shop v1", sha, false},
      {"shop-v1", std::string(39, 'a'), false},
      {"shop-v1", std::string(41, 'a'), false},
      {"shop-v1", std::string(39, 'a') + "g", false},
      {"shop-v1", "", false},
  };
  for (const Case& c : cases) {
    auto r = check_dispatchable(c.tag, c.sha);
    EXPECT_EQ(r.has_value(), c.ok) << "'" << c.tag << "' '" << c.sha << "'";
    if (!r) EXPECT_EQ(r.error().message, "the session's tag or commit is not something a workflow can be dispatched with");
  }
}

}  // namespace
}  // namespace rez::session_release
