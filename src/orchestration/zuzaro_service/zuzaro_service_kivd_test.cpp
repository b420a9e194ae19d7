// The agent daemon's routes on the real program. node, systemctl and
// journalctl are fakes first on PATH that log their arguments as JSON lines;
// the fake node runs a small loopback stub that answers /health as the
// daemon does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

// Answers `--version` at once, so the service can look at the node without starting a stub. Any
// other call ends in `exec`, which puts python in the shell's place: the process the service
// started is then the one holding the port, and ending it closes `/health`. The stub listens on
// the port in REZ_ZUZARO_PORT, so it comes up only if the service hands that variable on.
constexpr const char* kFakeNode = R"(#!/bin/sh
printf '{"argv":["node"' >> "$FAKE_LOG"; for a in "$@"; do printf ',"%s"' "$a" >> "$FAKE_LOG"; done; echo ']}' >> "$FAKE_LOG"
if [ "$1" = "--version" ]; then echo v22.19.0; exit 0; fi
exec python3 -c '
import http.server, json, os
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps({"service": "rez-zuzaro", "ok": True, "version": "0.9.0"}).encode()
        self.send_response(200 if self.path == "/health" else 404)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", int(os.environ["REZ_ZUZARO_PORT"])), H).serve_forever()
'
)";

// The second argument is the verb, because the service calls `systemctl --user <verb>`. The
// session answers only while the file named by FAKE_SYSTEMD exists, which is how a test picks its
// mode. `show` reports a disabled, inactive unit whatever was done before, and other verbs succeed
// without output.
constexpr const char* kFakeSystemctl = R"(#!/bin/sh
printf '{"argv":["systemctl"' >> "$FAKE_LOG"; for a in "$@"; do printf ',"%s"' "$a" >> "$FAKE_LOG"; done; echo ']}' >> "$FAKE_LOG"
case "$2" in
  show-environment) [ -f "$FAKE_SYSTEMD" ] && exit 0; echo "Failed to connect to bus" >&2; exit 1;;
  show) printf 'disabled\ninactive\n';;
esac
exit 0
)";

// Replays the output and exit code kept in the JSON file at FAKE_JOURNAL, so what the journal says
// is set by data and not by the script.
constexpr const char* kFakeJournalctl = R"(#!/bin/sh
printf '{"argv":["journalctl"' >> "$FAKE_LOG"; for a in "$@"; do printf ',"%s"' "$a" >> "$FAKE_LOG"; done; echo ']}' >> "$FAKE_LOG"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); sys.stdout.write(d["out"]); sys.exit(d["code"])' "$FAKE_JOURNAL"
)";

// The mode is replaced by owner read, write and execute. Without the execute bit the PATH search
// would pass over the fake and could reach the machine's own program.
void script_zuzaro_service(const fs::path& p, const char* text) {
  rez::testing::write_file(p, text);
  fs::permissions(p, fs::perms::owner_all);
}

