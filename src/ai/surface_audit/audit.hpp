#pragma once
// The audit of what an agent reads or obeys in a checkout: instruction
// files, agent settings and hooks, the project's MCP servers, editor tasks,
// skills, agents and commands. It flags and blocks nothing.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::surface_audit {

enum class Severity : std::uint8_t { Low = 0, Medium = 1, High = 2 };

struct Finding {
  std::optional<std::uint64_t> line;
  std::string rule, what, fix;
  std::optional<std::string> server, file;
  Severity severity = Severity::Low;
};

// A server as a checkout's configuration file writes it: every key may be
// missing; undeclared keys are skipped.
struct ServerDef {
  std::optional<std::string> id, transport, command;
  std::vector<std::string> args;
  std::optional<std::string> url;
  std::map<std::string, std::string> headers, env;
  static const json::Record<ServerDef>& json_record();
};

Finding new_finding(Severity s, std::string rule, std::string what, std::string fix);
json::Value finding_json(const Finding& f);
// verdict, counts, findings, blocks, note.
json::Object report(const std::vector<Finding>& findings);
std::string shown_line(std::string_view text);
// Credential-like values replaced, white space runs made one space, at
// most 300 characters kept.
std::string secrets_in_text(std::string_view text);
bool is_invisible(char32_t c);
bool is_reference(std::string_view text);
std::string redact_url_credentials(std::string_view text);
void check_package_spec(const std::string& package, const std::string& runner, std::vector<Finding>& out);
std::vector<Finding> check_server(const ServerDef& d);
// A ServerDef from its JSON object (or array, read positionally); the
// reader's message when it is not one.
std::optional<ServerDef> read_server(const json::Value& v, std::string& error);
// The report with root, read and notRead. Never fails.
json::Object audit_checkout(const std::filesystem::path& root);

}  // namespace rez::surface_audit
