// The headless render against a fake browser on disk: the command line it
// is given, the picture it writes, its failure and its hang, and what is left
// afterwards (no profile folder, no picture of a failed render, no process).
#include "ui/canvas/render.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "base/testing/testing.hpp"

namespace rez::canvas {
namespace {

// Logs its arguments, then by the mode file: "fail" prints five lines on
// the error output and exits 1; "hang" starts a grandchild and sleeps;
// otherwise writes a PNG to the --screenshot path (the signature and the
// number of bytes in the size file, 12,000 without one) and prints a page
// titled by the mode (the ready page without one).
constexpr const char* kFakeBrowser = R"(#!/bin/sh
here=$(dirname "$0")
for a in "$@"; do printf '%s\n' "$a" >> "$here/argv.log"; done
mode=$(cat "$here/mode" 2>/dev/null)
case "$mode" in
  fail) printf 'one\ntwo\nthree\nfour\nfive\n' >&2; exit 1 ;;
  hang) sleep 600 & echo $! > "$here/grandchild"; echo $$ > "$here/self"; wait ;;
esac
for a in "$@"; do
  case "$a" in --screenshot=*) shot=${a#--screenshot=} ;; esac
done
title=${mode:-canvas-render-ready}
[ "$mode" = notpng ] && { printf 'GIF89a' > "$shot"; title=canvas-render-ready; }
size=$(cat "$here/size" 2>/dev/null || echo 12000)
[ "$mode" = notpng ] || { printf '\211PNG\r\n\032\n' > "$shot"; head -c "$size" /dev/zero >> "$shot"; }
printf '<html><head><title>%s</title></head><body></body></html>\n' "$title"
)";

struct FakeBrowser {
  testing::TempDir dir;
  fs::path program = dir / "chromium";
  FakeBrowser() {
    testing::write_file(program, kFakeBrowser);
    fs::permissions(program, fs::perms::owner_all);
  }
  void mode(const std::string& m) { testing::write_file(dir / "mode", m); }
  void size(std::uint64_t bytes_after_signature) { testing::write_file(dir / "size", std::to_string(bytes_after_signature)); }
  std::string argv() const { return testing::read_file(dir / "argv.log"); }
  RenderPlan plan() const {
    RenderPlan p;
    p.browser = program;
    p.url = "http://127.0.0.1:1/api/projects/p1/canvases/c1/render?exp=9&sig=ab";
    p.picture = dir / "out" / "c1.png";
    p.has_drawing = true;
    return p;
  }
};

std::string_view text_trim_test(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

std::vector<fs::path> profiles_of_this_process() {
  std::vector<fs::path> out;
  const std::string prefix = "rez-canvas-" + std::to_string(::getpid()) + "-";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path(), ec))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}

// Running, not a zombie waiting to be reaped.
bool alive(const fs::path& pid_file) {
  const std::string pid = testing::read_file(pid_file);
  std::error_code ec;
  const fs::path stat = fs::path("/proc") / std::string(text_trim_test(pid)) / "stat";
  if (!fs::exists(stat, ec)) return false;
  const std::string line = testing::read_file(stat);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(CanvasRender, ArgumentsAndProfiles) {
  EXPECT_EQ(render_args("/t/prof", "/t/c.png", "http://x/render"),
            (std::vector<std::string>{"--headless=new", "--disable-gpu", "--screenshot=/t/c.png", "--dump-dom",
                                      "--window-size=1600,1200", "--virtual-time-budget=4000",
                                      "--user-data-dir=/t/prof", "http://x/render"}));
  auto a = make_render_profile();
  auto b = make_render_profile();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The process id, then the random number as 16 hex digits, leading
  // zeros kept.
  const std::string prefix = "rez-canvas-" + std::to_string(::getpid()) + "-";
  for (const fs::path* p : {&*a, &*b}) {
    const std::string name = p->filename().string();
    EXPECT_TRUE(name.starts_with(prefix)) << name;
    const std::string hex = name.substr(std::min(prefix.size(), name.size()));
    EXPECT_EQ(hex.size(), 16u) << name;
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  }
  EXPECT_TRUE(fs::is_directory(*a));
  fs::remove_all(*a);
  fs::remove_all(*b);
}

TEST(CanvasRender, ARenderWritesThePictureAndLeavesNoProfile) {
  FakeBrowser fake;
  auto size = render_blocking(fake.plan());
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, 12008u);
  EXPECT_EQ(fs::file_size(fake.plan().picture), 12008u);
  const std::string argv = fake.argv();
  for (const char* want : {"--window-size=1600,1200\n", "--virtual-time-budget=4000\n", "--no-first-run\n",
                           "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1\n", "sig=ab"})
    EXPECT_NE(argv.find(want), std::string::npos) << want << " in " << argv;
  EXPECT_TRUE(argv.ends_with("render?exp=9&sig=ab\n")) << argv;
  const auto at = argv.find("--user-data-dir=");
  ASSERT_NE(at, std::string::npos);
  const fs::path profile = argv.substr(at + 16, argv.find('\n', at) - at - 16);
  EXPECT_FALSE(fs::exists(profile)) << profile;
  EXPECT_TRUE(profiles_of_this_process().empty());
}

