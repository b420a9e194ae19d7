#pragma once
// What frames a serving process's life around the control plane: the
// per-process set-up, the start-up preparation, the background work started
// in its fixed order, and the stop of the per-process services.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "control/state/state.hpp"
#include "service/startup/process.hpp"
#include "storedb/storage_boot/storage_boot.hpp"

namespace rez::runtime {
class Event;
}  // namespace rez::runtime

namespace rez::startup {

// True while the process is starting; prepare() clears it as its last act.
bool starting();

// The store start-up decision (storage_boot::decide), made before anything
// else of the start: when its report is blocked the caller serves the way
// out only, or stops with nothing changed.
storage_boot::StoreBootReport decide_store(const std::filesystem::path& root);
// After the decision: file storage, identity keys, the machine token, the
// handbook and, when serving, the agents' hook scripts and the root files;
// never fails. When serving, the machine token and the handbook seed (each
// file written and flushed) run on the blocking pool beside the rest of the
// start: the caller starts no pane and lets the control plane accept no
// request before prepared() is set.
void prepare(const std::filesystem::path& root, std::uint16_t port, bool serving);
// Set once what prepare() left running has ended (at once when it left
// nothing running).
std::shared_ptr<runtime::Event> prepared();

// The data sync (10-second limit), the terminal sessions, the audio
// engine, the managed n8n engine and the MCP sidecar, in that order.
void stop_services(const state::ControlPlaneState& st);

}  // namespace rez::startup

namespace rez::loops {
// Starts every piece of background work of a serving process, in its fixed
// order; returns as soon as the last is handed to the runtime.
void start_all(std::shared_ptr<state::ControlPlaneState> st, const std::filesystem::path& root);
// The names start_all registers, in order (the data sync's two rows last).
const std::vector<std::string>& start_order();
}  // namespace rez::loops
