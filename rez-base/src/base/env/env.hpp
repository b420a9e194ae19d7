#pragma once
// The one reader of the process environment. Every variable the programs
// read goes through one lookup, which tests replace with their own table
// (ScopedLookup); the readers below give each kind of value its one rule.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rez::env {

// Looks a variable up: its value when set (any bytes, maybe empty).
using Lookup = std::function<std::optional<std::string>(const char* name)>;

// A variable as it is set: any value, empty included.
std::optional<std::string> raw(const char* name);

// Values the process learns once its threads run (the control plane's bound
// port, known only after the bind): raw() and the readers below see them
// before the process's environment, and the launcher lays them over every
// child's, so the environment itself is never written then (setenv would
// race every other thread's read). A later call for a name wins.
void set_inherited(std::string name, std::string value);
std::vector<std::pair<std::string, std::string>> inherited_overrides();
// Writes the process environment itself (tests, and a program's set-up before
// its threads start). The writes and raw()'s read of the environment take one
// lock, so a thread reading a variable never meets the variable table while
// setenv moves it; a bare setenv beside running threads can crash their reads.
void set_process(const std::string& name, const std::string& value);
void unset_process(const std::string& name);
// The process environment's NAME=value entries, copied under that lock. A
// walk of `environ` itself beside a write on another thread can read the
// table setenv has just moved and freed; whoever lists the environment (a
// child's, names by prefix) reads this copy.
std::vector<std::string> process_entries();
// A variable read as text: missing when unset or not valid UTF-8.
std::optional<std::string> text(const char* name);
// A variable that says something: set and not empty (any bytes).
std::optional<std::string> given(const char* name);

// The on/off word rule: the value trimmed and with A to Z lower-cased;
// "1", "yes", "on" and "true" are on, "0", "no", "off" and "false" are off,
// every other value is neither.
std::optional<bool> flag_word(std::string_view value);
// A variable read by that rule; none when unset or neither word.
std::optional<bool> flag(const char* name);
// A switch that is on unless the variable says off.
inline bool switched_off(const char* name) { return flag(name) == false; }

// A yes read exactly: true only for "1", "yes" or "true" as written (no
// trimming, letter case counts), false for any other text and for none.
// Unlike flag_word it has no "on" and never lowers the case.
bool is_truthy(const std::optional<std::string>& value);

// A port number as the programs' options and variables write it: decimal
// digits with at most one leading '+', nothing else, at most 65535.
std::optional<std::uint16_t> port_word(std::string_view value);
std::optional<std::uint16_t> port(const char* name);

// The control plane's loopback port: REZ_API_PORT when it is a port, else
// 7421.
inline constexpr std::uint16_t kDefaultApiPort = 7421;
std::uint16_t api_port();

// Milliseconds: the value trimmed, at most one leading '+', then decimal
// digits that fit 64 bits; a span beyond what a nanosecond clock can add is
// held at that longest span.
std::optional<std::chrono::milliseconds> millis_word(std::string_view value);
std::optional<std::chrono::milliseconds> millis(const char* name);

// A number (limits where 0 means something): the value trimmed, at most one
// leading '+', then decimal digits that fit 64 bits; none otherwise, so the
// caller's default stands.
std::optional<std::uint64_t> number_word(std::string_view value);
std::optional<std::uint64_t> number(const char* name);
// A count of things (batch sizes, slots): a number that is not 0.
std::optional<std::uint64_t> count_word(std::string_view value);
std::optional<std::uint64_t> count(const char* name);

// Replaces the lookup for the life of the value (tests); the process
// environment again after it. One at a time.
class ScopedLookup {
 public:
  explicit ScopedLookup(Lookup lookup);
  ~ScopedLookup();
  ScopedLookup(const ScopedLookup&) = delete;
  ScopedLookup& operator=(const ScopedLookup&) = delete;
};

}  // namespace rez::env
