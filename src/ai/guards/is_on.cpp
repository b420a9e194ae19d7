/*
 * Holds the fixed table of guards and decides from a project's settings whether one is on. Lookups
 * by id go through the table, and is_on combines the row's threshold with the settings' off list,
 * opt-in list and level for seats or tabs. check_settings tests the same lists against the same
 * table, so a new row reaches both the decision and the error sentences without further code.
 * Nothing here changes state.
 */
#include "ai/guards/is_on.hpp"

#include <algorithm>
#include <cctype>

#include "base/text/text.hpp"

namespace rez::guards {

namespace {

// is_on reads a row's level only when its threshold is Level; for Always and OptIn rows it has no
// effect there. The ids are matched as exact text, in stored settings as well as in calls such as
// is_on(settings, "turn-typecheck", ...), so renaming one cuts those off.
const GuardRow kGuardRows[] = {
    {"read-only-stop", "Read-only stop", Threshold::Always, GuardLevel::Minimal, {"PreToolUse"},
     "A seat of a read-only role (reviewers, lenses, verifier, evaluator, sanitizer) is refused every write: the edit "
     "tools, and shell commands that write into the checkout. Always on: it is the seat's access, not a preference."},
    {"window-guard", "Seats are not the window", Threshold::Always, GuardLevel::Minimal, {"PreToolUse"},
     "Refuses a seat's shell command that calls REZ as the person's window (X-REZ-Client: ui), so a seat cannot change "
     "what only the person may, such as these guards. Always on."},
    {"no-verify-guard", "No skipped git hooks", Threshold::Level, GuardLevel::Minimal, {"PreToolUse"},
     "Refuses a shell command that skips the repository's own git hooks: --no-verify, git commit -n, core.hooksPath, "
     "HUSKY=0, LEFTHOOK=0, SKIP=."},
    {"config-guard", "Config guard", Threshold::Level, GuardLevel::Standard, {"PreToolUse"},
     "Refuses changes to an existing linter, formatter or git-hook config (eslint, prettier, biome, stylelint, "
     "markdownlint, rustfmt, clippy, ruff, husky, lefthook, pre-commit, .claude/settings.json): the agent fixes the code, "
     "not the rule. tsconfig and build configs stay editable; a new config may be made."},
    {"stall-watch", "Stall watch", Threshold::Level, GuardLevel::Standard, {"PostToolUse", "PostToolUseFailure"},
     "Watches a seat's last tool calls: the same call five times, the same failure twice, edits outside the node's "
     "files, or spend past its share mark the orchestration node stalled and mail its orchestrator."},
    {"turn-typecheck", "Typecheck at the end of a turn", Threshold::Level, GuardLevel::Standard, {"PostToolUse", "Stop"},
     "Gathers the files a turn edited; when the agent stops, runs the project's own formatter on them and one type "
     "check per project root (up to 270 s together) and sends the agent back once when the edited files have errors."},
    {"project-rules", "Project rules", Threshold::Level, GuardLevel::Minimal, {"PreToolUse", "UserPromptSubmit", "Stop"},
     "Runs this project's own rules, the Markdown files in .rez/rules: each warns or refuses on a shell command, a file "
     "edit, a prompt or a stop. A rule that came from git stays off until you trust it."},
    {"fact-gate", "Fact gate (off until measured)", Threshold::OptIn, GuardLevel::Strict, {"PreToolUse"},
     "Denies the first edit of an existing file in a session until the agent has looked up and quoted its importers, "
     "public symbols and schemas; secrets, auth, payment, migrations and CI are gated even for a new file. Off for every "
     "project until its cost is measured (50.86-Q06): turning it on here is how a measurement runs."}};

}  // namespace

std::span<const GuardRow> catalogue() { return kGuardRows; }

// The pointer leads into the static table, so it stays valid and must not be freed; an unknown id
// gives nullptr. Matching is case-sensitive, unlike parse_level.
const GuardRow* find_guard(std::string_view id) {
  for (const auto& r : kGuardRows)
    if (id == r.id) return &r;
  return nullptr;
}

// Surrounding space and letter case are ignored, so " Strict " gives Strict; any other word gives
// nullopt rather than a default.
std::optional<GuardLevel> parse_level(std::string_view text) {
  std::string t(text::trim(text));
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char may hold for non-ASCII bytes.
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "minimal") return GuardLevel::Minimal;
  if (t == "standard") return GuardLevel::Standard;
  if (t == "strict") return GuardLevel::Strict;
  return std::nullopt;
}

std::string_view level_name(GuardLevel l) {
  switch (l) {
    case GuardLevel::Minimal: return "minimal";
    case GuardLevel::Standard: return "standard";
    case GuardLevel::Strict: return "strict";
  }
  // Reached only by a value outside the three enumerators.
  return "standard";
}

// The defaults differ by caller: with nothing set, a seat gets Standard and a tab Minimal, so
// turn-typecheck is on for seats and off for tabs.
GuardLevel level_in_force(const Settings& s, bool for_seat) {
  return for_seat ? s.seats.value_or(GuardLevel::Standard) : s.tabs.value_or(GuardLevel::Minimal);
}

namespace {

bool is_on_listed(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

bool is_on(const Settings& s, std::string_view id, bool for_seat) {
  const GuardRow* row = find_guard(id);
  if (!row) return false;
  // The level plays no part for an opt-in guard: even Strict leaves it off unless it is listed,
  // and an entry in off beats the opt-in.
  if (row->threshold == Threshold::OptIn) return is_on_listed(s.opt_in, id) && !is_on_listed(s.off, id);
  // Must come before the off test below, or a stored off entry could switch an always-on guard
  // off.
  if (row->threshold == Threshold::Always) return true;
  if (is_on_listed(s.off, id)) return false;
  // Compares ranks, so the enumerators must keep ascending from Minimal to Strict. For
  // config-guard, which needs Standard, a tab at Minimal is off and a seat at Strict is on.
  return static_cast<int>(level_in_force(s, for_seat)) >= static_cast<int>(row->level);
}

std::optional<std::string> check_settings(const Settings& s) {
  // Stops at the first bad id. Level and opt-in guards are both accepted here, so one id may stand
  // in off and optIn together; is_on then treats it as off.
  for (const auto& id : s.off) {
    const GuardRow* row = find_guard(id);
    if (!row) {
      std::string all;
      for (const auto& r : kGuardRows) all += (all.empty() ? "" : ", ") + std::string(r.id);
      return "'" + id + "' is not a guard; the guards are " + all;
    }
    if (row->threshold == Threshold::Always)
      return "'" + id + "' cannot be turned off: it is the seat's access, not a preference";
  }
  // An unknown id and a known guard that is not opt-in get the same sentence. With the present
  // table, "config-guard" gives "'config-guard' cannot be opted into; only fact-gate can".
  for (const auto& id : s.opt_in) {
    const GuardRow* row = find_guard(id);
    if (row && row->threshold == Threshold::OptIn) continue;
    std::string may;
    for (const auto& r : kGuardRows)
      if (r.threshold == Threshold::OptIn) may += (may.empty() ? "" : ", ") + std::string(r.id);
    return "'" + id + "' cannot be opted into; only " + may + " can";
  }
  return std::nullopt;
}

}  // namespace rez::guards
