#pragma once
// Graphify's command runner: one allow-listed data command as a child in a
// cleared environment (HOME the sandbox under the Graphify home), in its own
// process group or, where a user manager answers, a memory-capped systemd
// scope; its output read line by line, a cancel flag and a time limit.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

namespace rez::graphify::runner {

namespace fs = std::filesystem;

// The model gateway of a semantic extract.
struct SemanticPass {
  std::string gateway;  // its Anthropic route's address
  std::string token;    // a token minted for this run
  std::string model;
};

struct RunSpec {
  std::vector<std::string> args;  // after the program; the first is the verb
  fs::path cwd;                   // also GRAPHIFY_OUT
  std::string application;
  std::optional<SemanticPass> semantic;
  std::chrono::seconds limit{2700};
  bool scope = false;
};

struct RunOutcome {
  std::string stdout_text;         // standard output, about 4 MiB at most
  std::vector<std::string> tail;   // the newest 200 lines of both streams
  std::optional<std::string> scope;
  std::uint64_t ms = 0;
  int exit = -1;
  bool cancelled = false;
  bool timed_out = false;
  std::string last_line() const { return tail.empty() ? std::string() : tail.back(); }
};

using LineSink = std::function<void(const std::string&)>;

// The verbs the service runs; any other is refused with the sentence.
std::optional<std::string> check_data_command(const std::vector<std::string>& args);

// The environment Graphify gets: nothing of the service's but PATH, LANG
// and the values below.
std::vector<std::pair<std::string, std::string>> child_env(const fs::path& home, const fs::path& out,
                                                           const fs::path& query_log,
                                                           const std::optional<SemanticPass>& semantic);

// Whether runs go into a systemd user scope (set by the service's start;
// true only where `systemd-run --user` reaches a user manager).
void set_scope_default(bool on);
bool scope_default();
// Whether a user manager answers `systemd-run --user` (probed once).
bool user_scope_available();

// The run, or why it did not start.
Result<RunOutcome> run_command(const fs::path& home, const RunSpec& spec,
                                            const std::shared_ptr<std::atomic<bool>>& cancel, const LineSink& sink);

}  // namespace rez::graphify::runner
