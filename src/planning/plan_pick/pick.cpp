/*
 * Rates a change request by matching fixed word patterns and weighing a few counts, and builds the
 * proposal from that. `pick` first sets a size from the file count or the words, then raises it
 * for dependencies, open questions, public API and security. Next it matches the words against the
 * intent table to choose a loop template, or has `router_fragment` build a graph that puts the
 * choice off. The compiled patterns are the one piece of shared state; they are built on first use
 * and only read afterwards.
 */
#include "planning/plan_pick/pick.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "ai/guards/sensitive.hpp"
#include "base/text/text.hpp"

namespace rez::plan_pick {

// Every field is defaulted, so a body of `{}` still parses; it is `pick` that refuses the empty
// request, with its own sentence.
const json::Record<Request>& Request::json_record() {
  static const auto r = json::record<Request>(
      "Request", json::field("request", &Request::request).defaulted(),
      json::field("files", &Request::files).defaulted(), json::field("paths", &Request::paths).defaulted(),
      json::field("newDependency", &Request::new_dependency).defaulted(),
      json::field("publicApi", &Request::public_api).defaulted(),
      json::field("openQuestions", &Request::open_questions).defaulted());
  return r;
}

const json::Record<IntentMatch>& IntentMatch::json_record() {
  static const auto r = json::record<IntentMatch>("IntentMatch", json::field("intent", &IntentMatch::intent),
                                                  json::field("template", &IntentMatch::loop_template));
  return r;
}

const json::Record<Proposal>& Proposal::json_record() {
  static const auto r = json::record<Proposal>(
      "Proposal", json::field("size", &Proposal::size), json::field("why", &Proposal::why),
      json::field("ceremony", &Proposal::ceremony), json::field("intent", &Proposal::intent),
      json::field("template", &Proposal::loop_template), json::field("intentsMatched", &Proposal::intents_matched),
      json::field("securityTriggers", &Proposal::security_triggers), json::field("review", &Proposal::review),
      json::field("next", &Proposal::next), json::field("note", &Proposal::note),
      json::field("router", &Proposal::router).skip_if_empty());
  return r;
}

namespace {

// The values index `kSizeNames` and `kCeremony`, so the three must keep the same order and length.
enum class Size { Trivial, Small, Standard, Large };

constexpr std::array<std::string_view, 4> kSizeNames = {"trivial", "small", "standard", "large"};
constexpr std::array<std::string_view, 4> kCeremony = {
    "No loop: one seat makes the change and runs the checks. A template would cost more than the change.",
    "The template, with one round: read the code first, skip the design step, keep the test and the review.",
    "The template in full: its plan, its two human gates, a verifying edge on its contract.",
    "A spec first (rez-spec-writing), then the template per independently mergeable phase, with a person at each "
    "gate."};

struct IntentRow {
  std::string_view intent, loop_template, pattern;
};
// Row order is a rule, not just layout: matches are collected in this order, and `pick` settles a
// tie only when the first match is `hunt` or `fix`. Moving either one below another row would
// change which requests get a template and which get a router.
constexpr std::array<IntentRow, 6> kIntents = {{
    {"hunt", "bug-hunt", R"((?i)\b(hunt|find (the |any |all )?bugs|look for bugs|bug bash)\b)"},
    {"fix", "fix-defect",
     R"((?i)\b(fix(es|ed|ing)?|the bug|bugs? (in|where|when)|broken|crash(es|ed|ing)?|regressions?|defects?|fails?|failing|does(n't| not) work|wrong|error when)\b)"},
    {"review", "quality-loop", R"((?i)\b(review|quality pass|polish|harden|before (we )?merge|clean up the branch)\b)"},
    {"refine", "refine-code",
     R"((?i)\b(refactor(ing)?|refine|clean ?up|simplify|tidy|rename|extract|dead code|no behaviou?r change)\b)"},
    {"change", "change-feature", R"((?i)\b(change|update|modify|adjust|tweak|extend|make .{1,40} (so|instead)|existing)\b)"},
    {"add", "feature-tdd", R"((?i)\b(add|adds|adding|new|build|implement|create|introduce|support for|feature)\b)"},
}};

// The patterns, compiled once and shared read-only.
struct Patterns {
  // One slot per row of `kIntents`; the 6 has to follow that table's size. The pointers are there
  // because an RE2 object can be neither copied nor moved.
  std::array<std::unique_ptr<RE2>, 6> intents;
  RE2 trivial{R"((?i)\b(typos?|spelling|one[- ]liner|a comment|rename a variable|bump the version|wording|copy change)\b)"};
  RE2 crosses{
      R"((?i)\b(rewrite|re-?architect\w*|architecture|migrate (the|all|every|from)|across (the|all|every)|every (screen|module|service)|new (service|subsystem|platform)|whole (app|application|codebase))\b)"};
  RE2 public_api{R"((?i)\b(public api|breaking change|api contract|schema change|database migration|migrations?)\b)"};
  RE2 security{
      R"((?i)\b(auth|authn|authz|authenticat\w*|authori[sz]\w*|oauth|log[- ]?in|sign[- ]?in|passwords?|sessions?|tokens?|jwt|permissions?|roles?|rbac|payments?|billing|stripe|checkout|uploads?|webhooks?|crypto\w*|encrypt\w*|secrets?|credentials?|api keys?|pii|personal data|sql injection|xss|csrf)\b)"};
  // Slot i holds the pattern of row i, and `pick` relies on that pairing when it turns a match
  // back into its row.
  Patterns() {
    for (std::size_t i = 0; i < kIntents.size(); ++i)
      intents[i] = std::make_unique<RE2>(re2::StringPiece(kIntents[i].pattern.data(), kIntents[i].pattern.size()));
  }
};

// The static is initialised once, even when several threads make the first call together, and
// matching against a const RE2 may be shared between threads.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// A partial match finds the pattern anywhere in the text; the word boundaries in the patterns are
// what stop `add` from matching inside `address`.
bool matches_pick(const RE2& re, std::string_view s) {
  return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re);
}

bool at_most_small(Size s) { return s == Size::Trivial || s == Size::Small; }

// Builds a small graph: an agent node `scope` reads the code and reports a route, a router node
// `route` compares that with one rule per row, and a `do-` subflow per row runs its template. For
// `review` and `add` the nodes are scope, route, do-review and do-add, with one edge into the
// router and two out of it.
json::Value router_fragment(const std::vector<const IntentRow*>& rows) {
  std::string names;
  for (const auto* r : rows) names += (names.empty() ? "" : ", ") + std::string(r->intent);
  json::Array nodes;
  nodes.push_back(json::Value(json::Object{{"id", "scope"},
                                           {"kind", "agent"},
                                           {"title", "Read the code and say which this is"},
                                           {"role", "planner"},
                                           {"prompt", "Read the code this request touches and change nothing. "
                                                      "Finish with `route` set to one of: " +
                                                          names + "."}}));
  json::Array rules;
  // One rule per intent. The variable path `inputs.scope.route` is built from the first node's id
  // and the `route` its prompt asks for, so renaming either means changing this path too.
  for (const auto* r : rows) {
    json::Array in;
    in.push_back(json::Value(std::string(r->intent)));
    in.push_back(json::Value(json::Object{{"var", "inputs.scope.route"}}));
    json::Array route;
    route.push_back(json::Value(std::string(r->intent)));
    rules.push_back(json::Value(
        json::Object{{"if", json::Value(json::Object{{"in", json::Value(std::move(in))}})}, {"route", json::Value(std::move(route))}}));
  }
  nodes.push_back(json::Value(json::Object{
      {"id", "route"},
      {"kind", "router"},
      {"title", "Which way"},
      {"decider", json::Value(json::Object{{"mode", "rule"}, {"rules", json::Value(std::move(rules))}})}}));
  json::Array edges;
  edges.push_back(json::Value(json::Object{{"from", "scope"}, {"to", "route"}}));
  // The same `id` goes into the subflow node and its incoming edge, and `when` repeats the intent
  // that the matching rule gives as its route. That shared word ties a decision to its branch.
  for (const auto* r : rows) {
    std::string id = "do-" + std::string(r->intent);
    nodes.push_back(json::Value(json::Object{{"id", id},
                                             {"kind", "subflow"},
                                             {"title", "The " + std::string(r->loop_template) + " loop"},
                                             {"loopTemplate", std::string(r->loop_template)}}));
    json::Array when;
    when.push_back(json::Value(std::string(r->intent)));
    edges.push_back(json::Value(json::Object{{"from", "route"}, {"to", id}, {"when", json::Value(std::move(when))}}));
  }
  return json::Value(json::Object{
      {"why",
       "The words fit more than one way. Read the code first, then let the router choose: its decision is journaled "
       "and a person can override it. If the scope reports no route, a person decides."},
      {"nodes", json::Value(std::move(nodes))},
      {"edges", json::Value(std::move(edges))}});
}

}  // namespace

