// The manifest's reading and rules, the stack filter and the status each
// refusal sentence of the template routes goes out with.
#include "ui/templates/manifest.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"

#include "ui/templates/template_error.hpp"
#include "ui/templates/tokens.hpp"

namespace rez::templates {
namespace {

// Builds the smallest manifest the reader accepts, with the three fields that have no default, and
// appends `extra` as raw JSON members. `extra` comes without a leading comma. A case that needs
// another id, label or summary has to write its whole text, or the key would appear twice.
std::string with(const std::string& extra) {
  // The `"," + extra` branch makes the whole conditional a std::string, which is what lets the raw
  // literal in front be joined with `+`.
  return R"({"id":"demo","label":"Demo","summary":"A demo")" + (extra.empty() ? "" : "," + extra) + "}";
}

// Leaves out everything optional so the defaults show, and gives one skill in each written form,
// since both forms must end up in `skill_entries` in the written order.
TEST(TemplateManifest, DefaultsAndForms) {
  auto m = parse_manifest(with(R"("skills":["convex-auth",{"slug":"extra","optional":true}])"));
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->version, "0.1.0");
  EXPECT_EQ(m->type_id, "coding");
  EXPECT_EQ(m->kind, "web-app");
  EXPECT_EQ(m->surfaces, std::vector<std::string>{"rez"});
  // An ASSERT, because the lines below index into the vector and would read past its end if an
  // entry were lost.
  ASSERT_EQ(m->skill_entries.size(), 2u);
  EXPECT_EQ(m->skill_entries[0].slug, "convex-auth");
  EXPECT_FALSE(m->skill_entries[0].optional);
  EXPECT_TRUE(m->skill_entries[1].optional);
  // With no `stack` key the member keeps its empty array, and that reads as a list of no pairs,
  // not as a refusal.
  EXPECT_TRUE(m->stack_pairs.empty());
  // Writing back treats absence and defaults differently: an optional that was not set leaves no
  // key, while a defaulted `surfaces` is written out although the text had none.
  auto written = json::write(manifest_value(*m));
  EXPECT_EQ(written.find("\"description\""), std::string::npos);
  EXPECT_NE(written.find("\"surfaces\":[\"rez\"]"), std::string::npos);
}

// Sends whole texts through parse_manifest and compares the complete sentence, so any change to a
// rule's wording must be made here as well. Parsing stops at the first broken rule, so a new case
// should break just the one it is meant for.
TEST(TemplateManifest, RulesAndTheirSentences) {
  // One text and the refusal it must give; an empty `sentence` marks a text that must be accepted.
  struct Case {
    std::string text;
    std::string sentence;
  };
  // Shared by two cases: a number and a bare text as `stack` are both neither a list nor a block,
  // and get the same refusal.
  const std::string stack_sentence =
      "template.json: stack is either a list of { layer, choice } pairs or a block of axes (category, framework, "
      "router, api, orm, db, ui, state, auth, forms)";
  // Several cases sit right at a limit. An id of 65 characters is one over the 64 allowed; `3d`
  // passes because a digit may lead, while `-demo` fails because a dash may not. Six environments
  // exceed the most of 4. The last case crosses two fields: each is valid alone, but the choice's
  // default `antd` must also be the first value of `stack.ui`, which is `mui`.
  const Case cases[] = {
      {R"({"id":"demo","label":"Demo","summary":""})", "summary must not be empty"},
      {R"({"id":"Demo","label":"Demo","summary":"s"})",
       "'Demo' is not a usable template id (lowercase letters, digits and dashes, 1-64 characters)"},
      {R"({"id":"-demo","label":"Demo","summary":"s"})",
       "'-demo' is not a usable template id (lowercase letters, digits and dashes, 1-64 characters)"},
      {R"({"id":"3d","label":"Demo","summary":"s"})", ""},
      {R"({"id":")" + std::string(65, 'a') + R"(","label":"Demo","summary":"s"})",
       "'" + std::string(65, 'a') + "' is not a usable template id (lowercase letters, digits and dashes, 1-64 characters)"},
      {with(R"("stack":3)"), stack_sentence},
      {with(R"("stack":"react")"), stack_sentence},
      {with(R"("version":"1.2")"), "version '1.2' must look like 1.2.0"},
      {with(R"("version":"1.2.0-beta.1")"), ""},
      {with(R"("updatedAt":"2026-10-06T10:00:00Z")"), ""},
      {with(R"("updatedAt":"06.10.2026")"), "updatedAt '06.10.2026' must be an ISO date, e.g. 2026-10-06"},
      {with(R"("packageManager":"pnpm ")"),
       "packageManager 'pnpm ' is not one of pnpm, npm, bun, yarn: leave it out for a project with no install step"},
      {with(R"("surfaces":["rez","web"])"), "surfaces names unknown surface 'web' — known surfaces are rez, builder, internal"},
      {with(R"("surfaces":[])"), "surfaces must name at least one of rez, builder, internal"},
      {with(R"("surfaces":["rez","rez"])"), "surfaces lists surface 'rez' twice"},
      {with(R"("kind":"app")"),
       "kind must be one of website, web-app, ai-app, full-stack, function, cross-platform — got 'app'"},
      {with(R"("skills":["a","a"])"), "skills lists skill 'a' twice"},
      {with(R"("skills":["A"])"), "skills: 'A' is not a usable skill slug (lowercase letters, digits and dashes, 1-64 characters)"},
      {with(R"("stack":{"ui":[]})"), "stack.ui is an empty list: leave the axis out, or name at least one value"},
      {with(R"("stack":{"ui":["mui","mui"]})"), "stack.ui lists 'mui' twice"},
      {with(R"("options":[{"id":"ai","label":"AI","excludePaths":["x"]}])"),
       "options['ai'] uses an id the wizards own (ai, planning-workflow, knowledge)"},
      {with(R"("options":[{"id":"x","label":"X"}])"),
       "options['x'] names no excludePaths — an option with nothing to include or exclude does nothing"},
      {with(R"("bindings":[{"id":"s","label":"S","summary":"s","modes":["cloud"],"environments":["a","b","c","d","e","f"]}])"),
       "bindings['s'].environments names 6, and 4 is the most"},
      {with(R"("bindings":[{"id":"s","label":"S","summary":"s","modes":["cloud"],"environments":["Dev"]}])"),
       "bindings['s'].environments: 'Dev' is not an environment name (a lowercase letter, then lowercase letters, digits or '-', 16 characters at most)"},
      {with(R"("bindings":[{"id":"s","label":"S","summary":"s","modes":["cloud"],"env":{"cloud":{"file":".env","vars":{"MY_SERVICE_ROLE":"x"}}}}])"),
       "bindings['s'].env['cloud'].vars['MY_SERVICE_ROLE'] is named for a server-only key (SERVICE_ROLE): a binding writes into a client project, and a key that bypasses the backend's access rules never goes there"},
      {with(R"("bindings":[{"id":"s","label":"S","summary":"s","modes":["cloud"],"env":{"cloud":{"file":".env","vars":{"U":"${url"}}}}])"),
       "bindings['s'].env['cloud'].vars['U'] has an unterminated '${' — every placeholder is ${name}"},
      {with(R"("bindings":[{"id":"s","label":"S","summary":"s","modes":["cloud"],"env":{"cloud":{"file":".env","vars":{"U":"${url}"},"vaultOnly":["U"]}}}])"),
       "bindings['s'].env['cloud'].vaultOnly names 'U', whose value holds no secret placeholder (${adminKey} ${deployKey}) — only a secret is kept out of the file"},
      {with(R"("auth":{"provider":"clerk","methods":["anonymous"]})"),
       "auth: 'clerk' does not offer 'anonymous' here (it offers email, password-reset, magic-link, google, github, microsoft, apple, phone)"},
      {with(R"("auth":{"provider":"none","methods":["email"]})"), "auth.provider 'none' has no methods and no keys"},
      {with(R"("bindings":[{"id":"supabase","label":"S","summary":"s","modes":["cloud"]}],"auth":{"provider":"firebase","methods":["email"]})"),
       "this template is bound to Supabase, so it signs in with Supabase's auth, not 'firebase' (a template runs one sign-in)"},
      {with(R"("choices":[{"id":"ui","label":"UI","axis":"ui","values":[{"value":"mui","label":"M"},{"value":"antd","label":"A"}],"default":"antd"}],"stack":{"ui":["mui","antd"]})"),
       "stack.ui lists 'mui' first (the default) but the choice 'ui' defaults to 'antd'"},
  };
  for (const auto& c : cases) {
    if (c.text.empty()) continue;
    auto m = parse_manifest(c.text);
    if (c.sentence.empty()) {
      EXPECT_TRUE(m) << c.text << " -> " << (m ? "" : m.error().message);
    } else {
      // Must stop here when the text is wrongly accepted, because the next line reads the error,
      // which a successful result does not hold.
      ASSERT_FALSE(m) << c.text;
      EXPECT_EQ(m.error().message, c.sentence) << c.text;
    }
  }
  // A key left out fails earlier than an empty one: the record reader reports it with the
  // `template.json:` prefix, whereas `"summary":""` is read and then refused by the rule in the
  // first case above.
  auto missing = parse_manifest(R"({"id":"demo","label":"Demo"})");
  ASSERT_FALSE(missing);
  // Compares the start only, which leaves the rest of the reader's wording free to change.
  EXPECT_TRUE(missing.error().message.starts_with("template.json: missing field `summary`")) << missing.error().message;
}

// A bad theme must not cost the person the whole template: parse_manifest still succeeds, and the
// separate check_theme call turns the flaw into a warning and clears the field.
TEST(TemplateManifest, ThemeProblemsAreWarnings) {
  struct Case {
    std::string theme;
    std::string warning;  // empty: kept
  };
  // The file ending matters for `dart` but not for `css`, so a css theme naming a .dart file is
  // kept. In the last case the doubled backslash is JSON escaping inside a raw string, so the path
  // holds a single one; the expected text, an ordinary literal, also means a single one.
  const Case cases[] = {
      {R"({"format":"css","brandFile":"lib/brand.dart"})", ""},
      {R"({"format":"dart","brandFile":"src/brand.css"})",
       "L: theme.format is dart but theme.brandFile 'src/brand.css' is not a .dart file"},
      {R"({"brandFile":"C:brand.css"})",
       "L: 'C:brand.css' is not a usable theme.brandFile: it must be a relative path inside the repo, with no '..' segment, no leading '/' and no empty segment"},
      {R"({"brandFile":"src\\brand.css"})",
       "L: 'src\\brand.css' is not a usable theme.brandFile (theme.brandFile: 'src\\brand.css' must be a relative path inside the repo: no backslash)"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(with("\"theme\":" + c.theme));
    ASSERT_TRUE(m) << m.error().message;
    // Fresh for each case, since check_theme appends and the size below must count this case's
    // warnings alone.
    std::vector<std::string> warnings;
    // Edits the manifest in place; "L" is the label that opens each expected warning.
    check_theme(*m, "L", warnings);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
      EXPECT_TRUE(m->theme.has_value());
    } else {
      ASSERT_EQ(warnings.size(), 1u) << c.theme;
      EXPECT_EQ(warnings[0], c.warning);
      // Dropping the theme is half of the contract: later readers can take a theme that is still
      // present as one that passed the check.
      EXPECT_FALSE(m->theme.has_value());
    }
  }
}

// Covers both halves of filtering: matches_stack_filter, which answers yes or no for any filter,
// and read_stack_filter, which builds a filter from query pairs and refuses bad ones.
TEST(TemplateStackFilter, AxesAndValues) {
  // Sets one single-value axis and one list axis, so both kinds of storage go through the same
  // comparison.
  StackBlock react;
  react.framework = "react-vite";
  react.ui = std::vector<std::string>{"mui", "tailwind"};
  // Sets no axis at all, so it can match only a filter that asks for nothing.
  StackBlock bare;
  // `react` and `bare` are the answers expected for the blocks of the same names.
  struct Case {
    StackFilter filter;
    bool react, bare;
  };
  // Values within an axis are alternatives, while axes must all agree. `framework` wanting
  // react-vite or astro accepts the first block, but adding `db` wanting d1 rejects it, because
  // that block sets no db. An axis with an empty list of wanted values restricts nothing, and an
  // unknown axis such as `colour` simply matches no block.
  const Case cases[] = {
      {{}, true, true},
      {{{"ui", {}}}, true, true},
      {{{"framework", {"react-vite", "astro"}}}, true, false},
      {{{"ui", {"tailwind"}}}, true, false},
      {{{"db", {"Postgres"}}}, false, false},
      {{{"colour", {"red"}}}, false, false},
      {{{"framework", {"react-vite"}}, {"db", {"d1"}}}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_stack_filter(react, c.filter), c.react);
    EXPECT_EQ(matches_stack_filter(bare, c.filter), c.bare);
  }
  // Here an unknown axis is an error with its own sentence, unlike in matches_stack_filter, where
  // it just fails to match.
  auto bad = read_stack_filter({{"color", "red"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "'color' is not a stack axis (category, framework, router, api, orm, db, ui, state, auth, forms)");
  // An empty query value is refused instead of being read as no restriction, so `ui=` does not
  // quietly list everything.
  auto empty = read_stack_filter({{"ui", ""}});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message.starts_with("ui: '' is not a value of this axis (")) << empty.error().message;
  // Values split at commas, a repeated key adds to the same axis, and duplicates are dropped:
  // `mui,antd` followed by `mui` gives mui and antd. `surface` belongs to the route and is passed
  // over, not refused as an unknown axis.
  auto ok = read_stack_filter({{"ui", "mui,antd"}, {"ui", "mui"}, {"surface", "rez"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("ui"), (std::vector<std::string>{"mui", "antd"}));
}

// Every refusal sentence the template routes give, with its status.
TEST(TemplateErrors, StatusBySentence) {
  // The status is worked out from the wording alone, so rewording a sentence can change the status
  // a client gets. The last three cases fix the precedence: a lower-case "no such" gives 404 even
  // when "already" follows, while a capital "No such" does not count, leaving 409 if "already" is
  // there and 400 if not. That keeps a system message such as "No such file or directory" from
  // turning into a 404.
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"'color' is not a stack axis (category, framework, router, api, orm, db, ui, state, auth, forms)", 400},
      {"ui: '' is not a value of this axis (rez-components, mui, antd, mantine, tailwind, plain-css)", 400},
      {"no such template: nope", 404},
      {"template 'big' export exceeds the 8MB text cap", 400},
      {"project 'shop' already exists", 409},
      {"project 'slow' is still being made — wait for it to finish, or pick another id", 409},
      {"this project was not started from a template, so there is no declared brand file to write the theme into", 400},
      {"template 'shop-tpl' already exists", 409},
      {"'nope' is not a binding on this template. Bindings: supabase", 400},
      {"no such template: project 'p' was not started from a template, so there are no template patterns to read", 404},
      {"template 'x' has been switched off in Ruz Irazuzaru and is not offered any more", 400},
      {"the creation did not finish: stopped", 400},
      {"no such project: p", 404},
      {"no such sign-in recipe: magic", 404},
      {"template 'x' lives in Ruz Irazuzaru and this build holds no copy of it", 400},
      {"features were asked for, and the `mg` command line was not found or cannot be run (mg: No such file or directory)", 400},
      {"a title is required", 400},
      {"'convex' (Convex) is not ready to be bound: not found, and Docker is not available to install it — start "
       "Docker, then check again. Start it from the binding step (or Services) and try again — nothing was written",
       400},
      {"No such thing, already", 409},
      {"No such file", 400},
      {"no such thing is already here", 404},
  };
  for (const auto& [s, status] : cases) {
    EXPECT_EQ(TemplateError::of(s).status, status) << s;
    // The sentence must go through untouched, since it is what the person reads.
    EXPECT_EQ(TemplateError::of(s).sentence, s);
  }
}

TEST(TemplateTokens, PackageFormAndFill) {
  // The package form is lower case with other characters turned into underscores. A leading digit
  // gets an underscore in front, so `3d-viewer` becomes `_3d_viewer`, and the two UTF-8 bytes of é
  // give a single underscore.
  EXPECT_EQ(package_name("My-App"), "my_app");
  EXPECT_EQ(package_name("3d-viewer"), "_3d_viewer");
  EXPECT_EQ(package_name("café"), "caf_");
  EXPECT_EQ(package_name(""), "");
  // The package token is derived from the id, so `my-app` also yields `my_app`. The title goes in
  // as it stands, quotes included; escaping for the kind of file is a separate step.
  EXPECT_EQ(fill_tokens("__rez_name__/__rez_pkg__: __rez_title__", "my-app", "My \"App\""), "my-app/my_app: My \"App\"");
  // Escapes for the inside of a JSON string and adds no surrounding quotes; the caller's text
  // already has them.
  EXPECT_EQ(json_escape_inner("a\"b\\c\n"), "a\\\"b\\\\c\\n");
  // Only the name followed by a listed suffix is replaced, so the bare `shop` at the end stays. An
  // empty suffix, as in the third call, is what makes the bare name count too.
  EXPECT_EQ(insert_name_placeholders("shop-api shop-web shop", "shop", {"-api", "-web"}),
            "__rez_name__-api __rez_name__-web shop");
  EXPECT_EQ(insert_name_placeholders("shop", "shop", {}), "shop");
  EXPECT_EQ(insert_name_placeholders("a shop", "shop", {""}), "a __rez_name__");
  EXPECT_EQ(insert_name_placeholders("a cafe", "shop", {"", "-x"}), "a cafe");
}

// Turning a project's text back into a template's touches whole words only.
TEST(TemplateTokens, WholeWordsTurnBackIntoPlaceholders) {
  struct Case {
    const char* text;
    const char* word;
    const char* with;
    const char* out;
  };
  // Letters, dashes and underscores on either side keep a word from matching, so `my-app-2` and
  // `shop_x` stay whole, while a full stop or a bracket ends a word. Without the dash rule,
  // replacing `shop` would also cut into `my-shop`.
  const Case cases[] = {
      {"my-app-2 and my-app", "my-app", "x", "my-app-2 and x"},
      {"ab cab ab", "ab", "x", "ab cab ab"},  // two bytes: never replaced
      {"shop. shopping my-shop shop_x (shop)", "shop", "T", "T. shopping my-shop shop_x (T)"},
      {"shopshop shop", "shop", "T", "shopshop T"},
      {"éshop shopé", "shop", "T", "éT Té"},  // a non-ASCII letter is no word character
      {"", "shop", "T", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_whole_word(c.text, c.word, c.with), c.out) << c.text;

  // Title, bare id and suffixed compounds are each handled in one pass over the text. `shop-api`
  // needs its suffix listed, because the dash keeps the whole-word rule from touching it, and
  // `shopping` survives for the same whole-word reason.
  EXPECT_EQ(tokenize_text("# My Shop\n\nshop shop-api shop-web shopping\n", "shop", "My Shop", {"-api", "-web"}),
            "# __rez_title__\n\n__rez_name__ __rez_name__-api __rez_name__-web shopping\n");
  // A short id is left, but its compounds with a suffix are still found.
  EXPECT_EQ(tokenize_text("ab ab-web", "ab", "Title", {"-web"}), "ab __rez_name__-web");
  // A suffix starts with a dash or underscore and needs something after it, so `- x`, `x` and `.w`
  // give nothing. In `__rez_name___DB` the token takes its own two closing underscores and the
  // third belongs to the suffix. The repeated `-db` is listed once.
  EXPECT_EQ(name_suffixes("__rez_name__-db __rez_name___DB __rez_name__- x __rez_name__x __rez_name__.w __rez_name__-db"),
            (std::vector<std::string>{"-db", "_DB"}));
}


// Option blocks: kept or dropped with their markers, and every broken form
// refused with its sentence.
// The per-item tests of the template lists, on a small table of values.
TEST(TemplateTokens, ListItemTestsAndMappings) {
  const std::map<std::string, std::string> values{{"accent", "#0055ff"}, {"name", "shop"}};
  EXPECT_TRUE(has_variable(values, "name"));
  EXPECT_FALSE(has_variable(values, "Name"));
  // The fallback turns a missing line into a failed comparison instead of an access to an empty
  // optional.
  EXPECT_EQ(var_line(values, "name").value_or(""), "name: shop");
  EXPECT_EQ(var_line(values, "title"), std::nullopt);
  EXPECT_TRUE(entry_is({"a", "b"}, "a", "b"));
  // Key and value are compared each in its own place, so swapping them must not match.
  EXPECT_FALSE(entry_is({"a", "b"}, "b", "a"));
  EXPECT_TRUE(name_contains("My Shop Starter", "shop"));
  EXPECT_FALSE(name_contains("My Shop", "Shop")) << "the query comes lower-cased";
  // The result carries the label, the key and the looked-up value together; a key missing from the
  // table gives none, not an entry with an empty value.
  EXPECT_EQ(brand_value(values, "Go", "accent"), (BrandValue{"Go", "accent", "#0055ff"}));
  EXPECT_EQ(brand_value(values, "Go", "ink"), std::nullopt);
}

// The first pattern, in order, that matches a path is the one kept.
TEST(TemplateTokens, FirstMatchingPatternKeepsTheFirstThatMatches) {
  // Order decides: `src/a.ts` fits the first two patterns and keeps the first. A single star stops
  // at a slash, so `src/ui/a.ts` falls through to the second. The bracket form refuses a leading
  // dot, which leaves `.hidden.md` unmatched, and `src/a.tsx` shows that a pattern must cover the
  // whole path.
  const std::vector<std::string> patterns{"src/*.ts", "**/*.ts", "docs/**", "[!.]*.md"};
  struct Case {
    const char* path;
    const char* kept;  // nullptr: none matches
  } cases[] = {{"src/a.ts", "src/*.ts"},  {"src/ui/a.ts", "**/*.ts"}, {"docs/x/y.png", "docs/**"},
               {"README.md", "[!.]*.md"}, {".hidden.md", nullptr},   {"src/a.tsx", nullptr}};
  for (const auto& c : cases) {
    // Starts with an entry already in it to prove that a match is appended and that a miss leaves
    // the list as it was.
    std::vector<std::string> matched{"earlier"};
    EXPECT_EQ(first_matching_pattern(patterns, c.path, matched), c.kept != nullptr) << c.path;
    std::vector<std::string> want{"earlier"};
    if (c.kept) want.emplace_back(c.kept);
    EXPECT_EQ(matched, want) << c.path;
  }
  std::vector<std::string> none;
  EXPECT_FALSE(first_matching_pattern({}, "a", none));
  EXPECT_TRUE(none.empty());
}

TEST(TemplateTokens, OptionBlocks) {
  // Being declared and being on are separate: `auth` is declared but off, so its block is removed,
  // while `db` is not declared and its marker is an error.
  const std::map<std::string, bool> options{{"api", true}, {"auth", false}, {"", false}};
  struct Case {
    const char* text;
    const char* out;  // null: refused with `error`
    const char* error;
  };
  // A marker may be indented and may end in CRLF, and its whole line goes with it. The spelling is
  // strict otherwise: no space after the slashes, capitals, or a missing :start or :end make it
  // ordinary text that is kept. An end marker on the last line needs no newline, and an open block
  // refuses a second start even when that option is off.
  const Case cases[] = {
      {"plain\ntext", "plain\ntext", nullptr},
      {"a\r\n  \t// rez:option:api:start\r\nkept\r\n// rez:option:api:end\r\nb", "a\r\nkept\r\nb", nullptr},
      {"a\n// rez:option:auth:start\ngone\n// rez:option:auth:end\nb\n", "a\nb\n", nullptr},
      {"//rez:option:auth:start\n// REZ:option:auth:start\n", "//rez:option:auth:start\n// REZ:option:auth:start\n",
       nullptr},
      {"// rez:option:api:start\nlast", nullptr, "rez:option:api:start is never closed with a matching :end"},
      {"// rez:option:api:start\nlast\n// rez:option:api:end", "last\n", nullptr},
      {"// rez:option::start\nx\n// rez:option::end\n", "", nullptr},
      {"// rez:option:db:start\n", nullptr,
       "rez:option:db:start references an option this template's manifest does not declare in `options`"},
      {"// rez:option:api:start\n// rez:option:auth:start\n", nullptr,
       "rez:option:auth:start appears while a rez:option:api:start block is still open — blocks may not nest"},
      {"// rez:option:api:end\n", nullptr, "rez:option:api:end has no matching :start"},
      {"// rez:option:api:start\n// rez:option:auth:end\n", nullptr,
       "rez:option:auth:end does not match the open rez:option:api:start"},
      {"// rez:option:api\n", "// rez:option:api\n", nullptr},
  };
  for (const auto& c : cases) {
    auto r = apply_option_blocks(c.text, options);
    // Tests the pointer, not the text: an expected result of "" is still a success, and only null
    // means a refusal.
    if (c.out) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, c.out) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

// The title as each kind of file holds it; output tails; the engine's reasons.
TEST(TemplateTokens, TitlesTailsAndEngineReasons) {
  // Holds one of each troublesome character: a real backslash before an n, double quotes, angle
  // brackets, an ampersand, a dollar sign and a true tab.
  const std::string title = "A \\n \"<b>\" & $x\tz";
  // The extension picks the escaping, whatever its case, so `README.MD` gets HTML entities. Code
  // files double the backslash and escape quotes; the .rs file keeps its tab as it is, and gradle
  // also escapes the dollar sign, which would otherwise start an interpolation. Names with no
  // known extension get the title unchanged.
  const std::pair<const char*, std::string> kinds[] = {
      {"src/app.tsx", "A \\\\n \\\"<b>\\\" & $x\\tz"},
      {"README.MD", "A \\n &quot;&lt;b&gt;&quot; &amp; $x\tz"},
      {"src/main.rs", "A \\\\n \\\"<b>\\\" & $x\tz"},
      {"pubspec.yaml", "A \\\\n \\\"<b>\\\" & $x\\tz"},
      {"app/build.gradle", "A \\\\n \\\"<b>\\\" & \\$x\\tz"},
      {"notes.txt", title},
      {"Makefile", title},
      {"file.verylongkind", title},
  };
  for (const auto& [path, want] : kinds) EXPECT_EQ(title_for_path(path, title), want) << path;
  // The backslashes added for the quote must not be escaped again: the three characters of the
  // input become five, not more.
  EXPECT_EQ(escape_double_quoted("a\\\""), "a\\\\\\\"");

  // Blank lines are dropped before the last six are taken, so of the seven lines with text just
  // the `1` is lost. A trailing carriage return goes too.
  EXPECT_EQ(output_tail("  \n1\n2\r\n\n3\n4\n5\n6\n7\n  \n"), "2 | 3 | 4 | 5 | 6 | 7");
  EXPECT_EQ(output_tail(" \n "), "");

  // A problem without a message is skipped, and one without a code is labelled `problem`. A
  // message may be plain text or an object with an `en` text. When no problem is usable,
  // `error.message` (trimmed) or `text` is taken, and a report that is not an object still gives a
  // sentence.
  const std::pair<const char*, const char*> reports[] = {
      {R"({"problems":[{"code":"E_PORT","message":"port taken"},{"message":{"en":"missing key"}},{"code":"x"}]})",
       "E_PORT: port taken; problem: missing key"},
      {R"({"problems":[],"error":{"message":"  boom "}})", "boom"},
      {R"({"problems":[{"code":"x"}],"text":"from text"})", "from text"},
      {R"({"ok":false})", "no reason given"},
      {R"([1])", "no reason given"},
  };
  for (const auto& [text, want] : reports) EXPECT_EQ(engine_failure_reason(json::parse(text).value()), want) << text;
}


// The small text forms of the template module.
TEST(TemplateTokens, SmallForms) {
  EXPECT_EQ(placeholder_ref("url"), "${url}");
  EXPECT_EQ(css_declaration("--primary", "#0055ff"), "  --primary: #0055ff;");
  EXPECT_EQ(export_line("Button"), "export: Button");
  EXPECT_EQ(call_arg_line("a"), "  a,\n");
  // Exactly 80 characters stays on one line; 81 breaks into argument lines.
  const std::string arg(80 - std::string("const x = f();").size(), 'a');
  // `const x = f();` is 14 characters, so the argument is 66 long and the line exactly 80, the
  // newline not counted.
  EXPECT_EQ(generated_call("x", "f", {arg}), "const x = f(" + arg + ");\n");
  // One more character makes 81, and each argument then takes the indented form with a trailing
  // comma that call_arg_line gives.
  EXPECT_EQ(generated_call("x", "f", {arg + "b"}), "const x = f(\n  " + arg + "b,\n);\n");
  EXPECT_EQ(generated_call("client", "createClient", {"url", "key"}), "const client = createClient(url, key);\n");

  // The prefix counts only with its slash, so `repository/x` is left alone, and so is any value
  // that is not an object with a text `path`. A path of just `repo/` becomes empty and still
  // counts as changed.
  const std::pair<const char*, const char*> entries[] = {
      {R"({"path":"repo/src/main.ts"})", R"({"path":"src/main.ts"})"},
      {R"({"path":"repo/"})", R"({"path":""})"},
      {R"({"path":"repository/x"})", nullptr},
      {R"({"path":3})", nullptr},
      {R"(["repo/x"])", nullptr},
  };
  for (const auto& [in, out] : entries) {
    json::Value v = json::parse(in).value();
    EXPECT_EQ(strip_repo_prefix(v), out != nullptr) << in;
    if (out) EXPECT_EQ(json::write(v), out);
  }
}

// Paths of the older template layer move to their current place before
// the code's "repo/" prefix goes.
TEST(TemplateTokens, LegacyPathsMoveToTheirCurrentPlace) {
  // The old prefix must stand at the very start, so a path under `repo/` is not moved. Skills are
  // found with or without the `rez` folder, but a folder path with nothing after it moves nowhere,
  // and neither does a file outside the known places.
  const std::pair<const char*, const char*> paths[] = {
      {".mossgate/rez/bundle.json", "bundle.json"},
      {".mossgate/rez/preset.json", "preset.json"},
      {".mossgate/rez/artifacts/pages/a.md", "artifacts/pages/a.md"},
      {".mossgate/rez/skills/review/SKILL.md", "skills/review/SKILL.md"},
      {".mossgate/skills/review/SKILL.md", "skills/review/SKILL.md"},
      {".mossgate/rez/docs/PRD.md", "docs/PRD.md"},
      {".mossgate/rez/skills/", nullptr},
      {".mossgate/rez/other.json", nullptr},
      {".mossgate/template.json", nullptr},
      {"bundle.json", nullptr},
      {"repo/.mossgate/rez/bundle.json", nullptr},
  };
  for (const auto& [in, out] : paths)
    EXPECT_EQ(legacy_path(in), out ? std::optional<std::string>(out) : std::nullopt) << in;

  // One call covers both rewrites, and other members such as `kind` stay untouched. A path already
  // in its current place reports no change.
  const std::pair<const char*, const char*> entries[] = {
      {R"({"path":".mossgate/rez/docs/a.md","kind":"doc"})", R"({"path":"docs/a.md","kind":"doc"})"},
      {R"({"path":"repo/src/main.ts"})", R"({"path":"src/main.ts"})"},
      {R"({"path":"repo/"})", R"({"path":""})"},
      {R"({"path":"repository/x"})", nullptr},
      {R"({"path":"docs/a.md"})", nullptr},
      {R"({"path":null})", nullptr},
      {R"("repo/x")", nullptr},
  };
  for (const auto& [in, out] : entries) {
    json::Value v = json::parse(in).value();
    EXPECT_EQ(rewrite_legacy_path(v), out != nullptr) << in;
    // Also checks the refused entries: a false result must leave the value as it was, which is why
    // the inputs are written in the same compact form the writer gives.
    EXPECT_EQ(json::write(v), out ? out : in) << in;
  }
}

}  // namespace
}  // namespace rez::templates
