#pragma once
// What a space (shown to the person as a workspace), a space type or a space
// template lays over the projects shown in it, as the workspace document
// stores it: the overrides record and its parts, read from the stored JSON
// and written back in one form (each optional part left out when absent,
// each list left out when empty unless the form keeps it).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"

namespace rez::spaces_resolve {

// The sentence a shell that is neither a shell id nor a map of OS to shell
// id is refused with.
inline constexpr std::string_view kShellChoiceRefusal =
    R"(a shell is a shell id, or a map of OS to shell id such as {"windows": "pwsh", "linux": "zsh"})";

// The shell choice codec: a text is one id for every OS, an object of texts
// an OS map (a name given twice keeps the later id); anything else is the
// sentence above. Null is absent.
struct ShellChoiceCodec {
  static bool read(json::TextIn& in, std::optional<project::ShellChoice>& out);
  static bool read(json::ValueIn& in, const json::Value& v, std::optional<project::ShellChoice>& out);
  static json::Value write(const std::optional<project::ShellChoice>& c);
};
// The same over a value held whole; the sentence above when it does not fit.
Result<project::ShellChoice> read_shell_choice(const json::Value& v);
json::Value shell_choice_value(const project::ShellChoice& c);

struct ViewOverrides {
  std::map<std::string, bool> hidden;  // view or section id -> hidden
  bool operator==(const ViewOverrides&) const = default;
  static const json::Record<ViewOverrides>& json_record();
};

struct AiOverrides {
  std::vector<std::string> skills;
  std::vector<std::string> mcp;
  bool operator==(const AiOverrides&) const = default;
  static const json::Record<AiOverrides>& json_record();
};

struct OpenTerminal {
  std::string profile;
  std::optional<std::string> run_script_id;
  std::optional<std::string> label;
  bool operator==(const OpenTerminal&) const = default;
  static const json::Record<OpenTerminal>& json_record();
};

struct OpenPreview {
  std::string run_script_id;
  std::optional<std::string> label;
  bool operator==(const OpenPreview&) const = default;
  static const json::Record<OpenPreview>& json_record();
};

// A present empty list is written; an absent one is not.
struct OpenOverrides {
  std::optional<std::vector<OpenTerminal>> terminals;
  std::optional<std::vector<OpenPreview>> previews;
  bool operator==(const OpenOverrides&) const = default;
  static const json::Record<OpenOverrides>& json_record();
};

struct ServiceConfig {
  std::vector<std::string> modes;
  std::vector<std::string> environments;
  bool operator==(const ServiceConfig&) const = default;
  static const json::Record<ServiceConfig>& json_record();
};

struct ServicesOverrides {
  std::vector<std::string> enable;
  std::vector<std::string> offer;
  std::map<std::string, ServiceConfig> config;
  bool operator==(const ServicesOverrides&) const = default;
  static const json::Record<ServicesOverrides>& json_record();
};

struct NewProjectTemplates {
  std::vector<std::string> ids;
  std::string default_id;  // key `default`
  bool operator==(const NewProjectTemplates&) const = default;
  static const json::Record<NewProjectTemplates>& json_record();
};

struct NewProjectTheme {
  std::string palette_id;
  std::string typography_id;
  bool operator==(const NewProjectTheme&) const = default;
  static const json::Record<NewProjectTheme>& json_record();
};

struct NewProjectOverrides {
  std::optional<NewProjectTemplates> templates;
  std::optional<NewProjectTheme> theme;
  std::optional<std::vector<std::string>> blocks;
  std::optional<std::vector<std::string>> flows;
  std::optional<json::Value> options;  // named option values, kept as stored
  bool operator==(const NewProjectOverrides&) const = default;
  static const json::Record<NewProjectOverrides>& json_record();
};

// Every member optional: absent, the level says nothing about that setting.
struct SpaceOverrides {
  std::optional<ViewOverrides> views;
  std::optional<std::string> default_agent;
  std::optional<project::ShellChoice> shell;
  std::optional<json::Value> agent_ui;
  std::optional<std::string> look;
  std::optional<AiOverrides> ai;
  std::optional<OpenOverrides> open;
  std::optional<bool> graph_enabled;
  std::optional<ServicesOverrides> services;
  std::optional<std::string> process;
  std::optional<std::string> doc_format;
  std::optional<std::string> family;
  std::optional<NewProjectOverrides> new_project;
  std::optional<json::Value> targets;  // name -> command line, kept as stored
  bool operator==(const SpaceOverrides&) const = default;
  static const json::Record<SpaceOverrides>& json_record();
};

// The overrides of a stored space, type or template: its "overrides"
// member, none or null reading as every setting absent.
Result<SpaceOverrides> overrides_of(const json::Value& holder);

}  // namespace rez::spaces_resolve
