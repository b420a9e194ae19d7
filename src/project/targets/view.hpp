#pragma once
// The targets view the window's card and the agents read: every resolved
// application with its six commands (defined, detected or open), the
// proposals, and the state of the proposals card. Plus the lookups other
// areas use to place work in the current application.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "project/targets/detect.hpp"
#include "repo/targets_file/file.hpp"
#include "repo/resolve/targets.hpp"

namespace rez::targets {

using resolve::ResolvedApp;
using resolve::ResolvedTargets;

// One of an application's six commands as the view shows it.
struct CommandView {
  json::Value ref;  // the command's reference, or null
  std::optional<std::string> how, words;
  std::string from;  // "file", "project", "detected", "choose" or "none"
  json::Value display, cwd;
  bool guarded = false;
  std::optional<std::string> guarded_note;
  json::Value mark;
  std::optional<std::string> problem;
  json::Array candidates;  // the detected ones, for an open entry only
  std::uint64_t candidate_count = 0;
  static const json::Record<CommandView>& json_record();
};

// One resolved application with its commands, in the order command_names() gives.
struct AppView {
  std::string id, label, folder, dir;
  bool exists = false;
  std::optional<std::string> kind;
  std::string from;
  bool current = false;
  json::Value mark;
  json::OrderedMap<CommandView> commands;
  json::Value preview;
  std::vector<std::string> deploy;
  json::Value scan;
  static const json::Record<AppView>& json_record();
};

// The targets file as the view sees it.
struct TargetsFileView {
  std::string path, absolute_path;
  bool exists = false;
  std::optional<std::string> error;
  static const json::Record<TargetsFileView>& json_record();
};

struct TargetsView {
  std::string project_id;
  std::uint64_t version = 0;
  TargetsFileView file;
  std::optional<std::string> repository;
  std::string root, root_from;
  std::vector<std::string> scope;
  std::optional<std::string> current;
  std::string current_from;
  std::optional<std::string> current_problem;
  std::string folder, dir;
  std::vector<AppView> apps;
  json::Array proposals;
  std::vector<std::string> limits;
  json::Value migrated;
  std::vector<std::string> hand_written;
  bool confirmed = false;
  json::Value card;
  static const json::Record<TargetsView>& json_record();
};

// A command line the workspace offers, as a candidate of an open entry.
struct OfferedCandidate {
  json::Value ref;  // {command}
  std::string file, folder, display, why;
  double confidence = 0.4;
  bool guarded = false;
  static const json::Record<OfferedCandidate>& json_record();
};

// The answer of a detection for one command.
struct DetectedFor {
  std::string for_command;
  std::optional<std::string> app;
  std::string folder;
  json::Array candidates;
  std::vector<std::string> limits;
  static const json::Record<DetectedFor>& json_record();
};

// "no application '<id>' in this project — it has <ids>".
std::string unknown_app_error(const ResolvedTargets& t, std::string_view id);

json::Value command_entry(const ResolvedTargets& t, const Local& local, const std::vector<DetectedScript>& scripts,
                          const ResolvedApp& app, std::string_view command);

// The whole view; only the named application's entry when one is named.
json::Value view(const ResolvedTargets& t, const Local& local, const std::optional<std::string>& app);

// Adds the offered command lines as candidates of the open entries.
void add_offered(json::Value& view, const Offered& offered);

// {for, app, folder, candidates, limits}, or the refusal of an unknown
// command or application.
Result<json::Value> detect_for_command(const ResolvedTargets& t, std::string_view command,
                                       const std::optional<std::string>& app);

// The production test of a command line or a file path.
bool is_production_step(std::string_view line_or_path);

struct CurrentApp {
  std::string id;
  std::string label;
  std::string folder;
  std::filesystem::path dir;
  std::uint8_t flag = 0;  // kept beside the dir; no flag is set yet
};
// The chosen current application, unless it is the implicit one.
std::optional<CurrentApp> current_app(const project::Meta& meta);
// What a program started for the project is told of that application:
// REZ_APP (its id) and REZ_APP_DIR (its folder); empty without one.
std::map<std::string, std::string> app_env(const project::Meta& meta);
// The folders the reader ("graph", "components", else features) covers;
// none means the whole repository.
std::optional<std::vector<std::string>> scan_folders(const project::Meta& meta, std::string_view reader);

}  // namespace rez::targets
