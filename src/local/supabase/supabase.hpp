#pragma once
// The local Supabase stack: one per person, in a folder of its own
// (REZ_SUPABASE_HOME, else ~/.local/share/rez-services/rez-supabase), driven
// through the Supabase command-line program (REZ_SUPABASE_BIN, else
// `supabase` on PATH), which runs the stack's containers in Docker. Nothing
// about the stack is kept here: installed is its config.toml being a file,
// running is asked of the program each time. Every operation blocks.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "local/services/lifecycle.hpp"
#include "storedb/containers/containers.hpp"

namespace rez::supabase {

// The stack's project id, written into config.toml at install; the program
// names the stack's containers supabase_<service>_rez-supabase.
inline constexpr const char* kProjectId = "rez-supabase";

std::filesystem::path stack_dir();
std::filesystem::path config_path();
std::string cli_program();
bool is_installed();

// The program with "--workdir <stack folder>" before the arguments.
Result<containers::ProcessOutput> run_cli(const std::vector<std::string>& args, std::chrono::seconds limit);

// What `status -o json` said.
struct StackStatus {
  enum class Kind { Running, Stopped, Failed } kind = Kind::Stopped;
  json::Value document;  // Running: the program's status object
  std::string error;     // Failed: why
};
StackStatus status();
// Stopped, without asking, while the stack is not installed and its status
// fails.
StackStatus status_if_present();

// The public key: ANON_KEY, else PUBLISHABLE_KEY, trimmed and not empty.
std::optional<std::string> anon_key(const json::Value& document);

// A running stack's document with its secret values put in the vault
// (service "supabase", the key's name in lower case) and replaced:
// DB_URL by its form without the password, the others by "[redacted]".
// Stopped and failed pass through; a vault write that fails is the result.
Result<StackStatus> store_and_redact(StackStatus s);

// GET /api/supabase/details: the redacted document, none while the stack
// is not running, or the status's failure.
Result<std::optional<json::Value>> details();

services::ServiceStatus service_status();
Result<services::ServiceStatus> install();
Result<services::ServiceStatus> start();
Result<services::ServiceStatus> stop();
// Each of the stack's containers' last lines under a "── name ──" heading;
// empty without a container engine.
Result<std::string> logs(std::size_t lines);

// The arm as the services lifecycle takes it.
services::Arm arm();

}  // namespace rez::supabase
