#pragma once
// The built-in browser's views inside the main window (browser_views.cpp).
// Included only by the shell's own sources (it brings GTK and WebKit).
#include <vector>

#include "lib/shell/operations.hpp"
#include "service/daemon/app_handle.hpp"

namespace rez::shell {

// Where new views go: the main window's overlay, in the shell's registry,
// on the program's web context. Called on the window's thread.
void set_browser_place(Host* host, GtkOverlay* overlay, WebKitWebContext* web);
void forget_browser_place();

// From any thread but the window's: one view call, and the open views.
desktop::ViewAnswer browser_view(const desktop::ViewCall& call);
std::vector<desktop::BrowserView> browser_views();

}  // namespace rez::shell
