#include "terminals/tools_bundle/tools_bundle.hpp"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/filesys/regular_file.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "service/logs/logs.hpp"

namespace rez::tools_bundle {

namespace {

std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}
ToolsState& state_slot() {
  static ToolsState s;
  return s;
}

bool tools_is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec)) && !ec;
}
bool tools_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

// Moves into `into` every entry of `from` that neither `into` nor
// `reference` has (".version" never); whether every such move went.
bool carry_over(const fs::path& from, const fs::path& into, const fs::path& reference) {
  bool all = true;
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename();
    if (name == ".version") continue;
    const fs::path target = into / name;
    if (tools_is_dir(it->path()) && tools_is_dir(target)) {
      all = carry_over(it->path(), target, reference / name) && all;
      continue;
    }
    if (tools_exists(target) || tools_exists(reference / name)) continue;
    std::error_code mv;
    fs::rename(it->path(), target, mv);
    if (mv) all = false;
  }
  return all && !ec;
}

std::string base_name_of(const fs::path& installed) {
  auto name = installed.filename().string();
  if (name.empty() || !text::valid_utf8(name)) return "tools";
  return name;
}

std::string tools_error_text(const std::error_code& ec) { return ec.message(); }

// The staged folder into place; the sentence why not.
std::optional<std::string> swap(const fs::path& staging, const fs::path& installed, const fs::path& old,
                                const fs::path& carried) {
  if (!tools_exists(installed)) {
    if (auto ec = rename_retry(staging, installed)) {
      (void)paths::remove_tree(staging);
      return "cannot put the new tools in place at " + installed.string() + ": " + tools_error_text(ec);
    }
    return std::nullopt;
  }
  if (auto ec = rename_retry(installed, old)) {
    (void)paths::remove_tree(staging);
    return "cannot move the old tools aside: a program holds a file in " + installed.string() +
           " (a Claude Code session's MCP server, the agent daemon, a terminal whose folder is in it). Close them "
           "and restart REZ. (" +
           tools_error_text(ec) + ")";
  }
  if (auto ec = rename_retry(staging, installed)) {
    std::error_code back;
    fs::rename(old, installed, back);
    (void)paths::remove_tree(staging);
    return "cannot put the new tools in place at " + installed.string() + ": " + tools_error_text(ec);
  }
  // What the person or a tool added to the old folder stays.
  if (carry_over(old, installed, carried)) (void)paths::remove_tree(old);
  return std::nullopt;
}

// What an interrupted pass left beside the installed folder.
void clean_up(const fs::path& parent, const fs::path& installed, const std::string& base) {
  std::error_code ec;
  std::vector<fs::path> news, olds;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.starts_with(base + ".new-")) news.push_back(it->path());
    if (name.starts_with(base + ".old-")) olds.push_back(it->path());
  }
  for (const auto& n : news) (void)paths::remove_tree(n);
  for (const auto& o : olds) {
    if (!tools_exists(installed)) {
      std::error_code back;
      fs::rename(o, installed, back);
      if (!back) continue;
    }
    if (tools_is_dir(installed) && carry_over(o, installed, installed)) (void)paths::remove_tree(o);
  }
}

// The per-user copy is the user's alone whatever the umask: its folders
// 0700, its files without group or others' write.
void make_tools_private(const fs::path& staging) {
  std::error_code ec;
  fs::permissions(staging, fs::perms::owner_all, fs::perm_options::replace, ec);
  for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st;
    const auto s = it->symlink_status(st);
    if (st || fs::is_symlink(s)) continue;
    std::error_code pe;
    if (fs::is_directory(s))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::replace, pe);
    else
      fs::permissions(it->path(), fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, pe);
  }
}

