// The test backend: instances that exist only as entries of its state file,
// each call taking the configured delay.
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/time/time.hpp"
#include "local/machines/manager.hpp"
#include "service/logs/logs.hpp"

namespace rez::machines {
namespace {

// A snapshot's own copy of the files and limits, so later changes to the instance do not reach it.
// When limits is unset, restore leaves the instance's limits as they are.
struct Snap {
  std::string created_at;
  std::map<std::string, std::string> files;
  std::optional<Limits> limits;
  static const json::Record<Snap>& json_record() {
    static const auto r = json::record<Snap>("Snap", json::field("created_at", &Snap::created_at),
                                             json::field("files", &Snap::files), json::field("limits", &Snap::limits));
    return r;
  }
};

// Everything kept for one instance. The instance and network keys must be in the state file, while
// the three defaulted ones may be absent. No call here puts new content into files: the map is
// only copied between instances, snapshots and clones.
struct Entry {
  Instance instance;
  NetworkPolicy network;
  std::map<std::string, Snap> snapshots;
  std::map<std::string, std::string> files;
  std::vector<std::string> console;
  static const json::Record<Entry>& json_record() {
    static const auto r = json::record<Entry>(
        "Entry", json::field("instance", &Entry::instance), json::field("network", &Entry::network),
        json::field("snapshots", &Entry::snapshots).defaulted(), json::field("files", &Entry::files).defaulted(),
        json::field("console", &Entry::console).defaulted());
    return r;
  }
};

// The whole content of the state file, keyed by instance name. The instances key is required, so a
// file without it does not read.
struct FakeState {
  std::map<std::string, Entry> instances;
  static const json::Record<FakeState>& json_record() {
    static const auto r = json::record<FakeState>("State", json::field("instances", &FakeState::instances));
    return r;
  }
};

// Bytes of standard output that exec keeps, 256 * 1024.
constexpr std::size_t kExecCap = 262144;

BackendError no_instance(const std::string& name) {
  return BackendError{BackendErrorKind::NotFound, "no instance named " + name};
}

// Keeps the state in memory and rewrites the whole file after each change. mu_ guards state_, and
// pause() runs before the lock is taken, so the delays of concurrent calls overlap instead of
// adding up. Results are copies, which stay valid after the lock is released.
class Fake final : public MachineBackend {
 public:
  // A file that cannot be opened or does not read as a FakeState leaves the state empty, so a
  // first run starts without instances.
  Fake(std::filesystem::path file, std::chrono::milliseconds delay) : file_(std::move(file)), delay_(delay) {
    std::ifstream in(file_);
    if (!in) return;
    std::stringstream ss;
    ss << in.rdbuf();
    if (auto s = json::read<FakeState>(ss.str())) state_ = std::move(*s);
  }

  std::string name() const override { return "fake"; }
  std::vector<Kind> kinds() const override { return {Kind::Container, Kind::Vm}; }

