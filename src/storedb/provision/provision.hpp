#pragma once
// This machine's own Postgres, run in a container of Docker (or Podman):
// the `current` database (rez-postgres, the published pgvector image) and
// the `next` one (rez-postgres-next, an image built here from the embedded
// recipe), each with a named data volume that is never removed, published on
// 127.0.0.1 only. Provisioning reuses, starts or creates the container and
// answers the connection URL; the status side reads the containers without
// changing them. Everything here blocks: call it from blocking threads.
//
// The password never appears on a command line: `docker run` reads it from
// an --env-file, a 0600 file in a private folder removed after the run.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::provision {

enum class Target : std::uint8_t { Current, Next };
const json::Words<Target>& json_words(Target);

// The fixed description of a target's container.
struct Spec {
  std::string_view container;
  std::string_view volume;
  std::string_view image;
  std::uint16_t port;
  bool built_locally;
  std::vector<std::string> extra_args;  // after the image name
};
const Spec& spec(Target t);

inline constexpr const char* kDataDir = "/var/lib/postgresql/data";

// A provisioning request (also the body of POST /api/db/provision).
struct Request {
  Target target = Target::Current;
  std::optional<std::uint16_t> port;
  bool recreate = false;
  static const json::Record<Request>& json_record();
};

// One run of the container program: its standard output, then (after a line
// feed when the output is not empty) its standard error when not blank.
struct RunOutput {
  std::string text;
  bool success = false;
};
// A run that could not happen, or reached its limit, is a failure sentence.
Result<RunOutput> run_command(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::seconds limit);

// Inspection of one container (none: no such container, or nothing read).
std::optional<std::string> container_status(const std::string& program, const std::string& name);
std::optional<std::string> container_image(const std::string& program, const std::string& name);
std::optional<std::string> container_env(const std::string& program, const std::string& name,
                                         std::string_view variable);
std::string container_user(const std::string& program, const std::string& name);
std::string container_db(const std::string& program, const std::string& name, const std::string& fallback);
std::optional<std::uint16_t> container_host_port(const std::string& program, const std::string& name);
// The decimal port of a text ("+" allowed); none for anything else.
std::optional<std::uint16_t> parse_port(std::string_view text);

// postgres://user:password@127.0.0.1:port/database?sslmode=disable
std::string local_url(const std::string& user, const std::string& password, const std::string& database,
                      std::uint16_t port);

// Each progress line as it happens.
using LogSink = std::function<void(const std::string&)>;

// pg_isready inside the container every half second, for at most 90 s.
Status wait_ready(const std::string& program, const std::string& name, const std::string& user,
                  const std::string& database, std::vector<std::string>& log);

struct Provisioned {
  std::string url;  // with its password
  std::string display_url;
  std::string container;
  std::vector<std::string> log;
  bool reused = false;
};
// An existing container runs another image and recreate was not asked.
struct ImageMismatch {
  std::string image;
  std::string message;
};
using ProvisionOutcome = Result<std::variant<Provisioned, ImageMismatch>>;

ProvisionOutcome provision(Target target, const Request& request, const LogSink& sink);
// The same with the lines discarded.
ProvisionOutcome provision_now(Target target, const Request& request);

// The build recipe of the next image and its description, and the build:
// the two files written whole into `folder`, then `build -t image folder`
// with its output streamed line by line, for at most 30 minutes.
inline constexpr const char* kNextImage = "rez-postgres-next:19";
std::string_view next_dockerfile();
std::string_view next_readme();
// docker/postgres-next in the configuration folder.
std::filesystem::path next_build_folder();
Status write_next_build_folder(const std::filesystem::path& folder);
// Its lines reach the sink as they come, each cut at kBuildLineBytes; the
// log keeps the last kBuildLogLines of them, after a line counting those
// it leaves out.
inline constexpr std::size_t kBuildLineBytes = 8192;
inline constexpr std::size_t kBuildLogLines = 200;
Status build_next_image(std::vector<std::string>& log, const LogSink& sink, const std::string& program,
                        const std::string& image, const std::filesystem::path& folder,
                        std::chrono::seconds limit = std::chrono::seconds(1800));

// --- status and recovery -------------------------------------------------------

struct DockerCheck {
  bool usable = false;
  std::optional<std::string> hint;  // why not
};
DockerCheck docker_check();

bool next_running();
std::optional<std::string> existing_image(const std::string& name);

// The database extensions found in a running container.
struct DbExtensions {
  bool vector = false;
  bool age = false;
  static const json::Record<DbExtensions>& json_record();
};
// One database container's state; written as `DbInstanceStatus`.
struct ContainerState {
  std::string container;
  std::string state;  // absent, running, stopped
  std::string image;
  std::optional<bool> imageBuilt;
  std::uint16_t port = 0;
  std::optional<std::string> version;
  DbExtensions extensions;
  bool active = false;
  static const json::Record<ContainerState>& json_record();
  json::Value to_json() const;
};
// The current and the next database's containers.
struct DbInstances {
  ContainerState current, next;
  static const json::Record<DbInstances>& json_record();
};
ContainerState target_state(Target target, bool next_is_running, std::uint16_t next_port);
// current, then next.
std::pair<ContainerState, ContainerState> container_states();
// {"current": ..., "next": ...}
json::Value targets_json();

Result<std::string> current_container_url();
// The remembered previous URL, else the container's, else why neither.
Result<std::string> previous_or_container_url(const std::optional<std::string>& previous,
                                              const Result<std::string>& container);

// Starts the stopped container of this app that publishes the stored URL's
// port; answers its name.
Result<std::string> start_stored_database(const std::string& url);

}  // namespace rez::provision
