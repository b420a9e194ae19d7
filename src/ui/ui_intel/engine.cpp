#include "ui/ui_intel/engine.hpp"

#include <chrono>

#include "base/json/parse.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::ui_intel {

namespace {

// Longer than any search the engine makes; a hung engine is ended with its
// process group.
constexpr std::chrono::seconds kEngineLimit{120};

}  // namespace

Result<json::Value, EngineError> run_engine(const std::vector<std::string>& args) {
  if (!args.empty() && args.front().starts_with("-"))
    return std::unexpected(EngineError{400, "query must not start with '-'"});
  const auto script = paths::tool_path("REZ_UI_INTEL_SCRIPT", "ui-intel/scripts/search.py");
  if (!script)
    return std::unexpected(EngineError{
        503, "the richer UI search engine is not installed (no ui-intel/scripts/search.py in the tools folder); "
             "GET /api/ui-intel/search still works"});
  launch::Command cmd("python3");
  cmd.arg(script->string());
  for (const std::string& a : args) cmd.arg(a);
  cmd.arg("--json");
  launch::RunLimits limits;
  limits.timeout = kEngineLimit;
  auto ran = launch::run(std::move(cmd), limits);
  if (!ran)
    return std::unexpected(
        EngineError{503, ran.error() + " \xE2\x80\x94 the richer UI search engine needs python3 installed"});
  if (ran->timed_out || !ran->status.success()) {
    std::string why(text::trim_ascii(ran->err));
    if (ran->timed_out) why = "it ran past " + std::to_string(kEngineLimit.count()) + " s and was stopped";
    return std::unexpected(EngineError{500, "ui-intel search failed: " + why});
  }
  auto parsed = json::parse(ran->out);
  if (!parsed) return std::unexpected(EngineError{500, "ui-intel returned non-JSON: " + parsed.error().text()});
  return std::move(*parsed);
}

}  // namespace rez::ui_intel
