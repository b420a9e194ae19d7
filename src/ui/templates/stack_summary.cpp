/*
 * Reduces a template's stack to one summary with fixed slots. A stack given as a block of axes is
 * copied slot by slot; a list of layers goes through slot_of, which finds the slot, and then
 * through that slot's rule table, which turns free wording into a canonical name. Framework,
 * router, api and db choices that no rule knows are collected as unrecognised, while the other
 * slots keep them as written. Both ways end in stack_summary, which joins shell and framework and
 * sets the category.
 */
#include "ui/templates/stack_summary.hpp"

#include <algorithm>
#include <initializer_list>

#include "base/text/text.hpp"

namespace rez::templates {

namespace {

// A spelling rule: every word of `all` appears in the lower-cased choice as
// a whole word (not inside a longer word), and none of `unless` does.
struct Rule {
  std::string_view canonical;
  // Entries must be lower case, since they are compared with lowered text. One may be a phrase,
  // which then has to appear literally, with the same spaces or hyphens.
  std::initializer_list<std::string_view> all;
  std::initializer_list<std::string_view> unless = {};
};

// Upper case is missing because callers pass lowered text. Bytes from 0x80 up count as letters, so
// a word next to a UTF-8 accented letter is not taken as whole. Hyphen, dot, slash and underscore
// end a word.
bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80;
}

// An edge is good at the end of the text, next to a character that is no word character, or when
// the word's own edge character is none. So "react" is not found in "preact", yet ".net" is found
// in "asp.net" because it begins with a dot. The word must not be empty, as front and back are
// read.
bool has_word(std::string_view text, std::string_view word) {
  // Goes on one character after a rejected hit, so "preact and react" still finds the second one.
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    bool starts = at == 0 || !word_char(text[at - 1]) || !word_char(word.front());
    std::size_t end = at + word.size();
    bool ends = end == text.size() || !word_char(text[end]) || !word_char(word.back());
    if (starts && ends) return true;
  }
  return false;
}

// All words must be there and no excluded one: "react router" fails the bare react rule of
// kFramework because of "router".
bool matches(const Rule& r, std::string_view lower) {
  for (auto w : r.all)
    if (!has_word(lower, w)) return false;
  for (auto w : r.unless)
    if (has_word(lower, w)) return false;
  return true;
}

// The tables of known choices. More specific rules come first: the first
// rule that matches names the choice.
const std::initializer_list<Rule> kFramework = {
    {"none", {"none"}},
    {"tauri-react", {"tauri", "react"}},
    {"tanstack-start", {"tanstack start"}},
    {"tanstack-start", {"@tanstack/react-start"}},
    {"tanstack-start", {"tanstack", "start"}},
    {"vinext", {"vinext"}},
    {"astro", {"astro"}},
    {"flutter", {"flutter"}},
    {"react-vite", {"react", "vite"}, {"next", "next.js", "remix", "native"}},
    {"react-vite", {"react"}, {"next", "next.js", "remix", "native", "router"}},
};

// The TanStack rules must stay above the React Router ones: "@tanstack/react-router" also contains
// "react-router" as a whole word, since the slash before it ends a word.
const std::initializer_list<Rule> kRouter = {
    {"none", {"none"}},
    {"tanstack-router", {"tanstack router"}},
    {"tanstack-router", {"@tanstack/react-router"}},
    {"tanstack-router", {"tanstack", "router"}},
    {"react-router", {"react router"}},
    {"react-router", {"react-router"}},
    {"astro-pages", {"astro"}},
    {"next-app-router", {"app router"}},
    {"next-app-router", {"next"}},
    {"void-routes", {"void"}},
    {"go-router", {"go_router"}},
    {"go-router", {"go router"}},
};

