#pragma once
// The outside UI search engine: a Python program in the tools folder
// (`ui-intel/scripts/search.py`, or the file REZ_UI_INTEL_SCRIPT names),
// run with python3 for the richer design-system and search requests. Its
// JSON answer is passed on as it is.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::ui_intel {

// A refusal of the engine runner: the status to answer and its sentence.
struct EngineError {
  std::uint16_t status = 500;
  std::string message;
};

// Runs the engine with `args` then "--json", for at most 25 s. Refused with 400 when the
// first argument starts with "-" (it would be read as an option); 503 when
// the script or python3 is missing or the run is too long; 500 when the engine fails or prints
// something that is not JSON.
Result<json::Value, EngineError> run_engine(const std::vector<std::string>& args);

}  // namespace rez::ui_intel
