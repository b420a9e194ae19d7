// The default ask engine: the agent program in print mode, its answer read
// from the one JSON envelope it prints.
#include <stdlib.h>

#include <filesystem>

#include "ai/sidecall/envelope.hpp"
#include "base/env/env.hpp"
#include "base/text/text.hpp"
#include "kg/ask/ask.hpp"
#include "proc/launch/spawn.hpp"
#include "service/known_values/known_values.hpp"
#include "files/agent_cli/agent_cli.hpp"

namespace rez::ask {

namespace {

namespace fs = std::filesystem;

// A fresh empty folder under the system's temporary folder, removed with
// everything in it when the value goes.
struct EngineScratch {
  fs::path dir;
  EngineScratch() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / "rez-ask-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) dir = tmpl;
  }
  ~EngineScratch() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  EngineScratch(const EngineScratch&) = delete;
  EngineScratch& operator=(const EngineScratch&) = delete;
};

}  // namespace

AskEngine default_engine(std::string program, std::uint64_t limit_secs) {
  return [program = std::move(program), limit_secs](const EngineRequest& req) -> Result<AskAnswer> {
    const std::string path = agent_cli::fresh_path();
    std::string resolved = program;
    if (program.find('/') == std::string::npos)
      if (auto found = launch::resolve_program(program, path)) resolved = *found;
    launch::Command cmd(resolved, req.args);
    EngineScratch scratch;
    if (req.sealed) {
      // A share's question: nothing of the service reaches the program.
      if (scratch.dir.empty()) return fail("could not make an empty folder for the question");
      cmd.clear_env = true;
      cmd.cwd = scratch.dir;
      if (!path.empty()) cmd.set_env("PATH", path);
      if (auto home = env::text("HOME")) cmd.set_env("HOME", *home);
      if (auto lang = env::text("LANG")) cmd.set_env("LANG", *lang);
    } else {
      cmd.remove_env("CLAUDE_CODE_CHILD_SESSION");
      cmd.remove_env("REZ_API_TOKEN");
      cmd.set_env("REZ_SIDECALL", "1");
      if (!path.empty()) cmd.set_env("PATH", path);
    }
    cmd.in = launch::Stdio::Pipe;
    cmd.new_session = true;
    launch::RunLimits limits;
    limits.timeout = std::chrono::seconds(limit_secs == 0 ? 1 : limit_secs);
    auto ran = launch::run(std::move(cmd), limits, req.prompt);
    // The run fails only when the child cannot be started.
    if (!ran)
      return fail("could not run `" + program + "`: " + ran.error() + ". Is Claude Code installed and on this app's PATH?");
    const std::string err = text::lossy_utf8(ran->err);
    // What the program wrote to stderr before it was killed often says why
    // it hung (a sign-in prompt, a network wait).
    if (ran->timed_out)
      return fail(known_values::redact_known_values(sidecall::with_stderr_tail(
          "`" + program + " -p` did not answer within " + std::to_string(limit_secs) + "s and was killed", err)));
    if (!ran->status.exited || ran->status.code != 0) {
      std::string status = ran->status.exited ? "exit code: " + std::to_string(ran->status.code)
                                              : "signal: " + std::to_string(ran->status.signal);
      return fail(known_values::redact_known_values(
          sidecall::with_stderr_tail("`" + program + " -p` failed (" + status + ")", err)));
    }
    auto env = sidecall::parse_envelope(text::lossy_utf8(ran->out));
    if (!env) return fail(known_values::redact_known_values(env.error().message));
    return AskAnswer{std::move(env->result), std::move(env->session_id), env->total_cost_usd};
  };
}

}  // namespace rez::ask
