#include "terminals/shells/shells.hpp"

#include <cstdint>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/env/env.hpp"
#include "base/text/text.hpp"
#include "files/terminal_profiles/terminal_profiles.hpp"
#include "terminals/shell_pref/shell_pref.hpp"

namespace rez::shells {

namespace {

Status as_status(std::optional<std::string> why) {
  if (why) return fail(std::move(*why));
  return {};
}

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

bool is_shell_id(std::string_view id) { return shell_pref::is_shell_id(id); }

Status check_setting(const json::Value& setting) { return as_status(shell_pref::check_setting(setting)); }

shell_pref::Inventory inventory_from(std::string_view etc_shells, const std::optional<std::string>& login_shell,
                                     const std::function<bool(const std::string&)>& exists) {
  static constexpr std::string_view kKnown[] = {"bash", "zsh", "fish", "nu", "sh"};
  shell_pref::Inventory inv;
  std::optional<std::string> named;  // the id of the login shell's program
  while (!etc_shells.empty()) {
    const auto nl = etc_shells.find('\n');
    std::string_view line = text::trim(etc_shells.substr(0, nl));
    etc_shells = nl == std::string_view::npos ? std::string_view() : etc_shells.substr(nl + 1);
    if (line.empty() || line.front() != '/') continue;
    const std::string path(line);
    const std::string id = base_name(path);
    if (std::find(std::begin(kKnown), std::end(kKnown), id) == std::end(kKnown)) continue;
    if (login_shell && *login_shell == path && exists(path)) named = id;
    if (inv.find(id) || !exists(path)) continue;
    inv.shells.push_back(shell_pref::Shell{id, shell_pref::display_name(id), path, "shell"});
  }
  if (named) {
    inv.auto_id = named;
  } else if (login_shell) {
    // $SHELL names a program /etc/shells spells another way (/usr/bin/zsh
    // beside /bin/zsh): the shell of the same name, when there is one.
    const std::string id = base_name(*login_shell);
    if (inv.find(id) && exists(*login_shell)) inv.auto_id = id;
  }
  return inv;
}

shell_pref::Inventory inventory() {
  std::ifstream f("/etc/shells");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  return inventory_from(text, env::given("SHELL"), &is_file);
}

namespace {
struct KeptShells {
  std::mutex list_mu;    // guards list and generation
  std::mutex detect_mu;  // one detection at a time
  std::shared_ptr<const shell_pref::Inventory> list;
  std::uint64_t generation = 0;
};
KeptShells& kept_shells() {
  static KeptShells k;
  return k;
}
}  // namespace

std::shared_ptr<const shell_pref::Inventory> redetect() {
  auto& k = kept_shells();
  std::uint64_t seen;
  {
    std::lock_guard lk(k.list_mu);
    seen = k.generation;
  }
  std::lock_guard detecting(k.detect_mu);
  {
    std::lock_guard lk(k.list_mu);
    if (k.generation != seen && k.list) return k.list;
  }
  auto fresh = std::make_shared<const shell_pref::Inventory>(inventory());
  std::lock_guard lk(k.list_mu);
  k.list = fresh;
  ++k.generation;
  return fresh;
}

std::shared_ptr<const shell_pref::Inventory> cached_inventory() {
  {
    auto& k = kept_shells();
    std::lock_guard lk(k.list_mu);
    if (k.list) return k.list;
  }
  return redetect();
}

Status resolve_profile(std::string_view name, std::string_view reference) {
  constexpr std::string_view kShell = "shell:";
  if (reference.substr(0, kShell.size()) == kShell && is_shell_id(reference.substr(kShell.size()))) return {};
  const std::vector<std::string> profiles = terminal_profiles::load_catalogue();
  for (const auto& p : profiles)
    if (p == reference) return {};
  return fail(std::string(name) + " '" + std::string(reference) + "' is not a known terminal profile. Known: " +
              text::join(profiles));
}

std::optional<LaunchPlan> launch_for_profile(std::string_view profile) {
  constexpr std::string_view kShell = "shell:";
  if (profile == "shell") return LaunchPlan{std::nullopt, {}, "Shell", std::nullopt, false};
  if (profile.substr(0, kShell.size()) == kShell) {
    const auto id = profile.substr(kShell.size());
    if (!is_shell_id(id)) return std::nullopt;
    const auto machine = cached_inventory();
    const shell_pref::Shell* sh = machine ? machine->find(id) : nullptr;
    if (!sh) return std::nullopt;
    return LaunchPlan{sh->program, {}, std::string(id), std::nullopt, false};
  }
  auto agent = terminal_profiles::resolve_program(profile);
  if (!agent) return std::nullopt;
  return LaunchPlan{agent->program, agent->args, std::string(profile), agent->kind, false};
}

}  // namespace rez::shells
