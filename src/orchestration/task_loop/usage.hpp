#pragma once
// What a model provider reports of a call's use (tokens, model, cost), read
// from a whole answer or from one event of a streamed one, whatever the
// provider's shape. Fields an answer does not report keep their value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::task_loop {

struct ModelUsage {
  std::optional<double> cost;
  std::optional<std::string> model;
  std::uint64_t input_tokens = 0, output_tokens = 0, cache_read_tokens = 0, cache_write_tokens = 0;
  bool operator==(const ModelUsage&) const = default;
};

void read_answer_usage(const json::Value& answer, ModelUsage& usage);
// The member when the value is an object and it is a non-negative whole number.
std::optional<std::uint64_t> u64_member(const json::Value& v, std::string_view name);

}  // namespace rez::task_loop
