// An answer's wake: on a real kivd, the time from the window's PUT of an
// answer until a wait on the document (GET …/mdx/answers/wait, already
// waiting) answers, against the PUT's own time with nobody waiting, in
// alternating rounds of one run (aim: the waiter answers within 2x the
// PUT alone). The waiter is woken by the answers file's notice, so it
// should answer about when the PUT does. Exits 1 when an aim is missed.
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "aim.hpp"
#include "base/env/env.hpp"
#include "http_once.hpp"
#include "kivd_child.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kToken = "6b2f8d0ffee6b2f8d0ffee6b2f8d0ffee6b2f8d0ffee6b2f8d0ffee6b2f8d0ff";
constexpr int kRounds = 21;

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

int main() {
  rez::bench::Aims aims;
  const fs::path dir = fs::temp_directory_path() / ("rez-bench-mdx-answers-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  rez::env::set_process("MACHINE_TOKEN", kToken);
  const fs::path exe = fs::canonical("/proc/self/exe").parent_path() / "kivd";
  rez::bench::KivdChild kivd = rez::bench::spawn_kivd(exe, dir / "kivd");
  if (!aims.holds("kivd starts", kivd.pid > 0)) return aims.exit_code();
  const int port = rez::bench::wait_kivd_port(kivd);
  (void)rez::bench::wait_healthy(port);
  const std::string agent = std::string("x-rez-token: ") + kToken + "\r\n";
  const std::string window = agent + "x-rez-client: ui\r\n";
  const bool made =
      rez::bench::request_once(port, "POST", "/api/projects", agent, R"({"id":"p1","title":"P1"})") == 200;
  aims.holds("the project is made", made);
  const fs::path root = dir / "kivd/root/p1";
  const fs::path code = fs::exists(root / "repo") ? root / "repo" : root;
  // Two spots: one answered every round, one left waiting, so the document
  // never completes and each wait ends on the new revision alone.
  rez::bench::write_file(code / "docs/plan.mdx", "<Ask id=\"goal\" />\n\n<Ask id=\"later\" />\n");

  std::uint64_t rev = 0;  // the answer's, and the file's: one spot answered
  auto put = [&] {
    const std::string body =
        R"({"path":"docs/plan.mdx","spotId":"goal","value":{"text":"round )" + std::to_string(rev) +
        R"("},"baseRev":)" + std::to_string(rev) + "}";
    const int status = rez::bench::request_once(port, "PUT", "/api/projects/p1/mdx/answers", window, body);
    if (status == 200) ++rev;
    return status;
  };
  bool all_ok = true;
  rez::bench::Turns t;
  for (int round = 0; round < kRounds && all_ok; ++round) {
    auto alone = [&] {
      const auto t0 = std::chrono::steady_clock::now();
      all_ok = all_ok && put() == 200;
      t.floor_ms.push_back(ms_between(t0, std::chrono::steady_clock::now()));
    };
    auto woken = [&] {
      const std::string target =
          "/api/projects/p1/mdx/answers/wait?path=docs/plan.mdx&s=30&after=" + std::to_string(rev);
      std::promise<std::chrono::steady_clock::time_point> answered;
      auto at = answered.get_future();
      std::thread waiter([&] {
        const int status = rez::bench::request_once(port, "GET", target, agent, "");
        all_ok = all_ok && status == 200;
        answered.set_value(std::chrono::steady_clock::now());
      });
      // Long enough for the wait to have read the document and to listen.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      const auto t0 = std::chrono::steady_clock::now();
      all_ok = all_ok && put() == 200;
      const auto woke = at.get();
      waiter.join();
      t.code_ms.push_back(ms_between(t0, woke));
    };
    if (round % 2 == 0) {
      alone();
      woken();
    } else {
      woken();
      alone();
    }
  }
  aims.holds("every answer was stored and every wait answered", all_ok);
  std::printf("answer to a waiting agent, %d rounds\n  PUT alone        %9.3f ms (best %.3f)\n"
              "  PUT to waiter    %9.3f ms (best %.3f)\n  ratio %.2f (best %.2f)\n",
              kRounds, t.floor_median(), t.floor_best(), t.code_median(), t.code_best(), t.ratio(), t.best_ratio());
  std::printf("{\"putAloneMs\":%.3f,\"putToWaiterMs\":%.3f,\"wakeRatio\":%.3f}\n", t.floor_median(), t.code_median(),
              t.ratio());
  if (all_ok) aims.at_most("PUT to the waiter's answer / PUT alone", t.ratio(), 2.0);
  rez::bench::stop_kivd(kivd);
  fs::remove_all(dir);
  return aims.exit_code();
}
