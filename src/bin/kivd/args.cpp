/*
 * Turns kivd's command line and environment into settings. parse_args gives options or a reason to
 * stop at once (version, help or a usage error), projects_dir picks the projects folder for a data
 * folder, and stop_drain reads a time in milliseconds.
 */
#include <cstdlib>

#include "base/env/env.hpp"
#include "base/paths/paths.hpp"
#include "kivd.hpp"
#include "storedb/storage_boot/storage_boot.hpp"

namespace rez::kivd {

const char* const kUsage =
    "usage: kivd [--root DIR] [--port N] [--data-dir DIR]\n"
    "\n"
    "--root DIR       the projects folder (default: REZ_PROJECTS_DIR, else <data dir>/projects)\n"
    "--port N         the control plane's loopback port (default: REZ_API_PORT, else 7421)\n"
    "--data-dir DIR   where the lock and port file live (default: REZ_DATA_DIR, else the desktop app's data folder)\n"
    "--ensure-zavava  install (from the copy beside kivd) and start the graph daemon for the projects folder, then "
    "exit (install.sh runs it)\n"
    "-V, --version    print the version\n"
    "-h, --help       print this";

// Null, empty, non-digit or over 60000 gives kStopDrain; "0" is valid and means no wait. The limit
// is tested after each digit, so ms never passes 600009 and a long row of digits can't overflow.
std::chrono::milliseconds stop_drain(const char* setting) {
  if (!setting || !*setting) return kStopDrain;
  std::int64_t ms = 0;
  for (const char* p = setting; *p; ++p) {
    if (*p < '0' || *p > '9') return kStopDrain;
    ms = ms * 10 + (*p - '0');
    if (ms > 60'000) return kStopDrain;
  }
  return std::chrono::milliseconds(ms);
}

// Arguments are read left to right: -V or -h returns at once, so a bad argument after it goes
// unnoticed. The word after --root, --port or --data-dir is its value even if it starts with a
// dash, and a repeated option keeps the last.
ParsedArgs parse_args(const std::vector<std::string>& args) {
  ParsedArgs out;
  auto usage = [&](std::string msg) {
    out.kind = ParsedArgs::Kind::Usage;
    out.error = std::move(msg);
    return out;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-V" || a == "--version") {
      out.kind = ParsedArgs::Kind::Version;
      return out;
    }
    if (a == "-h" || a == "--help") {
      out.kind = ParsedArgs::Kind::Help;
      return out;
    }
    if (a == "--root" || a == "--port" || a == "--data-dir") {
      if (i + 1 >= args.size()) return usage(a + " needs a value");
      const std::string& v = args[++i];
      if (a == "--root") {
        out.options.root = v;
      } else if (a == "--data-dir") {
        out.options.data_dir = v;
      } else {
        auto p = daemon::parse_port(v);
        if (!p) return usage("--port: '" + v + "' is not a port");
        out.options.port = *p;
      }
      continue;
    }
    if (a == "--ensure-zavava") {
      out.options.ensure_zavava = true;
      continue;
    }
    return usage("unknown argument '" + a + "'");
  }
  return out;
}

// The environment wins over the remembered folder, which wins over the default under data_dir.
std::filesystem::path projects_dir(const std::filesystem::path& data_dir) {
  if (auto given = env::given("REZ_PROJECTS_DIR")) return paths::settled(*given);
  if (auto remembered = storage_boot::remembered_root(data_dir)) return paths::settled(*remembered);
  return paths::settled(data_dir / "projects");
}

}  // namespace rez::kivd
