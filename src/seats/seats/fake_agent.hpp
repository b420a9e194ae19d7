#pragma once
// Tests of seats run the fake agent program of testdata/fake-agent under
// the names of the agent programs (claude, codex), which cannot run here.
// It logs how it was started to $HOME/fake-agent.log and what it read to
// $HOME/fake-<agent>.bytes; these helpers set it up and read it back.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace rez::fake_agent {

// The folder of the test programs (fake-agent, stub-window).
std::filesystem::path testdata();
// A folder `bin` under `dir` holding "claude" and "codex", both the fake.
std::filesystem::path install(const std::filesystem::path& dir);
// PATH with the fake's folder first.
std::string path_with(const std::filesystem::path& bin);

// Every start the fake logged under `home` (pid, argv, env, rows, cols), oldest first.
std::vector<json::Value> starts(const std::filesystem::path& home);
// The newest start of the agent named `name`, waiting at most `limit`; null when none.
json::Value wait_start(const std::filesystem::path& home, const std::string& name,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));

struct Chunk {
  std::int64_t at_ms = 0;
  std::string hex;
};
// What the agent named `name` read, one chunk a read.
std::vector<Chunk> bytes(const std::filesystem::path& home, const std::string& name);
// Every chunk's hex joined.
std::string hex(const std::vector<Chunk>& chunks);
// Text as the fake logs what it read: lower-case hex.
std::string hex_of(std::string_view s);

// The settings a logged start was given: its one --settings value (inline
// JSON, or the file it names) read as JSON; null when it has none, more
// than one, or a value that does not read.
json::Value settings_of(const json::Value& start);

// Writes $HOME/fake-agent.json.
void set_options(const std::filesystem::path& home, const json::Value& options);

}  // namespace rez::fake_agent