// The pair hono and openapi stands before hono alone, or it would never be reached. The bare
// "connect" is last because it is also an ordinary verb: "route handlers that connect to postgres"
// gives route-handlers.
const std::initializer_list<Rule> kApi = {
    {"none", {"none"}},
    {"hono-openapi", {"hono", "openapi"}},
    {"hono", {"hono"}},
    {"server-fns", {"server functions"}},
    {"server-fns", {"server function"}},
    {"server-fns", {"server fns"}},
    {"server-fns", {"createserverfn"}},
    {"server-fns", {"server-fns"}},
    {"graphql", {"graphql"}},
    {"connect", {"connect-rpc"}},
    {"connect", {"connectrpc"}},
    {"connect", {"connect rpc"}},
    {"convex", {"convex"}},
    {"void", {"void"}},
    {"aspnet", {"asp.net"}},
    {"aspnet", {"aspnet"}},
    {"aspnet", {".net"}},
    {"astro-actions", {"astro", "actions"}},
    {"route-handlers", {"route handlers"}},
    {"route-handlers", {"route handler"}},
    {"route-handlers", {"route-handlers"}},
    {"connect", {"connect"}},
};

// Tried beside kDb on the same text, so an ORM and a database can both come from one choice.
const std::initializer_list<Rule> kOrm = {
    {"drizzle", {"drizzle"}},
    {"prisma", {"prisma"}},
};

// "postgres" does not match inside "postgresql", where a letter follows it, so each spelling needs
// its rule.
const std::initializer_list<Rule> kDb = {
    {"none", {"none"}},
    {"d1", {"d1"}},
    {"postgres", {"postgres"}},
    {"postgres", {"postgresql"}},
    {"postgres", {"supabase"}},
    {"convex", {"convex"}},
};

// The other slots have no table that refuses a choice; these only give the
// usual spellings their canonical names, and anything else is kept as
// written.
const std::initializer_list<Rule> kUi = {
    {"shadcn", {"shadcn"}},
    {"mui", {"material ui"}},
    {"mui", {"mui"}},
    {"antd", {"ant design"}},
    {"antd", {"antd"}},
    {"mantine", {"mantine"}},
    {"tailwind", {"tailwind"}},
    {"plain-css", {"plain css"}},
    {"plain-css", {"vanilla css"}},
    {"plain-css", {"plain-css"}},
    {"material-3", {"material 3"}},
};

// Phrases match literally, which is why the spaced, hyphenated and package spellings are listed
// one by one.
const std::initializer_list<Rule> kState = {
    {"tanstack-query", {"tanstack query"}},
    {"tanstack-query", {"react query"}},
    {"tanstack-query", {"@tanstack/react-query"}},
    {"tanstack-query", {"tanstack-query"}},
    {"tanstack-store", {"tanstack store"}},
    {"tanstack-store", {"tanstack-store"}},
    {"tanstack-db", {"tanstack db"}},
    {"tanstack-db", {"tanstack-db"}},
    {"zustand", {"zustand"}},
    {"convex", {"convex"}},
    {"provider", {"provider"}},
};

// Read with all_matches, so order sets the order of the output and not a winner: "Better Auth with
// Convex" gives better-auth and convex-auth. "Convex Auth" hits two rules but is listed once.
const std::initializer_list<Rule> kAuth = {
    {"none", {"none"}},
    {"better-auth", {"better auth"}},
    {"better-auth", {"better-auth"}},
    {"convex-auth", {"convex auth"}},
    {"convex-auth", {"convex"}},
    {"supabase-auth", {"supabase"}},
    {"firebase-auth", {"firebase"}},
    {"clerk", {"clerk"}},
    {"authjs", {"auth.js"}},
    {"authjs", {"nextauth"}},
};

const std::initializer_list<Rule> kForms = {
    {"tanstack-form", {"tanstack form"}},
    {"tanstack-form", {"tanstack-form"}},
    {"react-hook-form", {"react hook form"}},
    {"react-hook-form", {"react-hook-form"}},
};

// The canonical "tauri" also matters to stack_summary, which looks for it to recognise a desktop
// React app.
const std::initializer_list<Rule> kShell = {
    {"tauri", {"tauri"}},
    {"electron", {"electron"}},
    {"capacitor", {"capacitor"}},
};

