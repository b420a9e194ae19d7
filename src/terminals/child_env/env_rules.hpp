#pragma once
// What a terminal's child does not inherit from the service: every variable
// of the service's own environment the rules call secret, by built-in tables
// widened or narrowed with the machine's `terminal.env` setting and the
// variables REZ_TERMINAL_ENV_KEEP and REZ_TERMINAL_ENV_STRIP. Only names
// ever leave here, never values.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::terminal_scope {

// The projects root whose settings document the terminal settings come from.
void set_root(const std::filesystem::path& root);
// The `terminal` object's member `key` of the machine's settings document
// (workspace.local.json in the split layout, else workspace.json), read afresh.
std::optional<json::Value> machine_terminal_setting(std::string_view key);

struct EnvRules {
  std::vector<std::string> keep;
  std::vector<std::string> strip;
};

EnvRules env_rules();
// The names always kept, as the memory report shows them ("*_API_KEY", "AWS_*", then the table).
std::vector<std::string> builtin_keep();
bool is_secret_name(std::string_view name, const EnvRules& rules);
// Removes from `child` (the environment the child will get) every variable
// of the service's own environment that is secret and that the request does
// not set itself to a non-empty value; the removed names, sorted.
std::vector<std::string> strip_child_env(std::map<std::string, std::string>& child, const EnvRules& rules,
                                         const std::map<std::string, std::string>& requested);
// The names of the service's own environment a terminal would lose, sorted.
std::vector<std::string> stripped_names(const EnvRules& rules);
// The dim notice line naming the removed names after `text`, or `text`.
std::optional<std::string> hidden_notice(std::optional<std::string> text, const std::vector<std::string>& removed);
std::vector<std::string> split_names(const std::optional<std::string>& text);
// Ok, or the sentence why the setting is refused on save.
Status validate_env_setting(const json::Value& value);

}  // namespace rez::terminal_scope
