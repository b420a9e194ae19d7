#pragma once
// The model client of a scan's passes: one call gives an answer text with
// its token counts; the fake model (REZ_APP_SCAN_MODEL=fake) answers every
// pass from the request it was given; every call is written to the spend
// meter and priced; the JSON object is taken out of an answer text.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::model {

struct ScanModelRequest {
  std::string system;
  std::string prompt;
  std::string pass;
  std::uint32_t max_tokens = 0;
  // Whether the scan may still make a call (none: always): a busy answer is
  // tried once more only while it holds, so a cancelled scan pays for no
  // new call.
  std::function<bool()> may_call;
};

struct ScanModelAnswer {
  std::string text;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};

class ScanModel {
 public:
  virtual ~ScanModel() = default;
  virtual Result<ScanModelAnswer> complete(const ScanModelRequest& r) const = 0;
  virtual std::string model_id() const = 0;
  virtual std::string provider() const = 0;
  virtual std::string gateway() const = 0;
};
using ScanModelPtr = std::shared_ptr<const ScanModel>;

// The fake model when REZ_APP_SCAN_MODEL is exactly "fake", else the
// Claude check of the tier's model; the real client is made by the caller
// that holds the service's provider machinery (`real` may be empty).
using RealClient = std::function<Result<ScanModelPtr>(const std::string& model_id)>;
Result<ScanModelPtr> client_for_tier(const std::string& model_id, const RealClient& real);
ScanModelPtr fake_model(const std::string& model_id, std::uint64_t delay_ms);
// The client of Anthropic's messages API with the vault's key (acp/anthropic):
// through the active gateway when one is set in (a token of the gateway's
// own in place of the key), else straight to the provider's base address;
// refused while the key is a placeholder or shorter than 12 characters. The
// gateway's token names the scan's application when one is given.
Result<ScanModelPtr> anthropic_client(const std::string& model_id);
Result<ScanModelPtr> anthropic_client_for(const std::string& model_id, const std::string& project);
// How the real client waits before its one more try after a 429, 503 or
// 529 answer (8 seconds): asleep on the calling thread, woken early once
// `go_on` no longer holds; or the wait a test puts in (an empty one
// restores the sleep).
using RetryWait = std::function<void(std::chrono::seconds, const std::function<bool()>& go_on)>;
void set_retry_wait(RetryWait wait);
// "opus|sonnet|haiku|fable-<a>.<b>" becomes "claude-<family>-<a>-<b>".
std::string family_of(std::string_view id);
// An unsigned decimal with one optional "+"; 0 for anything else.
std::uint64_t parse_delay(std::string_view text);

json::Value fake_answer(std::string_view pass, const json::Value& request);
// The first JSON object in an answer: the fenced block, else the span from
// the first "{" to the last "}".
std::optional<json::Value> extract_json(std::string_view text);

// The two texts that key a scan's usage rows: the scan id (session) and the
// project id.
struct MeterContext {
  std::string session;
  std::string project;
};
// Records one call under "app-scan:<session>:<label>" and gives its cost; a
// row that cannot be written is still priced from the price table.
struct Metered {
  double usd = 0;
  std::optional<std::string> warning;
};
Metered meter_call(const ScanModel& m, const MeterContext& ctx, std::string_view label, std::uint64_t input,
                   std::uint64_t output);

}  // namespace rez::model
