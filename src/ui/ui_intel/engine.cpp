/*
 * Runs a Python script as a child process and turns its printed JSON into a value, or the failure
 * into an HTTP status with a sentence for the user. The checks go in order: arguments, script
 * path, launch, time limit, exit status, then parsing, so output is parsed only after a successful
 * exit.
 */
#include "ui/ui_intel/engine.hpp"

#include <chrono>

#include "base/json/parse.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::ui_intel {

namespace {

// A run past this is ended with its process group.
constexpr std::chrono::seconds kEngineLimit{25};
constexpr const char* kNeedsPython = " \xE2\x80\x94 the richer UI search engine needs python3 installed";

}  // namespace

Result<json::Value, EngineError> run_engine(const std::vector<std::string>& args) {
  // Callers put the user's query first and their own flags after it, so the first argument is the
  // one checked. An empty list passes.
  if (!args.empty() && args.front().starts_with("-"))
    return std::unexpected(EngineError{400, "query must not start with '-'"});
  const auto script = paths::tool_path("REZ_UI_INTEL_SCRIPT", "ui-intel/scripts/search.py");
  if (!script)
    return std::unexpected(EngineError{
        503, "the outside UI search engine is not installed (its scripts belong in the tools folder under "
             "'ui-intel'); the built-in /api/ui-intel/search still works, and this richer engine needs those "
             "scripts"});
  launch::Command cmd("python3");
  cmd.arg(script->string());
  for (const std::string& a : args) cmd.arg(a);
  cmd.arg("--json");
  launch::RunLimits limits;
  limits.timeout = kEngineLimit;
  auto ran = launch::run(std::move(cmd), limits);
  if (!ran) {
    std::string why = ran.error();
    // Names python3 once: "not found" becomes "python3: not found", while a text already starting
    // with "python3" stays as it is.
    if (!why.starts_with("python3")) why = "python3: " + why;
    return std::unexpected(EngineError{503, why + kNeedsPython});
  }
  // Comes before the exit status, so a run ended for its length answers 503, not the 500 below.
  if (ran->timed_out)
    return std::unexpected(
        EngineError{503, "python3 timed out after " + std::to_string(kEngineLimit.count()) + "s" + kNeedsPython});
  if (!ran->status.success())
    return std::unexpected(
        EngineError{500, "ui-intel search failed: " + std::string(text::trim_ascii(text::lossy_utf8(ran->err)))});
  auto parsed = json::parse(text::lossy_utf8(ran->out));
  if (!parsed) return std::unexpected(EngineError{500, "ui-intel returned non-JSON: " + parsed.error().text()});
  return std::move(*parsed);
}

}  // namespace rez::ui_intel
