/*
 * Draws a page to a PNG by running a browser once and judging what it leaves behind. start() makes
 * a profile folder, clears the old picture, spawns the browser with its output going to two files
 * in that folder, and sets the deadline. poll() looks at the child without blocking and hands an
 * ended run to judge(), which reads those files and the picture. They share one State, whose
 * clean_up() ends the process group and removes the folder on success, on failure and on
 * destruction.
 */
#include "ui/canvas/render.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <system_error>
#include <thread>

#include "base/filesys/regular_file.hpp"
#include "base/random/random.hpp"
#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::canvas {

namespace {

using RenderFailure = std::unexpected<std::string>;
// The eight-byte PNG signature. It holds no zero byte, so the view made from the literal keeps its
// full length.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
// The largest file still taken for an empty page: 11999 bytes are refused, 12000 pass.
constexpr std::uint64_t kEmptyPageBytes = 11999;

// fail() removes the picture again, which does no harm: a file already gone is not an error.
std::string no_drawing_render(const fs::path& picture, std::string_view why) {
  std::error_code ec;
  fs::remove(picture, ec);
  return "canvas render produced no drawing: " + std::string(why);
}

std::string exit_text_render(const launch::ExitStatus& st) {
  return st.exited ? "exit status: " + std::to_string(st.code) : "signal: " + std::to_string(st.signal);
}

// The first three lines of the error output, joined by " / ".
std::string first_lines_render(std::string_view err) {
  // Blank lines are skipped and not counted: "a\n\nb\nc\nd" gives "a / b / c".
  std::string out;
  int n = 0;
  std::size_t start = 0;
  while (n < 3 && start < err.size()) {
    auto nl = err.find('\n', start);
    auto line = text::trim(err.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    // Moves on before the blank-line test, so the `continue` below cannot look at the same line
    // forever.
    start = nl == std::string_view::npos ? err.size() : nl + 1;
    if (line.empty()) continue;
    if (n++) out += " / ";
    out += line;
  }
  return out;
}

// A file that cannot be read counts as empty text, so judge() finds no title in it.
std::string read_all_render(const fs::path& p) {
  auto r = filesys::read_regular(p, 64u << 20, true);
  return r.bytes ? std::move(*r.bytes) : std::string();
}

}  // namespace

std::vector<std::string> render_args(const fs::path& profile, const fs::path& picture, const std::string& url) {
  return {"--headless=new",
          "--disable-gpu",
          "--screenshot=" + text::lossy_utf8(picture.string()),
          "--dump-dom",
          "--window-size=1600,1200",
          "--virtual-time-budget=4000",
          "--user-data-dir=" + text::lossy_utf8(profile.string()),
          url};
}

Result<fs::path, Text> make_render_profile() {
  std::array<std::uint8_t, 8> b{};
  if (!random::random_bytes(b)) return RenderFailure("creating a render profile: no random source");
  std::uint64_t n = 0;
  // Folds the bytes with the first one highest, so 8 bytes fill all 64 bits.
  for (auto x : b) n = (n << 8) | x;
  // Sixteen digits and the closing zero.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(n));
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec) / ("rez-canvas-" + std::to_string(::getpid()) + "-" + hex);
  if (ec) return RenderFailure("creating a render profile: " + ec.message());
  fs::create_directories(dir, ec);
  if (ec) return RenderFailure("creating a render profile: " + ec.message());
  return dir;
}

// What one run owns: the child and its job while `spawned` is set, the folder while `profile` is
// not empty. Releasing clears both, so clean_up() may run more than once.
struct RenderRun::State {
  RenderPlan plan;
  fs::path profile;
  std::chrono::steady_clock::time_point deadline;
  std::optional<launch::Spawned> spawned;
  bool done = false;

  std::chrono::steady_clock::time_point now() const {
    return plan.now ? plan.now() : std::chrono::steady_clock::now();
  }
  fs::path out_file() const { return profile / "render.stdout"; }
  fs::path err_file() const { return profile / "render.stderr"; }

  // Kills before it waits, since waiting on a browser that still runs would block. The wait reaps
  // the child.
  void stop_group() {
    if (!spawned) return;
    (void)launch::kill_tree(spawned->job);
    (void)spawned->child.wait();
    spawned.reset();
  }
  void clean_up() {
    // Processes go first, or a live browser could write into the folder while it is being removed.
    stop_group();
    std::error_code ec;
    if (!profile.empty()) fs::remove_all(profile, ec);
    profile.clear();
  }
  // The sentence arrives complete, so a caller that quotes the error output has read it before the
  // folder goes.
  Result<std::uint64_t, Text> fail(std::string why) {
    std::error_code ec;
    fs::remove(plan.picture, ec);
    clean_up();
    done = true;
    return RenderFailure(std::move(why));
  }

