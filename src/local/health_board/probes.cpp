// The probes of the board: `node` under a time limit, and the cached
// readings of the managed local services.
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "base/text/text.hpp"
#include "local/health_board/health_board.hpp"
#include "proc/launch/launch.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::health_board {
namespace {

// Raising this number retires every stored reading at once, without touching the map: an entry
// counts while its own number equals this one.
std::atomic<std::uint64_t> g_generation{0};

struct CachedReading {
  std::chrono::steady_clock::time_point at;
  std::uint64_t generation = 0;
  json::Value reading;
};
// Guards g_readings. It is held for the lookup or the store and not while a hook reads a service,
// so a slow service does not block the others.
std::mutex g_readings_mu;
std::map<std::string, CachedReading, std::less<>> g_readings;

std::string trimmed(std::string_view s) { return std::string(text::trim_ascii(s)); }

std::string exit_words(const launch::ExitStatus& s) {
  if (s.exited) return "exit status: " + std::to_string(s.code);
  return "signal: " + std::to_string(s.signal);
}

}  // namespace

// Succeeds with the program's path and the first line of stdout, and that takes both output and a
// successful exit. Otherwise stderr explains the failure, or the exit status when stderr is empty.
NodeCheck run_node(const std::vector<std::string>& args, std::string_view path_value, std::chrono::nanoseconds limit) {
  const launch::Invocation inv = launch::resolve_invocation("node", args, path_value);
  if (inv.kind == launch::Invocation::Kind::Refused) return fail("there is no node on the PATH.");
  auto cmd = launch::command(inv);
  if (!cmd) return fail("node could not start (" + cmd.error() + ").");
  cmd->in = launch::Stdio::Null;
  launch::RunLimits limits;
  limits.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  limits.drain = std::chrono::milliseconds(500);
  limits.max_output = 64 * 1024;
  limits.end_job_on_exit = true;
  auto out = launch::run(std::move(*cmd), limits);
  if (!out) return fail("node could not start (" + out.error() + ").");
  // Tested before the output, so text printed before the limit is not taken for an answer. The
  // limit is shown in whole seconds, rounded down: 1500 ms reads as "1 s".
  if (out->timed_out)
    return fail("it did not answer within " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s");
  const std::string stdout_text = trimmed(text::lossy_utf8(out->out));
  // Without a newline find returns npos, and substr then keeps the whole text.
  if (!stdout_text.empty() && out->status.success())
    return std::pair{inv.program, trimmed(std::string_view(stdout_text).substr(0, stdout_text.find('\n')))};
  const std::string err = trimmed(text::lossy_utf8(out->err));
  if (!err.empty()) return fail(err);
  return fail("it ended with " + exit_words(out->status));
}

std::uint64_t services_generation() { return g_generation.load(); }
void advance_services_generation() { g_generation.fetch_add(1); }

std::optional<json::Value> service_reading(std::string_view id, std::string_view name, bool fresh,
                                           const ServiceReadingHooks& hooks) {
  if (hooks.is_enabled && !hooks.is_enabled(id))
    return json::Object{{"id", id},         {"name", name},       {"managed", true},
                        {"installed", false}, {"running", false}, {"reachable", false}};
  auto take = [&]() -> std::optional<json::Value> {
    if (!hooks.read) return std::nullopt;
    return hooks.read(id);
  };
  // Other services are read on every call and never enter the map.
  if (id != "supabase" && id != "dodezidov") return take();
  auto store = [&](const json::Value& v, std::uint64_t generation) {
    std::lock_guard lk(g_readings_mu);
    g_readings[std::string(id)] = CachedReading{std::chrono::steady_clock::now(), generation, v};
  };
  if (fresh) {
    auto v = take();
    if (v) store(*v, services_generation());
    return v;
  }
  // Taken before the read. If a start advances the generation meanwhile, the result is stored
  // under the old number and the next call reads again instead of trusting a state from before the
  // start.
  const std::uint64_t generation = services_generation();
  {
    std::lock_guard lk(g_readings_mu);
    auto it = g_readings.find(id);
    // An entry has to pass both tests: same generation, and less than 120 s old.
    if (it != g_readings.end() && it->second.generation == generation &&
        std::chrono::steady_clock::now() - it->second.at < std::chrono::seconds(120))
      return it->second.reading;
  }
  auto v = take();
  if (v) store(*v, generation);
  return v;
}

}  // namespace rez::health_board
