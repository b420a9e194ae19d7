// bench_restore: the start-up restore of a journal of 200 plain shells (the
// run's own elapsedMs, read from GET /api/restore) against starting the same
// 200 shells through POST /api/terminals on the same kivd, one after the
// other, in each of a few rounds; the median of the rounds' ratios is the
// figure. Exits 1 when the aim is missed.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "aim.hpp"
#include "http_kept.hpp"
#include "kivd_child.hpp"
#include "rounds.hpp"
#include "seats/session_journal/files.hpp"

namespace fs = std::filesystem;
namespace rb = rez::bench;

namespace {

constexpr int kPanes = 200;
constexpr int kRounds = 3;
constexpr const char* kToken = "be7c4e1100be7c4e1100be7c4e1100be7c4e1100be7c4e1100be7c4e1100abcd";

fs::path exe_dir() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? fs::path(std::string(buf, static_cast<std::size_t>(n))).parent_path() : fs::current_path();
}

// The journal of 200 shells without a project, each in the folder.
void write_journal(const fs::path& dir, const fs::path& folder) {
  const fs::path sessions = dir / "home/.local/state/rez-platform/sessions";
  fs::remove_all(sessions);
  std::string panes;
  for (int i = 0; i < kPanes; ++i)
    panes += (i ? "," : "") + std::string(R"({"key":"b)") + std::to_string(i) + R"(","profile":"shell","cwd":")" +
             folder.string() + R"(","cols":80,"rows":24})";
  rb::write_file(sessions / (rez::session_journal::file_stem("_", std::nullopt) + ".json"),
                 R"({"version":1,"bootId":"b0","savedAt":0,"project":"_","panes":[)" + panes + "]}");
}

// The number after "key": in the text, or -1.
double number_after(const std::string& text, const std::string& key) {
  const auto at = text.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + key.size() + 3, nullptr);
}

}  // namespace

int main() {
  const fs::path exe = exe_dir() / "kivd";
  const fs::path dir = fs::temp_directory_path() / ("rez-bench-restore-" + std::to_string(::getpid()));
  const fs::path folder = dir / "work";
  fs::create_directories(folder);
  const std::string auth = std::string("x-rez-token: ") + kToken + "\r\nx-rez-client: ui\r\n";
  rb::Aims aims;
  rb::Turns t;
  bool ok = true;
  double restored = 0;
  for (int round = 0; round < kRounds && ok; ++round) {
    write_journal(dir, folder);
    fs::remove(dir / "data/kivd.json");
    auto k = rb::spawn_kivd(exe, dir, {std::string("MACHINE_TOKEN=") + kToken, "SHELL=/bin/sh"});
    const int port = rb::wait_kivd_port(k);
    ok = port > 0;
    if (!ok) break;
    rb::KeptConnection c(port);
    ok = c.request("GET", "/api/restore", auth, "") == 200;
    const std::string report = c.last_body();
    restored = number_after(report, "restored");
    t.code_ms.push_back(number_after(report, "elapsedMs"));
    const std::string body = R"({"command":["/bin/sh"],"cwd":")" + folder.string() + R"(","cols":80,"rows":24})";
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kPanes && ok; ++i) ok = c.request("POST", "/api/terminals", auth, body) == 200;
    t.floor_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    rb::stop_kivd(k);
  }
  aims.holds("kivd started, restored 200 shells and opened 200 more", ok && restored == kPanes);
  if (ok) {
    std::printf("restore of %d shells: %.1f ms (median) against %d POST /api/terminals: %.1f ms; ratio %.2f [aim 1.3]\n",
                kPanes, t.code_median(), kPanes, t.floor_median(), t.ratio());
    aims.at_most("restore of 200 shells / 200 POST /api/terminals", t.ratio(), 1.3);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return aims.exit_code();
}