  BackendResult<std::vector<Instance>> list() override {
    pause();
    std::lock_guard lk(mu_);
    std::vector<Instance> out;
    // The map is ordered, so the list comes out sorted by name.
    for (const auto& [_, e] : state_.instances) out.push_back(e.instance);
    return out;
  }
  BackendResult<std::optional<Instance>> get(const std::string& name) override {
    pause();
    std::lock_guard lk(mu_);
    auto it = state_.instances.find(name);
    // An unknown name is a successful answer with nothing in it here, where the calls that act on
    // an instance return NotFound.
    if (it == state_.instances.end()) return std::optional<Instance>();
    return std::optional<Instance>(it->second.instance);
  }
  BackendResult<Instance> create(const InstanceSpec& spec) override {
    pause();
    std::lock_guard lk(mu_);
    // The check and the insertion below happen under one lock, so of two concurrent creates with
    // the same name one gets Conflict.
    if (state_.instances.contains(spec.name))
      return std::unexpected(BackendError{BackendErrorKind::Conflict, "an instance named " + spec.name + " exists"});
    Entry e;
    e.instance = Instance{spec.name, spec.kind, InstanceState::Stopped, spec.image, spec.limits, spec.labels,
                          time::now_rfc3339()};
    e.network = spec.network;
    e.console.push_back("[fake] made " + spec.name + " from " + spec.image);
    state_.instances[spec.name] = e;
    save();
    return e.instance;
  }
  // The current state is not looked at: starting a running instance succeeds and adds another
  // console line.
  BackendResult<void> start(const std::string& name) override { return set_state(name, InstanceState::Running, "started"); }
  // The second argument has no effect here; both of its values stop the instance the same way.
  BackendResult<void> stop(const std::string& name, bool) override {
    return set_state(name, InstanceState::Stopped, "stopped");
  }
  BackendResult<void> restart(const std::string& name) override {
    return set_state(name, InstanceState::Running, "restarted");
  }
  BackendResult<void> snapshot(const std::string& name, const std::string& snap) override {
    pause();
    std::lock_guard lk(mu_);
    auto it = state_.instances.find(name);
    if (it == state_.instances.end()) return std::unexpected(no_instance(name));
    // Assigning through the map's operator[] means that a snapshot name already in use is
    // replaced.
    it->second.snapshots[snap] = Snap{time::now_rfc3339(), it->second.files, it->second.instance.limits};
    save();
    return {};
  }
  BackendResult<std::vector<Snapshot>> snapshots(const std::string& name) override {
    pause();
    std::lock_guard lk(mu_);
    auto it = state_.instances.find(name);
    if (it == state_.instances.end()) return std::unexpected(no_instance(name));
    std::vector<Snapshot> out;
    for (const auto& [n, s] : it->second.snapshots) out.push_back(Snapshot{n, s.created_at, std::nullopt});
    return out;
  }
  // Brings back the files and limits only. The run state, labels and network policy stay as they
  // are, and so do the other snapshots.
  BackendResult<void> restore(const std::string& name, const std::string& snap) override {
    pause();
    std::lock_guard lk(mu_);
    auto it = state_.instances.find(name);
    if (it == state_.instances.end()) return std::unexpected(no_instance(name));
    auto sn = it->second.snapshots.find(snap);
    if (sn == it->second.snapshots.end())
      return std::unexpected(BackendError{BackendErrorKind::NotFound, "no snapshot named " + snap + " of " + name});
    it->second.files = sn->second.files;
    if (sn->second.limits) it->second.instance.limits = *sn->second.limits;
    it->second.console.push_back("[fake] restored " + snap);
    save();
    return {};
  }
  BackendResult<void> delete_snapshot(const std::string& name, const std::string& snap) override {
    pause();
    std::lock_guard lk(mu_);
    auto it = state_.instances.find(name);
    if (it == state_.instances.end()) return std::unexpected(no_instance(name));
    // erase returns how many entries it removed, so one call both deletes and tells whether the
    // name was there.
    if (it->second.snapshots.erase(snap) == 0)
      return std::unexpected(BackendError{BackendErrorKind::NotFound, "no snapshot named " + snap + " of " + name});
    save();
    return {};
  }
  // Mixes two origins: files and image come from the source, while name, kind, limits, labels and
  // network come from spec, whose image is not used. The clone starts Stopped and without
  // snapshots of its own.
  BackendResult<Instance> clone(const std::string& source, const std::optional<std::string>& snap,
                                const InstanceSpec& spec) override {
    pause();
    std::lock_guard lk(mu_);
    auto it = state_.instances.find(source);
    if (it == state_.instances.end()) return std::unexpected(no_instance(source));
    if (state_.instances.contains(spec.name))
      return std::unexpected(BackendError{BackendErrorKind::Conflict, "an instance named " + spec.name + " exists"});
    Entry e;
    e.files = it->second.files;
    // Without a snapshot name the clone keeps the source's current files, copied just above.
    if (snap) {
      auto sn = it->second.snapshots.find(*snap);
      if (sn == it->second.snapshots.end())
        return std::unexpected(BackendError{BackendErrorKind::NotFound, "no snapshot named " + *snap + " of " + source});
      e.files = sn->second.files;
    }
    e.instance = Instance{spec.name, spec.kind, InstanceState::Stopped, it->second.instance.image, spec.limits,
                          spec.labels, time::now_rfc3339()};
    e.network = spec.network;
    e.console.push_back("[fake] cloned " + spec.name + " from " + source);
    state_.instances[spec.name] = e;
    save();
    return e.instance;
  }
  BackendResult<void> set_limits(const std::string& name, const Limits& limits) override {
    pause();
    std::lock_guard lk(mu_);
    auto it = state_.instances.find(name);
    if (it == state_.instances.end()) return std::unexpected(no_instance(name));
    it->second.instance.limits = limits;
    save();
    return {};
  }
  BackendResult<void> set_network(const std::string& name, const NetworkPolicy& network) override {
    pause();
    std::lock_guard lk(mu_);
    auto it = state_.instances.find(name);
    if (it == state_.instances.end()) return std::unexpected(no_instance(name));
    it->second.network = network;
    save();
    return {};
  }
  BackendResult<void> remove(const std::string& name) override {
    pause();
    std::lock_guard lk(mu_);
    if (state_.instances.erase(name) == 0) return std::unexpected(no_instance(name));
    save();
    return {};
  }
  // Imitates a handful of commands from the request alone; no process is started, and neither the
  // state nor the console changes.
  BackendResult<ExecOutput> exec(const std::string& name, const ExecRequest& req) override {
    pause();
    {
      // The lock covers only the existence check. Held any longer, a "sleep" command would block
      // the other calls on this backend.
      std::lock_guard lk(mu_);
      if (!state_.instances.contains(name)) return std::unexpected(no_instance(name));
    }
    // Must come before argv[0] is read below.
    if (req.argv.empty()) return std::unexpected(BackendError{BackendErrorKind::Failed, "no command"});
    const std::string& prog = req.argv[0];
    ExecOutput out;
    // Joins the arguments after the program name with single spaces: for {"echo","a","b"} it gives
    // "a b".
    auto rest = [&] {
      std::string s;
      for (std::size_t i = 1; i < req.argv.size(); ++i) s += (i > 1 ? " " : "") + req.argv[i];
      return s;
    };
    // Nothing to do: the output stays as it was constructed.
    if (prog == "true") {
    } else if (prog == "false") {
      out.exitCode = 1;
    } else if (prog == "echo") {
      out.stdout_text = rest() + "\n";
    } else if (prog == "uname") {
      out.stdout_text = "Linux\n";
    } else if (prog == "pwd") {
      out.stdout_text = req.cwd.value_or("/") + "\n";
    } else if (prog == "printenv" && req.argv.size() == 2) {
      // Looks only in the environment sent with the request, not in that of this process. An unset
      // name gives exit code 1 and no output.
      auto v = req.env.find(req.argv[1]);
      if (v == req.env.end()) out.exitCode = 1;
      else out.stdout_text = v->second + "\n";
    } else if (prog == "cat") {
      out.stdout_text = req.stdin_text.value_or("");
    } else if (prog == "sleep") {
      double secs = 0;
      // secs stays 0 when the argument is missing or is not a number, so such a sleep returns at
      // once.
      if (req.argv.size() > 1) std::from_chars(req.argv[1].data(), req.argv[1].data() + req.argv[1].size(), secs);
      // The timeout is answered at once instead of being waited out: with a limit of 5, "sleep 10"
      // fails without delay, while "sleep 5" runs in full.
      if (secs > req.timeoutSecs)
        return std::unexpected(BackendError{BackendErrorKind::Timeout, "the command ran past its timeout of " +
                                                                           std::to_string(req.timeoutSecs) +
                                                                           " s and was stopped"});
      std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(secs * 1000)));
    } else {
      // 127 is the status shells give for a command that was not found.
      out.exitCode = 127;
      out.stderr_text = prog + ": command not found (the fake backend runs true, false, echo, uname, cat, sleep)\n";
    }
    if (out.stdout_text.size() > kExecCap) {
      // Moves the cut back past UTF-8 continuation bytes (10xxxxxx) so that no character is split.
      // If a three-byte character starts at 262143, the byte at 262144 is a continuation, cut
      // becomes 262143 and the whole character is dropped. Reading the byte at the cap is valid
      // because the size is greater than the cap.
      std::size_t cut = kExecCap;
      while (cut > 0 && (static_cast<unsigned char>(out.stdout_text[cut]) & 0xC0) == 0x80) --cut;
      out.stdout_text.resize(cut);
      out.truncated = true;
    }
    return out;
  }
  BackendResult<std::string> console(const std::string& name, std::uint32_t lines) override {
    pause();
    std::lock_guard lk(mu_);
    auto it = state_.instances.find(name);
    if (it == state_.instances.end()) return std::unexpected(no_instance(name));
    const auto& c = it->second.console;
    std::string out;
    // Starts at the last few lines: with 5 stored and 2 wanted, i runs over 3 and 4. The
    // comparison comes first because the unsigned subtraction would wrap when more lines are
    // wanted than exist.
    for (std::size_t i = c.size() > lines ? c.size() - lines : 0; i < c.size(); ++i) out += c[i] + "\n";
    return out;
  }
  std::optional<std::string> socket(const std::string&) override { return std::nullopt; }

