#pragma once
// The usage meter of one model answer: it reads the answer as it passes
// (server-sent events line by line, or one JSON body) and keeps the token
// counts, the model and the cost the provider reported.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::ai_gateway {

struct UsageTotals {
  std::optional<double> cost_usd;
  std::optional<std::string> model;
  std::uint64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
};

inline constexpr std::size_t kMeterLineLimit = 1048576;
inline constexpr std::size_t kMeterBodyLimit = 8388608;

// Whether an answer of this content type is server-sent events.
bool is_event_stream(std::string_view content_type);

class UsageMeter {
 public:
  // The answer's content type, possibly empty.
  explicit UsageMeter(std::string_view content_type);
  void feed(std::string_view chunk);
  // Reads what is left; the totals. Only the first call reads.
  const UsageTotals& finish();
  const UsageTotals& totals() const { return totals_; }
  std::uint64_t bytes() const { return bytes_; }
  bool sse() const { return sse_; }
  // One event-stream line, without its "\n".
  void read_line(std::string_view line);

 private:
  UsageTotals totals_;
  std::uint64_t bytes_ = 0;
  bool sse_ = false;
  bool finished_ = false;
  bool dropping_ = false;  // skipping the rest of a line that grew too long
  bool body_dropped_ = false;
  std::string buffer_;
};

// Updates the totals from one answer value (each value found replaces the
// one before; nothing is summed).
void read_usage(const json::Value& v, UsageTotals& t);

}  // namespace rez::ai_gateway
