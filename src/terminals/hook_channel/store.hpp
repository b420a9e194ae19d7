#pragma once
// The hooks folder and what the service keeps in it: the hook scripts, the
// endpoint file with this run's hook token, and the saved status tables.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"

namespace rez::hooks {

// REZ_AGENT_HOOKS_DIR when set and not blank (taken as set), else
// "agent-hooks" in the program's configuration folder (moved there once from
// its earlier place).
std::filesystem::path hooks_dir();
std::filesystem::path endpoint_path();
std::filesystem::path last_status_path();
std::filesystem::path mjs_script_path();
std::filesystem::path sh_script_path();

// ---- the saved tables ------------------------------------------------------------

// Writes both tables to last-status.json (0600, written whole); a failure is
// printed as "[hooks] could not persist <path>: <error>".
void save_status();
// A save soon: at once, or, once deferred saving is on, at most one write
// per 250 ms, each of the tables as they are then.
void request_save();
void defer_saves(bool on);
// With saving off (a diagnostic run over the tables), request_save writes nothing.
void set_saving(bool on);
// Writes what a deferred save still owes (at stop).
void flush_saves();
// Reads last-status.json into the tables (its current form, or an earlier
// one without tab bindings); an unusable file leaves them empty.
void load_status();

// ---- the endpoint and token ------------------------------------------------------

struct Endpoint {
  std::uint16_t port = 0;
  std::string token;
  static const json::Record<Endpoint>& json_record();
};

// Makes this run's token, writes endpoint.json (0600 in the 0700 folder;
// a failure printed as "[hooks] could not persist ..."), sets the process's
// token unless it was set already; the token.
std::string write_endpoint(std::uint16_t port);
// The token of an endpoint file, or none.
std::optional<std::string> read_endpoint_token(const std::filesystem::path& path);
// True only when the process's token is not empty and the presented text
// has its length and bytes; every byte is compared.
bool check_token(std::string_view presented);

// ---- the scripts -----------------------------------------------------------------

std::string_view mjs_script_text();
std::string_view sh_script_text();
// Writes the Node script (0644), then the shell twin (0755); the first
// failure stops it.
Status write_scripts();

// The agent hook scripts and endpoint.json (with a new token) for the
// control-plane port; a script that cannot be written is printed as
// "[hooks] script: <error>" and the endpoint is still written.
void install_scripts(std::uint16_t port);

// The start-up steps before the control plane serves: the saved tables,
// install_scripts; saving is deferred from then on. Also what a window
// does when it takes kivd's place, so that its first save keeps the tables
// kivd left.
void start(std::uint16_t port);
// At stop: the last save.
void stop();

}  // namespace rez::hooks
