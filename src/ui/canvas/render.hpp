#pragma once
// The headless render of a canvas: the browser's command line, the
// throw-away profile folder of one render, and the run itself — started in
// a process group of its own, watched against a time limit on a clock the
// caller gives, its picture judged, its profile folder removed whatever the
// outcome. A failed render leaves no picture behind.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.hpp"

namespace rez::canvas {

namespace fs = std::filesystem;
using Text = std::string;

// The browser's arguments for one render, in this order: --headless=new,
// --disable-gpu, --screenshot=<picture>, --dump-dom, --window-size=1600,1200,
// --virtual-time-budget=4000, --user-data-dir=<profile>, the page address.
std::vector<std::string> render_args(const fs::path& profile, const fs::path& picture, const std::string& url);
// <temp>/rez-canvas-<pid>-<random hex>, created; or "creating a render
// profile: <reason>".
Result<fs::path, Text> make_render_profile();

using RenderClock = std::function<std::chrono::steady_clock::time_point()>;

struct RenderPlan {
  fs::path browser;
  std::string url;
  fs::path picture;
  bool has_drawing = false;
  std::chrono::milliseconds limit = std::chrono::seconds(30);
  RenderClock now;  // the steady clock when empty
};

// One started render. poll() answers none while the browser runs, then the
// picture's size or the sentence of the failure (once).
class RenderRun {
 public:
  static Result<std::unique_ptr<RenderRun>, Text> start(RenderPlan plan);
  ~RenderRun();
  RenderRun(const RenderRun&) = delete;
  RenderRun& operator=(const RenderRun&) = delete;

  std::optional<Result<std::uint64_t, Text>> poll();
  pid_t pid() const;

 private:
  struct State;
  explicit RenderRun(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Starts and polls every 50 ms until the outcome (for callers on a thread
// of their own; a handler awaits between polls instead).
Result<std::uint64_t, Text> render_blocking(RenderPlan plan);

}  // namespace rez::canvas
