#pragma once
// The typed model call of a scan's passes: at most two attempts, each
// metered, its JSON object taken out and checked; a refused first answer
// is asked again with the reason when another call is allowed.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_scan/model/model.hpp"
#include "base/json/value.hpp"

namespace rez::passes {

struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double usd = 0;
  std::uint64_t calls = 0;
};

struct Asked {
  std::optional<json::Value> answer;  // none: failed with `failure`
  std::string failure;
  Usage usage;
  std::vector<std::string> warnings;  // the meter's
};

// The refusal reason of an answer object, or none when it is taken.
using AnswerCheck = std::function<std::optional<std::string>(const json::Value& answer)>;
using MayCallAgain = std::function<bool()>;

// `label` keys the meter rows: "<label>:<attempt>" (suffix appended after).
Asked ask_answer(const model::ScanModel& m, const model::MeterContext& ctx, const model::ScanModelRequest& request,
                 const std::string& label, const std::string& label_suffix, const AnswerCheck& check,
                 const MayCallAgain& may_call_again);

// The system text of a pass: its instructions, a blank line, the preamble.
std::string system_prompt(std::string_view instructions);
// Header lines, blocks, the graph block within the prompt's budget, the request.
std::string build_prompt(const std::vector<std::string>& headers, const std::vector<std::string>& blocks,
                         const std::vector<std::string>& data_lines, const json::Value& request);
std::string clean_line(std::string_view line);

}  // namespace rez::passes
