// The log trigger on the real program: a project's log file appended to by
// a shell starts one run once its lines reach the threshold; a link out of
// the project and an expression that does not compile are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

std::string log_doc(const std::string& path, const std::string& match) {
  return R"({"name":"Logs","scope":{"project":"p1"},"trigger":{"kind":"log","source":{"type":"file","path":")" + path +
         R"("},"match":")" + match +
         R"(","threshold":{"count":3,"windowSec":60}},"action":{"kind":"script","script":"hello"}})";
}

json::Value automation(const kf::Served& s, const std::string& id) {
  return kf::member(s.call("GET", "/api/automations/" + id).json(), "automation");
}

// Project p1's repository, with the script hello and a started logs/app.log.
fs::path log_project(const kf::Served& s) {
  const fs::path repo = kf::new_repo(s.home.root() / "p1/repo");
  rez::testing::write_file(repo / ".rez/run.json", R"({"scripts":[{"id":"hello","command":"echo hello"}]})");
  rez::testing::write_file(repo / "logs/app.log", "started\n");
  return repo;
}

}  // namespace

TEST(LogTriggerOnKivd, LinesOverTheThresholdStartOneRun) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy);
  const fs::path repo = log_project(s);

  const kf::Answer bad = s.call("POST", "/api/automations", log_doc("logs/app.log", "("));
  EXPECT_EQ(bad.status, 400u) << bad.body;
  EXPECT_EQ(kf::str(bad.json(), "code"), "invalid");
  bool at_match = false;
  for (const auto& p : kf::member(bad.json(), "problems").as_array())
    if (kf::str(p, "path") == "trigger.match" && kf::str(p, "message").starts_with("not a regular expression: "))
      at_match = true;
  EXPECT_TRUE(at_match) << bad.body;

  const kf::Answer made = s.call("POST", "/api/automations", log_doc("logs/app.log", "db timeout"));
  ASSERT_EQ(made.status, 200u) << made.body;
  const std::string id = kf::str(kf::member(made.json(), "automation"), "id");
  const json::Value armed = kf::source_health(s, id);
  ASSERT_EQ(json::write(kf::member(armed, "ok")), "true") << json::write(armed);

  // The first look takes the file's end; what comes after it counts.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::string log = (repo / "logs/app.log").string();
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(rez::testing::run_shell("{ printf 'ERROR db timeout 123 token=abcdefghijk\\n' >> '" + log + "'; }").code, 0);
  const json::Value got = s.poll(
      "/api/automations/" + id + "/runs",
      [](const json::Value& v) { return kf::member(v, "runs").is_array() && !kf::member(v, "runs").as_array().empty(); },
      std::chrono::seconds(45));
  if (kf::member(got, "runs").as_array().empty()) {
    std::string logs;
    for (const auto& f : fs::recursive_directory_iterator(s.home.dir.path() / "logs"))
      if (f.is_regular_file()) logs += rez::testing::read_file(f.path());
    ADD_FAILURE() << json::write(kf::member(automation(s, id), "sourceHealth")) << "\n" << logs.substr(logs.size() > 6000 ? logs.size() - 6000 : 0);
  }
  ASSERT_EQ(kf::member(got, "runs").as_array().size(), 1u) << json::write(got);
  const json::Value& run = kf::member(got, "runs").as_array()[0];
  EXPECT_EQ(kf::str(kf::member(run, "trigger"), "kind"), "log");
  const json::Value& payload = kf::member(run, "payload");
  EXPECT_EQ(kf::str(payload, "fingerprint").size(), 16u) << json::write(run);
  ASSERT_TRUE(kf::member(payload, "evidence").is_array());
  EXPECT_EQ(kf::member(payload, "evidence").as_array().size(), 3u);
  EXPECT_EQ(json::write(kf::member(payload, "evidence").as_array()[0]), R"("ERROR db timeout 123 token=[redacted]")");
  EXPECT_EQ(kf::num(payload, "count"), 3);

  // More of the same kind while it keeps coming: no second run.
  ASSERT_EQ(rez::testing::run_shell("{ printf 'ERROR db timeout 9\\n' >> '" + log + "'; }").code, 0);
  std::this_thread::sleep_for(std::chrono::seconds(8));
  EXPECT_EQ(kf::member(s.call("GET", "/api/automations/" + id + "/runs").json(), "runs").as_array().size(), 1u);

  // A link out of the project: the source does not start, and says why.
  fs::create_symlink("/etc/passwd", repo / "logs/evil.log");
  const std::string evil =
      kf::str(kf::member(s.call("POST", "/api/automations", log_doc("logs/evil.log", "root")).json(), "automation"), "id");
  const json::Value refused = kf::source_health(s, evil);
  EXPECT_EQ(kf::str(refused, "lastError"),
            "logs/evil.log leads outside the project (a symbolic link?), and a log trigger reads only inside it")
      << json::write(refused);
  (void)automation;
}

