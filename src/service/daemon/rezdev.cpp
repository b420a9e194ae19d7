// rezdev daemon: the service's lock, port file and health as kivd sees them.
//   rezdev daemon health PORT     the health answer on 127.0.0.1:PORT
//   rezdev daemon info [DIR]      kivd.json of the data folder (default: kivd's)
//   rezdev daemon lock [DIR]      whether the data folder is free, else who holds it
#include <fstream>
#include <sstream>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "service/daemon/daemon.hpp"
#include "base/paths/paths.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace fs = std::filesystem;

fs::path data_dir(const rezdev::Args& a, std::size_t at) {
  return a.size() > at ? fs::path(a[at]) : rez::paths::rez_data_dir();
}

int run_daemon(const rezdev::Args& a) {
  if (a.empty()) return rezdev::fail("usage: rezdev daemon health PORT | info [DIR] | lock [DIR]");
  if (a[0] == "health") {
    if (a.size() < 2) return rezdev::fail("usage: rezdev daemon health PORT");
    auto port = rez::daemon::parse_port(a[1]);
    if (!port) return rezdev::fail("'" + a[1] + "' is not a port");
    auto v = rez::daemon::probe_health(*port);
    if (!v) return rezdev::fail("nothing answers GET /api/health on 127.0.0.1:" + std::to_string(*port));
    std::printf("%s\n", rez::json::write_pretty(*v).c_str());
    return 0;
  }
  if (a[0] == "info") {
    fs::path file = data_dir(a, 1) / "kivd.json";
    std::ifstream in(file, std::ios::binary);
    if (!in) return rezdev::fail("no kivd.json in " + file.parent_path().string() + ": kivd is not serving there");
    std::stringstream ss;
    ss << in.rdbuf();
    auto info = rez::daemon::read_info(ss.str());
    if (!info) return rezdev::fail(file.string() + " is not a port file kivd can read");
    std::printf("%s\n", rez::json::to_json_pretty(*info).c_str());
    return 0;
  }
  if (a[0] == "lock") {
    fs::path dir = data_dir(a, 1);
    auto lock = rez::daemon::take_lock(dir, std::chrono::milliseconds(0));
    rez::json::Object o;
    o.push_back("dataDir", dir.string());
    if (lock) {
      o.push_back("free", true);
    } else if (lock.error().kind == rez::daemon::LockError::Kind::Io) {
      return rezdev::fail(lock.error().sentence());
    } else {
      o.push_back("free", false);
      o.push_back("holder", lock.error().sentence());
    }
    std::printf("%s\n", rez::json::write_pretty(rez::json::Value(std::move(o))).c_str());
    return 0;
  }
  return rezdev::fail("unknown daemon command '" + a[0] + "'");
}

rezdev::Family family_daemon("daemon", "health PORT | info [DIR] | lock [DIR]", &run_daemon);

}  // namespace
