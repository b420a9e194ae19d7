#pragma once
// The shell's own operations that the page may call ("component:operation"),
// run on the window's thread once the grant set has admitted the call.
// Included only by the shell's own sources (it brings GTK and WebKit).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/desktop/context.hpp"
#include "lib/shell/shell.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::shell {

// Runs a job on the window's thread (shell.cpp); callable from any thread.
void on_window_thread(std::function<void()> job);

// A tray icon the page made (a status-notifier item; operations.cpp).
struct TrayIcon;

// What the operations act on: the application, its window and web views,
// the deep links of the first start, and the way to the page's listeners.
struct Host {
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  std::vector<std::pair<std::string, WebKitWebView*>> views;
  std::vector<std::string> start_urls;
  // The paths the person chose in this run's dialogs (what fs may touch).
  desktop::ChosenPaths chosen;
  // Notifications sent and not withdrawn, by id.
  std::vector<std::pair<std::string, json::Value>> notifications;
  // The latest send of each notification id (a withdrawal repeated later
  // stops once the id is sent again).
  std::map<std::string, std::uint64_t> notification_sends;
  std::uint64_t sends = 0;
  // Open line readers of fs:read_text_file_lines, by id.
  std::vector<std::pair<std::uint64_t, std::vector<std::string>>> line_readers;
  // Images the page made, by resource id (released by resources:close).
  std::vector<std::pair<std::uint64_t, GdkPixbuf*>> images;
  // Menus and their items the page built, by resource id; the window's
  // menu bar shows one of them.
  struct MenuNode {
    std::string kind;  // "Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::string accelerator;
    std::vector<std::uint64_t> items;
  };
  std::vector<std::pair<std::uint64_t, MenuNode>> menus;
  // Tray icons the page made, by resource id.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<TrayIcon>>> trays;
  std::uint64_t window_menu = 0;
  GtkWidget* box = nullptr;      // the window's column: menu bar, then the views
  GtkWidget* menu_bar = nullptr;
  std::uint64_t next_id = 1;
  // An empty target reaches every listener.
  std::function<void(std::string_view target, std::string_view event, const json::Value& payload)> emit;
};

// Runs one admitted operation; done is called once, on the window's thread
// (at once, or later for the dialogs).
void operate(Host& host, const desktop::Context& ctx, const Call& call, std::function<void(Answer)> done);

// Hands a URL to the system's handler (xdg-open), off the window's thread.
// The caller has checked it against the opener's scope.
void open_url(std::string url);

// The shell's own threads, for what waits off the window's thread (the
// opener's programs, the file manager's answer, the desktop entry): run
// joins them when the window's loop ends, for a while at most.
runtime_threads::Threads& threads();

}  // namespace rez::shell
