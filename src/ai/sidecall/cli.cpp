// The Claude command-line mechanism of side calls.
#include <re2/re2.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ai/sidecall/envelope.hpp"
#include "ai/sidecall/sidecall.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "proc/launch/spawn.hpp"
#include "service/known_values/known_values.hpp"

namespace rez::sidecall {

namespace {

namespace fs = std::filesystem;

// Together with `--strict-mcp-config` this leaves the child without any MCP server, whatever the
// person has configured elsewhere.
constexpr std::string_view kEmptyMcp = "{\n  \"mcpServers\": {}\n}\n";

// Compiled on first use and then shared. The word boundaries at both ends keep "HTTP 4013" and
// "unauthorizedx" from matching, and 401 or 403 counts only straight after "http", "status" or
// "error" with spaces or colons between, so a stray number in other text is not taken for a
// sign-in failure.
const RE2& auth_failure_pattern() {
  static const RE2 re(
      R"((?i)\b(not logged in|please run /login|invalid api key|invalid x-api-key|authentication[ _]error|authentication failed|unauthori[sz]ed|oauth token|(?:http|status|error)[ :]*40[13]|(?:sign|log) in (?:to|again|required))\b)");
  return re;
}

// A file that cannot be opened gives nullopt, which differs from every text, so cli_call then
// writes the file afresh.
std::optional<std::string> cli_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

// A missing usage object, a missing key or a value that is no unsigned number counts as 0, so odd
// usage data never fails a call that has an answer.
std::uint64_t cli_count(const json::Value* usage, std::string_view key) {
  std::uint64_t n = 0;
  if (usage)
    if (const json::Value* v = usage->find(key)) (void)v->get_u64(n);
  return n;
}

}  // namespace

bool sign_in_failure(std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), auth_failure_pattern());
}

// The reason for a failure may stand on the error stream or in the `result` of the JSON on
// standard output. The space between the two keeps their words apart, which the pattern's word
// boundaries need. Output that is not a JSON object adds nothing.
std::string auth_probe_text(std::string_view out, std::string_view err) {
  std::string r;
  if (auto v = json::parse(text::lossy_utf8(out)); v && v->is_object())
    if (const json::Value* res = v->find("result"); res && res->is_string()) r = res->as_string();
  return std::string(err) + " " + r;
}

