#pragma once
// The one registry of harness states (one entry per library folder name,
// behind one lock, for the life of the service), the names of libraries,
// the status record the routes answer, the build log's tail, the cache
// folder with its builds, and the files the harness origin serves.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "net/http/http.hpp"

namespace rez::harness_server {

enum class HarnessState : std::uint8_t { Idle, Off, None, Installing, Building, Ready, Failed };
std::string_view state_word(HarnessState s);

struct HarnessProblem {
  std::string file;
  int line = 1;
  std::string message;
};

// One library's record. Unset state reads as idle.
struct HarnessEntry {
  std::optional<HarnessState> state;
  std::optional<std::string> hash;
  std::optional<std::string> building_hash;
  std::optional<std::string> error;
  std::string log;
  std::vector<HarnessProblem> problems;
  std::uint64_t stories = 0;
  std::optional<std::uint64_t> build_ms;
  std::filesystem::path source;
  bool one_more = false;
  bool thread_running = false;
  bool watching = false;
};

inline constexpr std::size_t kLogLimit = 65'536;

// `global`, or `project:<id>` as `project-<id>`; else the naming message.
Result<std::string> parse_library(std::string_view lib);
// Exactly 16 characters of 0-9, a-f, A-F.
bool is_build_hash(std::string_view text);
// REZ_HARNESS_CACHE, else $XDG_CACHE_HOME (else ~/.cache)/rez-zevireru/harness.
std::filesystem::path cache_root();

// The registry: every operation takes the lock once, creating the entry.
HarnessEntry entry_copy(const std::string& folder);
void change_entry(const std::string& folder, const std::function<void(HarnessEntry&)>& change);
void append_log(const std::string& folder, std::string_view bytes);
// Cuts the text's front so that at most `limit` bytes remain, the cut moved
// forward to a character's first byte.
void keep_last_bytes(std::string& text, std::size_t limit);
// A port a variable asks for: a 16-bit decimal number, a leading "+"
// allowed; 0 (any free port) for anything else or no value.
std::uint16_t port_from(const std::optional<std::string>& value);
void restart_build(const std::string& folder);
void set_build_ms(const std::string& folder, std::chrono::steady_clock::time_point started);
// Records the outcome; whether one more build was asked for meanwhile.
bool finish_build(const std::string& folder, const Result<std::string>& outcome);

// The status record of a library (`lib` as requested).
Result<json::Value> status(std::string_view lib, std::optional<std::uint16_t> port);
json::Value off_status(std::string_view lib, HarnessState state = HarnessState::Off);

// rez/<name> of a build folder, parsed; none when missing or not JSON.
std::optional<json::Value> read_build_json(const std::filesystem::path& build, std::string_view name);
// Keeps the two newest builds and `keep`; removes unfinished `*.tmp` ones.
void prune_builds(const std::filesystem::path& folder, std::string_view keep);

// One file of a build, with the origin's headers; 404 "not found".
http::Response serve_file(std::string_view folder, std::string_view hash, std::string_view path, std::uint16_t port);
http::Response not_found();
std::string_view content_type(std::string_view path);
std::string origin_of(std::uint16_t port);

}  // namespace rez::harness_server
