#include "planning/verify/check_exec.hpp"

#include <deque>

#include "proc/launch/spawn.hpp"

namespace rez::checks {

namespace {

void exec_push_lines(std::deque<std::string>& ring, const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ring.push_back(std::move(line));
    if (ring.size() > kTailLines) ring.pop_front();
    start = end + 1;
  }
}

}  // namespace

Outcome run(std::chrono::milliseconds limit, const std::filesystem::path& folder, const std::vector<std::string>& argv,
            const std::map<std::string, std::string>& env, std::string_view, std::chrono::milliseconds grace) {
  Outcome o;
  if (argv.empty()) {
    o.tail = {"!! the script has no command"};
    return o;
  }
  const auto start = std::chrono::steady_clock::now();
  launch::Command cmd(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.cwd = folder;
  cmd.new_session = true;
  cmd.die_with_parent = true;
  if (!env.contains("CI")) cmd.set_env("CI", "1");
  if (!env.contains("NO_COLOR")) cmd.set_env("NO_COLOR", "1");
  cmd.remove_env("REZ_API_TOKEN");
  for (const auto& [k, v] : env) cmd.set_env(k, v);
  launch::RunLimits limits;
  limits.timeout = limit;
  limits.drain = grace;
  limits.max_output = 4 * 1024 * 1024;
  auto out = launch::run(std::move(cmd), limits);
  std::deque<std::string> ring;
  if (!out) {
    ring.push_back("!! could not start `" + argv[0] + "`: " + out.error());
  } else {
    exec_push_lines(ring, out->out);
    exec_push_lines(ring, out->err);
    if (out->timed_out) {
      o.timed_out = true;
      ring.push_back("!! timed out after " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                     " s and was killed");
      if (ring.size() > kTailLines) ring.pop_front();
    } else if (out->status.exited) {
      o.exit_code = out->status.code;
    }
  }
  o.tail.assign(ring.begin(), ring.end());
  o.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  return o;
}

}  // namespace rez::checks
