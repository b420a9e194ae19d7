#pragma once
// The window shell: one GTK application window with one web view showing
// the embedded user interface, the bridge through which the page calls the
// program, window events, single instance and deep links. This header is
// the shell's whole interface; GTK and WebKit stay inside shell.cpp.
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "lib/desktop/context.hpp"
#include "lib/ipc/commands.hpp"

namespace rez::desktop {
struct BrowserView;
struct ViewCall;
struct ViewAnswer;
}  // namespace rez::desktop

namespace rez::shell {

// One call of the page: a command name (or a shell operation
// "component:operation") with its arguments, from the web view of this
// label at this origin.
struct Call {
  std::string name;
  ipc::Request request;
  std::string webview_label;
  std::string origin;
};
using Answer = std::expected<json::Value, std::string>;

// The ways back to the open main window, for the program's set-up; each
// may be called from any thread.
struct WindowAccess {
  // The origin the page is served under.
  std::string origin;
  // Hands an event to the main view's listeners: whether the view was there
  // to take it.
  std::function<bool(const std::string& event, const json::Value& payload)> emit;
  // The main view reloads its page.
  std::function<void()> reload;
  // The built-in browser's views.
  std::function<std::vector<desktop::BrowserView>()> views;
  std::function<desktop::ViewAnswer(const desktop::ViewCall&)> view;
};

struct Options {
  // The program's IPC commands; runs on a worker thread, never on the
  // window's thread. Unset: the command table (ipc::dispatch).
  std::function<Answer(const Call&)> invoke;
  // The main view's console messages go to standard output.
  bool console_to_stdout = false;
  // Development builds also take the development server as their own origin.
  bool dev_build = false;
  // Further web views opened in the main window at start, label and URL
  // (the browser views use the same road); none carries the bridge.
  std::vector<std::pair<std::string, std::string>> extra_webviews;
  // Write the deep-link desktop entry at start and make it the scheme's
  // default handler.
  bool register_scheme = true;
  // The program's absolute path for the desktop entry.
  std::string program_path;
  // The sign-in's callback handler: the deep links a second start hands
  // over, each callback once although the start hands it over twice (as a
  // deep link and in its argument list). Runs on the window's thread.
  std::function<void(const std::string& url)> on_sign_in_link;
  // Called on the window's thread once the main window is open.
  std::function<void(WindowAccess)> on_window;
  // Called on the window's thread when the main window is destroyed.
  std::function<void()> on_destroyed;
};

// Runs the application: the first instance opens the window and returns
// the exit status when the application ends; a second instance hands its
// arguments to the first and returns at once. The text on failure (no
// display, for one) says why the application could not run.
std::expected<int, std::string> run(desktop::Context& context, Options options, int argc, char** argv);

// The deep-link URLs among a command line's arguments (the program's own
// path, argv[0], is never one): those of the program's URL scheme.
std::vector<std::string> deep_links(const std::vector<std::string>& args);

}  // namespace rez::shell