// The view points at a string literal of the table, so it stays valid after the call.
std::optional<std::string_view> first_match(const std::initializer_list<Rule>& rules, std::string_view lower) {
  for (const auto& r : rules)
    if (matches(r, lower)) return r.canonical;
  return std::nullopt;
}

// Every distinct canonical name the rules find, in table order.
std::vector<std::string_view> all_matches(const std::initializer_list<Rule>& rules, std::string_view lower) {
  std::vector<std::string_view> out;
  for (const auto& r : rules)
    if (matches(r, lower) && std::find(out.begin(), out.end(), r.canonical) == out.end()) out.push_back(r.canonical);
  return out;
}

// The first layer to fill a slot wins; a later one for the same slot is dropped without being
// reported.
void set_once(std::optional<std::string>& slot, std::string_view v) {
  if (!slot) slot = std::string(v);
}

void add_distinct(std::vector<std::string>& list, std::string_view v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.emplace_back(v);
}

// A single slot of an explicit record: a text, or the first text of a list.
std::optional<std::string> single_of(const json::Object& block, std::string_view key) {
  const json::Value* v = block.find(key);
  if (!v) return std::nullopt;
  if (const std::string* s = v->get_string()) return *s;
  // Entries that are not text are passed over; a list without text, like a number or null, leaves
  // the slot unset.
  if (const json::Array* a = v->get_array())
    for (const auto& e : *a)
      if (const std::string* s = e.get_string()) return *s;
  return std::nullopt;
}

// A lone text becomes a list of one. Entries that are not text are skipped, and of equal texts the
// first stays.
std::vector<std::string> list_of(const json::Object& block, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = block.find(key);
  if (!v) return out;
  if (const std::string* s = v->get_string()) out.push_back(*s);
  if (const json::Array* a = v->get_array())
    for (const auto& e : *a)
      if (const std::string* s = e.get_string()) add_distinct(out, *s);
  return out;
}

// Values are taken as written, without the rule tables, so a block never produces unrecognised
// entries and must already use canonical names to compare with other summaries.
void from_block(const json::Object& b, StackSummary& s) {
  s.framework = single_of(b, "framework");
  s.router = single_of(b, "router");
  s.api = single_of(b, "api");
  s.orm = single_of(b, "orm");
  s.db = single_of(b, "db");
  s.ui = list_of(b, "ui");
  s.state = single_of(b, "state");
  s.auth = list_of(b, "auth");
  s.forms = list_of(b, "forms");
  s.shell = single_of(b, "shell");
}

void from_layers(const std::vector<StackLayer>& layers, StackSummary& s) {
  for (const auto& l : layers) {
    // A layer name that slot_of does not know is skipped silently; it is not added to
    // unrecognised.
    auto slot = slot_of(l.layer);
    if (!slot) continue;
    const std::string choice(text::trim(l.choice));
    // Rules see the lowered text, while the trimmed original is kept for reports and for choices
    // stored as written.
    const std::string lower = text::to_lower(choice);
    auto unknown = [&] { s.unrecognised.push_back(Unrecognised{l.layer, std::string(*slot), choice}); };
    // For slots where a choice must be known. An empty choice matches no rule and is reported too.
    auto gated = [&](const std::initializer_list<Rule>& rules, std::optional<std::string>& into) {
      if (auto c = first_match(rules, lower)) set_once(into, *c);
      else unknown();
    };
    // For slots holding several names: "Tailwind + shadcn" gives shadcn, then tailwind, in table
    // order. Only when nothing matches is the whole text kept, unless it is empty.
    auto listed = [&](const std::initializer_list<Rule>& rules, std::vector<std::string>& into) {
      auto found = all_matches(rules, lower);
      if (found.empty() && !choice.empty()) add_distinct(into, choice);
      for (auto c : found) add_distinct(into, c);
    };
    // For single slots that accept anything: "TanStack Query v5" becomes tanstack-query, while
    // "Redux" stays "Redux".
    auto kept = [&](const std::initializer_list<Rule>& rules, std::optional<std::string>& into) {
      if (auto c = first_match(rules, lower)) set_once(into, *c);
      else if (!choice.empty()) set_once(into, choice);
    };
    if (*slot == "framework") gated(kFramework, s.framework);
    else if (*slot == "router") gated(kRouter, s.router);
    else if (*slot == "api") gated(kApi, s.api);
    else if (*slot == "db") {
      // A database choice may name an ORM, the database, or both ("D1
      // through Drizzle").
      auto orm = first_match(kOrm, lower);
      // "D1 through Drizzle" sets orm to drizzle and db to d1. "Drizzle" alone leaves db unset and
      // is not reported, since one of the two was recognised.
      auto db = first_match(kDb, lower);
      if (orm) set_once(s.orm, *orm);
      if (db) set_once(s.db, *db);
      if (!orm && !db) unknown();
    } else if (*slot == "ui") listed(kUi, s.ui);
    else if (*slot == "state") kept(kState, s.state);
    else if (*slot == "auth") listed(kAuth, s.auth);
    else if (*slot == "forms") listed(kForms, s.forms);
    else if (*slot == "shell") kept(kShell, s.shell);
  }
}

