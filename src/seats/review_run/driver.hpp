#pragma once
// The driver of a review run: one task per run that starts the seats of
// its waiting slots, watches the running ones every pass, ends those whose
// seat went or whose time ran out, and takes the phase step until the run
// is done. It keeps nothing but the run file, so a read of a run that is
// not done after a restart starts a new one where the last stopped. It
// reaches the service only through a ReviewHost.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "seats/review_run/run.hpp"

namespace rez::api {
template <class R>
class Async;
}

namespace rez::review_run {

// What a slot's seat is started with.
struct SeatLaunch {
  std::string project, cwd, seat, role, brief, by, client;
  std::optional<std::string> profile, grant, worktree;
};

class ReviewHost {
 public:
  virtual ~ReviewHost() = default;
  // The seat started, or the sentence why not.
  virtual api::Async<Said<void>> start_seat(SeatLaunch launch) = 0;
  // The seat service no longer knows the seat, or it has ended.
  virtual bool seat_done(const std::string& seat) = 0;
  // The seat waits at a prompt ("blocked" or "waiting").
  virtual bool seat_waiting(const std::string& seat) = 0;
  // Ends the seat in the background.
  virtual void stop_seat(const std::string& seat) = 0;
  // Unix milliseconds; every deadline is read on this clock.
  virtual std::int64_t now_ms() = 0;
  // The wait between passes; a report or a kick cuts it short.
  virtual std::chrono::milliseconds pass_interval() { return std::chrono::seconds(3); }
  // The service is stopping: drivers end at their next pass.
  virtual bool stopping() { return false; }
};

inline constexpr std::string_view kDiedText = "its seat ended before it reported";
inline constexpr std::string_view kTimedOutText = "the run's time ran out before it reported";
inline constexpr std::string_view kWaitedText =
    "its seat waited at a prompt nobody answered until the run's time ran out; with the permission mode on Ask a "
    "review seat stops at its first command: start the review from a mode that lets it read";

// Starts the run's driver unless one is alive for it.
void spawn_driver(const std::filesystem::path& root, const std::string& project, const std::string& id,
                  std::shared_ptr<ReviewHost> host, std::optional<std::string> diff_text);
// A run that is not done gets a driver (without the diff text).
void kick(const std::filesystem::path& root, const Run& run, std::shared_ptr<ReviewHost> host);
bool driving(std::string_view project, std::string_view id);
std::size_t live_drivers();
// A report came in or the run changed: the run's driver and its waiters
// look again now.
void wake(std::string_view project, std::string_view id);

// The run once it is done or the seconds (at most 600) have passed, held
// without a thread and woken by the driver and the reports.
api::Async<Said<Run>> wait_done(std::filesystem::path root, std::string project, std::string id,
                                std::uint64_t seconds);

}  // namespace rez::review_run
