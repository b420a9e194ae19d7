#include "storedb/containers/containers.hpp"

#include <cstdlib>

#include "base/env/env.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::containers {

namespace {

// The program's run with a 30-second limit: its output, or why it failed.
Result<std::string> run(const std::string& program, std::vector<std::string> args) {
  launch::Command cmd(program, std::move(args));
  launch::RunLimits limits;
  limits.timeout = std::chrono::seconds(30);
  auto r = launch::run(std::move(cmd), limits);
  if (!r) return fail("could not run " + program + ": " + r.error());
  if (r->timed_out) return fail(program + " gave up after 30s");
  if (!r->status.success()) {
    std::string why = r->err.empty() ? r->out : r->err;
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ')) why.pop_back();
    return fail(why.empty() ? program + " failed" : why);
  }
  return r->out;
}

}  // namespace

std::optional<std::string> find_runtime() {
  const std::string path = env::raw("PATH").value_or("");
  for (const char* name : {"docker", "podman"})
    if (auto found = launch::resolve_program(name, path)) return found;
  return std::nullopt;
}

Status ensure_network(const std::string& program, const std::string& network) {
  if (run(program, {"network", "inspect", network})) return {};
  auto made = run(program, {"network", "create", network});
  if (!made) return std::unexpected(made.error());
  return {};
}

Status connect_network(const std::string& program, const std::string& network, const std::string& container,
                       const std::string& alias) {
  auto joined = run(program, {"network", "connect", "--alias", alias, network, container});
  if (!joined && joined.error().message.find("already exists") == std::string::npos)
    return std::unexpected(joined.error());
  return {};
}

}  // namespace rez::containers