Result<MechanismAnswer, MechanismError> cli_call(const std::string& program, const std::string& folder,
                                                 const std::string& model, const Request& r) {
  // Shared by all calls in this process. With the process id it gives each call its own prompt
  // file, such as system-4711-0.txt and then system-4711-1.txt, so calls running side by side do
  // not overwrite each other's prompt.
  static std::atomic<std::uint64_t> counter{0};
  auto other = [](std::string t) { return std::unexpected(MechanismError{MechanismError::Kind::Other, std::move(t)}); };
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return other("cannot make " + folder + ": " + ec.message());
  const fs::path mcp = fs::path(folder) / "mcp.json";
  // Every call with this folder shares this file, so it is rewritten only when it is missing or
  // its text differs.
  if (cli_read(mcp) != std::string(kEmptyMcp))
    if (auto w = paths::write_atomic(mcp, kEmptyMcp, 0600); !w) return other(w.error().message);
  const fs::path system =
      fs::path(folder) / ("system-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".txt");
  if (auto w = paths::write_atomic(system, r.system, 0600); !w) return other(w.error().message);
  // Removes the prompt file on every return below. It must stay alive until launch::run is back,
  // because the child reads the file by its path. The error_code form of remove reports a failure
  // without throwing, as a destructor must not throw.
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code e;
      fs::remove(p, e);
    }
  } remove_system{system};

  // The child searches the person's PATH as it is now, not the one the
  // service started with.
  const std::string path = agent_cli::fresh_path();
  // A name with a slash is used as given. A bare name that is not found on the path also stays as
  // it is, and the launch then reports the failure.
  std::string resolved = program;
  if (program.find('/') == std::string::npos)
    if (auto found = launch::resolve_program(program, path)) resolved = *found;
  // Neither prompt is in the argument list: the system prompt goes by file path and the request's
  // prompt through standard input. The empty string after `--tools` is an argument of its own and
  // means no tools.
  launch::Command cmd(resolved, {"-p", "--output-format", "json", "--tools", "", "--strict-mcp-config", "--mcp-config",
                                 mcp.string(), "--no-session-persistence", "--disable-slash-commands",
                                 "--setting-sources", "user", "--system-prompt-file", system.string(), "--model", model});
  cmd.cwd = folder;
  cmd.remove_env("CLAUDE_CODE_CHILD_SESSION");
  // Both the variables of this process and the overrides the launcher adds are searched, so that
  // no REZ_ setting of the service reaches the child. REZ_SIDECALL has the same prefix and is
  // therefore set after both loops.
  for (const std::string& kv : env::process_entries())
    if (kv.starts_with("REZ_")) cmd.remove_env(kv.substr(0, kv.find('=')));
  for (const auto& [k, _] : launch::inherited_overrides())
    if (k.starts_with("REZ_")) cmd.remove_env(k);
  cmd.set_env("REZ_SIDECALL", "1");
  if (!path.empty()) cmd.set_env("PATH", path);
  cmd.in = launch::Stdio::Pipe;
  cmd.new_session = true;
  launch::RunLimits limits;
  // A timeout of 0 becomes 1 second and one of 600 becomes 120.
  limits.timeout = std::chrono::seconds(std::clamp<std::uint64_t>(r.timeout_secs, 1, 120));
  auto ran = launch::run(std::move(cmd), limits, r.prompt);
  if (!ran) return other("could not run `" + program + "`: " + ran.error());
  // Tested before the exit status, so a call that ran out of time is reported as a timeout and not
  // as a program failure.
  if (ran->timed_out) return std::unexpected(MechanismError{MechanismError::Kind::Timeout, {}});
  const std::string err = text::lossy_utf8(ran->err);
  if (!ran->status.exited || ran->status.code != 0) {
    // Counts characters, not bytes, so the cut cannot split one: of 1000 characters the last 300
    // are kept, from offset 700.
    const std::size_t count = text::char_count(err);
    std::string detail = err.substr(text::char_offset(err, count > 300 ? count - 300 : 0));
    for (char& c : detail)
      if (c == '\n') c = ' ';
    std::string message = "`claude -p` failed (" +
                          (ran->status.exited ? "exit code: " + std::to_string(ran->status.code)
                                              : "signal: " + std::to_string(ran->status.signal)) +
                          ")";
    if (!detail.empty()) message += ": " + detail;
    message = known_values::redact_known_values(message);
    // Judged on the whole error stream and the JSON result, not on the shortened message, so a
    // sign-in notice more than 300 characters from the end still counts.
    const bool auth = sign_in_failure(auth_probe_text(ran->out, err));
    return std::unexpected(MechanismError{auth ? MechanismError::Kind::Auth : MechanismError::Kind::Other, message});
  }
  const std::string out = text::lossy_utf8(ran->out);
  // Parsed here as well as in parse_envelope because the envelope does not carry the token counts
  // read below. This check comes first, so the error for output that is not JSON does not quote
  // that output.
  auto doc = json::parse(out);
  if (!doc) return other("`claude -p` answered with something other than its JSON envelope");
  // An exit code of 0 is not yet success: the envelope can still report an error, and a sign-in
  // failure among those must be recognised too.
  auto env = parse_envelope(out);
  if (!env) {
    const std::string message = known_values::redact_known_values(env.error().message);
    return std::unexpected(
        MechanismError{sign_in_failure(message) ? MechanismError::Kind::Auth : MechanismError::Kind::Other, message});
  }
  MechanismAnswer a;
  a.text = std::move(env->result);
  a.route = "cli";
  const json::Value* usage = doc->find("usage");
  // Input served from or written to the cache is counted separately, so 10 plain, 2000 read and
  // 300 written tokens make 2310.
  a.input_tokens = cli_count(usage, "input_tokens") + cli_count(usage, "cache_read_input_tokens") +
                   cli_count(usage, "cache_creation_input_tokens");
  a.output_tokens = cli_count(usage, "output_tokens");
  a.cost = env->total_cost_usd;
  return a;
}

}  // namespace rez::sidecall