 private:
  void pause() const {
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
  }
  // Shared by start, stop and restart, which differ only in the target state and the word written
  // to the console.
  BackendResult<void> set_state(const std::string& name, InstanceState s, std::string_view what) {
    pause();
    std::lock_guard lk(mu_);
    auto it = state_.instances.find(name);
    if (it == state_.instances.end()) return std::unexpected(no_instance(name));
    it->second.instance.state = s;
    it->second.console.push_back("[fake] " + std::string(what));
    save();
    return {};
  }
  // The caller must hold mu_; it is not locked here, since a std::mutex cannot be taken twice by
  // one thread. A failed write costs a warning only: the change stays in memory and the call that
  // made it still succeeds.
  void save() {
    if (auto st = paths::write_atomic(file_, json::write_pretty(json::to_value(state_)) + "\n", 0600); !st)
      logs::warn("machines", "fake backend: " + st.error().message);
  }

  std::filesystem::path file_;
  std::chrono::milliseconds delay_;
  std::mutex mu_;
  FakeState state_;
};

}  // namespace

// Each call makes a backend with its own state, read from the file once. Two of them on one file
// would overwrite each other's changes, so share the returned pointer instead.
std::shared_ptr<MachineBackend> fake_backend(std::filesystem::path state_file, std::chrono::milliseconds delay) {
  return std::make_shared<Fake>(std::move(state_file), delay);
}

// Reads a whole decimal number of milliseconds and falls back to 300 for anything else. "250" and
// "+250" give 250 and "0" turns the delay off, while "", "-1", "++5", "10ms" and a number too
// large for 64 bits give 300.
std::chrono::milliseconds fake_delay(std::optional<std::string_view> raw) {
  if (!raw) return std::chrono::milliseconds(300);
  std::string_view s = *raw;
  // std::from_chars does not accept a plus sign, so a single one is removed first.
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint64_t v = 0;
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::chrono::milliseconds(300);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer must reach the end of the text; for "10ms" it stops at the "m".
  if (ec != std::errc() || p != s.data() + s.size()) return std::chrono::milliseconds(300);
  return std::chrono::milliseconds(v);
}

}  // namespace rez::machines
