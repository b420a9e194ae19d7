// The managed Android install: a portable JDK 17 and the command-line tools
// under the managed root, the licences, the base packages, the rez-pixel
// AVD, and with the toolchain flag the NDK, build tools and Rust targets.
// Steps already on disk are skipped; an SDK found elsewhere is extended in
// place. One job at a time, on a thread of its own.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/env/env.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "local/emulator/emulator.hpp"
#include "service/runtime_threads/threads.hpp"
#include "store/digest/digest.hpp"

namespace rez::emulator {

namespace {

constexpr std::string_view kCltPath = "/android/repository/commandlinetools-linux-13114758_latest.zip";
constexpr std::string_view kJdkPath = "/downloads/latest/amazon-corretto-17-x64-linux-jdk.tar.gz";
constexpr std::string_view kImage = "system-images;android-35;google_apis;x86_64";
const std::vector<std::string> kBasePackages = {"platform-tools", "emulator", "platforms;android-35", std::string(kImage)};
const std::vector<std::string> kToolchainPackages = {"ndk;27.2.12479018", "build-tools;35.0.0"};
const std::vector<std::string> kRustTargets = {"aarch64-linux-android", "armv7-linux-androideabi",
                                               "x86_64-linux-android"};

std::string base_url(const char* name, std::string_view fallback) {
  std::string b = env::given(name).value_or(std::string(fallback));
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

bool on_disk(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string lowered(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class Job {
 public:
  Job(EmulatorState& st, std::size_t count) : st_(st), count_(std::max<std::size_t>(count, 1)) {}
  void log(std::string line) {
    st_.install.with([&](InstallJob& j) {
      j.log.push_back(std::move(line));
      if (j.log.size() > 400) j.log.erase(j.log.begin(), j.log.begin() + static_cast<std::ptrdiff_t>(j.log.size() - 400));
    });
  }
  void step(std::size_t index, const std::string& name) {
    index_ = index;
    st_.install.with([&](InstallJob& j) {
      j.step = name;
      j.progress = static_cast<double>(index) / static_cast<double>(count_);
    });
  }
  void fraction(double f) {
    f = std::clamp(f, 0.0, 1.0);
    st_.install.with([&](InstallJob& j) { j.progress = (static_cast<double>(index_) + f) / static_cast<double>(count_); });
  }
  Status download(const std::string& url, const fs::path& dest) {
    return st_.downloads->download(url, dest, [this](std::uint64_t done, std::optional<std::uint64_t> total) {
      if (total && *total) fraction(static_cast<double>(done) / static_cast<double>(*total));
    });
  }

 private:
  EmulatorState& st_;
  std::size_t count_;
  std::size_t index_ = 0;
};

// The archive must match its digest: a mismatch deletes it and names both.
Status check_digest(const fs::path& file, std::string want) {
  want = lowered(std::string(text::trim(want)));
  want = want.substr(0, want.find_first_of(" \t\r\n"));
  const std::string got = store::digest::sha256_hex(read_file(file));
  if (got == want) return {};
  std::error_code ec;
  fs::remove(file, ec);
  return std::unexpected(Error{"the SHA-256 of " + file.filename().string() + " is " + got + ", not the published " +
                               (want.empty() ? std::string("(none)") : want)});
}

Status run_checked(EmulatorState& st, Command cmd, const std::string& what) {
  auto r = run_tool(st, cmd);
  if (!r) return std::unexpected(r.error());
  if (!r->success()) return std::unexpected(Error{what + " failed: " + std::string(text::trim(r->err))});
  return {};
}

std::string yes_lines() {
  std::string y;
  for (int i = 0; i < 40; ++i) y += "y\n";
  return y;
}

// A rustup toolchain that already holds every Android target.
bool rust_targets_there(const HostEnv& env) {
  const fs::path toolchains = env::given("RUSTUP_HOME").value_or((env.home / ".rustup").string()) + "/toolchains";
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(toolchains, ec)) {
    bool all = true;
    for (const auto& target : kRustTargets) all = all && on_disk(t.path() / "lib/rustlib" / target);
    if (all) return true;
  }
  return false;
}

// A data disk below the large size is written into the new phone's config.
Status shrink_data_disk(Job& job, const fs::path& folder, std::uint64_t size) {
  fs::path config = folder / "rez-pixel/config.ini";
  if (!on_disk(config)) config = folder / "rez-pixel.avd/config.ini";
  std::ifstream in(config, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  const std::string gib = std::to_string(size >> 30) + "G";
  if (auto w = paths::write_atomic(config, set_ini_value(s.str(), "disk.dataPartition.size", gib)); !w)
    return std::unexpected(Error{config.string() + ": " + w.error().message});
  job.log("Its data disk is set to " + gib + " in " + config.string());
  return {};
}

}  // namespace

std::optional<InstallJob> start_install(EmulatorState& st, bool toolchain) {
  auto running = st.install.with([&](InstallJob& j) -> std::optional<InstallJob> {
    if (j.state == "running") return j;
    j = InstallJob{};
    j.state = "running";
    j.toolchain = toolchain;
    return std::nullopt;
  });
  if (running) return running;
  runtime_threads::start_thread("emulator-install",
                                [keep = st.shared_from_this(), toolchain] { run_install_job(*keep, toolchain); });
  return std::nullopt;
}

void run_install_job(EmulatorState& st, bool toolchain) {
  auto finish = [&](std::optional<std::string> error) {
    st.install.with([&](InstallJob& j) {
      j.state = error ? "failed" : "done";
      j.error = std::move(error);
      if (!j.error) j.progress = 1;
    });
  };
  auto [env, sdk] = discover(st);
  const fs::path managed = managed_root(env);
  const fs::path root = sdk.root ? *sdk.root : managed / "sdk";
  std::vector<std::string> avds;
  if (sdk.found)
    if (auto a = list_avds(st, sdk)) avds = std::move(*a);

  std::vector<std::string> plan;
  if (!sdk.java) plan.push_back("jdk");
  if (!on_disk(root / "cmdline-tools/latest/bin/sdkmanager")) plan.push_back("cmdline-tools");
  bool packages_there = on_disk(root / "platform-tools") && on_disk(root / "emulator") &&
                        on_disk(root / "platforms/android-35") && on_disk(root / "system-images/android-35/google_apis/x86_64");
  if (toolchain) packages_there = packages_there && on_disk(root / "ndk") && on_disk(root / "build-tools/35.0.0");
  if (!packages_there) {
    plan.push_back("licenses");
    plan.push_back("packages");
  }
  bool avd_there = std::find(avds.begin(), avds.end(), "rez-pixel") != avds.end();
  for (const auto& d : avd_dirs(env)) avd_there = avd_there || on_disk(d / "rez-pixel.avd");
  if (!avd_there) plan.push_back("avd");
  if (toolchain && !rust_targets_there(env)) plan.push_back("toolchain");

  for (const auto& dir : {managed, root}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return finish(dir.string() + ": " + ec.message());
  }
  Job job(st, plan.size());
  if (plan.empty()) {
    job.log("Everything is already installed.");
    return finish(std::nullopt);
  }
  std::string names;
  for (const auto& p : plan) names += (names.empty() ? "" : ", ") + p;
  job.log("Plan: " + names + " → " + root.string());
  // A phone that has nowhere to go fails the install before any download.
  const bool vm = on_virtual_machine();
  if (std::find(plan.begin(), plan.end(), "avd") != plan.end())
    if (auto home = locate_phone_home(env, vm); !home) {
      job.log(home.error().message);
      return finish(home.error().message);
    }

  auto tool_env = [&] {
    auto now = discover_sdk(env);
    auto e = android_env(now);
    e.emplace_back("ANDROID_HOME", root.string());
    e.emplace_back("ANDROID_SDK_ROOT", root.string());
    return e;
  };
  auto sdkmanager = [&](std::vector<std::string> args, std::chrono::seconds limit) -> Result<Command> {
    auto tool = find_tool(root / "cmdline-tools/latest/bin", "sdkmanager");
    if (!tool) return std::unexpected(Error{"sdkmanager is missing — the cmdline-tools step did not land"});
    args.insert(args.begin(), "--sdk_root=" + root.string());
    return Command{tool->string(), std::move(args), tool_env(), limit, yes_lines()};
  };

  for (std::size_t i = 0; i < plan.size(); ++i) {
    const std::string& name = plan[i];
    job.step(i, name);
    Status done;
    std::error_code ec;
    if (name == "jdk") {
      const fs::path archive = managed / "corretto17.tar.gz";
      const std::string url = base_url("REZ_JDK_URL", "https://corretto.aws") + std::string(kJdkPath);
      job.log("Downloading Corretto 17 → " + archive.string());
      done = job.download(url, archive);
      if (done) {
        // The site publishes the archive's digest beside it.
        const fs::path sum = managed / "corretto17.tar.gz.sha256";
        done = st.downloads->download(url + ".sha256", sum, {});
        if (done) done = check_digest(archive, read_file(sum));
        fs::remove(sum, ec);
        if (!done) fs::remove(archive, ec);
      }
      const fs::path tmp = managed / "jdk-tmp";
      if (done) {
        fs::remove_all(tmp, ec);
        fs::create_directories(tmp, ec);
        if (ec) done = std::unexpected(Error{ec.message()});
      }
      if (done) {
        job.log("Extracting the JDK");
        done = run_checked(st,
                           Command{"tar", {"-xzf", archive.string(), "-C", tmp.string(), "--strip-components=1"}, {},
                                   std::chrono::seconds(600)},
                           "tar");
      }
      if (done) {
        fs::remove_all(managed / "jdk", ec);
        fs::rename(tmp, managed / "jdk", ec);
        if (ec) done = std::unexpected(Error{tmp.string() + " → " + (managed / "jdk").string() + ": " + ec.message()});
      }
      fs::remove(archive, ec);
      fs::remove_all(tmp, ec);
      if (done) job.log("JDK ready at " + (managed / "jdk").string());
    } else if (name == "cmdline-tools") {
      const fs::path archive = managed / "commandlinetools.zip";
      job.log("Downloading the Android cmdline-tools → " + archive.string());
      done = job.download(base_url("REZ_ANDROID_REPO_URL", "https://dl.google.com") + std::string(kCltPath), archive);
      if (done)
        if (auto want = env::given("REZ_ANDROID_CLT_SHA256")) done = check_digest(archive, *want);
      const fs::path tmp = managed / "clt-tmp";
      if (done) {
        fs::remove_all(tmp, ec);
        fs::create_directories(tmp, ec);
        if (ec) done = std::unexpected(Error{ec.message()});
      }
      if (done) {
        job.log("Extracting the cmdline-tools");
        done = run_checked(st, Command{"unzip", {"-q", archive.string(), "-d", tmp.string()}, {}, std::chrono::seconds(600)},
                           "unzip");
      }
      const fs::path latest = root / "cmdline-tools/latest";
      if (done) {
        fs::create_directories(root / "cmdline-tools", ec);
        fs::remove_all(latest, ec);
        fs::rename(tmp / "cmdline-tools", latest, ec);
        if (ec) done = std::unexpected(Error{"→ " + latest.string() + ": " + ec.message()});
      }
      fs::remove_all(tmp, ec);
      fs::remove(archive, ec);
      if (done) job.log("cmdline-tools ready at " + latest.string());
    } else if (name == "licenses") {
      job.log("Accepting SDK licenses");
      auto cmd = sdkmanager({"--licenses"}, std::chrono::seconds(600));
      done = cmd ? run_checked(st, *cmd, "sdkmanager --licenses") : Status(std::unexpected(cmd.error()));
    } else if (name == "packages") {
      auto packages = kBasePackages;
      if (toolchain) packages.insert(packages.end(), kToolchainPackages.begin(), kToolchainPackages.end());
      std::string list;
      for (const auto& p : packages) list += (list.empty() ? "" : " ") + p;
      job.log("Installing packages: " + list);
      auto cmd = sdkmanager(packages, std::chrono::seconds(10800));
      if (!cmd) {
        done = std::unexpected(cmd.error());
      } else {
        // Its output reaches the job's log line by line while it runs.
        cmd->on_line = [&job](std::string line) { job.log(std::move(line)); };
        done = run_checked(st, *cmd, "sdkmanager");
      }
    } else if (name == "avd") {
      auto home = locate_phone_home(env, vm);
      if (!home) done = std::unexpected(home.error());
      const fs::path folder = home ? home->folder : fs::path();
      if (done) {
        fs::create_directories(folder, ec);
        if (ec) done = std::unexpected(Error{folder.string() + ": " + ec.message()});
      }
      if (done && folder != env.home / ".android/avd") {
        // Later starts find the phone there.
        (void)paths::write_atomic(managed / "avd-home", folder.string() + "\n");
      }
      if (done)
        job.log("The phone's disk goes to " + folder.string() + " (" + gib_text(home->free_bytes) +
                " free); its data disk is " + gib_text(home->data_disk));
      auto tool = find_tool(root / "cmdline-tools/latest/bin", "avdmanager");
      if (done && !tool) done = std::unexpected(Error{"avdmanager is missing — the cmdline-tools step did not land"});
      if (done) {
        job.log("Creating the rez-pixel AVD (pixel_7, " + std::string(kImage) + ")");
        auto e = tool_env();
        e.emplace_back("ANDROID_AVD_HOME", folder.string());
        done = run_checked(st,
                           Command{tool->string(),
                                   {"create", "avd", "-n", "rez-pixel", "-k", std::string(kImage), "-d", "pixel_7", "--force"},
                                   e,
                                   std::chrono::seconds(300),
                                   std::string("no\n")},
                           "avdmanager");
      }
      if (done && home->data_disk < kLargeDataDisk) done = shrink_data_disk(job, folder, home->data_disk);
    } else if (name == "toolchain") {
      std::optional<fs::path> rustup;
      for (const auto& d : env.path)
        if (!rustup) rustup = find_tool(d, "rustup");
      if (!rustup) rustup = find_tool(env.home / ".cargo/bin", "rustup");
      if (!rustup) {
        job.log("rustup not found — skipping the Rust Android targets (install rustup, then re-run Toolchain)");
      } else {
        std::vector<std::string> args{"target", "add"};
        args.insert(args.end(), kRustTargets.begin(), kRustTargets.end());
        job.log("rustup target add aarch64-linux-android armv7-linux-androideabi x86_64-linux-android");
        done = run_checked(st, Command{rustup->string(), args, {}, std::chrono::seconds(900)}, "rustup");
      }
    }
    if (!done) {
      job.log(done.error().message);
      return finish(done.error().message);
    }
  }
  finish(std::nullopt);
}

}  // namespace rez::emulator
