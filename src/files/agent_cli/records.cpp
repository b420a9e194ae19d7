/*
 * Maps the agent catalogue's record types to JSON and builds two of them from a catalogue row.
 * Each json_record pairs JSON keys with members, and that table is what writing a record or
 * reading one back goes through. The tables are function-local statics: built once at the first
 * call, also when several threads ask at the same time, and the returned reference stays valid
 * until exit. catalogue_info and variants_of copy text out of the Descriptor, so their results do
 * not depend on the row afterwards.
 */
#include "files/agent_cli/records.hpp"

#include "base/json/record.hpp"

namespace rez::agent_cli {

using json::field;
using json::record;

const json::Record<WslFind>& WslFind::json_record() {
  static const auto r = record<WslFind>("WslFind", field("distro", &WslFind::distro), field("path", &WslFind::path),
                                        field("profile", &WslFind::profile));
  return r;
}

const json::Record<AgentCliStatus>& AgentCliStatus::json_record() {
  using T = AgentCliStatus;
  // Readers of this JSON depend on the keys, not on the member names: version_pending goes out as
  // versionPending, so renaming the member is free and renaming the key is not.
  static const auto r = record<T>(
      "AgentCliStatus", field("id", &T::id), field("program", &T::program), field("found", &T::found),
      field("path", &T::path), field("extra", &T::extra), field("source", &T::source), field("version", &T::version),
      field("versionPending", &T::version_pending), field("searched", &T::searched).defaulted(),
      field("tried", &T::tried).defaulted(), field("wsl", &T::wsl).defaulted());
  return r;
}

const json::Record<AgentLatest>& AgentLatest::json_record() {
  using T = AgentLatest;
  static const auto r = record<T>("AgentLatest", field("id", &T::id), field("state", &T::state),
                                  field("latest", &T::latest), field("updateAvailable", &T::update_available));
  return r;
}

const json::Record<InstallLine>& InstallLine::json_record() {
  using T = InstallLine;
  // These keys are also the file format of the install log. read_install_log reads older lines
  // back through this table, so a renamed key no longer matches the lines already written.
  static const auto r =
      record<T>("InstallLine", field("agent", &T::agent), field("kind", &T::kind), field("command", &T::command),
                field("exit", &T::exit), field("before", &T::before), field("after", &T::after),
                field("atMs", &T::at_ms));
  return r;
}

const json::Record<AgentVariant>& AgentVariant::json_record() {
  using T = AgentVariant;
  static const auto r = record<T>("AgentVariant", field("profile", &T::profile), field("label", &T::label),
                                  field("shape", &T::shape), field("permission", &T::permission),
                                  field("isDefault", &T::is_default));
  return r;
}

const json::Record<AgentCatalogueInfo>& AgentCatalogueInfo::json_record() {
  using T = AgentCatalogueInfo;
  static const auto r = record<T>(
      "AgentCatalogueInfo", field("aliases", &T::aliases), field("pageLabel", &T::page_label),
      field("pageUrl", &T::page_url), field("opens", &T::opens), field("versionArgs", &T::version_args),
      field("modelFlag", &T::model_flag), field("login", &T::login), field("loginProfile", &T::login_profile),
      field("install", &T::install), field("hasRegistry", &T::has_registry));
  return r;
}

const json::Record<AgentEntry>& AgentEntry::json_record() {
  using T = AgentEntry;
  // default is a C++ keyword and cannot name a member, so is_default carries that key here, while
  // in AgentVariant the same member goes out as isDefault.
  static const auto r = record<T>(
      "AgentEntry", field("id", &T::id), field("label", &T::label), field("program", &T::program),
      field("found", &T::found), field("path", &T::path), field("manual", &T::manual), field("tooltip", &T::tooltip),
      field("permission", &T::permission), field("customArgs", &T::custom_args),
      field("defaultProfile", &T::default_profile), field("variants", &T::variants), field("default", &T::is_default),
      field("model", &T::model), field("catalogue", &T::catalogue), field("status", &T::status));
  return r;
}

namespace {
std::vector<std::string> texts(const Args& a) { return {a.begin(), a.end()}; }
}  // namespace

AgentCatalogueInfo catalogue_info(const Descriptor& row) {
  AgentCatalogueInfo c;
  c.aliases = texts(row.aliases);
  c.page_label = row.page_label;
  c.page_url = row.page_url;
  c.opens = row.agent_kind ? "driven" : "plain";
  c.version_args = texts(row.version_args);
  // With no model style the flag stays unset even if the row has text in model_flag, so a reader
  // can go by model_flag alone.
  if (row.model_style != ModelStyle::None) c.model_flag = std::string(row.model_flag);
  c.login = row.login_hint;
  // Its own sign-in profile when it has one, else the profile it opens asking.
  c.login_profile = row.login_args.empty() && !row.presets.empty()
                        ? std::string(find_variant(row, Permission::Ask).profile)
                        : std::string(row.id) + "-login";
  c.install = {row.install_profiles.begin(), row.install_profiles.end()};
  // Agrees with latest_items, which gives the state "none" to a row without an npm package.
  c.has_registry = row.npm_package.has_value();
  return c;
}

// Keeps the order of row.presets and marks a preset whose profile equals default_profile. When
// none equals it, no variant is marked and the caller is not told.
std::vector<AgentVariant> variants_of(const Descriptor& row, std::string_view default_profile) {
  std::vector<AgentVariant> out;
  for (const auto& p : row.presets)
    out.push_back({std::string(p.profile), variant_label(row, p), std::string(shape_word(p.shape)),
                   std::string(permission_word(p.permission)), p.profile == default_profile});
  return out;
}

}  // namespace rez::agent_cli

// Each type with a json_record above has its line here, WslFind too, though it is written only as
// part of AgentCliStatus. The lines stand outside the namespace and so spell the types in full.
REZ_JSON_RECORD(rez::agent_cli::WslFind);
REZ_JSON_RECORD(rez::agent_cli::AgentCliStatus);
REZ_JSON_RECORD(rez::agent_cli::AgentLatest);
REZ_JSON_RECORD(rez::agent_cli::InstallLine);
REZ_JSON_RECORD(rez::agent_cli::AgentVariant);
REZ_JSON_RECORD(rez::agent_cli::AgentCatalogueInfo);
REZ_JSON_RECORD(rez::agent_cli::AgentEntry);
