/*
 * Gives tests their surroundings: temporary folders, whole-file reading and writing, commands run
 * through the shell, and questions put to /proc about processes and threads. The file helpers
 * carry much of the rest: run_shell keeps a command's input, output and errors as files in a
 * TempDir and reads them back with read_file, which also reads the /proc entries. rezdev is
 * run_shell on one built program, and ids_of takes the Ran that comes back. process_alive keeps a
 * table of start times between calls, guarded by its own mutex.
 */
#include "base/testing/testing.hpp"
#include "base/testing/need.hpp"
#include "base/json/write.hpp"
#include "base/json/parse.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>

namespace rez::testing {

TempDir::TempDir() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  for (int i = 0; i < 100; ++i) {
    auto p = std::filesystem::temp_directory_path() /
             ("rez-test-" + std::to_string(gen() % 100000000000ULL));
    std::error_code ec;
    // An existing folder gives false, so a name already taken leads to another draw and two test
    // programs never share a folder.
    if (std::filesystem::create_directory(p, ec)) {
      path_ = std::filesystem::canonical(p);
      return;
    }
  }
  std::abort();
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken the owner's rights away from the folder, and without them its entries
  // could not be removed. Errors go to ec because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  // Close-on-exec: a test often runs the file it just wrote (a fake
  // program on PATH), and a child another thread forks meanwhile must not
  // keep it open for writing, or running it fails with "Text file busy".
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "write " + p.string());
  // One write may take fewer bytes than asked, so each round goes on from `done`; a call
  // interrupted by a signal is repeated.
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the reason of the failed write is kept first.
      const int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), "write " + p.string());
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int processes_running(const std::string& cmdline) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = e.path().filename().string();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    // read_file gives an empty text when the process is gone mid-read.
    std::string cmd = read_file(e.path() / "cmdline");
    // Each argument in cmdline ends with a NUL, so "sleep", "5" reads as "sleep 5 " here and
    // becomes "sleep 5" once the end is trimmed.
    for (auto& ch : cmd)
      if (ch == '\0') ch = ' ';
    while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
    n += cmd == cmdline;
  }
  return n;
}

std::size_t threads_named(const std::string& prefix) {
  std::size_t n = 0;
  std::error_code ec;
  // Threads may end during the walk; increment(ec) then ends the loop where ++ would throw. The
  // kernel cuts a thread's name to 15 bytes, so a longer prefix matches nothing.
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
    if (read_file(it->path() / "comm").starts_with(prefix)) ++n;
  return n;
}

std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::istringstream in(read_file(p));
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool have_program(const std::string& program) {
  if (program.empty()) return false;
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    // An empty entry, as in "/bin::/usr/bin", means the current folder, and an unset PATH reads as
    // one such entry. At the last entry colon is npos and substr takes all that is left.
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    std::error_code ec;
    // Folders carry the execute bit too, so access alone would accept one.
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate, ec)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

bool in_ci() {
  const char* ci = std::getenv("CI");
  if (!ci) return false;
  const std::string_view v = ci;
  return !v.empty() && v != "0" && v != "false";
}

std::string missing_sentence(const std::string& what, const std::string& from) {
  return what + " is not here: it comes from " + from + (in_ci() ? " (CI needs it: scripts/setup must install it)" : "");
}

std::filesystem::path bin_dir() {
  const char* d = std::getenv("REZ_BIN_DIR");
  return d ? std::filesystem::path(d) : std::filesystem::current_path();
}

std::filesystem::path source_dir() {
  // Test discovery passes the first of the test properties' variables only,
  // so the tree's root is also built in.
  const char* d = std::getenv("REZ_SOURCE_DIR");
  return d ? std::filesystem::path(d) : std::filesystem::path(REZ_SOURCE_ROOT);
}

Ran run_shell(const std::string& command, const std::string& input) {
  TempDir dir;
  write_file(dir / "in", input);
  // The redirections bind to the last command of the line, so a caller passing several has to
  // group them.
  const std::string line = command + " <'" + (dir / "in").string() + "' >'" + (dir / "out").string() + "' 2>'" +
                           (dir / "err").string() + "'";
  const int status = std::system(line.c_str());
  Ran r;
  // A command the shell cannot find is a normal exit with 127; -1 means the shell failed to start
  // or was ended by a signal.
  r.code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_file(dir / "out");
  r.err = read_file(dir / "err");
  return r;
}

Ran rezdev(const std::string& args, const std::string& input) {
  return run_shell("'" + (bin_dir() / "rezdev").string() + "' " + args, input);
}

std::vector<std::string> ids_of(const Ran& r) {
  auto v = json::parse(r.out);
  // The output itself becomes the only element, so a failed comparison in a test shows what was
  // printed.
  if (!v || !v->is_array()) return {"not a list: " + r.out + r.err};
  std::vector<std::string> out;
  for (const auto& e : v->as_array()) {
    const json::Value* id = e.find("id");
    out.push_back(id && id->is_string() ? id->as_string() : "no id: " + json::write(e));
  }
  return out;
}

bool process_alive(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the pid can be signalled.
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The program's name stands in parentheses and may itself hold spaces or ')', so the fields are
  // counted from the last ')'. The state letter is two places after it.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  if (stat[close + 2] == 'Z') return false;
  // The machine's pid space is small and the tests start many thousands of
  // programs: a pid asked after twice may by then be another program's. The
  // start time (ticks since boot) seen first for a pid tells them apart.
  std::istringstream rest(stat.substr(close + 2));
  std::string field, started;
  // The text starts at field 3, the state, and the start time is field 22.
  for (int i = 3; i <= 22 && (rest >> field); ++i)
    if (i == 22) started = field;
  if (started.empty()) return true;
  static std::mutex mu;
  static std::map<pid_t, std::string> seen;
  std::lock_guard lock(mu);
  // An earlier entry stays as it was: with 500 stored for a pid, a later start of 900 compares
  // unequal and the answer is false.
  const auto [at, first] = seen.try_emplace(pid, started);
  return first || at->second == started;
}

std::uint16_t closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back.
  // listen is never called, so a connection to the port is refused.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace rez::testing
