/*
 * Walks one provider answer, or an array of them, and writes the token counts, model and cost it
 * finds into the caller's ModelUsage. Nested "message" and "response" objects are read first by
 * recursion, then the object's own members, so an outer count overwrites a nested one, while a
 * model already set stays. Later calls with the same ModelUsage build on what earlier ones left.
 * Where cached tokens are reported as part of the input total they are taken out, so input_tokens
 * holds the uncached rest.
 */
#include "orchestration/task_loop/usage.hpp"

#include <algorithm>

namespace rez::task_loop {

std::optional<std::uint64_t> u64_member(const json::Value& v, std::string_view name) {
  const json::Value* m = v.is_object() ? v.find(name) : nullptr;
  if (!m) return std::nullopt;
  if (m->kind() == json::Kind::Uint) return m->as_uint();
  if (m->kind() == json::Kind::Int && m->as_int() >= 0) return static_cast<std::uint64_t>(m->as_int());
  return std::nullopt;
}

namespace {

std::optional<std::uint64_t> usage_at(const json::Value& v, std::string_view a, std::string_view b) {
  const json::Value* inner = v.is_object() ? v.find(a) : nullptr;
  return inner ? task_loop::u64_member(*inner, b) : std::nullopt;
}

}  // namespace

void read_answer_usage(const json::Value& answer, ModelUsage& u) {
  if (answer.is_array()) {
    for (const auto& e : answer.as_array()) read_answer_usage(e, u);
    return;
  }
  if (!answer.is_object()) return;
  for (std::string_view nested : {"message", "response"})
    if (const json::Value* m = answer.find(nested); m && m->is_object()) read_answer_usage(*m, u);
  if (!u.model) {
    const json::Value* m = answer.find("model");
    if (!m) m = answer.find("modelVersion");
    if (m && m->is_string() && !m->as_string().empty()) u.model = m->as_string();
  }
  if (const json::Value* us = answer.find("usage"); us && us->is_object()) {
    if (auto prompt = task_loop::u64_member(*us, "prompt_tokens")) {
      // Capped at the prompt so the unsigned subtraction below cannot wrap: 1000 prompt tokens
      // with 300 cached give 700 input and 300 cache reads.
      const std::uint64_t cached = std::min(usage_at(*us, "prompt_tokens_details", "cached_tokens").value_or(0), *prompt);
      u.input_tokens = *prompt - cached;
      u.cache_read_tokens = cached;
    }
    if (auto out = task_loop::u64_member(*us, "completion_tokens")) u.output_tokens = *out;
    if (auto in = task_loop::u64_member(*us, "input_tokens")) {
      if (auto c = usage_at(*us, "input_tokens_details", "cached_tokens")) {
        const std::uint64_t cached = std::min(*c, *in);
        u.input_tokens = *in - cached;
        // A cached count of zero leaves an earlier cache read count in place.
        if (cached != 0) u.cache_read_tokens = cached;
      } else {
        u.input_tokens = *in;
      }
    }
    if (auto out = task_loop::u64_member(*us, "output_tokens")) u.output_tokens = *out;
    if (auto r = task_loop::u64_member(*us, "cache_read_input_tokens")) u.cache_read_tokens = *r;
    if (auto wr = task_loop::u64_member(*us, "cache_creation_input_tokens")) u.cache_write_tokens = *wr;
    if (const json::Value* c = us->find("cost"); c && c->is_number()) {
      const double v = c->is_float() ? c->as_float()
                       : c->kind() == json::Kind::Int ? static_cast<double>(c->as_int())
                                                      : static_cast<double>(c->as_uint());
      // A negative cost, one of 10000 or more, or NaN fails this test and leaves the earlier cost.
      if (v >= 0 && v < 10000) u.cost = v;
    }
  }
  if (const json::Value* md = answer.find("usageMetadata"); md && md->is_object()) {
    const std::uint64_t prompt = task_loop::u64_member(*md, "promptTokenCount").value_or(0);
    const std::uint64_t cached = std::min(task_loop::u64_member(*md, "cachedContentTokenCount").value_or(0), prompt);
    u.input_tokens = prompt - cached;
    u.cache_read_tokens = cached;
    // Thought tokens count as output: 50 candidate and 20 thought tokens give 70.
    u.output_tokens = task_loop::u64_member(*md, "candidatesTokenCount").value_or(0) + task_loop::u64_member(*md, "thoughtsTokenCount").value_or(0);
  }
}

}  // namespace rez::task_loop
