#pragma once
// Real platform input in a browser view and its evidence: the answers of
// element actions (native or synthetic, trusted or not, and why), key
// combinations, what the page's recorder saw judged against what was aimed
// at, the process-wide mute after pushes no page ever saw, and what a typing
// into a secret field leaves out of its answer.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::browser_api {

// Milliseconds on a monotonic clock since the first call in this process.
std::uint64_t mono_ms();

// The answer of an element action: a non-object answer wrapped as
// {result}, then input "native"/"synthetic", trusted and the note.
json::Value decorate_result(json::Value answer, bool native, json::Value trusted,
                            const std::optional<std::string>& note);
// Why a native attempt gave way to the driver's synthetic path.
std::string fallback_note(std::string_view what, std::string_view why);

struct KeyCombo {
  std::string key;
  bool ctrl = false, shift = false, alt = false, meta = false;
};
Result<KeyCombo> parse_key_combo(std::string_view text);

// A number written as shortly as it reads back (100, 100.5).
std::string short_number(double d);

// What the page's recorder saw, judged against the aim.
struct Expectation {
  bool key = false;  // key input, else a pointer at (x, y)
  double x = 0, y = 0;
};
struct SeenVerdict {
  enum class Kind : std::uint8_t { Nothing, Matched, Stray } kind = Kind::Nothing;
  bool trusted = false;   // Matched
  double x = 0, y = 0;    // Stray
};
SeenVerdict judge_seen(const json::Value& recording, const Expectation& expect);

// How the input was pushed.
struct Dispatched {
  std::string window;
  json::Array events;
  json::Value point, root, device, view;
};

struct NativeOutcome {
  Dispatched dispatched;
  std::optional<std::string> navigated;
  std::optional<std::string> input_note;
  json::Value trusted;
  json::Value seen = json::Value(json::Array{});
  bool landed = false;
  bool secret = false;
};

// The process-wide mute: after three pushes in a row no page saw, while
// native input has never been seen to work, none is tried for 60 s.
struct NativeMute {
  std::atomic<bool> seen_working{false};
  std::atomic<std::uint32_t> undelivered{0};
  std::atomic<std::uint64_t> muted_until{0};
};
NativeMute& native_mute();
// The note of a muted attempt, or nullopt when native input may be tried.
std::optional<std::string> mute_note(std::uint64_t now_ms);

// The outcome of a watch from its recording and navigation sentence; the
// mute learns from it.
NativeOutcome judge_outcome(Dispatched dispatched, json::Value recording, const Expectation& expect,
                            std::optional<std::string> navigated);

// A native action that landed: decorated, with dispatched, sawInPage and
// navigated.
json::Value native_result(json::Value answer, const NativeOutcome& outcome);

// Leaves a secret typing's characters out of the outcome.
void redact_secret_outcome(NativeOutcome& outcome);

}  // namespace rez::browser_api
