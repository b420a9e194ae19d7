// Reading the two containers without changing them, the way back to the
// current database, and starting the stopped container behind a stored URL.
#include "storedb/containers/containers.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/provision/provision.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"

namespace rez::provision {

using std::chrono::seconds;

// Asks the container runtime about the current and the next database and turns the answers into a
// usability check, a JSON status of both, a connection URL or a started container. Each function
// looks the runtime up again and keeps no state between calls, so an answer holds only for the
// moment it was taken. The status path reads the next container once in container_states, then
// passes that reading to target_state for both targets. The functions that look for a URL or a
// container report failure as a sentence meant for the user.
DockerCheck docker_check() {
  auto program = containers::find_runtime();
  if (!program)
    return {false,
            "Docker is not installed, so this app cannot create a database for you. Paste a connection URL from any "
            "Postgres host instead — Supabase, Neon and Railway all give you one."};
  auto r = run_command(*program, {"info", "--format", "{{.ServerVersion}}"}, seconds(10));
  if (!r) return {false, "Docker did not respond: " + r.error().message};
  // An empty r means the command gave no result at all; here it ran and reported failure, so the
  // first non-empty line of its output can be quoted.
  if (!r->success)
    return {false, "Docker is installed but not usable: " + text::first_nonempty_line(r->text) +
                       ". Start the Docker daemon, or add your user to the docker group and log back in."};
  return {true, std::nullopt};
}

bool next_running() {
  auto program = containers::find_runtime();
  if (!program) return false;
  return container_status(*program, std::string(spec(Target::Next).container)) == "running";
}

std::optional<std::string> existing_image(const std::string& name) {
  auto program = containers::find_runtime();
  // A missing runtime and a missing container give the same empty answer.
  if (!program || !container_status(*program, name)) return std::nullopt;
  return container_image(*program, name);
}

const json::Record<DbExtensions>& DbExtensions::json_record() {
  static const auto r = json::record<DbExtensions>("DbExtensions", json::field("vector", &DbExtensions::vector),
                                                   json::field("age", &DbExtensions::age));
  return r;
}

const json::Record<ContainerState>& ContainerState::json_record() {
  using S = ContainerState;
  static const auto r = json::record<S>(
      "DbInstanceStatus", json::field("container", &S::container), json::field("state", &S::state),
      json::field("image", &S::image), json::field("imageBuilt", &S::imageBuilt).skip_if_empty(),
      json::field("port", &S::port), json::field("version", &S::version).skip_if_empty(),
      json::field("extensions", &S::extensions), json::field("active", &S::active));
  return r;
}

const json::Record<DbInstances>& DbInstances::json_record() {
  static const auto r = json::record<DbInstances>("DbInstances", json::field("current", &DbInstances::current),
                                                  json::field("next", &DbInstances::next));
  return r;
}

json::Value ContainerState::to_json() const { return json::to_value(*this); }

// Builds the status of one target from the weakest facts to the strongest: the values of its Spec
// first, then what the runtime reports, then what the server itself answers. A step that fails
// leaves the earlier values standing, so there is always a state to return.
ContainerState target_state(Target target, bool next_is_running, std::uint16_t next_port) {
  const Spec& sp = spec(target);
  ContainerState s;
  s.container = std::string(sp.container);
  s.image = std::string(sp.image);
  s.port = sp.port;
  s.state = "absent";
  if (auto url = db::current_url())
    if (auto port = db::url_port(*url)) {
      // The stored URL is matched by port. With the next container running on 5433, a URL with
      // port 5433 makes Next active and Current not; with port 5432 it is the reverse. When Next
      // is not running, Current counts as active.
      bool on_next = next_is_running && *port == next_port;
      s.active = target == Target::Next ? on_next : !on_next;
    }
  auto program = containers::find_runtime();
  if (!program) {
    if (target == Target::Next) s.imageBuilt = false;
    return s;
  }
  auto status = container_status(*program, s.container);
  if (target == Target::Next) {
    auto built = run_command(*program, {"image", "inspect", std::string(kNextImage)}, seconds(15));
    // An inspect that could not run or timed out counts as not built, the same as a missing image.
    s.imageBuilt = built && built->success;
  }
  if (status)
    if (auto image = container_image(*program, s.container)) s.image = *image;
  if (status && *status == "running") {
    s.port = container_host_port(*program, s.container).value_or(sp.port);
    if (auto password = container_env(*program, s.container, "POSTGRES_PASSWORD")) {
      std::string user = container_user(*program, s.container);
      std::string database = container_db(*program, s.container, user);
      // Version and extensions are filled in only if the password can be read, a pool opens and
      // the probe succeeds. Otherwise they stay at their defaults while the state still says
      // running.
      if (auto pool = db::open_pool(local_url(user, *password, database, s.port))) {
        if (auto probe = db::probe_pool(*pool)) {
          s.version = probe->server_version;
          auto ext = db::read_extensions(*pool);
          s.extensions.vector = ext.vector;
          s.extensions.age = ext.age;
        }
      }
    }
  }
  // Any status other than "running" is reported as "stopped" as long as the container exists.
  s.state = !status ? "absent" : *status == "running" ? "running" : "stopped";
  return s;
}

std::pair<ContainerState, ContainerState> container_states() {
  bool running = false;
  std::uint16_t next_port = spec(Target::Next).port;
  if (auto program = containers::find_runtime()) {
    const std::string name(spec(Target::Next).container);
    running = container_status(*program, name) == "running";
    // Only a running container's published port replaces the configured one, and the configured
    // one stays if the port cannot be read.
    if (running) next_port = container_host_port(*program, name).value_or(next_port);
  }
  // Both calls get the same reading of the next container, so the two active flags are judged on
  // the same facts.
  return {target_state(Target::Current, running, next_port), target_state(Target::Next, running, next_port)};
}

json::Value targets_json() {
  auto [current, next] = container_states();
  return json::to_value(DbInstances{std::move(current), std::move(next)});
}

Result<std::string> current_container_url() {
  auto program = containers::find_runtime();
  if (!program) return fail("Docker is not installed, so the current database's container cannot be read back.");
  const Spec& sp = spec(Target::Current);
  const std::string name(sp.container);
  // Existence is enough: the settings are read from the container whether or not it runs.
  if (!container_status(*program, name))
    return fail("no '" + name + "' container exists to read a connection URL back from.");
  auto password = container_env(*program, name, "POSTGRES_PASSWORD");
  if (!password) return fail("'" + name + "' exists but its password could not be read back.");
  std::string user = container_user(*program, name);
  std::string database = container_db(*program, name, user);
  return local_url(user, *password, database, container_host_port(*program, name).value_or(sp.port));
}

// The remembered URL wins even when the container could be read. The container's error is shown
// only when both sources are empty.
Result<std::string> previous_or_container_url(const std::optional<std::string>& previous,
                                              const Result<std::string>& container) {
  if (previous) return *previous;
  if (container) return *container;
  return fail("no database is configured to switch back to (nothing remembered from a previous switch), and the "
              "current database's own container could not be read back either: " +
              container.error().message);
}

Result<std::string> start_stored_database(const std::string& url) {
  std::string_view rest = url;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) rest.remove_prefix(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?"));
  // The last @ is used, so an @ inside the password does not cut the host short.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host, port_text = "5432";
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    host = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    // For "[::1]:5433" the bracket closes at index 4, so the host is "::1" and the port starts at
    // index 6.
    if (close != std::string_view::npos && rest.substr(close + 1).starts_with(':')) port_text = rest.substr(close + 2);
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  } else {
    host = rest;
  }
  auto port = parse_port(port_text);
  if (!(host == "127.0.0.1" || host == "localhost" || host == "::1") || !port)
    return fail("the stored database is not on this machine, so there is no container here to start");
  auto program = containers::find_runtime();
  if (!program) return fail("Docker (or Podman) is not installed, so there is no container to start");
  for (Target t : {Target::Current, Target::Next}) {
    const std::string name(spec(t).container);
    auto status = container_status(*program, name);
    // The port is known to be valid here, so a container whose port cannot be read never matches.
    if (!status || container_host_port(*program, name) != port) continue;
    // Starting it again would not help, so the caller is pointed to the URL and password instead.
    if (*status == "running")
      return fail(name + " is already running; the connection itself failed — check the URL and the password");
    auto started = run_command(*program, {"start", name}, seconds(60));
    if (!started) return std::unexpected(started.error());
    if (!started->success)
      return fail(*program + " start " + name + " failed: " + text::first_nonempty_line(started->text));
    // Success means the start command worked; the server may still need time before it accepts
    // connections.
    return name;
  }
  return fail("no container of this app (rez-postgres, rez-postgres-next) publishes port " + std::to_string(*port) +
              "; start the database yourself");
}

}  // namespace rez::provision

REZ_JSON_RECORD(rez::provision::ContainerState);
REZ_JSON_RECORD(rez::provision::DbInstances);
