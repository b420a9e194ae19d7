// The wizard's checks and rules over a small knowledge base of its own: the
// order of the proposals, the companions after their entry, the stage and
// stack filters, the first match winning, and the refusals in their order.
#include "local/tech_kb/wizard.hpp"

#include <gtest/gtest.h>

#include "base/env/env.hpp"

namespace rez::tech_kb {
namespace {

TechKbEntry wizard_entry(std::string id, std::string layer, std::vector<std::string> good_for, std::vector<std::string> stage,
                  std::vector<Companion> companions = {}) {
  TechKbEntry e;
  e.label = id + " label";
  e.id = std::move(id);
  e.layer = std::move(layer);
  e.summary = e.id + " summary";
  e.good_for = std::move(good_for);
  e.stage = std::move(stage);
  e.companions = std::move(companions);
  return e;
}

std::vector<TechKbEntry> wizard_catalogue() {
  std::vector<TechKbEntry> kb;
  kb.push_back(wizard_entry("next", "framework", {"web"}, {"production"}, {{"styling", "Tailwind", "ships with it"}}));
  kb.push_back(wizard_entry("vite", "framework", {"web"}, {"prototype"}));
  auto tauri = wizard_entry("tauri", "framework", {"cross-platform"}, {}, {{"api", "Rust commands", "its own IPC"}});
  tauri.cross_zevireru_stack = {"tauri"};
  kb.push_back(tauri);
  // Cross-platform but without a stack list: never matches a cross answer.
  kb.push_back(wizard_entry("flutter", "framework", {"cross-platform"}, {}));
  auto electron = wizard_entry("electron", "framework", {"cross-platform"}, {});
  electron.cross_zevireru_stack = {"electron"};
  kb.push_back(electron);
  auto far = wizard_entry("far-host", "hosting", {}, {});
  far.deployment = {"external"};
  kb.push_back(far);
  auto cf = wizard_entry("cf", "hosting", {}, {}, {{"api", "Workers", "runs beside it"}});
  cf.deployment = {"rez-cloudflare"};
  kb.push_back(cf);
  // Sign-in entries: one without platforms (never proposed), one for web
  // production, one for any stage of either platform.
  auto loose = wizard_entry("loose-auth", "auth", {}, {});
  loose.needs_accounts = true;
  kb.push_back(loose);
  auto authjs = wizard_entry("authjs", "auth", {"web"}, {"production"}, {{"data", "Postgres", "keeps the sessions"}});
  authjs.needs_accounts = true;
  kb.push_back(authjs);
  auto keychain = wizard_entry("keychain", "auth", {"web", "cross-platform"}, {});
  keychain.needs_accounts = true;
  kb.push_back(keychain);
  return kb;
}

WizardBody body(std::string stage, bool accounts, std::string platform, std::optional<std::string> stack,
                std::string deployment) {
  WizardBody b;
  b.stage = std::move(stage);
  b.accounts = accounts;
  b.zevireru = std::move(platform);
  b.cross_zevireru_stack = std::move(stack);
  b.deployment = std::move(deployment);
  return b;
}

std::vector<std::string> shown(const std::vector<Proposal>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.layer + "=" + p.choice);
  return out;
}

TEST(TechWizard, RulesGiveFrameworkHostingSignInEachWithItsCompanions) {
  const auto kb = wizard_catalogue();
  struct Case {
    WizardBody b;
    std::vector<std::string> want;
  } cases[] = {
      {body("production", true, "web", std::nullopt, "rez-cloudflare"),
       {"framework=next label", "styling=Tailwind", "hosting=cf label", "api=Workers", "auth=authjs label",
        "data=Postgres"}},
      {body("prototype", true, "web", "qt", "external"), {"framework=vite label", "auth=keychain label"}},
      {body("prototype", false, "cross-platform", "electron", "external"), {"framework=electron label"}},
      {body("production", true, "cross-platform", "tauri", "rez-cloudflare"),
       {"framework=tauri label", "api=Rust commands", "hosting=cf label", "api=Workers", "auth=keychain label"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(validate_wizard(c.b)) << c.b.stage << " " << c.b.zevireru;
    EXPECT_EQ(shown(resolve_wizard(c.b, kb)), c.want) << c.b.stage << " " << c.b.zevireru;
  }

  const auto ps = resolve_wizard(body("production", true, "web", std::nullopt, "rez-cloudflare"), kb);
  ASSERT_EQ(ps.size(), 6u);
  EXPECT_EQ(ps[0].why, "wizard: production web project — next summary");
  EXPECT_EQ(ps[1].why, "wizard: pairs with next label — ships with it");
  EXPECT_EQ(ps[2].why, "wizard: you chose REZ's built-in Cloudflare deploy pipeline — cf summary");
  EXPECT_EQ(ps[4].why, "wizard: this project needs user accounts/login — authjs summary");
  EXPECT_EQ(resolve_wizard(body("prototype", false, "cross-platform", "electron", "external"), kb)[0].why,
            "wizard: prototype cross-platform (electron) project — electron summary");

  // An entry laid over the first one with no stage wins for both stages.
  auto over = kb;
  over[0].stage.clear();
  EXPECT_EQ(shown(resolve_wizard(body("prototype", false, "web", std::nullopt, "external"), over)),
            (std::vector<std::string>{"framework=next label", "styling=Tailwind"}));
  EXPECT_TRUE(resolve_wizard(body("prototype", true, "web", std::nullopt, "external"), {}).empty());
}

TEST(TechWizard, RefusalsComeInTheirOrderAndAreCaseSensitive) {
  struct Case {
    WizardBody b;
    std::string want;
  } cases[] = {
      {body("Prototype", false, "web", std::nullopt, "external"),
       R"(stage must be "prototype" or "production", got "Prototype")"},
      {body("prod", false, "nope", std::nullopt, "x"), R"(stage must be "prototype" or "production", got "prod")"},
      {body("production", false, "cross-zevireru", "tauri", "external"),
       R"(zevireru must be "web" or "cross-platform", got "cross-zevireru")"},
      {body("production", false, " web", std::nullopt, "external"),
       R"(zevireru must be "web" or "cross-platform", got " web")"},
      {body("production", false, "cross-platform", std::nullopt, "nowhere"),
       R"(zevireru "cross-platform" needs crossZevireruStack: "electron" or "tauri")"},
      {body("production", false, "cross-platform", "qt", "external"),
       R"(zevireru "cross-platform" needs crossZevireruStack: "electron" or "tauri")"},
      {body("production", false, "web", std::nullopt, "Rez-Cloudflare"),
       R"(deployment must be "rez-cloudflare" or "external", got "Rez-Cloudflare")"},
      {body("production", false, "web", std::nullopt, "say \"hi\""),
       R"(deployment must be "rez-cloudflare" or "external", got "say \"hi\"")"},
  };
  for (const auto& c : cases) {
    auto got = validate_wizard(c.b);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message, c.want);
  }
}

// The built-in knowledge base gives the shipped answers.
TEST(TechWizard, TheBuiltInKnowledgeBaseGivesItsShippedProposals) {
  rez::env::unset_process("REZ_TECH_KB");
  const auto kb = load().entries;
  struct Case {
    WizardBody b;
    std::vector<std::string> want;
  } cases[] = {
      {body("production", true, "web", std::nullopt, "rez-cloudflare"),
       {"framework=Next.js", "styling=Tailwind CSS", "state=Zustand", "hosting=Cloudflare (REZ's built-in pipeline)",
        "auth=Auth.js (NextAuth)", "data=Postgres"}},
      {body("prototype", true, "web", std::nullopt, "external"),
       {"framework=Vite + React (TypeScript)", "styling=Tailwind CSS", "auth=Clerk"}},
      {body("prototype", false, "cross-platform", "electron", "external"),
       {"framework=Electron", "state=Zustand", "api=Node in the main process"}},
      {body("production", true, "cross-platform", "tauri", "external"),
       {"framework=Tauri", "state=Zustand", "api=Rust commands (Tauri's own IPC)",
        "auth=OS keychain + your own token issuer"}},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(resolve_wizard(c.b, kb)), c.want) << c.b.stage << " " << c.b.zevireru;
  const auto ps = resolve_wizard(body("production", true, "web", std::nullopt, "rez-cloudflare"), kb);
  ASSERT_EQ(ps.size(), 6u);
  EXPECT_EQ(ps[1].why, "wizard: pairs with Next.js — the default styling story Next.js starters ship with");
  EXPECT_EQ(ps[5].why, "wizard: pairs with Auth.js (NextAuth) — Auth.js's database adapter story is built around a "
                       "relational store");
}

}  // namespace
}  // namespace rez::tech_kb
