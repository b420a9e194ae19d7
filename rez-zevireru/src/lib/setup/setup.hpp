#pragma once
// The desktop set-up: how this window serves. With a headless kivd on its
// data folder it attaches (mode attached: the window's listener,
// "desktop-registration", "daemon-watch", which takes kivd's place when it
// goes); asked to, it starts one first; else it serves the control plane,
// the loops and "session-keeper" itself (mode desktop, holding
// desktop.lock, named in kivd.json). Its decisions are "[rez] " lines on
// standard error. No GTK and no Asio here: the shell hands it the ways back
// to the window.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "service/daemon/app_handle.hpp"

namespace rez::desktop {

// Runs the whole set-up. It waits (up to 45 s for a service, 40 s for a
// started one, the bind, the restore): call it off the window's thread.
// The IPC commands wait until it has settled (ipc::current_state).
// The window's handle (callable from any thread) is stored for the
// built-in browser's operations, the window events and the desktop bridge.
void setup(AppHandle window);

// The main window is gone: kivd.json removed when it names this process,
// the journal's final write and the in-window services stopped (once), and
// the window unregistered from its kivd.
void on_main_window_destroyed();

}  // namespace rez::desktop
