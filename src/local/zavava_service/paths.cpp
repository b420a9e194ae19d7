// Where the code-graph service lives for this user and projects folder.
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/env/env.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "local/zavava_service/zavava_service.hpp"

namespace rez::zavava_service {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "doz-irodaz";

std::optional<fs::path> named_dir(const char* var) {
  auto v = env::text(var);
  if (!v || text::trim(*v).empty()) return std::nullopt;
  return fs::path(*v);
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) || a == b;
}

std::optional<fs::path> running_program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

std::uint16_t ZavavaPaths::port() const {
  if (port_override) return *port_override;
  std::error_code ec;
  if (fs::is_regular_file(zavava_dir() / "port", ec)) {
    if (auto t = read_text(zavava_dir() / "port"))
      if (auto n = env::port_word(text::trim(*t)); n && *n != 0) return *n;
  }
  return kDefaultPort;
}

ZavavaPaths zavava_paths(const fs::path& root) {
  ZavavaPaths p;
  p.root = root;
  p.home = paths::home_dir();
  const fs::path config_home = named_dir("XDG_CONFIG_HOME").value_or(p.home / ".config");
  const fs::path data_home = named_dir("XDG_DATA_HOME").value_or(p.home / ".local" / "share");
  p.user_unit_dir = config_home / "systemd" / "user";
  p.installed = p.home / ".local" / "bin" / kProgram;
  p.install_record = data_home / "rez-zevireru" / "zavava-installed.json";
  std::vector<fs::path> candidates;
  if (auto b = env::text("DOZ_IRODAZ_BUNDLED"); b && !b->empty()) candidates.emplace_back(*b);
  if (auto dir = running_program_dir()) candidates.push_back(*dir / kProgram);
  candidates.push_back(data_home / "rez-zevireru" / "tools" / "bin" / kProgram);
  for (const auto& c : candidates) {
    if (!regular_file(c)) continue;
    if (!same_file(c, p.installed)) p.bundled = c;
    break;
  }
  if (auto v = env::raw("DOZ_IRODAZ_PORT"))
    if (auto n = env::port_word(text::trim(*v)); n && *n != 0) p.port_override = *n;
  return p;
}

}  // namespace rez::zavava_service