// Declare it before the `Served` that uses it: locals are destroyed in reverse order, so the fakes
// and their log outlast the running service.
struct Rig {
  rez::testing::TempDir fakes;
  std::uint16_t z = kf::free_port();
  fs::path log() const { return fakes / "argv.jsonl"; }
  // Writes the three fakes and returns the variables that lead the service to them. FAKE_SYSTEMD
  // names a file that is not created here, so the default is a machine without a systemd user
  // session.
  std::map<std::string, std::string> env(const fs::path& home) {
    script_zuzaro_service(home / "n/bin/node", kFakeNode);
    script_zuzaro_service(fakes / "bin/systemctl", kFakeSystemctl);
    script_zuzaro_service(fakes / "bin/journalctl", kFakeJournalctl);
    rez::testing::write_file(fakes / "journal.json", R"({"out":"-- No entries --\n","code":0})");
    // The real PATH stays at the end because the fakes themselves need `python3` and a shell's
    // usual tools; the fixed folders stand in when PATH is unset.
    const char* path = std::getenv("PATH");
    return {{"MACHINE_TOKEN", kf::kToken},
            {"PATH", (home / "n/bin").string() + ":" + (fakes / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"REZ_ZUZARO_PORT", std::to_string(z)},
            {"FAKE_LOG", log().string()},
            {"FAKE_SYSTEMD", (fakes / "systemd-on").string()},
            {"FAKE_JOURNAL", (fakes / "journal.json").string()}};
  }
};

// Keeps the order in which the document holds its keys, so comparing the result with a list checks
// the order as well as the names.
std::vector<std::string> keys_of_zuzaro_service(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

// One service goes through the whole life of a daemon child. The order of the steps counts: the
// refusals come while the tools are still missing, then the tools are written, and the second stop
// relies on the first having ended the child.
TEST(ZuzaroServiceOnKivd, ProcessModeStatusActionsAndAStartedDaemon) {
  Rig rig;
  // The fake node lives in the rig's folder (n/bin), first on PATH.
  auto env = rig.env(rig.fakes.path());
  kf::Served k(env);
  ASSERT_TRUE(k.healthy);
  const fs::path home = k.home.dir / "home";

  auto st = kf::call_as(k.port, kf::kToken, "GET", "/api/zuzaro/service");
  ASSERT_EQ(st.status, 200u) << st.body;
  auto v = st.json();
  EXPECT_EQ(keys_of_zuzaro_service(v), (std::vector<std::string>{"supported", "unit", "mode", "tools", "node", "systemd", "unitFile",
                                                  "enabled", "active", "running", "answering", "supervised", "port",
                                                  "upSecs", "health", "next", "problems", "commands"}));
  EXPECT_EQ(kf::str(v, "unit"), "rez-zuzaro.service");
  EXPECT_EQ(kf::str(v, "mode"), "process");
  // The missing tools show up as the next step, while `problems` below holds the process-mode
  // sentence alone.
  EXPECT_EQ(kf::str(v, "next"), "installTools");
  EXPECT_EQ(kf::num(v, "port"), rig.z);
  EXPECT_EQ(kf::str(kf::member(v, "node"), "version"), "22.19.0");
  EXPECT_EQ(json::write(kf::member(v, "problems")),
            R"(["This computer has no systemd user session: Rez starts the daemon when you press Start, and it runs while Rez does."])");

  auto reboot = kf::call_as(k.port, kf::kToken, "POST", "/api/zuzaro/service/reboot");
  EXPECT_EQ(reboot.status, 404u);
  EXPECT_EQ(kf::str(reboot.json(), "error"),
            "no such action \"reboot\": install, start, restart, stop, enable, disable or install-tools");
  // Start would also answer 400 here for want of tools, so the sentence is what shows that an
  // unknown key in the body is refused before the action is tried.
  auto force = kf::call_as(k.port, kf::kToken, "POST", "/api/zuzaro/service/start", R"({"force":true})");
  EXPECT_EQ(force.status, 400u);
  EXPECT_TRUE(kf::str(force.json(), "error").starts_with("the body is {\"overwrite\": true} or nothing: "))
      << force.body;
  // A body of nothing but a newline counts as no body: the request gets past the body check and is
  // refused by the action itself.
  auto bare = kf::call_as(k.port, kf::kToken, "POST", "/api/zuzaro/service/start", "\n");
  EXPECT_EQ(bare.status, 400u);
  EXPECT_EQ(kf::str(bare.json(), "error"),
            "The agent tools are not installed, so there is nothing to start. Install them first.");

  // The tools, both files: start runs the daemon as the service's child.
  rez::testing::write_file(home / ".local/share/rez-platform/tools/zuzaro/bin/rez-zuzaro.mjs", "// daemon\n");
  // The script is what node runs and this one is the unit's program. Both are needed even in
  // process mode, since the script alone counts as incomplete tools.
  rez::testing::write_file(home / ".local/bin/rez-zuzaro", "#!/bin/sh\n");
  auto started = kf::call_as(k.port, kf::kToken, "POST", "/api/zuzaro/service/start");
  ASSERT_EQ(started.status, 200u) << started.body;
  auto sv = started.json();
  // This sentence needs a `/health` answer from the stub, so it also shows that the port reached
  // the child's environment.
  EXPECT_EQ(kf::str(sv, "message"), "Started; it answers on 127.0.0.1:" + std::to_string(rig.z) + ".");
  EXPECT_EQ(json::write(kf::member(kf::member(sv, "state"), "supervised")), "true");
  EXPECT_EQ(kf::str(kf::member(sv, "state"), "next"), "none");
  // The daemon got the terminal credential, not the machine token.
  EXPECT_EQ(rez::testing::read_file(rig.log()).find(kf::kToken), std::string::npos);

  auto stopped = kf::call_as(k.port, kf::kToken, "POST", "/api/zuzaro/service/stop");
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  EXPECT_EQ(kf::str(stopped.json(), "message"), "Stopped.");
  // The stop reply is not taken as proof that the port is closed already: up to 40 looks, 50 ms
  // apart, give it about two seconds.
  bool gone = false;
  for (int i = 0; i < 40 && !gone; ++i) {
    gone = !kf::get(rig.z, "/health").has_value();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
  // With the child gone the service has nothing of its own to end, so the same request is now a
  // conflict.
  auto again = kf::call_as(k.port, kf::kToken, "POST", "/api/zuzaro/service/stop");
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(kf::str(again.json(), "error"),
            "REZ did not start this daemon, so it cannot stop it. Stop it where you started it.");

  // Asking for 0 lines is raised to 1, which the logged `-n 1` shows.
  auto logs = kf::call_as(k.port, kf::kToken, "GET", "/api/zuzaro/service/logs?lines=0");
  ASSERT_EQ(logs.status, 200u) << logs.body;
  EXPECT_NE(rez::testing::read_file(rig.log()).find(R"("journalctl","--user","-u","rez-zuzaro.service","-n","1")"),
            std::string::npos);
}

TEST(ZuzaroServiceOnKivd, SystemdModeWritesTheUnitAndLeavesAPersonsAlone) {
  Rig rig;
  auto env = rig.env(rig.fakes.path());
  // Only the file's existence matters. It is written before the service starts, so the session
  // answers from the first call on.
  rez::testing::write_file(rig.fakes / "systemd-on", "");
  kf::Served k(env);
  ASSERT_TRUE(k.healthy);
  const fs::path home = k.home.dir / "home";
  rez::testing::write_file(home / ".local/share/rez-platform/tools/zuzaro/bin/rez-zuzaro.mjs", "// daemon\n");
  rez::testing::write_file(home / ".local/bin/rez-zuzaro", "#!/bin/sh\n");
  EXPECT_EQ(kf::str(kf::call_as(k.port, kf::kToken, "GET", "/api/zuzaro/service").json(), "next"), "install");

  auto installed = kf::call_as(k.port, kf::kToken, "POST", "/api/zuzaro/service/install");
  ASSERT_EQ(installed.status, 200u) << installed.body;
  const fs::path unit = home / ".config/systemd/user/rez-zuzaro.service";
  EXPECT_EQ(kf::str(installed.json(), "message"), "Wrote " + unit.string() + ".");
  const auto lines = rez::testing::read_lines(unit);
  // Stops the test before the fixed line numbers below could read past the end of a short unit.
  ASSERT_GT(lines.size(), 16u);
  EXPECT_TRUE(lines[2].starts_with("# Managed by Rez Zevireru (the Agent section's Start button)"));
  // The folder of the node that was found leads the unit's PATH, ahead of the fixed folders. `%h`
  // is systemd's own specifier for the user's home and stays unexpanded in the file.
  EXPECT_TRUE(lines[12].starts_with("Environment=\"PATH=" + (rig.fakes / "n/bin").string() + ":%h/.local/bin:"))
      << lines[12];
  EXPECT_EQ(lines[13], "Environment=\"REZ_AGENTS_ROOT=%h/Agents\"");
  // The port is the one this service really listens on, not the default 7421.
  EXPECT_EQ(lines[14], "Environment=\"REZ_API=http://127.0.0.1:" + std::to_string(k.port) + "/api\"");
  // systemd goes on using the unit it has loaded until it is told to reload, so writing the file
  // must be followed by this call.
  EXPECT_NE(rez::testing::read_file(rig.log()).find(R"(["systemctl","--user","daemon-reload"])"), std::string::npos);

  // The path stays the same and only the managed header is gone, so it is the content that decides
  // whose unit it is.
  rez::testing::write_file(unit, "[Unit]\nDescription=the person's own\n");
  auto refused = kf::call_as(k.port, kf::kToken, "POST", "/api/zuzaro/service/install");
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(kf::str(refused.json(), "error"),
            "rez-zuzaro.service already exists at " + unit.string() +
                " and Rez did not write it, so it is left alone. Press Start to use it, or ask to replace it.");
  // The refusal has to come before any write, so the file is compared whole.
  EXPECT_EQ(rez::testing::read_file(unit), "[Unit]\nDescription=the person's own\n");
}

}  // namespace
