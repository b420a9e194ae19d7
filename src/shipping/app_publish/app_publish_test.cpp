// The publish start's own texts: the acceptance line that opens a job's log
// and which bodies may start a job.
#include <gtest/gtest.h>

#include "shipping/app_publish/app_publish.hpp"

namespace rez::app_publish {
namespace {

TEST(AppPublishStart, TheAcceptanceLineIsFlaggedOnlyWhenAnItemFails) {
  EXPECT_EQ(acceptance_line(0, 0, 0), "acceptance: 0 pass, 0 fail, 0 unmarked");
  EXPECT_EQ(acceptance_line(3, 0, 2), "acceptance: 3 pass, 0 fail, 2 unmarked");
  EXPECT_EQ(acceptance_line(3, 1, 2), "!! acceptance: 3 pass, 1 fail, 2 unmarked");
}

TEST(AppPublishStart, OnlyTheDirPublishOfAPublicOrPrivateAppStarts) {
  const PublishBody fine[] = {{}, {std::string("private"), std::string("dir"), std::string("auto")},
                              {std::string("public"), std::nullopt, std::nullopt}};
  for (const PublishBody& b : fine) EXPECT_EQ(body_refusal(b), std::nullopt);
  // Visibility is read first, and a value is quoted with its escapes.
  auto no = body_refusal({std::string("pub\"lic"), std::string("recipe"), std::nullopt});
  EXPECT_EQ(no.value_or(""), R"(visibility must be "public" or "private", not "pub\"lic")");
  no = body_refusal({std::nullopt, std::string("dir"), std::string("")});
  EXPECT_TRUE(no.value_or("").starts_with(R"(gate "" is not accepted)"));
}

}  // namespace
}  // namespace rez::app_publish
