/*
 * Pins down which guards are on for given settings and which settings may be stored. The first
 * test walks the catalogue through is_on for seats or tabs and compares the joined ids with an
 * expected text, then tries the level helpers directly. The second hands off and opt-in lists to
 * check_settings and compares its message, where an empty text stands for no problem.
 */
#include "ai/guards/is_on.hpp"

#include <gtest/gtest.h>

namespace rez::guards {
namespace {

using project::guards::Level;

// A level left as nullopt falls back to the caller's default, which the first test shows to be
// Standard for seats and Minimal for tabs.
Settings settings(std::optional<Level> seats, std::optional<Level> tabs, std::vector<std::string> off = {},
                  std::vector<std::string> opt_in = {}) {
  Settings s;
  s.seats = seats;
  s.tabs = tabs;
  s.off = std::move(off);
  s.opt_in = std::move(opt_in);
  return s;
}

// Ids are joined in catalogue order, so an expected text fixes that order as well as the set of
// guards.
std::string on_list(const Settings& s, bool seats) {
  std::string out;
  for (const auto& r : catalogue())
    if (is_on(s, r.id, seats)) out += (out.empty() ? "" : " ") + std::string(r.id);
  return out;
}

TEST(GuardsIsOn, LevelsOffListsAndTheOptInDecideEachGuard) {
  struct Case {
    Settings settings;
    bool seats;
    const char* on;
  };
  // Seats and tabs read separate levels: Minimal for seats drops config-guard, stall-watch and
  // turn-typecheck, while Strict for tabs adds those three. An opted-in fact-gate is on even at
  // Minimal, so its opt-in does not depend on the level.
  const Case cases[] = {
      {Settings{}, true,
       "read-only-stop window-guard no-verify-guard config-guard stall-watch turn-typecheck project-rules"},
      {Settings{}, false, "read-only-stop window-guard no-verify-guard project-rules"},
      {settings(Level::Minimal, std::nullopt), true, "read-only-stop window-guard no-verify-guard project-rules"},
      {settings(std::nullopt, Level::Strict), false,
       "read-only-stop window-guard no-verify-guard config-guard stall-watch turn-typecheck project-rules"},
      // A stored document that turns an always-on guard off leaves it on.
      {settings(std::nullopt, std::nullopt, {"read-only-stop", "stall-watch"}), true,
       "read-only-stop window-guard no-verify-guard config-guard turn-typecheck project-rules"},
      {settings(std::nullopt, std::nullopt, {}, {"fact-gate"}), false,
       "read-only-stop window-guard no-verify-guard project-rules fact-gate"},
      // Opted in and turned off: off. Turned off alone changes nothing.
      {settings(Level::Strict, std::nullopt, {"fact-gate"}, {"fact-gate"}), true,
       "read-only-stop window-guard no-verify-guard config-guard stall-watch turn-typecheck project-rules"},
      {settings(Level::Minimal, std::nullopt, {}, {"fact-gate"}), true,
       "read-only-stop window-guard no-verify-guard project-rules fact-gate"},
  };
  for (const auto& c : cases) EXPECT_EQ(on_list(c.settings, c.seats), c.on);
  // An id outside the catalogue is simply off, not an error.
  EXPECT_FALSE(is_on(Settings{}, "no-such-guard", true));
  EXPECT_EQ(level_in_force(Settings{}, true), Level::Standard);
  EXPECT_EQ(level_in_force(Settings{}, false), Level::Minimal);
  // Surrounding spaces and capitals are accepted; an unknown word gives no value.
  EXPECT_EQ(parse_level(" Strict "), Level::Strict);
  EXPECT_FALSE(parse_level("high"));
}

TEST(GuardsIsOn, TheSettingsCheckReportsTheFirstProblemOffBeforeOptIn) {
  const std::string all =
      "read-only-stop, window-guard, no-verify-guard, config-guard, stall-watch, turn-typecheck, project-rules, fact-gate";
  struct Case {
    std::vector<std::string> off, opt_in;
    const char* problem;  // "" may be stored
  };
  // A valid entry does not hide a later bad one: config-guard passes, then window-guard is
  // reported.
  const Case cases[] = {
      {{}, {}, ""},
      {{"fact-gate"}, {}, ""},
      {{"config-guard", "stall-watch"}, {"fact-gate"}, ""},
      {{"read-only-stop"}, {}, "'read-only-stop' cannot be turned off: it is the seat's access, not a preference"},
      {{"config-guard", "window-guard"}, {}, "'window-guard' cannot be turned off: it is the seat's access, not a preference"},
      {{"nope", "read-only-stop"}, {}, "'nope' is not a guard; the guards are "},
      {{"read-only-stop"}, {"stall-watch"}, "'read-only-stop' cannot be turned off: it is the seat's access, not a preference"},
      {{}, {"stall-watch"}, "'stall-watch' cannot be opted into; only fact-gate can"},
      {{}, {"fact-gate", "nope"}, "'nope' cannot be opted into; only fact-gate can"},
  };
  for (const auto& c : cases) {
    const auto problem = check_settings(settings(std::nullopt, std::nullopt, c.off, c.opt_in));
    std::string want = c.problem;
    // A want that ends this way is only the start of the message; the full id list, fact-gate
    // included, completes it.
    if (want.ends_with("the guards are ")) want += all;
    EXPECT_EQ(problem.value_or(""), want);
  }
}

}  // namespace
}  // namespace rez::guards
