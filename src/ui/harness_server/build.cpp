/*
 * Builds a library's story harness on a background thread and puts the finished output in a cache
 * folder named by its fingerprint. request_build records the source folder in the library's
 * registry entry and starts build_thread, or marks one more build if a thread is already there.
 * The thread works out the location, runs build_library, hands the outcome to finish_build and
 * repeats while another build is due. Caller and thread share their state through change_entry,
 * and the thread_running and one_more flags decide who does the next build.
 */
#include "ui/harness_server/build.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "service/runtime_threads/threads.hpp"
#include "store/digest/digest.hpp"
#include "ui/component_harness/harness.hpp"
#include "ui/harness_server/registry.hpp"
#include "ui/harness_server/runner.hpp"
#include "ui/harness_server/watch.hpp"

namespace rez::harness_server {

namespace fs = std::filesystem;
namespace ch = component_harness;

namespace {

// A file that can't be opened gives nullopt, while an empty one gives an empty string; callers
// rely on that difference. Binary mode keeps the bytes as they are for comparing and hashing.
std::optional<std::string> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A folder that already exists is not an error, so this can run before each build.
Status make_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir.string() + ": " + ec.message());
  return {};
}

// The package.json the build installs from, brought up to date.
Status complete_package_json(const std::string& folder, const HarnessLocation& loc) {
  const fs::path pkg = loc.work / "package.json";
  // A project's shell starts from the fixed kShellPackageJson each time, so the project's own
  // package.json is neither read nor changed.
  if (loc.project) {
    if (auto made = make_dir(loc.work); !made) return made;
    auto done = ch::ensure_harness_dependencies(kShellPackageJson);
    if (!done) return {};
    // A missing file reads as nullopt and compares unequal, so the first build writes it too.
    if (read_all(pkg) != done->text)
      if (auto w = paths::write_atomic(pkg, done->text); !w) return fail("cannot write package.json: " + w.error().message);
    return {};
  }
  auto text = read_all(pkg);
  if (!text) return fail("the library has no package.json (" + pkg.string() + ")");
  auto done = ch::ensure_harness_dependencies(*text);
  // The library's own file is rewritten only when a dependency was added, and the log then names
  // what was added.
  if (!done || done->added.empty()) return {};
  if (auto w = paths::write_atomic(pkg, done->text); !w) return fail("cannot write package.json: " + w.error().message);
  append_log(folder, "added to package.json: " + text::join(done->added, ", ") + "\n");
  return {};
}

// The one build thread of a library: builds while more are asked for.
void build_thread(const std::string& folder, const std::string& lib) {
  while (true) {
    // The source is read from the entry again on each turn, so a folder given by a request during
    // a build is used by the next one.
    const HarnessLocation loc = [&] {
      HarnessLocation l;
      change_entry(folder, [&](HarnessEntry& e) {
        l.source = e.source;
        l.work = e.source;
      });
      return l;
    }();
    HarnessLocation where = loc;
    if (lib != "global") {
      auto shell = shell_location(lib, loc.source);
      if (shell) where = *shell;
    }
    // An exception becomes an ordinary failure so that finish_build and the flag update below
    // still run. If thread_running stayed set, later requests would only mark one_more and nothing
    // would build.
    Result<std::string> outcome = fail("the build stopped unexpectedly");
    try {
      outcome = build_library(folder, where);
    } catch (...) {
      outcome = fail("the build stopped unexpectedly");
    }
    bool again = finish_build(folder, outcome);
    // Taking one_more and clearing thread_running belong in the same change. A request falling
    // between them would see a running thread, set the flag and never be served. Since it is a
    // flag and not a count, three requests during one build lead to one more build.
    change_entry(folder, [&](HarnessEntry& e) {
      if (e.one_more) {
        e.one_more = false;
        again = true;
      }
      if (again) e.state = HarnessState::Installing;
      else e.thread_running = false;
    });
    if (!again) return;
  }
}

}  // namespace

HarnessLocation library_location(const fs::path& root) { return {root, root, false}; }

Result<HarnessLocation> shell_location(std::string_view lib, const fs::path& code_folder) {
  auto folder = parse_library(lib);
  if (!folder) return std::unexpected(folder.error());
  return HarnessLocation{cache_root() / "shell" / *folder, code_folder, true};
}

