#include "ai/ai_gateway/meter.hpp"

#include <cmath>

#include "base/json/parse.hpp"
#include "base/text/text.hpp"

namespace rez::ai_gateway {

namespace {

std::optional<std::uint64_t> meter_count(const json::Value* v) {
  std::uint64_t n = 0;
  if (v && v->is_integer() && v->get_u64(n)) return n;
  return std::nullopt;
}

const json::Value* meter_at(const json::Value& v, std::string_view a, std::string_view b) {
  const json::Value* x = v.find(a);
  return x ? x->find(b) : nullptr;
}

void meter_usage(const json::Value& u, UsageTotals& t) {
  if (auto prompt = meter_count(u.find("prompt_tokens"))) {
    std::uint64_t cached = meter_count(meter_at(u, "prompt_tokens_details", "cached_tokens")).value_or(0);
    if (cached > *prompt) cached = *prompt;
    t.input = *prompt - cached;
    t.cache_read = cached;
  }
  if (auto out = meter_count(u.find("completion_tokens"))) t.output = *out;
  if (auto in = meter_count(u.find("input_tokens"))) {
    std::uint64_t cached = meter_count(meter_at(u, "input_tokens_details", "cached_tokens")).value_or(0);
    if (cached > *in) cached = *in;
    t.input = *in - cached;
    if (cached != 0) t.cache_read = cached;
  }
  if (auto out = meter_count(u.find("output_tokens"))) t.output = *out;
  if (auto r = meter_count(u.find("cache_read_input_tokens"))) t.cache_read = *r;
  if (auto w = meter_count(u.find("cache_creation_input_tokens"))) t.cache_write = *w;
  if (const json::Value* c = u.find("cost"); c && c->is_number()) {
    double d = 0;
    if (c->get_f64(d) && std::isfinite(d) && d >= 0 && d < 10000) t.cost_usd = d;
  }
}

void meter_gemini(const json::Value& u, UsageTotals& t) {
  const std::uint64_t prompt = meter_count(u.find("promptTokenCount")).value_or(0);
  std::uint64_t cached = meter_count(u.find("cachedContentTokenCount")).value_or(0);
  if (cached > prompt) cached = prompt;
  t.input = prompt - cached;
  t.cache_read = cached;
  t.output = meter_count(u.find("candidatesTokenCount")).value_or(0) +
             meter_count(u.find("thoughtsTokenCount")).value_or(0);
}

}  // namespace

void read_usage(const json::Value& v, UsageTotals& t) {
  if (const json::Array* a = v.get_array()) {
    for (const auto& e : *a) read_usage(e, t);
    return;
  }
  if (!v.is_object()) return;
  if (const json::Value* m = v.find("message"); m && m->is_object()) read_usage(*m, t);
  if (const json::Value* r = v.find("response"); r && r->is_object()) read_usage(*r, t);
  if (!t.model) {
    const json::Value* m = v.find("model");
    if (!m) m = v.find("modelVersion");
    if (m && m->get_string() && !m->get_string()->empty()) t.model = *m->get_string();
  }
  if (const json::Value* u = v.find("usage"); u && u->is_object()) meter_usage(*u, t);
  if (const json::Value* u = v.find("usageMetadata"); u && u->is_object()) meter_gemini(*u, t);
}

bool is_event_stream(std::string_view content_type) {
  return text::ascii_lower(content_type).find("text/event-stream") != std::string::npos;
}

UsageMeter::UsageMeter(std::string_view content_type) : sse_(is_event_stream(content_type)) {}

void UsageMeter::read_line(std::string_view line) {
  if (!line.starts_with("data:")) return;
  // Only a line that names usage can change the counts, and one that names
  // a model the model while there is none: the rest (nearly every event of
  // a stream) pass without a second look, unchecked and unparsed.
  const std::string_view data = line.substr(5);
  const bool counts = data.find("usage") != std::string_view::npos;
  const bool names_model = !totals_.model && data.find("model") != std::string_view::npos;
  if (!counts && !names_model) return;
  if (!text::valid_utf8(line)) return;
  while (line.ends_with('\r')) line.remove_suffix(1);
  const std::string_view rest = text::trim(line.substr(5));
  if (rest.empty() || rest == "[DONE]") return;
  if (auto v = json::parse(rest)) read_usage(*v, totals_);
}

void UsageMeter::feed(std::string_view chunk) {
  bytes_ += chunk.size();
  if (finished_) return;
  if (!sse_) {
    if (body_dropped_) return;
    if (buffer_.size() + chunk.size() > kMeterBodyLimit) {
      body_dropped_ = true;
      std::string().swap(buffer_);
      return;
    }
    buffer_.append(chunk);
    return;
  }
  while (!chunk.empty()) {
    const auto nl = chunk.find('\n');
    if (dropping_) {
      if (nl == std::string_view::npos) return;
      dropping_ = false;
      chunk.remove_prefix(nl + 1);
      continue;
    }
    if (nl == std::string_view::npos) {
      if (buffer_.size() + chunk.size() > kMeterLineLimit) {
        buffer_.clear();
        dropping_ = true;
        return;
      }
      buffer_.append(chunk);
      return;
    }
    if (buffer_.empty()) {
      if (nl <= kMeterLineLimit) read_line(chunk.substr(0, nl));
    } else if (buffer_.size() + nl > kMeterLineLimit) {
      buffer_.clear();
    } else {
      buffer_.append(chunk.substr(0, nl));
      read_line(buffer_);
      buffer_.clear();
    }
    chunk.remove_prefix(nl + 1);
  }
}

const UsageTotals& UsageMeter::finish() {
  if (finished_) return totals_;
  finished_ = true;
  if (sse_) {
    if (!dropping_ && !buffer_.empty()) read_line(buffer_);
  } else if (!body_dropped_ && !buffer_.empty()) {
    if (auto v = json::parse(buffer_)) read_usage(*v, totals_);
  }
  std::string().swap(buffer_);
  return totals_;
}

}  // namespace rez::ai_gateway
