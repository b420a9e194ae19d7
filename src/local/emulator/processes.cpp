// The processes an emulator brings with it: found in passes after its start
// (its scope's members, else its descendants), held by pidfds, and ended
// with it when it is stopped or the service ends.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "local/emulator/emulator.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::emulator {

namespace {

std::optional<std::uint32_t> pid_of(std::string_view t) {
  if (t.empty() || t.size() > 10 || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  auto n = std::stoull(std::string(t));
  if (n == 0 || n > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::vector<std::uint32_t> pids_in(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::uint32_t> out;
  std::string word;
  while (in >> word)
    if (auto p = pid_of(word)) out.push_back(*p);
  return out;
}

// The members of the emulator's own scope, when it runs in one.
std::optional<std::vector<std::uint32_t>> scope_members(std::uint32_t pid, const fs::path& proc, const fs::path& cgroup) {
  std::ifstream in(proc / std::to_string(pid) / "cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) != 0) continue;
    const std::string path = line.substr(3);
    const std::string last = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (last.size() <= 12 || last.rfind("rez-emulator-", 0) != 0) return std::nullopt;
    fs::path procs = cgroup;
    for (const auto& part : fs::path(path).relative_path()) {
      if (part == "..") return std::nullopt;
      procs /= part;
    }
    std::vector<std::uint32_t> members;
    for (auto m : pids_in(procs / "cgroup.procs"))
      if (m != pid) members.push_back(m);
    return members;
  }
  return std::nullopt;
}

// Each process's children by their parents' stat lines, for kernels
// without the task children files.
std::map<std::uint32_t, std::vector<std::uint32_t>> children_by_parent(const fs::path& proc) {
  std::map<std::uint32_t, std::vector<std::uint32_t>> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(proc, ec)) {
    auto child = pid_of(e.path().filename().string());
    if (!child) continue;
    std::ifstream in(e.path() / "stat");
    std::string all;
    if (!std::getline(in, all)) continue;
    // "pid (name) state ppid …": the name may hold blanks and brackets.
    auto close = all.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(all.substr(close + 1));
    std::string state, ppid;
    if (rest >> state >> ppid)
      if (auto parent = pid_of(ppid)) out[*parent].push_back(*child);
  }
  return out;
}

}  // namespace

HeldProcess::~HeldProcess() {
  if (fd_ >= 0) ::close(fd_);
}

bool HeldProcess::ended() const {
  pollfd p{fd_, POLLIN, 0};
  return fd_ < 0 || (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN));
}

void HeldProcess::kill() const {
  if (fd_ >= 0) (void)::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
}

std::vector<std::uint32_t> process_tree(std::uint32_t pid, const fs::path& proc, const fs::path& cgroup) {
  if (auto members = scope_members(pid, proc, cgroup)) return *members;
  std::vector<std::uint32_t> out, stack{pid};
  std::optional<std::map<std::uint32_t, std::vector<std::uint32_t>>> by_parent;
  auto seen = [&](std::uint32_t p) { return p == pid || std::find(out.begin(), out.end(), p) != out.end(); };
  while (!stack.empty()) {
    const std::uint32_t at = stack.back();
    stack.pop_back();
    std::vector<std::uint32_t> kids;
    bool listed = false;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc / std::to_string(at) / "task", ec)) {
      if (!fs::exists(task.path() / "children", ec)) continue;
      listed = true;
      for (auto k : pids_in(task.path() / "children")) kids.push_back(k);
    }
    if (!listed) {
      if (!by_parent) by_parent = children_by_parent(proc);
      if (auto it = by_parent->find(at); it != by_parent->end()) kids = it->second;
    }
    for (auto k : kids) {
      if (seen(k)) continue;
      out.push_back(k);
      stack.push_back(k);
    }
  }
  return out;
}

void process_set_pass(EmulatorState& st, std::uint32_t pid) {
  auto run = st.running.get();
  if (!run || run->pid != pid) return;
  const auto found = process_tree(pid);
  st.processes.with([&](ProcessSet& set) {
    if (set.pid != pid) set = ProcessSet{pid, {}};
    std::erase_if(set.members, [](const auto& m) { return m->ended(); });
    for (auto p : found) {
      const bool held = std::any_of(set.members.begin(), set.members.end(), [&](const auto& m) { return m->pid() == p; });
      if (held) continue;
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(p), 0));
      if (fd >= 0) set.members.push_back(std::make_shared<HeldProcess>(p, fd));
    }
  });
}

void pass_schedule(std::shared_ptr<EmulatorState> st, std::uint32_t pid) {
  runtime_threads::start_thread("emulator-passes", [st = std::move(st), pid] {
    for (int wait : {2, 3, 5, 10, 20}) {
      // In short steps: a stopped emulator ends the schedule early.
      for (int i = 0; i < wait * 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto run = st->running.get();
        if (!run || run->pid != pid) return;
      }
      process_set_pass(*st, pid);
    }
  });
}

void kill_process_set(EmulatorState& st, std::uint32_t pid) {
  auto set = st.processes.with([&](ProcessSet& s) {
    ProcessSet out;
    if (s.pid == pid) std::swap(out, s);
    return out;
  });
  for (const auto& m : set.members) m->kill();
}

}  // namespace rez::emulator
