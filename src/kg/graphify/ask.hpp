#pragma once
// Graphify's question commands (query, path, explain, god-nodes) as the
// routes run them, their answers, and the Ask box's kept answers.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::graphify::ask {

namespace fs = std::filesystem;

struct QueryAnswer {
  std::string verdict;  // answer, ambiguous, no_match
  int exit = 0;
  std::string scope;
  std::string text;
  bool truncated = false;
  std::vector<std::string> nodes;
  std::uint64_t ms = 0;
  static const json::Record<QueryAnswer>& json_record();
};

// One asked question and its answer, as ask.json keeps it.
struct Asked {
  std::string id;
  std::string at;
  std::string question;
  std::string scope;
  std::string verdict;  // answer, ambiguous, no_match, off, capped
  std::string answer;
  std::vector<std::string> nodes;
  std::string subgraph;
  std::optional<double> costUsd;
  std::optional<std::string> model;
  bool wrote = false;
  static const json::Record<Asked>& json_record();
};

// "<label> is empty", "... is at most 600 characters", "... holds a NUL
// byte", or the leading "-" sentence; none when the text may be passed.
std::optional<std::string> check_argument(std::string_view label, std::string_view text);
// The printed text cut at 24 KB with the note, and whether it was cut.
std::pair<std::string, bool> cut_text(std::string text);
// The names of the lines beginning "NODE ", up to " [src=", without repeats.
std::vector<std::string> node_names(std::string_view text);
// "--budget" clamped to 100..6000 (2000 when absent), then "--dfs".
std::vector<std::string> query_options(std::optional<std::int64_t> budget, bool dfs);

// Runs query, path or explain against the resolved graph (120 s).
Result<QueryAnswer> run_question(const fs::path& home, const std::string& app,
                                              const std::optional<std::string>& scope, const std::string& command,
                                              std::vector<std::string> positional, const std::vector<std::string>& options);
// {scope, godNodes}: graphify god-nodes --graph <g> --top <n> --json (60 s).
Result<json::Value> god_nodes(const fs::path& home, const std::string& app,
                                           const std::optional<std::string>& scope, std::optional<std::int64_t> top);

// "ask_" and ten lower-case hex digits.
std::string new_id();
// The application's ask.json; an empty list on any failure.
std::vector<Asked> read_history(const fs::path& home, const std::string& app);
// Adds one record at the end (the newest 50 kept) and writes the file whole.
Result<void> append_history(const fs::path& home, const std::string& app, const Asked& a);

}  // namespace rez::graphify::ask
