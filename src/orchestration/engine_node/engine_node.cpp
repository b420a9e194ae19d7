/*
 * Picks the Node program for the features engine, checks it and stores the user's choice. REZ_NODE
 * comes first, then the node saved in engine.json, then the first node on the search path. A
 * candidate is judged by running it with --version under a PATH that starts with its own folder
 * when one was chosen, and the last answer is kept in a cache shared by the whole process. status
 * reports the choice, the node found and what is wrong with either, while set_node checks a new
 * choice afresh before saving it. Problems come back as empty optionals or as text for the user.
 */
#include "orchestration/engine_node/engine_node.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/json_file/json_file.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "files/config_path/config_path.hpp"
#include "proc/launch/spawn.hpp"
#include "files/agent_cli/agent_cli.hpp"

namespace rez::engine_node {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNodeDownload = "https://nodejs.org/en/download";

// Follows links, so a symlink to a node program counts. A path that is missing or cannot be
// examined gives false instead of throwing.
bool is_file_engine(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Keeps empty entries: "/a::/b" gives "/a", "" and "/b", and an empty string gives one empty
// entry. Callers have to expect them.
std::vector<std::string> split_engine(const std::string& path_value) {
  std::vector<std::string> out;
  std::string_view rest = path_value;
  for (;;) {
    const auto colon = rest.find(':');
    out.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) return out;
    rest.remove_prefix(colon + 1);
  }
}

std::string without_v_engine(std::string_view v) {
  v = text::trim(v);
  while (v.starts_with('v')) v.remove_prefix(1);
  return std::string(v);
}

// Holds one program's answer, so asking about another path replaces it. An empty version is a
// remembered failure, and m guards all the other fields.
struct VersionCache {
  std::mutex m;
  std::string path;
  std::int64_t mtime_ns = -1;
  std::chrono::steady_clock::time_point at;
  std::optional<std::string> version;
};
VersionCache& version_cache() {
  static VersionCache c;
  return c;
}

// Nanoseconds tell apart two installs within the same second; -1 stands for a file that cannot be
// examined.
std::int64_t mtime_ns_engine(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

const json::Record<FoundNode>& FoundNode::json_record() {
  static const auto r = json::record<FoundNode>("FoundNode", json::field("path", &FoundNode::path),
                                                json::field("version", &FoundNode::version));
  return r;
}

// Reads the number before the first dot: "v22.3.1" gives 22, while "v22-rc" and an empty text give
// nothing.
std::optional<std::uint32_t> major_version(std::string_view version) {
  std::string_view t = text::trim(version);
  while (t.starts_with('v')) t.remove_prefix(1);
  t = t.substr(0, t.find('.'));
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so n stays far below the 64-bit limit however long the text is,
    // and the cast at the end loses nothing.
    if (n > 4294967295u) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

fs::path engine_json_path() { return config::json_file_path("engine.json"); }

// A REZ_NODE that names no file counts as unset, so saved_node goes on to the configured one.
std::optional<std::string> env_node() {
  auto v = env::raw("REZ_NODE");
  if (!v) return std::nullopt;
  std::string t(text::trim(*v));
  if (t.empty() || !is_file_engine(t)) return std::nullopt;
  return t;
}

// Unlike env_node this does not ask whether the file exists, so status can still name a saved node
// that has since gone.
std::optional<std::string> configured_node() {
  auto doc = json_file::load_object_or_default(engine_json_path());
  if (!doc) return std::nullopt;
  const json::Value* n = doc->find("node");
  if (!n || !n->get_string()) return std::nullopt;
  std::string t(text::trim(*n->get_string()));
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> saved_node() {
  if (auto e = env_node()) return e;
  return configured_node();
}

// The user's .local/bin goes last, so it only supplies programs the other folders lack. It is
// added only if no entry has exactly the same text.
std::string search_path() {
  std::string p = agent_cli::fresh_path();
  const fs::path home = paths::home_dir();
  if (!home.empty()) {
    const std::string local = (home / ".local/bin").string();
    bool has = false;
    for (const auto& d : split_engine(p)) has |= d == local;
    if (!has) p = p.empty() ? local : p + ":" + local;
  }
  return p;
}

std::string path_with_node_first(const std::optional<std::string>& node, const std::string& path_value) {
  if (!node || !is_file_engine(*node)) return path_value;
  const fs::path folder = fs::path(*node).parent_path();
  // A colon would split the folder into two PATH entries, so such a folder is left out. Otherwise
  // /opt/n/bin/node with /usr/bin gives /opt/n/bin:/usr/bin.
  if (folder.empty() || folder.string().find(':') != std::string::npos) return path_value;
  return path_value.empty() ? folder.string() : folder.string() + ":" + path_value;
}

std::string node_path() { return path_with_node_first(saved_node(), search_path()); }

std::optional<std::string> which(std::string_view name, const std::string& path_value) {
  for (const auto& dir : split_engine(path_value)) {
    // Shells take an empty PATH entry as the current folder; here it is skipped, so the result
    // does not depend on where the service was started.
    if (dir.empty()) continue;
    const fs::path p = fs::path(dir) / std::string(name);
    if (is_file_engine(p)) return p.string();
  }
  return std::nullopt;
}

// Gives nothing on a timeout, a failing exit or empty output. Only a busy program file is tried
// again: up to 20 waits of 25 ms, about half a second, with the ten-second limit applying to each
// run.
std::optional<std::string> run_version(const std::string& node, const std::string& path_value) {
  launch::Command cmd(node, {"--version"});
  cmd.set_env("PATH", path_value);
  cmd.err = launch::Stdio::Null;
  launch::RunLimits limits;
  limits.timeout = std::chrono::seconds(10);
  for (int attempt = 0; attempt <= 20; ++attempt) {
    auto r = launch::run(cmd, limits);
    if (!r) {
      // A program still open for writing cannot start yet (ETXTBSY).
      if (r.error().find("Text file busy") != std::string::npos && attempt < 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        continue;
      }
      return std::nullopt;
    }
    if (r->timed_out || !r->status.success()) return std::nullopt;
    std::string v(text::trim(r->out));
    if (v.empty()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

std::optional<std::string> cached_version(const std::string& node, const std::string& path_value) {
  auto& c = version_cache();
  // Read before the run, so a program replaced while it is being asked no longer matches the
  // stored time and is asked again.
  const std::int64_t mtime = mtime_ns_engine(node);
  {
    std::lock_guard lk(c.m);
    if (c.path == node && c.mtime_ns == mtime && std::chrono::steady_clock::now() - c.at < std::chrono::seconds(30))
      return c.version;
  }
  // Runs without the lock, since the program may take seconds and would hold up other callers. Two
  // threads may therefore both run it, and the later one's answer stays.
  auto v = run_version(node, path_value);
  std::lock_guard lk(c.m);
  c.path = node;
  c.mtime_ns = mtime;
  c.at = std::chrono::steady_clock::now();
  c.version = v;
  return v;
}

std::optional<FoundNode> found_node() {
  const std::string path_value = node_path();
  std::optional<std::string> candidate;
  // A saved node that is no longer a file gives way to the PATH. One that exists but does not
  // answer does not: the result is then empty.
  if (auto s = saved_node(); s && is_file_engine(*s)) candidate = s;
  else candidate = which("node", path_value);
  if (!candidate) return std::nullopt;
  auto v = cached_version(*candidate, path_value);
  if (!v) return std::nullopt;
  return FoundNode{*candidate, *v};
}

// Returns either the node or the reason against it. The cheap file checks come first, so a program
// is run only once its path, permission and name fit; quick accepts a cached answer.
Checked check_node(std::string_view path, bool quick) {
  const std::string p(path);
  if (!fs::path(p).is_absolute())
    return {std::nullopt, p + " is not a full path: name the node program with its whole path (for example /usr/bin/node)"};
  if (!is_file_engine(p)) return {std::nullopt, p + " is not a file"};
  if (::access(p.c_str(), X_OK) != 0) return {std::nullopt, p + " cannot run: it has no permission to execute"};
  const std::string name = text::ascii_lower(fs::path(p).filename().string());
  if (name != "node" && name != "node.exe")
    return {std::nullopt, p + " is not called node: name the program the PATH would find as `node` (the engine starts "
                              "it by that name)"};
  const std::string path_value = path_with_node_first(p, search_path());
  auto v = quick ? cached_version(p, path_value) : run_version(p, path_value);
  if (!v) return {std::nullopt, p + " did not answer `--version`: it is not a node program"};
  const std::string_view t = text::trim(*v);
  // The leading v is required, so a program that prints a bare "3.11" is turned down although
  // major_version could read it.
  if (!t.starts_with('v') || !major_version(t))
    return {std::nullopt, p + " printed '" + *v + "' for `--version`: it is not a node program"};
  if (*major_version(t) < kMinimum)
    return {std::nullopt, p + " is Node " + without_v_engine(t) + ": the features engine needs Node " +
                              std::to_string(kMinimum) + " or newer"};
  return {FoundNode{p, *v}, {}};
}

std::optional<std::string> version_problem(const FoundNode& found) {
  auto major = major_version(found.version);
  // An unreadable version is not reported as too old; this function speaks only when it has a
  // number to compare.
  if (!major || *major >= kMinimum) return std::nullopt;
  std::string advice =
      "make it the default Node of your login shell (for example `nvm alias default 22`) and start Rez again, or name "
      "the Node to use in Settings » General";
  // REZ_NODE wins over the saved choice, so advice to pick another node in Settings would change
  // nothing here. The paths are compared as normalized text, without looking at the disk.
  if (auto e = env_node(); e && fs::path(*e).lexically_normal() == fs::path(found.path).lexically_normal())
    advice = "REZ_NODE in the app's environment names this node: change or unset it, then start Rez again";
  const std::string m = std::to_string(kMinimum);
  return "Node " + m + " or newer is needed to run the features engine (`mg`), and the `node` Rez found (" +
         found.path + ") is " + without_v_engine(found.version) + ". Install Node " + m + " or 22 (" +
         std::string(kNodeDownload) + ", or `nvm install 22`), then " + advice;
}

json::Value status() {
  // Found and configured are looked up apart: a saved node can have a problem while the one in
  // use, from REZ_NODE or the PATH, is fine.
  const auto found = found_node();
  const auto configured = configured_node();
  std::optional<std::string> configured_problem;
  if (configured) {
    struct stat st {};
    if (!fs::path(*configured).is_absolute()) configured_problem = *configured + " is not a full path";
    else if (::stat(configured->c_str(), &st) != 0)
      configured_problem = *configured + " is not there any more: it was moved or removed (an update of a version "
                                         "manager does that)";
    else if (auto c = check_node(*configured, true); !c.node)
      configured_problem = c.problem;
  }
  std::optional<std::string> problem;
  if (!found)
    problem = "No node was found. Install Node " + std::to_string(kMinimum) + " or 22 (" + std::string(kNodeDownload) +
              ", or `nvm install 22`), or name the Node to use here";
  else
    problem = version_problem(*found);
  json::Object o;
  o.push_back("configured", configured ? json::Value(*configured) : json::Value(nullptr));
  o.push_back("configuredProblem", configured_problem ? json::Value(*configured_problem) : json::Value(nullptr));
  o.push_back("fromEnv", env_node().has_value());
  o.push_back("found", found ? json::to_value(*found) : json::Value(nullptr));
  o.push_back("minimum", json::Value(static_cast<unsigned long long>(kMinimum)));
  o.push_back("ok", found.has_value() && !problem);
  o.push_back("problem", problem ? json::Value(*problem) : json::Value(nullptr));
  return json::Value(std::move(o));
}

// Returns nothing on success, otherwise the problem as text. A missing or blank path clears the
// choice, and clearing when no file exists also succeeds.
std::optional<std::string> set_node(const std::optional<std::string>& path) {
  const std::string t = path ? std::string(text::trim(*path)) : std::string();
  const fs::path file = engine_json_path();
  if (t.empty()) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return "remove " + file.string() + ": " + ec.message();
    return std::nullopt;
  }
  // Not quick: the choice is judged by the program as it is now, not by an answer up to 30 seconds
  // old.
  if (auto c = check_node(t, false); !c.node) return c.problem;
  if (auto ec = paths::create_private_dirs(file.parent_path()))
    return "create " + file.parent_path().string() + ": " + ec.message();
  fs::path tmp = file;
  tmp += ".tmp";
  std::string text = json::write_pretty(json::Value(json::Object{{"node", json::Value(t)}}));
  text.push_back('\n');
  std::error_code ec;
  // Clears a temporary file left by an interrupted save. The error is ignored because having none
  // is the normal case.
  fs::remove(tmp, ec);
  if (auto r = paths::replace_via(tmp, file, text, 0600); !r) {
    if (r.error().step == paths::ReplaceError::Step::Replace)
      return "replace " + file.string() + ": " + std::strerror(r.error().error);
    return "write " + tmp.string() + ": " + std::strerror(r.error().error);
  }
  return std::nullopt;
}

}  // namespace rez::engine_node
