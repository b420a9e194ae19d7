#pragma once
// The task-loop driver: what moves running loops on when nobody pushes
// them. Every 3 seconds a pass steps each project that has a running loop:
// platform stages and human gates run as the step's own work, check stages
// start as jobs of their own, and a loop that goes on by itself gets the
// seat of its next stage. One step of any project runs at a time (the step
// lock), whether it came from the pass or from a kick. Nothing of the
// driver is stored: after a restart the start-up scan finds the running
// loops again.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orchestration/task_loop/seat_start.hpp"
#include "orchestration/task_loop/task_loop.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::driver {

namespace fs = std::filesystem;
using Shared = std::shared_ptr<state::ControlPlaneState>;

inline constexpr std::chrono::seconds kPassRest{3};
inline constexpr std::chrono::seconds kCheckLimit{600};
inline constexpr std::chrono::seconds kSlowStep{30};

using task_loop::NextSeat;
using task_loop::next_seat_of;

// The start of this service's driver (RFC 3339), empty before it: a check
// run begun earlier belongs to a service that is gone.
void note_boot();
std::string boot_stamp();
// The check runs this service's driver began (run ids are never reused).
void note_began(const std::string& run);
bool began_here(const std::string& run);

// The projects the pass visits (the loop store keeps them on every save).
void set_active(std::string_view project, bool on);
std::vector<std::string> active_projects();
// Every project with a running loop is made active; how many there are.
std::size_t startup_scan(const fs::path& root);
// The project's running loops in key order; a warning and none when its
// loops cannot be read.
std::vector<std::pair<std::string, task_loop::Loop>> running_loops(const fs::path& root, std::string_view project);

// The throttles, on whole Unix seconds: a blocked platform stage is tried
// at most once a minute, a blocked check stage at most every 30 seconds.
bool platform_due(const std::string& key, bool blocked, std::int64_t now);
bool check_due(const std::string& key, bool blocked, std::int64_t now);

// One step of the project, under the step lock: a blocking call.
void step_project(const Shared& st, const std::string& project);
// A step of the project soon, on the blocking pool.
void kick(const Shared& st, std::string project);
// Starts the next seat when the loop goes on by itself.
void carry_on(const Shared& st, const std::string& project, const std::string& key, const task_loop::Loop& loop,
              const std::optional<NextSeat>& next);

// Starts the job of the loop's current check stage unless one runs for this
// entry into it (or it is blocked and was tried less than 30 s ago).
bool start_check_stage(const Shared& st, const std::string& project, const std::string& key,
                       const task_loop::Loop& loop, const task_loop::Stage& stage);
// The check stage's body: passed or failed (the loop's new state), nothing
// (blocked), or why it could not run.
Result<std::optional<task_loop::LoopAnswer>> check_stage(const fs::path& root, const std::string& project,
                                                         const std::string& key, const std::string& stage,
                                                         std::chrono::milliseconds limit = kCheckLimit);
// Whether a check job runs for that entry into the stage.
bool check_in_flight(const std::string& project, const std::string& key, const std::string& stage,
                     const std::string& started_at);

// A human stage: asks its question once, then reads it. A person's answer
// in the window (answeredBy "human") decides the first of approve, reject
// and skip it chose, as "a person" with the answer's text as the note;
// anyone else's answer, an answer without a gate option or a dismissal is
// written on the stage as `blocked`; a question open for a day since the
// stage started is brought up once (changelog task_loop_reminder, the loop
// change tagged "reminder", an info line). The decided loop, or nothing.
Result<std::optional<task_loop::LoopAnswer>> gate_check(const fs::path& root, const std::string& project,
                                                        const std::string& key, const task_loop::Loop& loop,
                                                        const std::string& stage);
// The first chosen option id that is approve, reject or skip, in answer order.
std::optional<std::string> first_gate_option(const std::vector<std::string>& chosen);

}  // namespace rez::driver
