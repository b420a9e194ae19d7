/*
 * Runs a table of inputs through normalise and checks the text returned or the exact refusal.
 */
#include "repo/docs_folder/docs_folder.hpp"

#include <gtest/gtest.h>

namespace rez {
namespace {

TEST(DocsFolder, NormalisedOrRefused) {
  // A wanted text starting with '!' means a refusal with the rest as its message. Inputs are
  // std::string because the NUL case needs its length given; a plain literal would stop at "do".
  const std::pair<std::string, const char*> cases[] = {
      {" docs ", "docs"},
      {".", ""},
      {"site/docs", "site/docs"},
      {std::string("do\0cs", 5), "!docsFolder may not contain a NUL byte"},
      {"/srv/docs", "!that path must be relative, not absolute"},
      {"\\docs", "!that path must be relative, not absolute"},
      {"D:\\docs", "!that path must be relative, not absolute"},
      {"docs/../..", "!that path may not contain '..'"},
      {"a\\..\\b", "!that path may not contain '..'"},
      {".git/x", "!docsFolder may not point inside '.git'"},
  };
  for (const auto& [in, want] : cases) {
    auto r = docs_folder::normalise(in);
    if (want[0] == '!') {
      ASSERT_FALSE(r) << in;
      EXPECT_EQ(r.error().message, want + 1);
    } else {
      ASSERT_TRUE(r) << in << ": " << r.error().message;
      EXPECT_EQ(*r, want);
    }
  }
}

}  // namespace
}  // namespace rez
