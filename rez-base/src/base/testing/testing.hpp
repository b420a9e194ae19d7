#pragma once
// Test helpers shared by every module's tests.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace rez::testing {

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes a whole file, creating parent folders.
void write_file(const std::filesystem::path& p, const std::string& content);
// Reads a whole file; empty when missing.
std::string read_file(const std::filesystem::path& p);
// A file's lines without their line feeds; none when missing.
std::vector<std::string> read_lines(const std::filesystem::path& p);
// Running processes whose command line, arguments joined by spaces, is
// `cmdline`. A process that ends while it is read does not count.
int processes_running(const std::string& cmdline);
// How many of this process's threads carry a name starting with `prefix`.
std::size_t threads_named(const std::string& prefix);
// Whether `pid` names a process that runs (one that ended and was not yet
// reaped does not). A pid is the process first seen under it: once another
// program has taken the pid (a later start time), it reads as ended.
bool process_alive(pid_t pid);
// A loopback port that was free a moment ago: nothing listens on it; 0 when
// none could be had.
std::uint16_t closed_loopback_port();

// The folder the built programs land in (build/bin).
std::filesystem::path bin_dir();
// The source tree's root: REZ_SOURCE_DIR, else the tree the tests were
// built from.
std::filesystem::path source_dir();

// A command line run to its end through the shell with `input` on its
// standard input: its exit status (-1 when it did not exit normally), its
// standard output and its standard error.
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};
Ran run_shell(const std::string& command, const std::string& input = "");
// Runs the built rezdev with the arguments (shell words), input on stdin.
Ran rezdev(const std::string& args, const std::string& input = "");
// The "id" of each object of a JSON list on stdout; one line naming what
// came out when it is not a list.
std::vector<std::string> ids_of(const Ran& r);

}  // namespace rez::testing