// An unset slot becomes a default Value, so its key stays in the object.
json::Value opt(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

json::Value list(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}

}  // namespace

// The comparison is exact and case-sensitive: "frontend" leads to framework, "Frontend" to
// nothing. The returned view refers to a literal. A new slot name here also needs a branch in
// from_layers, or its layers are dropped there.
std::optional<std::string_view> slot_of(std::string_view key) {
  struct Key {
    std::string_view key, slot;
  };
  static constexpr Key keys[] = {
      {"framework", "framework"}, {"frontend", "framework"}, {"frontend framework", "framework"},
      {"router", "router"},       {"routing", "router"},     {"api", "api"},
      {"server", "api"},          {"backend", "api"},        {"backend framework", "api"},
      {"db", "db"},               {"data", "db"},            {"database", "db"},
      {"storage", "db"},          {"ui", "ui"},              {"ui kit", "ui"},
      {"styling", "ui"},          {"components", "ui"},      {"state", "state"},
      {"ui-state", "state"},      {"local-first", "state"},  {"client state", "state"},
      {"server state", "state"},  {"auth", "auth"},          {"authentication", "auth"},
      {"form", "forms"},          {"forms", "forms"},        {"shell", "shell"},
  };
  for (const auto& k : keys)
    if (k.key == key) return k.slot;
  return std::nullopt;
}

StackSummary stack_summary(const TemplateStack& t) {
  StackSummary s;
  // A block that is present wins even when it is empty; layers are then not read.
  if (t.block) from_block(*t.block, s);
  else from_layers(t.layers, s);
  // The desktop shell over a React and Vite front end is one framework.
  if (s.framework == "react-vite" && s.shell && text::to_lower(*s.shell).find("tauri") != std::string::npos)
    s.framework = "tauri-react";
  // Only the exact text "website" counts; an empty or unknown kind is an app.
  s.category = t.kind == "website" ? "website" : "app";
  return s;
}

// Writes every slot even when unset, so readers find the same keys in the same order for any
// template. The unrecognised choices are left to unrecognised_json.
json::Value StackSummary::to_json() const {
  json::Object o;
  o.push_back("category", category);
  o.push_back("framework", opt(framework));
  o.push_back("router", opt(router));
  o.push_back("api", opt(api));
  o.push_back("orm", opt(orm));
  o.push_back("db", opt(db));
  o.push_back("ui", list(ui));
  o.push_back("state", opt(state));
  o.push_back("auth", list(auth));
  o.push_back("forms", list(forms));
  o.push_back("shell", opt(shell));
  return json::Value(std::move(o));
}

// Keeps the order of the layers and gives the layer name as the template wrote it beside the slot
// it was mapped to. The array is empty when every choice was known.
json::Value StackSummary::unrecognised_json() const {
  json::Array a;
  for (const auto& u : unrecognised) {
    json::Object o;
    o.push_back("layer", u.layer);
    o.push_back("slot", u.slot);
    o.push_back("choice", u.choice);
    a.emplace_back(std::move(o));
  }
  return json::Value(std::move(a));
}

}  // namespace rez::templates
