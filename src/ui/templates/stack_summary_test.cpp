/*
 * Runs stack_summary over layer lists, and in one test over an explicit record, then compares the
 * resulting slots with literal expectations. The helper of turns a layer list into a summary and
 * slot_value reads one slot back as JSON text, so a table row can state a single slot as a quoted
 * word and a list slot as an array. Apart from the values, the tests pin down which choices land
 * in unrecognised, that an earlier layer wins a slot over a later one, and that the kind decides
 * the category. No state is shared between the tests.
 */
#include "ui/templates/stack_summary.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"

namespace rez::templates {
namespace {

// The null block makes stack_summary work from the layers. The default kind gives the category
// "app", so tests that say nothing of the category need not name a kind.
StackSummary of(std::vector<StackLayer> layers, std::string kind = "full-stack") {
  return stack_summary(TemplateStack{nullptr, std::move(layers), std::move(kind)});
}

// The JSON value is held in j because find gives a pointer into it. The pointer is used unchecked,
// so the slot must be one of the keys to_json writes; an empty single slot then reads null and an
// empty list reads [].
std::string slot_value(const StackSummary& s, std::string_view slot) {
  auto j = s.to_json();
  return json::write(*j.find(slot));
}

// A word of the vocabulary given as a choice must come back unchanged, so a template already
// written in these words loses nothing. The slot name serves as the layer key too, and "none" is a
// value of its own, not an empty slot.
TEST(StackSummary, VocabularyWordsNameThemselves) {
  const std::pair<std::string_view, std::vector<std::string_view>> axes[] = {
      {"framework", {"react-vite", "tanstack-start", "astro", "vinext", "tauri-react", "flutter", "none"}},
      {"router", {"react-router", "tanstack-router", "astro-pages", "next-app-router", "void-routes", "none"}},
      {"api", {"hono", "hono-openapi", "server-fns", "graphql", "connect", "convex", "void", "aspnet",
               "astro-actions", "route-handlers", "none"}},
      {"db", {"d1", "postgres", "convex", "none"}},
      {"orm", {"drizzle", "prisma"}},
      {"ui", {"shadcn", "mui", "antd", "mantine", "tailwind", "plain-css"}},
      {"state", {"tanstack-query", "zustand", "tanstack-store", "tanstack-db", "convex"}},
      {"auth", {"better-auth", "convex-auth", "none"}},
      {"forms", {"tanstack-form", "react-hook-form"}},
  };
  for (const auto& [slot, words] : axes) {
    for (auto w : words) {
      // ORMs come in through the database layer.
      auto s = of({{slot == "orm" ? "database" : std::string(slot), std::string(w)}});
      // These three slots are vectors in StackSummary, so one word is expected as a one-element
      // array: mui reads ["mui"], while hono in the api slot reads "hono".
      bool list = slot == "ui" || slot == "auth" || slot == "forms";
      EXPECT_EQ(slot_value(s, slot), list ? "[\"" + std::string(w) + "\"]" : "\"" + std::string(w) + "\"")
          << slot << " " << w;
      // Checked beside the value, because a choice that was set aside shows up here and not in the
      // slot.
      EXPECT_TRUE(s.unrecognised.empty()) << slot << " " << w;
    }
  }
}

// The two rows on the same D1 and Drizzle choice show one database layer filling both db and orm.
// Wording outside the vocabulary can still fill a slot: "Bespoke widgets" and "provider" are kept
// as written and are not reported as unrecognised.
TEST(StackSummary, FreeWordingOfTemplateLayers) {
  struct Case {
    std::string layer, choice, slot, want;
  } cases[] = {
      {"frontend", "React 19 + Vite 8", "framework", R"("react-vite")"},
      {"frontend framework", "Vite + React (TypeScript)", "framework", R"("react-vite")"},
      {"framework", "TanStack Start (SSR)", "framework", R"("tanstack-start")"},
      {"framework", "Flutter 3 (Dart)", "framework", R"("flutter")"},
      {"routing", "TanStack Router, file-based", "router", R"("tanstack-router")"},
      {"routing", "React Router 7", "router", R"("react-router")"},
      {"routing", "go_router", "router", R"("go-router")"},
      {"router", "Void file-based routes", "router", R"("void-routes")"},
      {"backend", "Hono on a Cloudflare Worker", "api", R"("hono")"},
      {"api", "Hono + OpenAPI (zod)", "api", R"("hono-openapi")"},
      {"backend framework", "ASP.NET Core 9 in a Cloudflare Container", "api", R"("aspnet")"},
      {"server", "Convex functions", "api", R"("convex")"},
      {"database", "Cloudflare D1 through Drizzle ORM", "db", R"("d1")"},
      {"database", "Cloudflare D1 through Drizzle ORM", "orm", R"("drizzle")"},
      {"data", "Supabase Postgres with row level security", "db", R"("postgres")"},
      {"storage", "Prisma", "orm", R"("prisma")"},
      {"ui kit", "shadcn/ui (new-york) on Tailwind CSS 4", "ui", R"(["shadcn","tailwind"])"},
      {"styling", "Material 3 with a brand file", "ui", R"(["material-3"])"},
      {"components", "Bespoke widgets", "ui", R"(["Bespoke widgets"])"},
      {"client state", "TanStack Query", "state", R"("tanstack-query")"},
      {"ui-state", "provider", "state", R"("provider")"},
      {"authentication", "Better Auth with roles", "auth", R"(["better-auth"])"},
      {"auth", "Convex Auth", "auth", R"(["convex-auth"])"},
      {"form", "React Hook Form + zod", "forms", R"(["react-hook-form"])"},
      {"shell", "Tauri 2 (desktop + Android)", "shell", R"("tauri")"},
  };
  for (const auto& c : cases) {
    // The added spaces must not reach the summary: "  Bespoke widgets " is expected back as
    // "Bespoke widgets".
    auto s = of({{c.layer, "  " + c.choice + " "}});
    EXPECT_EQ(slot_value(s, c.slot), c.want) << c.layer << ": " << c.choice;
    EXPECT_TRUE(s.unrecognised.empty()) << c.layer << ": " << c.choice;
  }
}

TEST(StackSummary, SlotsFillOnceAndUnknownChoicesAreKeptAside) {
  // One filled slot shows the form of all the empty ones: null for a single slot, [] for a list,
  // with no key left out.
  auto routing_only = of({{"routing", "React Router"}});
  EXPECT_EQ(json::write(routing_only.to_json()),
            R"({"category":"app","framework":null,"router":"react-router","api":null,"orm":null,"db":null,)"
            R"("ui":[],"state":null,"auth":[],"forms":[],"shell":null})");

  // Astro takes the framework slot first, so React + Vite is recognised but dropped without a
  // trace. "Framework" with a capital is no layer key and "runtime" fills no slot, so both are
  // passed over. Next.js and MongoDB name nothing in the vocabulary and are set aside, the first
  // of them even though its slot is already taken.
  auto two = of({{"framework", "Astro 5"}, {"frontend", "React + Vite"}, {"Framework", "Flutter"},
                 {"framework", "Next.js 15 with React"}, {"runtime", "Node 22"}, {"database", "MongoDB Atlas"}});
  EXPECT_EQ(two.framework, "astro");
  EXPECT_FALSE(two.db);
  EXPECT_EQ(two.unrecognised, (std::vector<Unrecognised>{{"framework", "framework", "Next.js 15 with React"},
                                                          {"database", "db", "MongoDB Atlas"}}));
  EXPECT_EQ(json::write(two.unrecognised_json()),
            R"([{"layer":"framework","slot":"framework","choice":"Next.js 15 with React"},)"
            R"({"layer":"database","slot":"db","choice":"MongoDB Atlas"}])");

  // The desktop shell over React and Vite is one framework.
  auto desktop = of({{"shell", "Tauri 2"}, {"frontend", "React 19 + Vite"}}, "cross-platform");
  // The shell stands before the frontend in the list, so the two have to combine without the
  // framework being known when the shell is read.
  EXPECT_EQ(desktop.framework, "tauri-react");
  EXPECT_EQ(desktop.category, "app");
  auto electron = of({{"shell", "Electron"}, {"frontend", "React 19 + Vite"}});
  // Another shell does not change the framework; Tauri does.
  EXPECT_EQ(electron.framework, "react-vite");
}

TEST(StackSummary, CategoryByKind) {
  // The last row fixes that the comparison is exact: "Website" with a capital is an app, like
  // every other kind here that is not "website".
  for (auto [kind, want] : {std::pair<const char*, const char*>{"website", "website"},
                            {"web-app", "app"}, {"ai-app", "app"}, {"full-stack", "app"}, {"function", "app"},
                            {"cross-platform", "app"}, {"Website", "app"}})
    EXPECT_EQ(of({}, kind).category, want) << kind;
}

// The record wins over the layers, so Flutter is ignored, but the kind still sets the category:
// the record says app and the result says website. Shapes are adjusted to the slots: the orm list
// becomes its one entry, the state list keeps its first, the single auth word becomes a list, and
// react-vite under a tauri shell becomes tauri-react.
TEST(StackSummary, ExplicitRecordIsCopied) {
  auto block = json::parse(R"({"$comment":"x","category":"app","framework":"react-vite","router":"tanstack-router",
    "api":"hono","orm":["drizzle"],"db":"d1","ui":["shadcn","tailwind"],"state":["tanstack-query","zustand"],
    "auth":"better-auth","forms":["tanstack-form"],"shell":"tauri"})");
  ASSERT_TRUE(block);
  // TemplateStack holds a bare pointer into the parsed block, so block has to stay alive until
  // stack_summary returns.
  auto s = stack_summary(TemplateStack{block->get_object(), {{"framework", "Flutter"}}, "website"});
  EXPECT_EQ(json::write(s.to_json()),
            R"({"category":"website","framework":"tauri-react","router":"tanstack-router","api":"hono",)"
            R"("orm":"drizzle","db":"d1","ui":["shadcn","tailwind"],"state":"tanstack-query",)"
            R"("auth":["better-auth"],"forms":["tanstack-form"],"shell":"tauri"})");
}

}  // namespace
}  // namespace rez::templates
