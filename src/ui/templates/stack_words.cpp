/*
 * Holds the pattern tables, one per slot, and turns them into compiled rules that are looked up
 * against a stack description. stack_words builds the whole set on first use by passing each entry
 * of stack_rules through compile_rule, and keeps it for the life of the process. A lookup first
 * cuts the negated phrases from the text and then walks the slot's rules in table order, so the
 * order within a table decides what first returns. The name list, the tables and the slots vector
 * are tied together by the numeric value of StackSlot.
 */
#include "ui/templates/stack_words.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>

namespace rez::templates {

namespace {

using WordRule = StackRule;

// Order matters here. The rule without an id stands before react-vite, so "Next.js with React and
// Vite" stops there and names nothing. The last rule lets no comma or semicolon come between its
// two words: "React + Vite" matches and "React, Vite" does not.
constexpr WordRule kWordsFramework[] = {
    {R"(^none\b)", "none"},
    {R"(\btanstack start\b)", "tanstack-start"},
    {R"(\bastro\b|\bstarlight\b)", "astro"},
    {R"(\bvinext\b)", "vinext"},
    {R"(\bflutter\b)", "flutter"},
    {R"(\bnext(\.js)?\b|\bremix\b|\breact native\b|\bexpo\b|\bgatsby\b|\bwaku\b|\bredwood)", std::nullopt},
    {R"(\breact\b[^,;]*\bvite\b|\bvite\b[^,;]*\breact\b)", "react-vite"},
};
constexpr WordRule kWordsRouter[] = {
    {R"(^none\b)", "none"},
    {R"(\btanstack router\b)", "tanstack-router"},
    {R"(\breact router\b)", "react-router"},
    {R"(\bvoid\b)", "void-routes"},
    {R"(\bastro\b)", "astro-pages"},
};
// The plain hono rule comes last so that a more exact word wins: "Hono with OpenAPI" gives
// hono-openapi. "void" counts only at the start of the text.
constexpr WordRule kWordsApi[] = {
    {R"(^none\b)", "none"},
    {R"(^void\b)", "void"},
    {R"(\bconvex\b)", "convex"},
    {R"(\basp\.?net\b|\.net\b)", "aspnet"},
    {R"(\bgraphql\b|\byoga\b)", "graphql"},
    {R"(\bconnectrpc\b|\bconnect-rpc\b|\bconnect rpc\b|\bgrpc\b)", "connect"},
    {R"(\bopenapi\b)", "hono-openapi"},
    {R"(\bserver functions?\b)", "server-fns"},
    {R"(\bastro actions?\b)", "astro-actions"},
    {R"(\broute handlers?\b)", "route-handlers"},
    {R"(\bhono\b)", "hono"},
};
// "in-memory" counts only at the start: "in-memory for now" gives none, while "Postgres later,
// in-memory" goes on to the postgres rule.
constexpr WordRule kWordsDb[] = {
    {R"(^none\b|^in-memory)", "none"},
    {R"(\bconvex\b)", "convex"},
    {R"(\bpostgres(ql)?\b|\bhyperdrive\b|\bneon\b)", "postgres"},
    {R"(\bd1\b)", "d1"},
};
// The optional character accepts "Better Auth", "better-auth" and "BetterAuth" alike.
constexpr WordRule kWordsAuth[] = {
    {R"(^none\b)", "none"},
    {R"(\bconvex auth\b)", "convex-auth"},
    {R"(\bbetter[ -]?auth\b)", "better-auth"},
};
// The first names the copy-in collection the web set's components are
// drawn from, by the id the templates' ui axis gives it.
constexpr WordRule kWordsUi[] = {
    {R"(\brez-components\b)", "rez-components"},
    {R"(\bmaterial[ -]ui\b|\bmui\b)", "mui"},
    {R"(\bant design\b|\bantd\b)", "antd"},
    {R"(\bmantine\b)", "mantine"},
    {R"(\bplain css\b)", "plain-css"},
    {R"(\btailwind\b)", "tailwind"},
};
constexpr WordRule kWordsState[] = {
    {R"(\btanstack query\b)", "tanstack-query"},
    {R"(\btanstack store\b)", "tanstack-store"},
    {R"(\btanstack db\b)", "tanstack-db"},
    {R"(\bzustand\b)", "zustand"},
};
constexpr WordRule kWordsForms[] = {
    {R"(\btanstack form\b)", "tanstack-form"},
    {R"(\breact hook form\b)", "react-hook-form"},
};
constexpr WordRule kWordsOrm[] = {
    {R"(\bdrizzle\b)", "drizzle"},
    {R"(\bprisma\b)", "prisma"},
};

// It carries its own case-insensitive flag.
constexpr std::string_view kWordsNegation =
    R"((?i)\b(?:no|not|without|never|avoids?|avoiding|except|excluding|instead of|rather than)\b[^,;.()\n]*)";

// The result is never null, but a bad pattern gives an object whose ok() is false, so callers
// check that before they match with it. Logging is off because the error is read from the object
// instead.
std::shared_ptr<const re2::RE2> compiled_words(std::string_view pattern) {
  re2::RE2::Options o;
  o.set_log_errors(false);
  return std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
}

}  // namespace

// The names stand in the order of the enumerators, since the slot's value is the index. A new
// enumerator needs its name at the same position.
std::string_view slot_name(StackSlot slot) {
  static constexpr std::array<std::string_view, 9> kNames = {"framework", "router", "api",   "db",  "auth",
                                                              "ui",        "state",  "forms", "orm"};
  return kNames[static_cast<std::size_t>(slot)];
}

// The match may begin anywhere in the text, which is why the tables write \b and ^ themselves. A
// rule without a pattern matches nothing.
bool CompiledRule::matches(std::string_view text) const {
  return pattern && re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *pattern);
}

