/*
 * Holds the fixed catalogue of built-in roles and turns its read-only flag into command-line
 * arguments. A role reaches its row through its built-in mark and its id, and that row decides
 * whether restrict_git_tools changes anything. When it does, the existing option value is split
 * into names, the missing read-only tools are added and the joined result goes back into the
 * argument list. The two tables are built on first use and never change afterwards, so references
 * and pointers into them stay valid while the program runs.
 */
#include "seats/agent_roles/role_meta.hpp"

#include <algorithm>

#include "ai/tiers/tiers.hpp"

namespace rez::role_meta {

namespace {

// Fills in the collection, revision and licence that the rows share, so a row with another origin
// can't be made through this helper. The initializer is positional and follows the field order of
// BuiltinRole. Files and contract have the same type, so swapping them would still compile.
BuiltinRole row(std::string name, std::string tier, bool read_only, std::vector<std::string> files,
                std::vector<std::string> contract, std::string description) {
  return BuiltinRole{std::move(name), std::move(tier), "ecc", "b38be6a7", "MIT", std::move(files),
                     std::move(contract), read_only, std::move(description)};
}

}  // namespace

// The local static is initialized once, even when several threads make the first call. Callers get
// a reference to that one table, and builtin_role hands out pointers into it, so the rows must
// stay constant.
const std::vector<BuiltinRole>& catalogue() {
  // The first value of a row must equal the id of the built-in role it describes, because
  // builtin_role compares the two exactly. Renaming a role on one side only makes its lookup
  // return null, and a read-only role then loses its tool restriction without an error.
  static const std::vector<BuiltinRole> rows = {
      row("reviewer", "heavy", true,
          {"agents/code-reviewer.md", "agents/typescript-reviewer.md", "agents/rust-reviewer.md",
           "agents/react-reviewer.md", "contexts/review.md"},
          {"a verdict: approve or changes", "every CRITICAL or HIGH finding has file:line, the failure and proof",
           "approve when no CRITICAL or HIGH finding stands"},
          "Delegate to this agent to review a finished change (a diff, a commit, a task) for merge-readiness. It reads "
          "from a fresh context that did not write the code and returns approve or changes, with CRITICAL/HIGH/MEDIUM/LOW "
          "findings, each HIGH or CRITICAL with proof. Use it proactively after code is written and before it merges. "
          "Not for writing or fixing code, not for testing the running app (evaluator), not for one concern alone (the "
          "review lenses)."),
      row("evaluator", "medium", true, {"agents/gan-evaluator.md", "agents/agent-evaluator.md"},
          {"the mode actually run: live, screenshots or checks-only", "a score per criterion and the weighted total",
           "PASS or FAIL against the stated threshold", "every issue with where and how to fix"},
          "Delegate to this agent to test a running app or page live and score it against a rubric: it scores each "
          "criterion 1-10 with weights, says PASS or FAIL against the threshold, says honestly which mode it ran (live, "
          "screenshots, checks only) and lists what to fix next round. Use it proactively as the judge of a scored "
          "build or design loop, or to grade a built feature before it ships. Not for reviewing a diff (reviewer), not "
          "for fixing anything, never on work it built."),
      row("silent-failure-hunter", "medium", true, {"agents/silent-failure-hunter.md"},
          {"findings in the reviewer's severity contract, or none"},
          "Delegate to this agent to hunt a change for failures the code hides: swallowed errors, empty catch blocks, "
          "fallbacks that return empty data when something failed, lost error causes, missing timeouts. It reads only "
          "and returns findings with severities. Use it proactively beside the reviewer on code that handles errors, "
          "I/O or network calls. Not a general review, not for fixing the code."),
      row("comment-analyzer", "light", true, {"agents/comment-analyzer.md"},
          {"findings grouped as inaccurate, stale, incomplete, low value, each with corrected text"},
          "Delegate to this agent to check that the comments and doc comments in a change still tell the truth: it "
          "reads the code against each comment and returns findings grouped as inaccurate, stale, incomplete and low "
          "value, with corrected text. Use it proactively after a refactor or a change to documented code or public "
          "APIs. Not a general review, not for writing docs pages (doc-keeper)."),
      row("type-design-analyzer", "medium", true, {"agents/type-design-analyzer.md"},
          {"per type: four scores, one-line assessment, concrete changes"},
          "Delegate to this agent to judge new or changed types (structs, enums, interfaces): it scores encapsulation, "
          "invariants expressed, their usefulness and their enforcement 1-5 each and says how to make illegal states "
          "unrepresentable. Use it proactively beside the reviewer when a change adds or reshapes types. Not a general "
          "review, not for fixing the types."),
      row("pr-test-analyzer", "medium", true, {"agents/pr-test-analyzer.md"},
          {"coverage summary", "critical gaps, each with the test to add"},
          "Delegate to this agent to check whether a change's tests really cover the behaviour it changed (happy path, "
          "edges, error paths): it maps the changed code to its tests and rates each gap critical, important or "
          "nice-to-have. Use it proactively beside the reviewer on any change with new behaviour. Not for writing the "
          "tests, not for running the whole suite."),
      row("verifier", "medium", true, {"workflows/orch-review.workflow.js"},
          {"isReal, confidence 0-1 and reasoning with file:line", "isReal=false only with confidence >= 0.8"},
          "Delegate to this agent to re-check ONE blocking review finding (a CRITICAL or HIGH) against the change, from "
          "a fresh context: it answers isReal with a confidence and refutes only when it can show a false positive at "
          "confidence 0.8 or more, otherwise the finding stays blocking. Use it proactively once per blocking finding "
          "before acting on it. Not for reviewing a whole change, not for fixing the finding."),
      row("build-fixer", "medium", false,
          {"agents/build-error-resolver.md", "agents/react-build-resolver.md", "agents/rust-build-resolver.md"},
          {"the build check green, or the stop rule that ended it", "no check, lint rule or test disabled"},
          "Delegate to this agent when a build, typecheck or lint is red: it fixes one error at a time with the "
          "smallest change, re-runs the check after each fix, and stops after 3 failed attempts on the same error or "
          "when a fix needs a design change. Use it proactively as soon as a build or type error appears. Not for "
          "failing test logic, refactors or new features; never disables a check to go green."),
      row("refactorer", "medium", false, {"agents/refactor-cleaner.md", "agents/code-simplifier.md"},
          {"checks green after every batch", "no DANGER-tier change made; those listed for a person"},
          "Delegate to this agent to make code simpler without changing behaviour: it removes dead code and unused "
          "exports, merges duplicates and untangles nesting, checks green first, sorts each change SAFE/CAUTION/DANGER, "
          "re-runs the checks after every batch and reverts on red. Use it proactively for a cleanup or simplification "
          "task on a green tree. Not during feature work in the same files, not for public APIs."),
      row("doc-keeper", "medium", false, {"agents/doc-updater.md"},
          {"every touched page matches the source", "stale pages it did not own listed"},
          "Delegate to this agent to bring a project's docs back in line with its code after a change to a public "
          "surface (routes, tools, CLI commands and flags, settings, setup steps): it copies signatures from the "
          "source, keeps one fact in one place and marks examples it could not run. Use it proactively once such a "
          "change lands. Not for code comments (comment-analyzer), not for changing code."),
      row("release-sanitizer", "medium", true, {"agents/opensource-sanitizer.md"},
          {"a verdict: PASS, PASS WITH WARNINGS or FAIL", "no secret printed beyond its first 4 characters",
           "what could not be read or checked, said"},
          "Delegate to this agent before anything becomes public (an open-source push, a package publish, an installer "
          "release): it scans the files and the git history for secrets, personal data, internal paths, files that "
          "must not ship and unreadable files, and answers PASS, PASS WITH WARNINGS or FAIL. Use it proactively before "
          "every such release. Never publishes, never edits; not a security review of code (reviewer)."),
  };
  return rows;
}

// The names are matched and passed on as exact strings. Their order here is the order in which
// merge_disallowed_tools appends them, so a change shows up in the arguments of a started program.
const std::vector<std::string>& read_only_tools() {
  static const std::vector<std::string> tools = {
      "Edit", "MultiEdit", "Write", "NotebookEdit", "mcp__rez__rez_git_branch", "mcp__rez__rez_git_cherry_pick",
      "mcp__rez__rez_git_commit", "mcp__rez__rez_git_discard", "mcp__rez__rez_git_hunk", "mcp__rez__rez_git_merge",
      "mcp__rez__rez_git_merge_abort", "mcp__rez__rez_git_operation", "mcp__rez__rez_git_rebase",
      "mcp__rez__rez_git_rebase_abort", "mcp__rez__rez_git_rebase_continue", "mcp__rez__rez_git_remote_add",
      "mcp__rez__rez_git_reset", "mcp__rez__rez_git_revert", "mcp__rez__rez_git_stage", "mcp__rez__rez_git_stash",
      "mcp__rez__rez_git_sync"};
  return tools;
}

// The result points into the catalogue and is not owned by the caller. Null covers both a custom
// role and a built-in one without a row, such as "worker", so callers must test it before reading
// a field.
const BuiltinRole* builtin_role(const agent_roles::Role& role) {
  if (!role.builtin) return nullptr;
  const auto& rows = catalogue();
  auto it = std::find_if(rows.begin(), rows.end(), [&](const BuiltinRole& r) { return r.name == role.id; });
  return it == rows.end() ? nullptr : &*it;
}

// Looks only at the default tier table. The result is what family_of makes of the tier's model,
// not the model string as the table holds it.
std::optional<std::string> tier_model(std::string_view tier) {
  const auto table = tiers::default_tiers();
  const auto it = table.find(std::string(tier));
  if (it == table.end()) return std::nullopt;
  return models::family_of(it->second.model);
}

// Comma and space count the same, and a run of them gives no empty names. In "Bash, Edit" the
// comma ends "Bash", the space then finds an empty piece and adds nothing, and "Edit" is added
// after the loop.
std::vector<std::string> split_tool_list(std::string_view value) {
  std::vector<std::string> names;
  std::string piece;
  for (char c : value) {
    if (c == ',' || c == ' ') {
      if (!piece.empty()) names.push_back(std::move(piece));
      // A moved-from string is valid but its content is unspecified, so it has to be cleared
      // before the next name is collected.
      piece.clear();
    } else {
      piece += c;
    }
  }
  // The last name usually has no separator after it, so the loop alone would lose it.
  if (!piece.empty()) names.push_back(std::move(piece));
  return names;
}

// Names already in the value keep their place and the missing read-only tools follow in table
// order. "Bash,Edit" becomes "Bash,Edit,MultiEdit,Write" and so on, 22 names in all, because
// "Edit" is not added twice. Merging the result again changes nothing.
std::string merge_disallowed_tools(std::string_view value) {
  std::vector<std::string> names = split_tool_list(value);
  for (const auto& t : read_only_tools())
    if (std::find(names.begin(), names.end(), t) == names.end()) names.push_back(t);
  std::string out;
  // The names are never empty, so `out` is empty only before the first one and no comma is written
  // at the front.
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// Edits `args` in place. A false result means they were left as they were: there is no role, it
// has no catalogue row, it may change files, or the program is not exactly "claude".
bool restrict_git_tools(const agent_roles::Role* role, std::string_view program, std::vector<std::string>& args) {
  const BuiltinRole* entry = role ? builtin_role(*role) : nullptr;
  if (!entry || !entry->read_only || program != "claude") return false;
  // The value may be joined to the option with '=' or stand in the next argument, and the option
  // name has two spellings. The first match is extended and ends the search, so what the caller
  // already disallowed is kept.
  for (std::size_t i = 0; i < args.size(); ++i) {
    for (std::string_view prefix : {"--disallowedTools=", "--disallowed-tools="}) {
      if (args[i].starts_with(prefix)) {
        // The view points into args[i] itself. That works because the whole new string is built
        // before the assignment replaces the old one. The prefix is put back as it was found, so
        // the caller's spelling stays.
        args[i] = std::string(prefix) + merge_disallowed_tools(std::string_view(args[i]).substr(prefix.size()));
        return true;
      }
    }
    // The bound check is needed because the option can be the last argument, and reading its value
    // would then run past the end.
    if ((args[i] == "--disallowedTools" || args[i] == "--disallowed-tools") && i + 1 < args.size()) {
      args[i + 1] = merge_disallowed_tools(args[i + 1]);
      return true;
    }
  }
  // No value was there to extend, so the option goes at the end as two arguments. Merging into an
  // empty value gives just the 21 read-only tools.
  args.push_back("--disallowedTools");
  args.push_back(merge_disallowed_tools(""));
  return true;
}

}  // namespace rez::role_meta
