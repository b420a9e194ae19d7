// Accepted webhook calls beside the health route on the same kivd, in one
// run: one listening automation (its secret cached after the first call),
// 1 KiB bodies with the secret as a bearer token on one kept connection,
// against GET /api/health on another (aim: at least 0.5x the health
// route's calls a second). Exits 1 when the aim is missed.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "aim.hpp"
#include "http_kept.hpp"
#include "kivd_child.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;

// The run has three phases: a throwaway project and a kivd child are set up, an automation is
// created and its id and secret are cut out of the JSON replies, and then the two request loops
// are timed in turns. The order matters, because the hook loop needs the id, the secret and a
// listening automation before its first call.
int main() {
  rez::bench::Aims aims;
  const fs::path dir = fs::temp_directory_path() / ("rez-bench-webhook-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::string token = "bench-machine-token-0123456789abcdef";
  fs::create_directories(dir / "root/p1/repo/.rez");
  if (std::system(("git init -q '" + (dir / "root/p1/repo").string() + "'").c_str()) != 0) return 1;
  // The id "hello" must match the script named in the automation's action below.
  rez::bench::write_file(dir / "root/p1/repo/.rez/run.json", R"({"scripts":[{"id":"hello","command":"true"}]})");
  const fs::path exe = fs::canonical("/proc/self/exe").parent_path() / "kivd";
  rez::bench::KivdChild k =
      rez::bench::spawn_kivd(exe, dir, {"MACHINE_TOKEN=" + token, "REZ_KEYCHAIN=memory"});
  const int port = rez::bench::wait_kivd_port(k);
  if (port <= 0) {
    std::fprintf(stderr, "kivd did not start\n");
    return 1;
  }
  rez::bench::KeptConnection owner(port), hook(port), health(port);
  const std::string auth = "x-rez-token: " + token + "\r\n";
  // Waits for the first 200 for up to 400 tries, 50 ms apart, about 20 s of sleeping.
  for (int i = 0; i < 400 && health.request("GET", "/api/health", "", "") != 200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string id, secret;
  {
    std::string body;
    // The daily limit must stay above the calls made here: 2,000 to warm up and, with one hook
    // loop in each of 3 rounds, 6,000 timed, so 8,000 of 10,000. Raising kCalls or the rounds
    // means raising it too.
    owner.request("POST", "/api/automations", auth,
                  R"({"name":"Bench hook","scope":{"project":"p1"},"trigger":{"kind":"webhook"},)"
                  R"("guard":{"maxPerDay":10000},"action":{"kind":"script","script":"hello"}})");
    body = owner.last_body();
    const auto at = body.find("\"id\":\"auto_");
    if (at == std::string::npos) {
      std::fprintf(stderr, "no automation: %s\n", body.c_str());
      return 1;
    }
    // The offset 6 skips "id":" with its quotes, so the id begins at auto_ and ends before the
    // next quote.
    id = body.substr(at + 6, body.find('"', at + 6) - at - 6);
    owner.request("POST", "/api/automations/" + id + "/webhook/secret", auth, "");
    body = owner.last_body();
    const auto s = body.find("\"secret\":\"");
    if (s == std::string::npos) return 1;
    // The key with its quotes and colon is 10 characters; the 50 after it are taken as the secret.
    secret = body.substr(s + 10, 50);
  }
  for (int i = 0; i < 400; ++i) {
    owner.request("GET", "/api/automations/" + id + "/webhook", auth, "");
    if (owner.last_body().find("\"listening\":true") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The JSON around the padding takes 10 bytes, 8 before and 2 after, so 1,014 x's make exactly
  // 1,024.
  const std::string payload = R"({"pad":")" + std::string(1024 - 10, 'x') + R"("})";
  const std::string bearer = "Authorization: Bearer " + secret + "\r\n";
  int bad = 0;
  constexpr int kCalls = 2000;
  const auto floor = [&] {
    for (int i = 0; i < kCalls; ++i) bad += health.request("GET", "/api/health", "", "") == 200 ? 0 : 1;
  };
  const auto code = [&] {
    for (int i = 0; i < kCalls; ++i) bad += hook.request("POST", "/api/automations/" + id + "/hook", bearer, payload) == 202 ? 0 : 1;
  };
  code();  // the secret cached, the paths warm
  // Failures while warming up are dropped; only those of the timed rounds count.
  bad = 0;
  const rez::bench::Turns t = rez::bench::turns(3, floor, code);
  // The medians are in milliseconds: 2,000 calls in 500 ms give 4,000 a second.
  const double hook_rate = kCalls / (t.code_median() / 1000.0), health_rate = kCalls / (t.floor_median() / 1000.0);
  std::printf("webhook calls accepted %.0f/s; GET /api/health %.0f/s: %.2fx [aim >= 0.5x]; %d not as expected\n",
              hook_rate, health_rate, 1.0 / t.ratio(), bad);
  aims.holds("every call answered as expected", bad == 0);
  // The ratio compares times, so its inverse compares rates: twice the time is 0.5x the rate.
  aims.at_least("accepted webhook calls against the health route", 1.0 / t.ratio(), 0.5);
  rez::bench::stop_kivd(k);
  fs::remove_all(dir);
  return aims.exit_code();
}