std::optional<std::string> stage(const fs::path& carried, const fs::path& staging) {
  (void)paths::remove_tree(staging);
  std::error_code ec = paths::create_private_dirs(staging);
  if (ec) return "cannot make " + staging.string() + ": " + tools_error_text(ec);
  for (fs::directory_iterator it(carried, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename();
    if (name == ".version") continue;
    std::error_code st;
    const auto s = fs::symlink_status(it->path(), st);
    if (st || fs::is_symlink(s)) continue;
    std::error_code cp;
    if (fs::is_directory(s))
      cp = paths::copy_tree(it->path(), staging / name);
    else
      fs::copy_file(it->path(), staging / name, fs::copy_options::overwrite_existing, cp);
    if (cp) {
      (void)paths::remove_tree(staging);
      return "cannot copy the tools to " + staging.string() + ": " + tools_error_text(cp);
    }
  }
  if (ec) {
    (void)paths::remove_tree(staging);
    return "cannot copy the tools to " + staging.string() + ": " + tools_error_text(ec);
  }
  // The version last: a staged folder without it was never complete.
  make_tools_private(staging);
  std::error_code v;
  fs::copy_file(carried / ".version", staging / ".version", fs::copy_options::overwrite_existing, v);
  if (v) {
    (void)paths::remove_tree(staging);
    return "cannot write the tools' version file: " + tools_error_text(v);
  }
  fs::permissions(staging / ".version", fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, v);
  return std::nullopt;
}

ToolsState pass(const fs::path& carried, const fs::path& installed) {
  ToolsState out;
  const auto version = read_version(carried);
  if (!version) {
    out.kind = ToolsState::Kind::Failed;
    out.sentence = "the tools REZ carries (" + carried.string() + ") have no version file";
    return out;
  }
  const fs::path parent = installed.parent_path();
  if (parent.empty()) {
    out.kind = ToolsState::Kind::Failed;
    out.sentence = "the tools folder has no parent folder";
    return out;
  }
  const std::string base = base_name_of(installed);
  clean_up(parent, installed, base);
  const auto present = read_version(installed);
  std::error_code ec;
  if (present == version && fs::exists(installed / "mcp" / "server.mjs", ec)) {
    out.kind = ToolsState::Kind::InPlace;
    out.version = *version;
    return out;
  }
  const std::string pid = std::to_string(::getpid());
  const fs::path staging = parent / (base + ".new-" + pid);
  if (auto no = stage(carried, staging)) {
    out.kind = ToolsState::Kind::Failed;
    out.sentence = *no;
    return out;
  }
  if (auto no = swap(staging, installed, parent / (base + ".old-" + pid), carried)) {
    out.kind = ToolsState::Kind::Failed;
    out.sentence = *no;
    return out;
  }
  out.kind = ToolsState::Kind::Installed;
  out.version = *version;
  out.previous = present;
  return out;
}

}  // namespace

std::optional<std::string> read_version(const fs::path& tools) {
  const auto read = filesys::read_regular(tools / ".version", 4096, false);
  if (!read.bytes) return std::nullopt;
  auto v = std::string(text::trim(*read.bytes));
  if (v.empty()) return std::nullopt;
  return v;
}

std::optional<fs::path> carried_tools() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  const fs::path tools = exe.parent_path() / "tools";
  if (!fs::is_regular_file(tools / ".version", ec)) return std::nullopt;
  return tools;
}

std::error_code rename_retry(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (int tries = 0; tries < 11; ++tries) {
    if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ec.clear();
    fs::rename(from, to, ec);
    if (!ec) return ec;
  }
  return ec;
}

ToolsState install_from(const fs::path& carried, const fs::path& installed) {
  ToolsState out = pass(carried, installed);
  switch (out.kind) {
    case ToolsState::Kind::Failed:
      logs::warn("tools", out.sentence);
      break;
    case ToolsState::Kind::InPlace:
      logs::info_with_details("tools", "the REZ tools " + out.version + " are in place in " + installed.string());
      break;
    case ToolsState::Kind::Installed:
      logs::info_with_details("tools", "installed the REZ tools " + out.version + " in " + installed.string() +
                                           " (was " + out.previous.value_or("none") + ")");
      break;
    case ToolsState::Kind::NotRun:
      break;
  }
  std::lock_guard lk(state_mutex());
  state_slot() = out;
  return out;
}

void install() {
  const auto carried = carried_tools();
  if (!carried) return;
  const fs::path installed = paths::user_tools_dir();
  if (installed.empty()) return;
  (void)install_from(*carried, installed);
}

ToolsState state() {
  std::lock_guard lk(state_mutex());
  return state_slot();
}

ToolsBundleStatus status() {
  ToolsBundleStatus st;
  st.beside = carried_tools().has_value();
  if (auto s = state(); s.kind == ToolsState::Kind::Failed) st.message = s.sentence;
  return st;
}

}  // namespace rez::tools_bundle
