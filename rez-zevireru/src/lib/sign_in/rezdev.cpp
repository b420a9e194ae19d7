// rezdev signin wait [--provider P] [--seconds N]: one sign-in started as the
// window's sign_in_start starts it, in this process; each event is printed as
// a JSON line {"event", "payload"}, and after "signed-in" the saved session
// as {"session": token}. Ends at the first "signed-in" or "sign-in-error",
// or after N seconds (600).
// rezdev signin jwt --session S [--times N]: saves S as the signed-in session
// and asks for the current JWT N times (1) in this process: the answer (or
// {"error": sentence}) on a line each.
#include <algorithm>
#include <chrono>
#include <map>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "lib/sign_in/sign_in.hpp"
#include "rezdev/rezdev.hpp"
#include "terminals/cloud_auth/cloud_auth.hpp"

namespace {

namespace json = rez::json;

constexpr const char* kSigninUsage =
    "usage: rezdev signin wait [--provider P] [--seconds N] | rezdev signin jwt --session S [--times N]";

void line(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  std::fflush(stdout);
}

std::optional<long> whole_number(const std::string& s) {
  auto n = rez::text::parse_int_in(s, 0, s.size());
  if (!n || *n < 0) return std::nullopt;
  return static_cast<long>(*n);
}

// The flags after the sub-command, each with its value; none on anything
// else (a flag not named, or one without its value).
std::optional<std::map<std::string, std::string>> flags(const rezdev::Args& a, std::initializer_list<std::string_view> known) {
  std::map<std::string, std::string> out;
  for (std::size_t i = 1; i < a.size(); i += 2) {
    if (i + 1 >= a.size() || std::find(known.begin(), known.end(), a[i]) == known.end()) return std::nullopt;
    out[a[i]] = a[i + 1];
  }
  return out;
}

// A flag's whole number, the default when it is absent; the sentence when
// it is no number.
std::optional<long> count_of(const std::map<std::string, std::string>& f, const std::string& name, long otherwise) {
  auto it = f.find(name);
  return it == f.end() ? std::optional<long>(otherwise) : whole_number(it->second);
}

int wait_for_sign_in(const rezdev::Args& a) {
  auto f = flags(a, {"--provider", "--seconds"});
  if (!f) return rezdev::fail(kSigninUsage);
  std::optional<std::string> provider;
  if (f->contains("--provider")) provider = f->at("--provider");
  const auto seconds = count_of(*f, "--seconds", 600);
  if (!seconds) return rezdev::fail("--seconds takes a whole number, got: " + f->at("--seconds"));
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  rez::sign_in::set_events([&](const std::string& event, const json::Value& payload) {
    std::lock_guard lk(mu);
    line(json::Value(json::Object{{"event", event}, {"payload", payload}}));
    if (event == "signed-in") {
      auto saved = rez::cloud_auth::keyring_session_fresh();
      line(json::Value(json::Object{
          {"session", saved && *saved ? json::Value(**saved) : json::Value()}}));
    }
    if (event == "signed-in" || event == "sign-in-error") ended = true;
    cv.notify_all();
  });
  auto started = rez::sign_in::start(provider);
  if (!started) return rezdev::fail(started.error().message);
  std::unique_lock lk(mu);
  cv.wait_for(lk, std::chrono::seconds(*seconds), [&] { return ended; });
  rez::sign_in::set_events(nullptr);
  return 0;
}

int jwt(const rezdev::Args& a) {
  auto f = flags(a, {"--session", "--times"});
  if (!f || !f->contains("--session")) return rezdev::fail(kSigninUsage);
  const std::string session = f->at("--session");
  const auto times = count_of(*f, "--times", 1);
  if (!times) return rezdev::fail("--times takes a whole number, got: " + f->at("--times"));
  if (auto saved = rez::cloud_auth::keyring_session_save(session); !saved) return rezdev::fail(saved.error().message);
  for (long i = 0; i < *times; ++i) {
    auto got = rez::sign_in::current_jwt();
    line(got ? *got : json::Value(json::Object{{"error", got.error().message}}));
  }
  return 0;
}

int run_signin(const rezdev::Args& a) {
  if (a.empty()) return rezdev::fail(kSigninUsage);
  if (a[0] == "wait") return wait_for_sign_in(a);
  if (a[0] == "jwt") return jwt(a);
  return rezdev::fail(kSigninUsage);
}

}  // namespace

static rezdev::Family signin_family("signin", "wait [--provider P] [--seconds N] | jwt --session S [--times N]",
                                    &run_signin);