// Output goes to a temporary folder and is moved under its hash only at the end, so a failed Vite
// run leaves finished builds as they were.
Result<std::string> build_library(const std::string& folder, const HarnessLocation& loc) {
  const fs::path dir = cache_root() / folder;
  if (auto made = make_dir(dir); !made) return std::unexpected(made.error());
  change_entry(folder, [](HarnessEntry& e) {
    e.state = HarnessState::Installing;
    e.error.reset();
    e.log.clear();
  });
  if (auto pkg = complete_package_json(folder, loc); !pkg) return std::unexpected(pkg.error());
  const std::string hash = loc.project ? ch::project_fingerprint(loc.source) : ch::library_fingerprint(loc.source);
  std::error_code ec;
  // index.html marks a finished build. When it is there, the harness files, the install and Vite
  // are all skipped.
  if (fs::exists(dir / hash / "index.html", ec)) return hash;
  change_entry(folder, [&](HarnessEntry& e) { e.building_hash = hash; });

  auto written = loc.project ? ch::write_harness(ch::read_project_stories_files(loc.source), loc.source,
                                                 loc.work / ".rez" / "harness")
                             : ch::write_library_harness(loc.source);
  if (!written) return std::unexpected(written.error());
  std::string lines;
  // The problems of the last run are replaced, not added to. Their log lines are collected here
  // and appended after the change, in the form path:line: message.
  change_entry(folder, [&](HarnessEntry& e) {
    e.problems.clear();
    for (const auto& p : written->problems) {
      e.problems.push_back({p.path, p.line, p.message});
      lines += p.path + ":" + std::to_string(p.line) + ": " + p.message + "\n";
    }
    e.stories = written->stories;
  });
  if (!lines.empty()) append_log(folder, lines);
  // A project without one usable stories file stops here, before the costly install.
  if (loc.project && written->files == 0)
    return fail(written->problems.empty() ? "the project has no stories"
                                          : "none of the project's stories files could be read");

  // The sink holds a reference to folder, so a runner must not keep it beyond this call.
  const OutputSink sink = [&folder](std::string_view out) { append_log(folder, out); };
  const HarnessRunner run = runner();
  const fs::path marker = loc.work / "node_modules" / ".rez-install";
  const std::string digest = store::digest::sha256_hex(read_all(loc.work / "package.json").value_or(""));
  // The marker holds the digest of the package.json last installed. It is written only after a
  // successful install, so a failed one is tried again, and deleting node_modules deletes the
  // marker with it.
  if (read_all(marker) != digest) {
    append_log(folder, "pnpm install --ignore-scripts --ignore-pnpmfile\n");
    if (auto installed = run.install(loc.work, sink); !installed)
      return fail("install failed: " + installed.error().message);
    fs::create_directories(loc.work / "node_modules", ec);
    (void)paths::write_atomic_unflushed(marker, digest);
  }
  change_entry(folder, [](HarnessEntry& e) { e.state = HarnessState::Building; });
  // The temporary folder is a sibling of the final one, so the move is a plain rename. Leftovers
  // of an interrupted build are cleared first.
  const fs::path tmp = dir / (hash + ".tmp");
  fs::remove_all(tmp, ec);
  append_log(folder, "vite build\n");
  // Taken after the install, so the reported build time starts at Vite.
  const auto started = std::chrono::steady_clock::now();
  Status built = loc.project ? run.build_shell(loc.work, loc.source, tmp, sink) : run.build_library(loc.source, tmp, sink);
  if (!built) return fail("build failed: " + built.error().message);
  if (!fs::exists(tmp / "index.html", ec)) return fail("the build wrote no index.html");
  fs::create_directories(tmp / "rez", ec);
  if (ec) return fail(ec.message());
  // The lists are stored with the build they describe. Each copy has its own error code, so one
  // that fails doesn't stop the build.
  for (const char* f : {"index.json", "components.json"}) {
    std::error_code cec;
    fs::copy_file(loc.work / ".rez" / "harness" / f, tmp / "rez" / f, fs::copy_options::overwrite_existing, cec);
  }
  // A folder can't be renamed onto one that has files in it, so an unfinished folder of the same
  // hash has to go first.
  fs::remove_all(dir / hash, ec);
  fs::rename(tmp, dir / hash, ec);
  if (ec) return fail("cannot put the build in place: " + ec.message());
  (void)paths::write_atomic_unflushed(dir / "current", hash);
  prune_builds(dir, hash);
  set_build_ms(folder, started);
  return hash;
}

Status request_build(std::string_view lib, const HarnessLocation& loc) {
  auto folder = parse_library(lib);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  if (!fs::is_directory(loc.source, ec)) {
    const std::string message = "the library folder " + loc.source.string() + " does not exist";
    change_entry(*folder, [&](HarnessEntry& e) {
      e.state = HarnessState::Failed;
      e.error = message;
    });
    return fail(message);
  }
  bool start = false;
  change_entry(*folder, [&](HarnessEntry& e) {
    e.source = loc.source;
    // thread_running is checked as well as the state because a thread may have recorded its result
    // but not yet cleared its flag. The request is then marked for that thread, and the state
    // shows at once that a build is coming.
    const bool busy = e.state == HarnessState::Installing || e.state == HarnessState::Building;
    if (busy || e.thread_running) {
      e.one_more = true;
      if (!busy) e.state = HarnessState::Installing;
      return;
    }
    e.state = HarnessState::Installing;
    e.thread_running = true;
    start = true;
  });
  ensure_watch(*folder, lib, loc.source);
  if (!start) return {};
  try {
    // Folder and name are copied into the thread, since lib is only a view and folder ends with
    // this call.
    runtime_threads::start_thread("harness-build", [f = *folder, l = std::string(lib)] { build_thread(f, l); });
  } catch (const std::exception& e) {
    // With no thread to clear it, thread_running must be reset here, or later requests would wait
    // for a build that never runs.
    change_entry(*folder, [&](HarnessEntry& en) {
      en.thread_running = false;
      en.state = HarnessState::Failed;
      en.error = std::string("cannot start the build: ") + e.what();
    });
    return fail(std::string("cannot start the build: ") + e.what());
  }
  return {};
}

}  // namespace rez::harness_server
