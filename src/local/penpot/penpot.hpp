#pragma once
// The design tool, Penpot, run as the compose project "rez-penpot" from a
// home folder (REZ_PENPOT_HOME, else ~/.local/share/rez-services/penpot)
// holding docker-compose.yaml and state.json (0600 in a 0700 folder); its
// access token kept in the vault (penpot/access_token); and the client of
// its RPC interface (POST <base>/api/rpc/command/<name>, answers in
// Transit). Every operation blocks.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "local/services/lifecycle.hpp"

namespace rez::penpot {

// state.json: every key optional, all written (absent ones as null).
struct PenpotState {
  std::optional<std::uint16_t> port;
  std::optional<std::string> installed_at;
  std::optional<std::string> access_token;  // an old plain copy: moved into the vault on first use
  std::optional<std::string> profile_id;
  std::optional<std::string> profile_email;
  std::optional<std::string> default_team_id;
  std::optional<std::string> default_project_id;
  static const json::Record<PenpotState>& json_record();
};

std::filesystem::path home_dir();
std::filesystem::path state_path();
std::filesystem::path compose_path();

// A missing, unreadable or malformed file reads as the empty state.
PenpotState load_state();
Status save_state(const PenpotState& s);
bool compose_file_exists();

// PENPOT_URL as it is, else http://localhost:<state port or 9001>.
std::string base_url();

// The compose file written at install: the one built in (pinned images),
// or the one REZ_PENPOT_COMPOSE_URL names, fetched; its flags lines get
// the flags this program needs.
std::string builtin_compose();
std::string with_needed_flags(std::string_view compose);

Result<services::ServiceStatus> install();
Result<services::ServiceStatus> start();
Result<services::ServiceStatus> stop();
Result<std::string> logs(std::size_t lines);
services::ServiceStatus service_status();
services::Arm arm();

// The stored token (a plain copy in state.json moved into the vault first);
// none when there is none.
Result<std::optional<std::string>> access_token();
Status clear_token();
// {configured, baseUrl, profileEmail, profileId, defaultTeamId,
// defaultProjectId, hasAccessToken}; never fails.
json::Value config_status();

// --- the RPC client ---------------------------------------------------------
// Transit's marks taken off: ids, keywords, times, maps; never fails.
json::Value decode_transit(const json::Value& v);
// One command with the token, else the cookie, else no credentials; the
// decoded answer. Credentials go only to https or to this machine.
Result<json::Value> rpc_post(std::string_view command, const json::Value& body,
                             const std::optional<std::string>& token, const std::optional<std::string>& cookie);
// The same with the stored token; "Penpot is not configured yet. …" without.
Result<json::Value> rpc(std::string_view command, const json::Value& body);

Result<json::Value> get_teams();
Result<json::Value> get_all_projects();
Result<json::Value> get_project_files(const std::string& project_id);
Result<json::Value> get_file(const std::string& file_id);
Result<json::Value> create_file(const std::string& name, const std::optional<std::string>& project_id);
Result<json::Value> rename_file(const std::string& file_id, const std::string& name);
Status delete_file(const std::string& file_id);
Result<std::string> default_project_id();
// {uri} of the exported archive, read from the export's event stream.
Result<json::Value> export_file(const std::string& file_id, const std::optional<std::string>& name,
                                bool include_libraries, bool embed_assets);
// {url, fileId}: the file in the editor, under the cached default team and project.
Result<json::Value> deep_link(const std::string& file_id);

// --- sign-in ---------------------------------------------------------------
// The signed-in profile (Transit decoded) and the login cookie, which is
// kept only while one operation runs.
struct Login {
  json::Value profile;
  std::optional<std::string> cookie;
};
Result<Login> login(const std::string& email, const std::string& password);
// A long-lived token ("rez-mcp", read and write) made with the login cookie.
Result<std::string> create_access_token(const std::optional<std::string>& cookie);
// Login, the profile's ids cached in the state, a token made and kept in
// the vault: the configuration report.
Result<json::Value> setup(const std::string& email, const std::string& password);
// Login and a token, nothing kept.
Result<std::string> login_and_create_token(const std::string& email, const std::string& password);
Status register_profile(const std::string& email, const std::string& password, const std::string& fullname);
// A new account (what is not given made up from one random suffix),
// registered and set up as the configured profile: {entryId, email}.
Result<json::Value> provision_test_account(const std::optional<std::string>& email,
                                           const std::optional<std::string>& password,
                                           const std::optional<std::string>& fullname);

}  // namespace rez::penpot
