#pragma once
// The machine's container engine, reached through its command-line program:
// `docker` on PATH, else `podman`, used by its resolved path. Every helper
// blocks while its child runs (each child in its own process group, ended at
// its limit, with the service's environment minus its credentials); callers
// run them on blocking worker threads.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

namespace rez::containers {

// The resolved path of docker, else podman, on PATH; none without either.
std::optional<std::string> find_runtime();

// "Docker is not installed or not on PATH. Install Docker, then retry."
extern const char* const kNoRuntime;

// A child that ran to its end: its standard output, then (when standard
// error holds more than white space) a line break when the output is not
// empty and all of standard error; and whether it exited 0.
struct ProcessOutput {
  std::string output;
  bool success = false;
};

// Runs the program with its arguments (no shell), standard input from
// /dev/null, in the working folder when given. Fails with "could not run
// <program>: <why>" or, at the limit, "<program> <first argument> gave up
// after <n>s" (the child's group killed and reaped).
Result<ProcessOutput> run_timed(const std::string& program, const std::vector<std::string>& args,
                                const std::optional<std::filesystem::path>& cwd, std::chrono::seconds limit);

// `<runtime> compose -p <project> -f <file> <extra…>`; a failing exit status
// is not an error here.
Result<ProcessOutput> compose(const std::string& project, const std::filesystem::path& file,
                              const std::vector<std::string>& extra, const std::optional<std::filesystem::path>& cwd,
                              std::chrono::seconds limit);
// The last lines of the project's logs (20 s), whatever the exit status.
Result<std::string> compose_logs(const std::string& project, const std::filesystem::path& file,
                                 const std::optional<std::filesystem::path>& cwd, std::size_t lines);
// Whether any container of the project runs (`compose ps --format json
// --status running` answering neither nothing nor `[]`).
bool compose_running(const std::string& project);

// Whether the engine answers `info` (10 s). One answer for the whole
// process, kept 10 s, so an engine started later is seen on every thread.
bool docker_available();
// For tests: forget the kept answer.
void forget_docker_available();

// The Docker network the database studio reaches its databases through.
inline constexpr const char* kStudioNetwork = "rez-net";
// Makes the network (15 s); one that exists already counts as made.
Status ensure_network(const std::string& program, const std::string& network);
// Connects the container to the network under the alias (15 s; already
// connected counts as done).
Status connect_network(const std::string& program, const std::string& network, const std::string& container,
                       const std::string& alias);
// The text says "already exists" or "already connected", in any case.
bool is_already_message(std::string_view text);

// The first line that is not blank, trimmed; empty when none.
std::string first_nonempty_line(std::string_view text);

// Whether a TCP connection to the host and port of the address (the text
// after "://" up to the next '/') opens within the limit; an address
// without "://" or without a port never does.
bool tcp_reachable(std::string_view address, std::chrono::milliseconds limit);

}  // namespace rez::containers
