#include <algorithm>
#include <charconv>

#include "local/zuzaro/zuzaro.hpp"
#include "orchestration/zuzaro_service/zuzaro_service.hpp"
#include "base/env/env.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"

namespace rez::zuzaro_service {

namespace fs = std::filesystem;

Result<std::string> unit_name(const std::optional<std::string>& value) {
  const std::string t = value ? std::string(text::trim(*value)) : std::string();
  if (t.empty()) return std::string("rez-zuzaro.service");
  std::string name = t.size() > 7 && t.ends_with(".service") ? t : t + ".service";
  const std::string_view stem = std::string_view(name).substr(0, name.size() - 8);
  const bool ok = !stem.empty() && stem.size() <= 100 && stem.front() != '-' &&
                  std::all_of(stem.begin(), stem.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
                  });
  if (!ok) return fail("REZ_ZUZARO_UNIT \"" + t + "\" is not a unit name (letters, digits, - _ . only)");
  return name;
}

Result<ZuzaroSettings> settings_from_env(const fs::path& projects_root) {
  ZuzaroSettings s;
  s.home = paths::home_dir();
  s.agents_root = zuzaro::agents_root();
  if (auto root = env::raw("REZ_AGENTS_ROOT"); root && !text::trim(*root).empty()) s.agents_root_text = *root;
  auto unit = unit_name(env::raw("REZ_ZUZARO_UNIT"));
  if (!unit) return fail_with(unit.error());
  s.unit = *unit;
  const fs::path config = paths::xdg_config_home();
  if (config != s.home / ".config") s.config_home = config;
  s.zavava_dir = projects_root / ".rez" / "zavava";
  s.zuzaro_port = env::port("REZ_ZUZARO_PORT");
  s.api_port = env::api_port();
  s.tools_dir = paths::user_tools_dir();
  return s;
}

namespace {
zuzaro::Settings client_settings(const ZuzaroSettings& s) {
  zuzaro::Settings c;
  c.home = s.home;
  c.agents_root = s.agents_root;
  c.unit = s.unit;
  c.port = s.zuzaro_port;
  return c;
}
}  // namespace

fs::path user_unit_path(const ZuzaroSettings& s) { return zuzaro::unit_file_path(client_settings(s)); }
fs::path started_log_path(const ZuzaroSettings& s) { return s.agents_root / ".zuzaro" / "started-by-rez.log"; }
fs::path daemon_script(const ZuzaroSettings& s) { return s.tools_dir / "zuzaro/bin/rez-zuzaro.mjs"; }
fs::path unit_program(const ZuzaroSettings& s) { return s.home / ".local/bin/rez-zuzaro"; }

std::uint16_t zuzaro_port(const ZuzaroSettings& s) { return zuzaro::port(client_settings(s)); }

Result<std::string> escape_unit_value(std::string_view value) {
  // Code points below 32 and from 127 to 159 (the latter two bytes in UTF-8).
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    const bool c1 = c == 0xc2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(value[i + 1]) <= 0x9f;
    if (c < 32 || c == 127 || c1) return fail("a value for the unit has a control character in it");
  }
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '%') out += "%%";
    else out.push_back(c);
  }
  return out;
}

std::optional<Action> parse_action(std::string_view word) {
  static constexpr std::pair<std::string_view, Action> kWords[] = {
      {"install", Action::Install}, {"start", Action::Start},     {"restart", Action::Restart},
      {"stop", Action::Stop},       {"enable", Action::Enable},   {"disable", Action::Disable},
      {"install-tools", Action::InstallTools}};
  for (const auto& [w, a] : kWords)
    if (w == word) return a;
  return std::nullopt;
}

std::optional<std::array<std::uint64_t, 3>> parse_version(std::string_view text) {
  std::string_view t = text::trim(text);
  while (t.starts_with('v')) t.remove_prefix(1);
  std::array<std::uint64_t, 3> out{};
  std::size_t n = 0, i = 0;
  while (n < 3) {
    while (i < t.size() && !(t[i] >= '0' && t[i] <= '9')) {
      if (n == 0 && i == 0) break;
      ++i;
    }
    if (i >= t.size() || !(t[i] >= '0' && t[i] <= '9')) return std::nullopt;
    std::size_t j = i;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
    auto [_, ec] = std::from_chars(t.data() + i, t.data() + j, out[n]);
    if (ec != std::errc()) return std::nullopt;
    ++n;
    i = j;
  }
  return out;
}

bool is_recent_enough(std::string_view version) {
  auto v = parse_version(version);
  if (!v) return false;
  return (*v)[0] > 22 || ((*v)[0] == 22 && (*v)[1] >= 19);
}

std::vector<NodeInstall> installations_in(const fs::path& folder) {
  std::vector<NodeInstall> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!parse_version(name)) continue;
    for (const char* rel : {"bin/node", "installation/bin/node"}) {
      const fs::path p = it->path() / rel;
      std::error_code e2;
      if (fs::is_regular_file(p, e2)) {
        std::string_view v = name;
        while (v.starts_with('v')) v.remove_prefix(1);
        out.push_back({p, std::string(v)});
        break;
      }
    }
  }
  return out;
}

std::string failure_reason(const RunOutcome& r) { return user_service::reason_line(r).value_or("no reason given"); }

}  // namespace rez::zuzaro_service