// The order of the steps matters. The count or the words give a starting size, later steps can
// only raise it, and template, reviewers and next step are derived from the final size. Each step
// that sets or raises the size adds its reason to `why`, so the reasons read in the order they
// were applied.
Result<Proposal> pick(const Request& r) {
  if (text::trim(r.request).empty()) return std::unexpected(Error("say what the request is: `request` is empty"));
  const Patterns& pt = patterns();
  const std::string_view words = r.request;
  Proposal out;
  Size size = Size::Standard;
  const bool trivial_words = matches_pick(pt.trivial, words);
  // An explicit `files` wins over the length of `paths`, even when it is 0. With neither given,
  // `count` stays empty, which is treated differently from a count of zero.
  std::optional<std::size_t> count;
  if (r.files) count = *r.files;
  else if (!r.paths.empty()) count = r.paths.size();
  if (!count) {
    // Trivial words are tested before the crossing ones, so "fix a typo on every screen" comes out
    // trivial when no count is given.
    if (trivial_words) {
      out.why.push_back("the words say a trivial change, and no file count contradicts them");
      size = Size::Trivial;
    } else if (matches_pick(pt.crosses, words)) {
      out.why.push_back("the words say it crosses the codebase");
      size = Size::Large;
    } else {
      out.why.push_back("no file count was given, so it counts as standard until someone has read the code");
      size = Size::Standard;
    }
  } else if (*count >= 2) {
    // Two to five files are standard and six or more are large. Once there is a count of two or
    // more the words no longer affect this step, so a typo in three files is standard.
    out.why.push_back(std::to_string(*count) + " files");
    size = *count > 5 ? Size::Large : Size::Standard;
  } else {
    // Zero and one file both give small, or trivial when the words say so. The crossing words are
    // not consulted here: "rewrite" with one file starts as small.
    out.why.push_back(*count == 1 ? "one file" : "no file named");
    size = trivial_words ? Size::Trivial : Size::Small;
  }
  if (r.new_dependency) {
    out.why.push_back("a new external dependency");
    size = Size::Large;
  }
  if (r.open_questions) {
    // Two or more questions make any request large. Exactly one lifts trivial or small to standard
    // and leaves larger sizes alone without adding a reason: nine files and one question give only
    // "9 files". Zero changes nothing.
    if (*r.open_questions > 1) {
      out.why.push_back(std::to_string(*r.open_questions) + " open questions");
      size = Size::Large;
    } else if (*r.open_questions == 1 && at_most_small(size)) {
      out.why.push_back("one real choice to make");
      size = Size::Standard;
    }
  }
  // Security triggers: the words found, lower-cased, then the sensitive paths.
  {
    re2::StringPiece in(words.data(), words.size());
    re2::StringPiece m;
    // Each call moves `in` past the match it found, so the loop walks through the request once.
    // Lower-casing makes repeats equal: "Tokens and PASSWORDS, tokens" yields tokens, passwords,
    // tokens, which the steps below reduce to passwords, tokens.
    while (RE2::FindAndConsume(&in, pt.security, &m)) {
      out.security_triggers.push_back(text::ascii_lower(std::string_view(m.data(), m.size())));
      // An empty match would consume nothing, so stepping one byte forward guarantees that the
      // loop ends.
      if (m.empty()) {
        if (in.empty()) break;
        in.remove_prefix(1);
      }
    }
    // Sensitive paths are added as written, without lower-casing, so they can still be recognised
    // as paths.
    for (const auto& p : r.paths)
      if (guards::sensitive_path(p)) out.security_triggers.push_back(p);
    // `std::unique` removes only neighbouring duplicates, hence the sort first. It also makes the
    // list independent of word order.
    std::sort(out.security_triggers.begin(), out.security_triggers.end());
    out.security_triggers.erase(std::unique(out.security_triggers.begin(), out.security_triggers.end()),
                                out.security_triggers.end());
  }
  static constexpr std::string_view kFloor = "it touches a public API or a stored format: at least standard";
  // At most one of these floors applies. With `publicApi` set the other branches are skipped, so
  // "tweak the login" on one file reports only the public API reason, although `login` is still
  // listed as a trigger and still adds the security reviewer.
  if (r.public_api) {
    if (at_most_small(size)) {
      out.why.push_back(std::string(kFloor));
      size = Size::Standard;
    }
  } else if (matches_pick(pt.public_api, words) && at_most_small(size)) {
    out.why.push_back(std::string(kFloor));
    size = Size::Standard;
  } else if (!out.security_triggers.empty() && at_most_small(size)) {
    out.why.push_back("a security trigger (" + text::join(out.security_triggers, ", ") + "): at least standard");
    size = Size::Standard;
  }
  std::vector<const IntentRow*> matched;
  for (std::size_t i = 0; i < kIntents.size(); ++i)
    if (matches_pick(*pt.intents[i], words)) matched.push_back(&kIntents[i]);
  // A single match is taken as it is. Among several, `hunt` or `fix` wins when it comes first, so
  // "fix the crash and add a test" becomes `fix`. Other ties, such as "review and add tests",
  // leave `chosen` null and go to the router.
  const IntentRow* chosen = nullptr;
  if (matched.size() == 1) chosen = matched[0];
  else if (matched.size() > 1 && (matched[0]->intent == "hunt" || matched[0]->intent == "fix")) chosen = matched[0];
  for (const auto* m : matched) out.intents_matched.push_back({std::string(m->intent), std::string(m->loop_template)});
  if (chosen) out.intent = std::string(chosen->intent);
  // A trivial change still reports its intent but gets no template, in line with its ceremony text
  // of "No loop".
  if (chosen && size != Size::Trivial) out.loop_template = std::string(chosen->loop_template);
  const auto s = static_cast<std::size_t>(size);
  out.size = std::string(kSizeNames[s]);
  out.ceremony = std::string(kCeremony[s]);
  out.review.push_back("reviewer");
  if (!out.security_triggers.empty()) out.review.push_back("reviewer with a security focus");
  // The trivial case comes first because it has no template by design and would otherwise fall
  // through to the advice on routers. Reaching the third branch means at least two intents
  // matched, since a single one would have been chosen.
  if (size == Size::Trivial) out.next = "Make the change in one seat and run the project's checks.";
  else if (out.loop_template)
    out.next = "Use this template as the node's `loopTemplate`, or take it to a person if the proposal looks wrong.";
  else if (!matched.empty())
    out.next = "askOrRoute: put the proposed router after a scope node, rather than choosing a branch from words.";
  else
    out.next =
        "The words do not say what kind of work this is. Ask the person (rez_ask_human) or run a scope node first.";
  out.note =
      "A proposal from words and counts. It created nothing; a planner, an orchestrator or a person takes it or does "
      "not.";
  // These conditions agree with the branch above that tells the reader to use the proposed router,
  // so the advice and the fragment appear together.
  if (matched.size() > 1 && !chosen && size != Size::Trivial) out.router = router_fragment(matched);
  return out;
}

}  // namespace rez::plan_pick
