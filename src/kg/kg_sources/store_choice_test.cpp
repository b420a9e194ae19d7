/*
 * Checks how DOZ_IRODAZ and REZ_DEV together decide which reason old_store_reason() gives for the
 * old stores, or that it gives none.
 */
#include "kg/link/store_choice.hpp"

#include <gtest/gtest.h>

#include "base/testing/scoped_env.hpp"

namespace rez::link {
namespace {

TEST(KgStoreChoice, TheTwoVariablesDecide) {
  const std::string off = "DOZ_IRODAZ is off: this run keeps the knowledge graph on its old stores.";
  const std::string dev =
      "A development run (REZ_DEV) keeps the knowledge graph on its old stores; DOZ_IRODAZ=on gives it the daemon.";
  // An unknown word such as "maybe" leaves the choice to REZ_DEV, while a known one wins over it:
  // "0" with "yes" gives the off text.
  struct Case {
    std::optional<std::string> doz, dev;
    std::optional<std::string> want;
  } cases[] = {{" OFF ", std::nullopt, off}, {"On", "1", std::nullopt},  {"maybe", "yes", dev},
               {"maybe", std::nullopt, std::nullopt}, {std::nullopt, std::nullopt, std::nullopt},
               {std::nullopt, "true", dev},   {"0", "yes", off}};
  for (const auto& c : cases) {
    rez::testing::ScopedEnv a("DOZ_IRODAZ", c.doz), b("REZ_DEV", c.dev);
    EXPECT_EQ(old_store_reason(), c.want) << c.doz.value_or("<unset>") << " / " << c.dev.value_or("<unset>");
  }
}

}  // namespace
}  // namespace rez::link