  Result<std::uint64_t, Text> judge(const launch::ExitStatus& st) {
    const std::string browser = text::lossy_utf8(plan.browser.string());
    if (!st.success())
      return fail(browser + " exited with " + exit_text_render(st) + ": " + first_lines_render(read_all_render(err_file())));
    std::error_code ec;
    if (!fs::exists(plan.picture, ec))
      return fail("the renderer exited cleanly but wrote no file to " + text::lossy_utf8(plan.picture.string()) + ": " +
                  std::make_error_code(std::errc::no_such_file_or_directory).message());
    auto head = filesys::read_regular(plan.picture, 64u << 20, true);
    if (!head.bytes) return fail("reading the rendered png: " + std::generic_category().message(head.error));
    if (!head.bytes->starts_with(kPngSignature)) return fail("the renderer produced a file that is not a PNG");
    // The dumped page shows its title as it stood when the browser finished, which tells how far
    // the page got.
    const std::string dom = text::lossy_utf8(read_all_render(out_file()));
    if (dom.find("<title>canvas-render-failed</title>") != std::string::npos)
      return fail(no_drawing_render(plan.picture, "the render page could not load its document"));
    // The closing tag is part of the search, so "canvas-render" does not match
    // "canvas-render-ready".
    if (dom.find("<title>canvas-render</title>") == std::string::npos &&
        dom.find("<title>canvas-render-ready</title>") == std::string::npos)
      return fail(no_drawing_render(plan.picture,
                                    "the page is not the render page and never reached canvas-render-ready before "
                                    "the render timed out"));
    const std::uint64_t size = head.bytes->size();
    // A page that says it is ready put the drawing on itself, and a board of
    // one line or one small shape draws a picture smaller than the limit:
    // only a page that never finished is judged by its size.
    const bool ready = dom.find("<title>canvas-render-ready</title>") != std::string::npos;
    if (plan.has_drawing && !ready && size <= kEmptyPageBytes)
      return fail(no_drawing_render(plan.picture,
                                    "the picture is an empty page (the board did not finish drawing before the "
                                    "render's time ran out)"));
    clean_up();
    done = true;
    return size;
  }
};

RenderRun::RenderRun(std::unique_ptr<State> s) : s_(std::move(s)) {}

RenderRun::~RenderRun() {
  if (s_) s_->clean_up();
}

// -1 when no browser is held, which includes the time after the outcome.
pid_t RenderRun::pid() const { return s_->spawned ? s_->spawned->child.pid() : -1; }

Result<std::unique_ptr<RenderRun>, Text> RenderRun::start(RenderPlan plan) {
  auto s = std::make_unique<State>();
  s->plan = std::move(plan);
  auto profile = make_render_profile();
  if (!profile) return RenderFailure(profile.error());
  s->profile = *profile;
  // From here the run owns the folder, so an early return cleans up through the destructor.
  std::unique_ptr<RenderRun> run(new RenderRun(std::move(s)));
  State& st = *run->s_;
  std::error_code ec;
  // An older picture left here would pass judge()'s tests for a browser that wrote none.
  fs::remove(st.plan.picture, ec);
  fs::create_directories(st.plan.picture.parent_path(), ec);
  if (ec) return RenderFailure("creating " + text::lossy_utf8(st.plan.picture.parent_path().string()) + ": " + ec.message());

  // The page reaches nothing but this machine's control plane: every other
  // name resolves to nowhere.
  std::vector<std::string> args = render_args(st.profile, st.plan.picture, st.plan.url);
  // Goes in before the last element, so the address stays the final argument.
  args.insert(args.end() - 1, {"--no-first-run", "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"});
  launch::Command cmd(st.plan.browser.string(), std::move(args));
  // Files, unlike pipes, need no reader while the browser runs, so it cannot stall on a full one.
  const int out = ::open(st.out_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(st.err_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  cmd.in = launch::Stdio::Null;
  cmd.out = launch::Stdio::Fd;
  cmd.err = launch::Stdio::Fd;
  cmd.fds[1] = out;
  cmd.fds[2] = err;
  auto spawned = (out >= 0 && err >= 0) ? launch::spawn_in_job_blocking(cmd)
                                        : Result<launch::Spawned, std::string>(
                                              std::unexpected(std::string("cannot open the output files")));
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  if (!spawned) return RenderFailure("spawning " + text::lossy_utf8(st.plan.browser.string()) + ": " + spawned.error());
  st.spawned.emplace(std::move(*spawned));
  // The limit counts from after the spawn; setting up the folder does not use it up.
  st.deadline = st.now() + st.plan.limit;
  return run;
}

std::optional<Result<std::uint64_t, Text>> RenderRun::poll() {
  State& st = *s_;
  if (st.done) return std::nullopt;
  // Two layers: an error of the wait itself, or an empty value while the child runs.
  auto ended = st.spawned->child.try_wait();
  if (!ended) return st.fail("spawning " + text::lossy_utf8(st.plan.browser.string()) + ": " + ended.error());
  if (*ended) {
    const launch::ExitStatus status = **ended;
    // What the browser started may outlive it; it is stopped before the output files are read.
    st.stop_group();
    return st.judge(status);
  }
  // Tested after the exit, so a browser that ended right at the limit is still judged.
  if (st.now() >= st.deadline) {
    // Whole seconds, rounded down: a limit of 1500 ms reads "1s".
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(st.plan.limit).count();
    return st.fail("canvas render timed out after " + std::to_string(secs) + "s");
  }
  return std::nullopt;
}

Result<std::uint64_t, Text> render_blocking(RenderPlan plan) {
  auto run = RenderRun::start(std::move(plan));
  if (!run) return RenderFailure(run.error());
  for (;;) {
    // Must return on the first outcome: later polls answer none and the loop would not end.
    if (auto outcome = (*run)->poll()) return std::move(*outcome);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace rez::canvas