Result<CompiledRule> compile_rule(const StackRule& rule) {
  auto re = compiled_words("(?i)" + std::string(rule.pattern));
  if (!re->ok()) return std::unexpected(Error{"a stack rule is a regex: " + re->error()});
  CompiledRule out{std::move(re), std::nullopt};
  // The id is copied into a string of its own, so the compiled rule does not depend on the memory
  // the StackRule's views point to.
  if (rule.id) out.id = std::string(*rule.id);
  return out;
}

// The spans point at constant arrays and stay valid for the whole run.
std::span<const StackRule> stack_rules(StackSlot slot) {
  switch (slot) {
    case StackSlot::Framework: return kWordsFramework;
    case StackSlot::Router: return kWordsRouter;
    case StackSlot::Api: return kWordsApi;
    case StackSlot::Db: return kWordsDb;
    case StackSlot::Auth: return kWordsAuth;
    case StackSlot::Ui: return kWordsUi;
    case StackSlot::State: return kWordsState;
    case StackSlot::Forms: return kWordsForms;
    case StackSlot::Orm: return kWordsOrm;
  }
  return {};
}

std::string StackWords::without_negations(std::string_view text) const {
  std::string out(text);
  // The cut runs up to the next comma, semicolon, full stop, parenthesis or line end. "Vite and
  // React, no Next.js" becomes "Vite and React, .js", so the word next is gone and react-vite can
  // match. Without a usable negation pattern the text is returned whole.
  if (negation && negation->ok()) re2::RE2::GlobalReplace(&out, *negation, "");
  return out;
}

std::optional<std::string> StackWords::first(StackSlot slot, std::string_view text) const {
  const std::string rest = without_negations(text);
  // The walk ends at the first match even when that rule has no id, and the empty id is then the
  // answer. Going on to the next rule would let a later, looser pattern claim the text.
  for (const auto& rule : slots[static_cast<std::size_t>(slot)])
    if (rule.matches(rest)) return rule.id;
  return std::nullopt;
}

std::vector<std::string> StackWords::all(StackSlot slot, std::string_view text) const {
  const std::string rest = without_negations(text);
  std::vector<std::string> out;
  // Unlike first, this goes on after a match and steps over rules without an id. The search
  // through out keeps an id single when two rules give the same one.
  for (const auto& rule : slots[static_cast<std::size_t>(slot)])
    if (rule.id && rule.matches(rest) && std::find(out.begin(), out.end(), *rule.id) == out.end())
      out.push_back(*rule.id);
  return out;
}

const StackWords& stack_words() {
  // A local static is initialised once even when several threads arrive together, and is only read
  // afterwards.
  static const StackWords words = [] {
    StackWords w;
    // Pushing in the order of kStackSlots is what lets the lookups index slots by the enumerator's
    // value. A slot gets its entry even if it has no rules, so the later ones do not shift.
    for (StackSlot slot : kStackSlots) {
      std::vector<CompiledRule> rules;
      // The table is fixed and its test compiles every rule; one that did
      // not compile would only be missing from its slot.
      for (const StackRule& r : stack_rules(slot))
        if (auto c = compile_rule(r)) rules.push_back(std::move(*c));
      w.slots.push_back(std::move(rules));
    }
    w.negation = compiled_words(kWordsNegation);
    return w;
  }();
  return words;
}

}  // namespace rez::templates
