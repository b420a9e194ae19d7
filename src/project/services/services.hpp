#pragma once
// The catalogue of optional local services the workbench can run or open:
// the built-in list merged with the person's override file. Only read here;
// the lifecycle that acts on an entry stands above (local/services).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"

namespace rez::services {

// The service runs through one of the handlers built into the program.
struct BuiltinLifecycle {
  std::string arm;
  static constexpr std::string_view json_tag = "builtin";
  static const json::Record<BuiltinLifecycle>& json_record();
  bool operator==(const BuiltinLifecycle&) const = default;
};
// The service runs from a compose file (`~/` stands for the home folder).
struct ComposeLifecycle {
  std::string file;
  std::optional<std::string> project;  // the service id when none
  static constexpr std::string_view json_tag = "compose";
  static const json::Record<ComposeLifecycle>& json_record();
  bool operator==(const ComposeLifecycle&) const = default;
};
// The service is driven by argument vectors: a program and its arguments,
// never a shell line.
struct CommandLifecycle {
  std::vector<std::string> start;
  std::vector<std::string> stop;
  std::vector<std::string> install;
  std::vector<std::string> logs;
  std::optional<std::string> cwd;
  static constexpr std::string_view json_tag = "command";
  static const json::Record<CommandLifecycle>& json_record();
  bool operator==(const CommandLifecycle&) const = default;
};
using Lifecycle = std::variant<BuiltinLifecycle, ComposeLifecycle, CommandLifecycle>;

// One catalogue entry.
struct ServiceEntry {
  std::string id;
  std::string name;
  std::string description;
  std::string icon;
  std::optional<std::uint16_t> port;
  std::optional<std::string> browse_uri;
  std::optional<std::string> docs;
  bool requires_docker = true;
  std::optional<Lifecycle> lifecycle;  // none: listed, not managed
  bool builtin = false;                // an entry of the built-in list (not in the JSON)
  static const json::Record<ServiceEntry>& json_record();
};

// The built-in arms, in their fixed order.
inline constexpr std::string_view kArms[] = {"penpot", "supabase", "n8n", "convex", "db_studio", "dodezidov"};

// REZ_SERVICES_CATALOG when set, else services-catalog.json in the
// per-user configuration folder.
std::filesystem::path override_path();

// Reads a JSON array of entries (the override file's form); the failure is
// the reader's message.
Result<std::vector<ServiceEntry>> parse_catalogue(std::string_view text);

// None, or the sentence that refuses an override entry.
std::optional<std::string> check_entry(const ServiceEntry& e);

struct LoadedCatalogue {
  std::vector<ServiceEntry> entries;
  std::vector<std::string> warnings;  // "<path>: <why>" per file or entry left out
};
// The built-in list with the override file over it: an entry of a known id
// replaces it in place, a new one is appended; a bad file or entry is left
// out with a warning. Read afresh on every call.
LoadedCatalogue load_catalogue();

// The ids in catalogue order.
std::vector<std::string> catalogue();

// A copy of the entry, or "no such service: '<id>' — known services are …".
Result<ServiceEntry> find_entry(std::string_view id);

// The value of `key` in a service's env file text: the first line whose
// text before its first '=' is the key (trimmed); its value trimmed, not
// unquoted; an empty one counts as missing.
std::optional<std::string> env_file_value(std::string_view text, std::string_view key);
// A port read as text: decimal digits with one optional leading '+',
// nothing else, within 16 bits.
std::optional<std::uint16_t> port_text(std::string_view text);

// "'<id>' is not managed by REZ — …": the failure of acting on an entry
// without a lifecycle.
std::string not_managed_error(std::string_view id);

}  // namespace rez::services
