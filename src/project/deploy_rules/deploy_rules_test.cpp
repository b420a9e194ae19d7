/*
 * Pins the exact sentences of check_targets by starting from targets that pass and breaking them
 * one rule at a time. The wording is compared in full, so a changed message, limit or list of
 * kinds needs a change here too. Most cases hold a single mistake, which keeps the expected
 * sentence independent of the order of the checks.
 */
#include "project/deploy_rules/deploy_rules.hpp"

#include <gtest/gtest.h>

namespace rez {
namespace {

using deployments::Target;

// Returns an empty string for an accepted list, so passing and failing lists can be compared in
// the same way.
std::string first_failure(std::vector<Target> ts) {
  auto st = deployments::check_targets(ts);
  return st ? "" : st.error().message;
}

TEST(DeployTargets, FirstFailureInOrder) {
  const Target good{"web", "pages", "site", "https://example.com", "prod", std::nullopt};
  // Between them the two valid targets set each optional field: the first has a url and an env,
  // this one a path, which the pages kind may not have.
  const Target app{"app", "this-machine", "my-app", std::nullopt, std::nullopt, "apps/web"};
  EXPECT_EQ(first_failure({good, app}), "");

  // Takes the target by value, so an edit changes a copy and the shared valid targets stay intact
  // for the next case.
  auto with = [](Target t, auto edit) {
    edit(t);
    return t;
  };
  // The last case repeats one target 65 times and still expects the limit message. The size is
  // checked before the loop that would find the duplicate id.
  const std::pair<std::vector<Target>, std::string> cases[] = {
      {{with(good, [](Target& t) { t.kind = "ftp"; })},
       "deploy target 'web': kind 'ftp' is not one of worker, pages, builder, github-actions, tauri, url, this-machine"},
      {{with(good, [](Target& t) { t.id = "Web"; })},
       "deploy target id 'Web' must be 1-64 characters of a-z, 0-9, '-' and '_'"},
      {{good, good}, "deploy target id 'web' appears twice"},
      {{with(good, [](Target& t) { t.name = ""; })},
       "deploy target 'web': name must be 1-120 characters with no control characters"},
      {{with(good, [](Target& t) { t.name = "a\tb"; })},
       "deploy target 'web': name must be 1-120 characters with no control characters"},
      {{with(good, [](Target& t) { t.name = " site"; })}, "deploy target 'web': name has leading or trailing whitespace"},
      {{with(good, [](Target& t) { t.path = "x"; })}, "deploy target 'web': only a this-machine target has a path"},
      {{with(good, [](Target& t) { t.name = "my site"; })},
       "deploy target 'web': a pages name is the Cloudflare resource name (letters, digits, '.', '_', '-'; at most "
       "63), got 'my site'"},
      {{with(app, [](Target& t) { t.name = "My-App"; })},
       "deploy target 'app': a this-machine name is the app's id on this machine (lowercase letters, digits and inner "
       "hyphens; at most 40), got 'My-App'"},
      {{with(app, [](Target& t) { t.path = "../out"; })},
       "deploy target 'app': path must be a folder inside the repository (relative, no '..', at most 200 "
       "characters)"},
      {{with(good, [](Target& t) { t.url = "ftp://example.com"; })},
       "deploy target 'web' url 'ftp://example.com' must be an http(s) URL"},
      {{with(good, [](Target& t) { t.url = "https://me:pw@example.com/"; })},
       "deploy target 'web': a url must not carry a username or password"},
      {{Target{"u", "url", "Site", std::nullopt, std::nullopt, std::nullopt}},
       "deploy target 'u': a url target needs a url"},
      {{with(good, [](Target& t) { t.env = "pro d"; })},
       "deploy target 'web': env must be 1-40 characters of letters, digits, '.', '_', '-'"},
      {std::vector<Target>(65, good), "a project can declare at most 64 deploy targets, got 65"},
  };
  for (const auto& [ts, want] : cases) EXPECT_EQ(first_failure(ts), want);
}

}  // namespace
}  // namespace rez