namespace {
// Every evidence line of the automation's runs, in the order found.
std::vector<std::string> evidence_lines(const json::Value& runs) {
  std::vector<std::string> out;
  for (const auto& run : kf::member(runs, "runs").as_array()) {
    const json::Value& ev = kf::member(kf::member(run, "payload"), "evidence");
    if (ev.is_array())
      for (const auto& l : ev.as_array())
        if (l.is_string()) out.push_back(l.as_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

TEST(LogTriggerOnKivd, AFileRotatedCutAndMadeAgainCountsEachLineOnce) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy);
  const fs::path repo = log_project(s);
  const kf::Answer made = s.call("POST", "/api/automations", log_doc("logs/app.log", "db timeout"));
  ASSERT_EQ(made.status, 200u) << made.body;
  const std::string id = kf::str(kf::member(made.json(), "automation"), "id");
  ASSERT_EQ(json::write(kf::member(kf::source_health(s, id), "ok")), "true");
  // The first look takes the file's end; what comes after it counts.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  const std::string log = (repo / "logs/app.log").string();
  struct Step {
    std::string shell;  // what is done to the file before its three lines
    std::string line;
  } steps[] = {
      {"", "ERROR db timeout alpha"},
      {"mv '" + log + "' '" + log + ".1'", "ERROR db timeout bravo"},  // rotated: a new file under the name
      {": > '" + log + "'", "ERROR db timeout charlie"},                 // cut to nothing
      {"rm '" + log + "'", "ERROR db timeout delta"},                    // gone, then made again
  };
  std::vector<std::string> want;
  std::size_t n = 0;
  for (const auto& st : steps) {
    if (!st.shell.empty()) {
      ASSERT_EQ(rez::testing::run_shell(st.shell).code, 0) << st.shell;
      std::this_thread::sleep_for(std::chrono::seconds(3));  // the reader sees the change alone first
    }
    for (int k = 0; k < 3; ++k) {
      want.push_back(st.line + " " + std::to_string(k));
      ASSERT_EQ(rez::testing::run_shell("{ printf '" + want.back() + "\\n' >> '" + log + "'; }").code, 0);
    }
    ++n;
    const json::Value got = s.poll(
        "/api/automations/" + id + "/runs",
        [n](const json::Value& v) {
          const json::Value& r = kf::member(v, "runs");
          return r.is_array() && r.as_array().size() >= n;
        },
        std::chrono::seconds(45));
    ASSERT_EQ(kf::member(got, "runs").as_array().size(), n)
        << st.line << ": " << json::write(got) << "\n" << json::write(kf::member(automation(s, id), "sourceHealth"));
  }
  // Nothing is read twice afterwards.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const json::Value all = s.call("GET", "/api/automations/" + id + "/runs").json();
  EXPECT_EQ(kf::member(all, "runs").as_array().size(), 4u) << json::write(all);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(evidence_lines(all), want);
}
