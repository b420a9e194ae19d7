#pragma once
// Side calls: one model answer without tools that the service itself asks
// for on the light tier (the loop guard's judge, the test route). Every
// refusal or failure is an ordinary error value; the asking feature goes
// on without the answer. A call blocks for up to two minutes: run it on the
// blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::sidecall {

enum class Purpose : std::uint8_t { Work, Judge, Proposer, Handoff, Scan, Summary, Graphify };
std::string_view purpose_name(Purpose p);

struct Request {
  std::string label, system, prompt;
  std::optional<std::string> project, session, parent_session, orchestration, node, mechanism;
  std::uint64_t timeout_secs = 30;
  std::uint32_t max_tokens = 400;
  Purpose purpose = Purpose::Work;
};

struct Answer {
  std::string text, model, route;
  std::uint64_t input_tokens = 0, output_tokens = 0;
  double usd = 0;
  std::uint64_t ms = 0;
};

struct Error {
  enum class Kind : std::uint8_t { Nested, Paused, SpendCap, Busy, NoRoute, TimedOut, Failed } kind;
  std::string detail;
};
std::string error_text(const Error& e);

// What a mechanism gives.
struct MechanismAnswer {
  std::optional<double> cost;
  std::string text, route;
  std::uint64_t input_tokens = 0, output_tokens = 0;
};
struct MechanismError {
  enum class Kind : std::uint8_t { Auth, Timeout, Other } kind;
  std::string text;
};

// `root` is the projects root whose workspace names the light tier's model.
// The backend side calls start with: the program "claude" and the
// component folder "sidecall" of the configuration folder.
struct Backend {
  std::string program;
  std::filesystem::path folder;
};
Backend default_backend();

Result<Answer, Error> run(const std::filesystem::path& root, const Request& r);
// The light tier's configured model (the workspace's ai.tiers, else the
// built-in haiku-5.5) and its provider model id.
std::pair<std::string, std::string> light_tier_model(const std::filesystem::path& root);
// "haiku-5.5" is "claude-haiku-5-5"; an id that is not a short Claude name
// passes unchanged.
std::string provider_model_id(std::string_view model);
void pause(std::string why);
void resume();
json::Value status_json(const std::filesystem::path& root);
// One small call with the purpose summary.
Result<Answer, Error> test_call(const std::filesystem::path& root);

// The Claude command line in print mode, with every tool, MCP server, slash
// command and saved session turned off; `folder` holds mcp.json and the
// call's system file.
Result<MechanismAnswer, MechanismError> cli_call(const std::string& program, const std::string& folder,
                                                 const std::string& model, const Request& r);
// Whether a failed call's text says the agent program is not signed in or
// its key is refused (matched anywhere, any case), rather than any other
// failure.
bool sign_in_failure(std::string_view text);
// Standard error, a space, and the envelope's "result" when there is one.
std::string auth_probe_text(std::string_view out, std::string_view err);

}  // namespace rez::sidecall