TEST(CanvasRender, FailuresLeaveNoPictureAndNoProfile) {
  struct Case {
    const char* mode;
    bool drawing;
    std::string sentence;
  };
  FakeBrowser fake;
  const std::string browser = fake.program.string();
  const Case cases[] = {
      {"fail", true, browser + " exited with exit status: 1: one / two / three"},
      {"notpng", true, "the renderer produced a file that is not a PNG"},
      {"canvas-render-failed", true, "canvas render produced no drawing: the render page could not load its document"},
      {"other-page", true,
       "canvas render produced no drawing: the page is not the render page and never reached canvas-render-ready "
       "before the render timed out"},
  };
  for (const auto& c : cases) {
    fake.mode(c.mode);
    auto plan = fake.plan();
    plan.has_drawing = c.drawing;
    auto r = render_blocking(plan);
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error(), c.sentence) << c.mode;
    EXPECT_FALSE(fs::exists(plan.picture)) << c.mode;
    EXPECT_TRUE(profiles_of_this_process().empty()) << c.mode;
  }
  fake.mode("");
  auto missing = fake.plan();
  missing.browser = fake.dir / "nobody";
  auto r = render_blocking(missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("spawning " + missing.browser.string() + ": ")) << r.error();
  EXPECT_TRUE(profiles_of_this_process().empty());
}

// A picture of at most 11,999 bytes of a board with a drawing is an empty
// page only while the page never reached "canvas-render-ready": a page that
// finished drew the board, however small its picture (one line draws under
// 9 KB); a board without a drawing takes whatever comes.
TEST(CanvasRender, TheEmptyPageRuleJudgesOnlyAPageThatNeverFinished) {
  struct Case {
    const char* title;
    bool drawing;
    std::uint64_t bytes;  // the whole file, signature included
    bool accepted;
  };
  const Case cases[] = {
      {"canvas-render", true, 11999, false},  {"canvas-render", true, 12000, true},
      {"canvas-render-ready", true, 800, true}, {"canvas-render-ready", true, 11999, true},
      {"canvas-render", false, 100, true},
  };
  FakeBrowser fake;
  for (const auto& c : cases) {
    fake.mode(c.title);
    fake.size(c.bytes - 8);
    auto plan = fake.plan();
    plan.has_drawing = c.drawing;
    auto r = render_blocking(plan);
    const std::string label = std::string(c.title) + " " + std::to_string(c.bytes);
    ASSERT_EQ(r.has_value(), c.accepted) << label << (r ? "" : ": " + r.error());
    if (r) {
      EXPECT_EQ(*r, c.bytes) << label;
      EXPECT_EQ(fs::file_size(plan.picture), c.bytes) << label;
    } else {
      EXPECT_EQ(r.error(), "canvas render produced no drawing: the picture is an empty page (the board did not finish "
                           "drawing before the render's time ran out)")
          << label;
      EXPECT_FALSE(fs::exists(plan.picture)) << label;
    }
    EXPECT_TRUE(profiles_of_this_process().empty()) << label;
  }
}

// The hanging browser is stopped at the limit of the clock the run is given
// (here it jumps past 30 s on the second look), with its whole group.
TEST(CanvasRender, AHangingBrowserIsKilledAtTheLimit) {
  FakeBrowser fake;
  fake.mode("hang");
  auto plan = fake.plan();
  const auto t0 = std::chrono::steady_clock::now();
  auto looks = std::make_shared<std::atomic<int>>(0);
  plan.now = [t0, looks] { return t0 + std::chrono::seconds(++*looks > 4 ? 31 : 0); };
  auto run = RenderRun::start(plan);
  ASSERT_TRUE(run) << run.error();
  while (!fs::exists(fake.dir / "grandchild")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::optional<Result<std::uint64_t, Text>> outcome;
  while (!(outcome = (*run)->poll())) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), "canvas render timed out after 30s");
  EXPECT_FALSE(alive(fake.dir / "self"));
  for (int i = 0; i < 100 && alive(fake.dir / "grandchild"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive(fake.dir / "grandchild"));
  EXPECT_TRUE(profiles_of_this_process().empty());
  EXPECT_FALSE(fs::exists(plan.picture));
}

}  // namespace
}  // namespace rez::canvas
