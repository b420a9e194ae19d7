#pragma once
// Sending a cloud project's code to the hosted builder in the background:
// a push asked for a project runs on the blocking pool, at most one per
// project (asks that come while one runs collapse into exactly one more
// run); a failure that may pass is tried again after 2, 10 and 45 s on the
// runtime's clock without holding a thread; what happened goes into the
// project's repo-sync.json. The sweep ("checkpoint-pusher", every 30 s)
// starts the projects whose failed push is due and those whose HEAD moved.
// Everything outside goes through a Host, so tests drive it whole.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "repo/repo_sync/state.hpp"

namespace rez::code_push {

struct ProjectInfo {
  std::filesystem::path dir;                 // holds repo-sync.json
  std::optional<std::filesystem::path> repo;  // the code's repository
  std::optional<std::string> zevireru_project_id;
};

struct LinkResult {
  std::optional<std::string> hint;
  bool pushed = false;
  bool linked_or_ready = false;
};

enum class PushKind : std::uint8_t { Pushed, NeedsPerson, Retry };
struct PushResult {
  PushKind kind = PushKind::Pushed;
  std::string message;
};

// What the pusher needs of the world.
class Host {
 public:
  virtual ~Host() = default;
  virtual std::optional<ProjectInfo> project(const std::string& id) = 0;
  virtual bool signed_in() = 0;
  virtual std::optional<std::string> sign_in_refusal() = 0;
  virtual Result<LinkResult> link_zevireru(const std::string& id) = 0;
  // The builder's remote of the repository, none when it has none yet.
  virtual std::optional<std::string> builder_remote(const std::filesystem::path& repo,
                                                    const std::optional<std::string>& zevireru_project_id) = 0;
  virtual PushResult push(const std::filesystem::path& repo, const std::string& remote) = 0;
  virtual std::uint64_t now_ms() = 0;
  // Runs the job on the blocking pool, now or after the pause.
  virtual void run(std::function<void()> job) = 0;
  virtual void run_after(std::chrono::milliseconds pause, std::function<void()> job) = 0;
  virtual std::vector<std::string> due_projects() = 0;
  virtual std::vector<std::string> drifted_projects() = 0;
};

enum class OutcomeKind : std::uint8_t { Nothing, Done, SignedOut, Refused, NeedsPerson, Retry, ProjectGone };
struct Outcome {
  OutcomeKind kind = OutcomeKind::Nothing;
  std::string message;
  std::optional<std::string> sha;
};

inline constexpr std::string_view kSignedOutHint =
    "Signed out \u2014 this project's code is sent to the mossgate cloud once you sign in.";
inline constexpr std::string_view kBuilderAhead =
    "The builder's copy of this project has changes this checkout doesn't. Pull them (the Git tab, or ask the "
    "project's agent), then it syncs again.";

class Pusher : public std::enable_shared_from_this<Pusher> {
 public:
  explicit Pusher(std::shared_ptr<Host> host,
                  std::vector<std::chrono::milliseconds> pauses = {std::chrono::seconds(2), std::chrono::seconds(10),
                                                                   std::chrono::seconds(45)})
      : host_(std::move(host)), pauses_(std::move(pauses)) {}
  bool enabled = true;

  // Asks for a push of the project; returns at once.
  void start_push(const std::string& id);
  // One sweep; blocks (git for the drift test).
  void sweep();
  // "local", "queued" or "pending".
  std::string cloud_status(const std::string& id);
  void record_left_out(const std::string& id, const std::vector<repo_sync::LeftOutFile>& files);

  // One attempt and its report, as a run makes them.
  Outcome attempt(const std::string& id);
  void report(const std::string& id, const Outcome& outcome);
  // Whether a push of the project is running (tests).
  bool running(const std::string& id);

 private:
  void run_from(const std::string& id, std::size_t pause);
  void finish(const std::string& id);
  void crashed(const std::string& id);
  std::shared_ptr<Host> host_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::mutex mu_;
  std::map<std::string, bool> running_;  // id -> run again
};

// The retry delay after the n-th failure in a row: 15 s doubled up to six
// times, at most 600 s.
std::uint64_t retry_delay_ms(std::uint32_t n);
// The first remote whose address is the artifacts host's (the one of the
// linked builder project's repository first).
std::optional<std::string> artifacts_remote_of(const std::filesystem::path& repo,
                                               const std::optional<std::string>& zevireru_project_id);
// How a push to the builder's remote ended, from a git sync's failure.
PushResult push_result_of(bool conflict, std::string message);

// The service's side the composition fills: the project's folders from the
// project model, the link to a platform project (unset: an error), the
// saved sign-in's refusal (unset: none).
struct ProjectSide {
  std::optional<ProjectInfo> (*project)(const std::filesystem::path& root, std::string_view id) = nullptr;
  Result<LinkResult> (*link_zevireru)(const std::filesystem::path& root, std::string_view id) = nullptr;
  std::optional<std::string> (*sign_in_refusal)() = nullptr;
};
void set_project_side(ProjectSide side);

// The process's pusher over the projects root (made on first use).
std::shared_ptr<Pusher> service_pusher(const std::filesystem::path& root);
// The "checkpoint-pusher" loop: a sweep at once, then every 30 s.
void start_sweeps(const std::filesystem::path& root);

}  // namespace rez::code_push
