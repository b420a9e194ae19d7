/*
 * Runs an automation's script or check in its project's checkout and reduces the result to pass or
 * fail, a failure carrying a sentence and, where there is any, the output. Missing input is turned
 * away before anything starts. The result is then read in a fixed order: error, time limit, exit
 * code; only exit code 0 passes.
 */
#include "automations/precheck/precheck.hpp"

#include "automations/script_action/script.hpp"

namespace rez::precheck {

namespace {

Outcome failed(std::string message, std::vector<std::string> lines = {}) {
  return Outcome{false, std::move(message), std::move(lines)};
}

// Text that is empty or not a string counts as absent, so {"script":"","check":"x"} runs the
// check.
std::optional<std::string> text_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (m && m->is_string() && !m->as_string().empty()) return m->as_string();
  return std::nullopt;
}

}  // namespace

Outcome run(const std::optional<std::string>& project, const std::optional<std::filesystem::path>& checkout,
            const json::Value& spec, std::chrono::milliseconds limit, const std::filesystem::path& root) {
  if (!project)
    return failed("a pre-check runs in a project's checkout, and this automation belongs to no project; give it a "
                  "project or take the pre-check off");
  if (!checkout) return failed("the pre-check has no checkout to run in: the project has no folder here");
  const auto script = text_at(spec, "script");
  const auto check = text_at(spec, "check");
  if (!script && !check) return failed("a pre-check names a script or a check");
  // When both are given the script wins, here and in the choice below.
  const std::string label = script ? "script " + *script : "check " + *check;
  script_action::ScriptRun sr;
  sr.repo = *checkout;
  sr.project = *project;
  sr.script_id = script.value_or("");
  sr.limit = limit;
  script_action::ScriptResult r;
  if (script) {
    r = script_action::run_script(sr, kLines, true);
  } else {
    // A refusal is handled before the result is taken over, since it has its own message.
    script_action::CheckResult c = script_action::run_check(root, sr, *check, kLines, true);
    if (!c.refusal.empty()) return failed("the pre-check check " + *check + " cannot run: " + c.refusal);
    r = std::move(c.result);
  }
  if (!r.error.empty()) {
    // Recognised by its wording, so this phrase must stay in step with the error text from
    // script_action.
    if (r.error.find("guarded production step") != std::string::npos)
      return failed("the pre-check " + label + " is a guarded production step; only a person starts it");
    return failed("the pre-check " + label + " cannot run: " + r.error, std::move(r.lines));
  }
  if (r.timed_out)
    return failed("the pre-check " + label + " did not finish within " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                      " s and was stopped",
                  std::move(r.lines));
  // An empty exit_code never equals 0, so a run without a code falls through to the last return
  // and fails.
  if (r.exit_code == 0) return Outcome{true, {}, {}};
  if (r.exit_code) return failed("the pre-check " + label + " exited " + std::to_string(*r.exit_code), std::move(r.lines));
  return failed("the pre-check " + label + " could not run", std::move(r.lines));
}

}  // namespace rez::precheck
