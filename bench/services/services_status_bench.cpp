// The status of the six built-in services against its floor. Docker cannot
// run here: the fake docker (the provisioner's test stand-in) goes first on
// PATH, with the studio's and the memory engine's compose projects running.
// Each round the engine's kept answer is forgotten, so a round of statuses
// runs `info` once and `compose ps` for the two compose projects; the floor
// runs those three docker commands directly through the same runner. Aim:
// the statuses at most 1.5x the floor.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "aim.hpp"
#include "base/env/env.hpp"
#include "local/convex/convex.hpp"
#include "local/db_studio/db_studio.hpp"
#include "local/services/lifecycle.hpp"
#include "memory/dodezidov/engine_service.hpp"
#include "rounds.hpp"
#include "storedb/containers/containers.hpp"

namespace fs = std::filesystem;

int main() {
  namespace env = rez::env;
  const fs::path dir = fs::temp_directory_path() / ("rez-bench-services-" + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "state/compose/rez-db-studio");
  fs::create_directories(dir / "state/compose/rez-dodezidov");
  fs::copy_file(REZ_FAKE_DOCKER, dir / "bin/docker", fs::copy_options::overwrite_existing);
  fs::permissions(dir / "bin/docker", fs::perms::owner_all);
  env::set_process("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  env::set_process("FAKE_DOCKER_STATE", (dir / "state").string());
  env::set_process("FAKE_DOCKER_LOG", (dir / "docker.log").string());
  env::set_process("HOME", (dir / "home").string());
  env::set_process("REZ_SERVICES_CATALOG", (dir / "none.json").string());
  rez::services::set_arm("db_studio", rez::db_studio::arm());
  rez::services::set_arm("convex", rez::convex::arm());
  rez::services::set_arm("dodezidov", rez::dodezidov::engine::arm());

  const std::string docker = (dir / "bin/docker").string();
  const char* ids[] = {"penpot", "supabase", "n8n", "convex", "dodezidov", "db-studio"};
  int answered = 0;
  const auto code = [&] {
    rez::containers::forget_docker_available();
    answered = 0;
    for (const char* id : ids) answered += rez::services::service_status(id).has_value();
  };
  bool floor_ok = true;
  const auto floor = [&] {
    const auto run = [&](std::vector<std::string> args) {
      auto r = rez::containers::run_timed(docker, args, std::nullopt, std::chrono::seconds(10));
      floor_ok = floor_ok && r && r->success;
    };
    run({"info", "--format", "{{.ServerVersion}}"});
    for (const char* p : {"rez-db-studio", "rez-dodezidov"})
      run({"compose", "-p", p, "ps", "--format", "json", "--status", "running"});
  };
  rez::bench::Aims aims;
  code();
  aims.holds("every status answers", answered == 6);
  aims.holds("the studio reads as running", rez::db_studio::service_status().running);
  floor();
  aims.holds("the floor's docker commands all answer", floor_ok);
  const auto t = rez::bench::turns(15, floor, code);
  std::printf("the status of the six built-in services through the fake docker: %.1f ms against their three docker "
              "commands run directly %.1f ms (%.2fx median, %.2fx best) [aim 1.5]\n",
              t.code_median(), t.floor_median(), t.ratio(), t.best_ratio());
  aims.at_most("six service statuses / their docker commands", t.ratio(), 1.5);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return aims.exit_code();
}
