// The desktop program's set-up on a real X server (xvfb-run and
// dbus-run-session, as the window tests run it) with the real kivd: serving
// by itself, attaching, taking over and starting kivd. The page's console
// lines come out on standard output.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/need.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"
#include "lib/shell/test_support.hpp"
#include "bridge/browser_api/driver.hpp"

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;

namespace {

// Goes both into the secrets file and to the scripts as TOKEN, so a request that carries it is one
// the service accepts.
constexpr const char* kToken = "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00";

// The do while (0) makes the three checks one statement that takes the caller's semicolon.
#define NEED_X()                                                                                  \
  do {                                                                                            \
    REZ_NEED_PROGRAM("xvfb-run", "xvfb");                                                         \
    REZ_NEED_PROGRAM("dbus-run-session", "dbus");                                                 \
    REZ_NEED_PROGRAM("curl", "curl");                                                             \
  } while (0)

using rez::shell::testing::keyed;

// The search resumes one character after each find, so overlapping matches count too: "aa" is in
// "aaa" twice. The texts counted here cannot overlap themselves.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The machine token in the secrets file (0600 in a 0700 folder), as the
// owner's machine has it.
void write_secrets(const rez::testing::TempDir& dir) {
  // The secrets lie under a home inside the test's own folder, so the user's real settings are
  // neither read nor changed.
  const fs::path folder = dir / "home/.config/rez-zevireru";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  rez::testing::write_file(folder / "secrets.json", std::string(R"({"MACHINE_TOKEN":")") + kToken + "\"}\n");
  ::chmod((folder / "secrets.json").c_str(), 0600);
}

// Shell functions put before each script. api sends the token and prints the body; status prints
// only the HTTP code and sends no token unless given one. start_kivd waits for the log line and
// then asks for health up to 100 times, 0.1 s apart, so that a script can use kivd right after it.
const std::string kHelpers_setup_window = std::string(rez::shell::testing::kScriptHelpers) + R"SH(
api() { curl -s -H "X-REZ-Token: $TOKEN" "http://127.0.0.1:$1$2"; }
status() { curl -s -o /dev/null -w '%{http_code}' "$@"; }
# kivd on the test's data folder and port, answering; its pid in $k.
start_kivd() {
  "$BIN/kivd" --port $P --data-dir "$T/data" --root "$T/root" > "$T/k.log" 2>&1 &
  k=$!
  wait_for "$T/k.log" "REZ control plane on" 30
  for i in $(seq 1 100); do curl -sf http://127.0.0.1:$P/api/health >/dev/null && break; sleep 0.1; done
}
)SH";

// Runs a script with its data folder, projects root and port set to the test's own. extra_env must
// be shell assignments like the ones built here, with quotes around paths; it comes last.
rez::testing::Ran run(const rez::testing::TempDir& dir, std::uint16_t port, const std::string& extra_env,
                      const std::string& script) {
  write_secrets(dir);
  // data and root are two separate folders under the test's folder, and P repeats the port in a
  // short form for the scripts.
  const std::string env = "REZ_DATA_DIR='" + (dir / "data").string() + "' REZ_PROJECTS_DIR='" + (dir / "root").string() +
                          "' REZ_API_PORT=" + std::to_string(port) + " TOKEN=" + kToken + " P=" +
                          std::to_string(port) + " " + extra_env;
  return rez::shell::testing::under_x(dir, kHelpers_setup_window + script, env);
}

}  // namespace

// A window on its own with attaching forbidden, so setup_steps skips both the search for a kivd
// and the starting of one. The script then starts a kivd on the same data folder to see it refuse,
// and stops the window to see its info file go.
TEST(DesktopSetup, ServesByItselfWhenAttachingIsForbidden) {
  NEED_X();
  rez::testing::TempDir dir;
  const auto port = kf::free_port();
  auto r = run(dir, port, "REZ_ATTACH=never", R"SH(
"$BIN/rez_zevireru" > "$T/w.log" 2>&1 &
w=$!
echo "w=$w"
wait_for "$T/w.log" "[console] registration" 90 && echo page=yes
echo "health=$(curl -s http://127.0.0.1:$P/api/health | tr -d '\n' | head -c 4000)"
echo "info_pid=$(sed -n 's/.*"pid": *\([0-9]*\).*/\1/p' "$T/data/kivd.json" | head -1)"
"$BIN/kivd" > "$T/k.log" 2>&1
echo "kivd_status=$?"
stop $w
[ -e "$T/data/kivd.json" ] && echo info_after=yes || echo info_after=no
)SH");
  // keyed turns the script's name=value lines into a map. A name the script did not print reads as
  // empty, so a step that was skipped fails its check below.
  auto k = keyed(r.out);
  const std::string w = rez::testing::read_file(dir / "w.log");
  // Stops the test when the page never came up, since the later checks would only repeat that
  // failure. Both outputs are printed to show why.
  ASSERT_EQ(k["page"], "yes") << r.out << w;
  EXPECT_TRUE(rez::testing::finds(k["health"], R"("mode":"desktop")")) << k["health"];
  // claim_info wrote kivd.json after the bind, so the file names the window's own process although
  // no kivd runs.
  EXPECT_EQ(k["info_pid"], k["w"]);
  // The data folder is new, so both counts are 0. The match ends before the elapsed time, which
  // differs from run to run.
  EXPECT_NE(w.find("[rez] restored 0 terminal(s) from 0 journal file(s) in "), std::string::npos) << w;
  // apiPort has to be the port the window bound. terminalHost is app because this window keeps its
  // terminals itself; the attached window in the next test says daemon.
  EXPECT_NE(w.find(R"([console] capabilities {"shell":true,"filesystem":true,"zevireru":"linux","autorun":null,)"
                   R"("project":null,"apiPort":)" + std::to_string(port) +
                   R"(,"authOptional":true,"terminalHost":"app"})"),
            std::string::npos)
      << w;
  EXPECT_NE(w.find("[console] token yes"), std::string::npos) << w;
  // A window that serves by itself has no kivd to register with, so the page sees registered
  // false.
  EXPECT_NE(w.find("[console] registration {\"registered\":false"), std::string::npos) << w;
  // Status 3 together with the message in k.log is how kivd declines to start while a window holds
  // desktop.lock.
  EXPECT_EQ(k["kivd_status"], "3");
  EXPECT_NE(rez::testing::read_file(dir / "k.log")
                .find("[kivd] the REZ desktop app is running and serving the control plane itself; "),
            std::string::npos);
  EXPECT_EQ(k["stop_status"], "0") << r.out;
  // remove_own_info ran when the window ended. A file left behind would go on naming a process
  // that is gone.
  EXPECT_EQ(k["info_after"], "no");
}

// Follows one window through both roles: attached to a kivd, then in its place after that kivd is
// ended with SIGTERM. The takeover grace is 0, so the watch acts on the first look that finds the
// lock free, and looks are about a second apart. Agent hooks are posted before and after the
// change to show that their channel moves along with the port.
TEST(DesktopSetup, AttachesToKivdRegistersAndTakesItsPlaceWhenItGoes) {
  NEED_X();
  rez::testing::TempDir dir;
  const auto port = kf::free_port();
  // The hook channel's folder is the test's own; kivd writes its scripts and
  // endpoint there, and the window again when it takes kivd's place.
  auto r = run(dir, port, "REZ_TAKEOVER_GRACE_SECS=0 REZ_AGENT_HOOKS_DIR='" + (dir / "hooks").string() + "'", R"SH(
H="$T/hooks"
token_of() { sed -n 's/.*"token": *"\([0-9a-f]*\)".*/\1/p' "$H/endpoint.json"; }
# One agent prompt through the hook route, as the hook scripts post it.
hook() {
  curl -s -o /dev/null -w '%{http_code}' -H "x-rez-hook-token: $1" -H 'content-type: application/json' \
    -d "{\"hook_event_name\":\"UserPromptSubmit\",\"cwd\":\"/tmp/x/\",\"session_id\":\"$2\",\"prompt\":\"p\"}" \
    "http://127.0.0.1:$P/api/hooks/claude"
}
saved() { for i in $(seq 1 100); do grep -q "$1" "$H/last-status.json" 2>/dev/null && return 0; sleep 0.1; done; return 1; }
start_kivd
echo "k=$k"
ktok=$(token_of)
echo "hook_kivd=$(hook "$ktok" 11111111-2222-3333-4444-555555555555)"
saved 11111111-2222 && echo saved_kivd=yes
"$BIN/rez_zevireru" > "$T/w.log" 2>&1 &
w=$!
echo "w=$w"
wait_for "$T/w.log" "[desktop] registered with kivd on port $P" 25 && echo registered=yes
wait_for "$T/w.log" "[console] registration" 60 && echo page=yes
L=$(sed -n 's/.*(window routes on \([0-9]*\)).*/\1/p' "$T/w.log" | head -1)
echo "status_attached=$(api $P /api/desktop)"
echo "views=$(api $P /api/browser/views)"
echo "listener_none=$(status http://127.0.0.1:$L/api/browser/views)"
echo "listener_wrong=$(status -H 'X-REZ-Desktop: 0123456789abcdef0123456789abcdef0123456789abcdef' http://127.0.0.1:$L/api/browser/views)"
echo "listener_body=$(curl -s http://127.0.0.1:$L/api/desktop/emit -X POST)"
kill -TERM $k
wait $k
wait_for "$T/w.log" "[rez] took over from the kivd: 0 pane(s) restored, 0 waiting for a go-ahead" 15 && echo took_over=yes
for i in $(seq 1 100); do [ "$(grep -c '\[console\] start desktop' "$T/w.log")" -ge 2 ] && break; sleep 0.1; done
wait_for "$T/w.log" "[console] token" 30
echo "health=$(curl -s http://127.0.0.1:$P/api/health | tr -d '\n' | head -c 4000)"
echo "info_pid=$(sed -n 's/.*"pid": *\([0-9]*\).*/\1/p' "$T/data/kivd.json" | head -1)"
wtok=$(token_of)
[ -n "$wtok" ] && [ "$wtok" != "$ktok" ] && echo new_token=yes
echo "endpoint_port=$(sed -n 's/.*"port": *\([0-9]*\).*/\1/p' "$H/endpoint.json")"
[ -x "$H/rez-claude-hook.sh" ] && [ -f "$H/rez-claude-hook.mjs" ] && echo scripts=yes
echo "hook_old=$(hook "$ktok" 22222222-2222-3333-4444-555555555555)"
echo "hook_window=$(hook "$wtok" 66666666-2222-3333-4444-555555555555)"
saved 66666666-2222 && echo saved_window=yes
grep -q 11111111-2222 "$H/last-status.json" && echo kept_kivds=yes
stop $w
)SH");
  // The names starting with hook_ hold HTTP codes, the names starting with saved_ tell whether a
  // session id reached last-status.json.
  auto k = keyed(r.out);
  const std::string w = rez::testing::read_file(dir / "w.log");
  // Stops here if the hooks fail on kivd already, because the checks after the takeover compare
  // with the token and the session saved now.
  ASSERT_EQ(k["hook_kivd"], "200") << r.out;
  ASSERT_EQ(k["saved_kivd"], "yes") << r.out;
  ASSERT_EQ(k["registered"], "yes") << r.out << w << rez::testing::read_file(dir / "k.log");
  // Ties the line to this kivd by its pid and port, so a line about some other service would not
  // do.
  EXPECT_NE(w.find("[rez] a kivd already serves this machine (pid " + k["k"] + ", port " + std::to_string(port) +
                   "); this window attaches to it"),
            std::string::npos)
      << w;
  // Counted over the whole log: a second line would mean the window had registered again, with the
  // same kivd or after taking its place.
  EXPECT_EQ(count(w, "[desktop] registered with kivd"), 1u) << w;
  // The pid shows that kivd knows this very window. The port is matched as any number because the
  // window's listener gets its port at run time.
  EXPECT_TRUE(rez::testing::finds(k["status_attached"], R"("registered":true,"desktop":\{"port":\d+,"pid":)" + k["w"] + ","))
      << k["status_attached"];
  // An empty list rather than an error: a window is registered to answer for its views, and it has
  // no tab open yet. The detached test below shows the 409 that comes without a window.
  EXPECT_EQ(k["views"], R"({"views":[]})");
  // The window's listener wants its own X-REZ-Desktop header, not the machine token. A request
  // without it, one with a wrong value and a POST without it are all turned away. The script reads
  // the listener's port from the window's log.
  EXPECT_EQ(k["listener_none"], "401");
  EXPECT_EQ(k["listener_wrong"], "401");
  EXPECT_EQ(k["listener_body"], R"({"error":"authentication required"})");
  // While attached, the page talks to kivd's port and is told that the terminals live in the
  // daemon.
  EXPECT_NE(w.find(R"("apiPort":)" + std::to_string(port) + R"(,"authOptional":true,"terminalHost":"daemon"})"),
            std::string::npos)
      << w;
  EXPECT_NE(w.find("[console] registration {\"registered\":true"), std::string::npos) << w;

  // The rest depends on the takeover, and the line cut out below must exist: substr throws when
  // find has returned npos.
  ASSERT_EQ(k["took_over"], "yes") << w;
  EXPECT_TRUE(rez::testing::finds(k["health"], R"("mode":"desktop")")) << k["health"];
  // kivd.json named the kivd before; now it has to name the window, as claim_info rewrote it
  // during the takeover.
  EXPECT_EQ(k["info_pid"], k["w"]);
  // One start is the first load, the other the reload that start_watch asks for as its last step.
  // A third would mean the page was reloaded without need.
  EXPECT_EQ(count(w, "[console] start desktop"), 2u) << w;
  // Only the log from the takeover on, so that lines from the attached time cannot satisfy or
  // spoil the checks on it.
  const std::string after = w.substr(w.find("[rez] took over"));
  // The window is now the service itself, so nothing about registering may follow.
  EXPECT_EQ(after.find("[desktop]"), std::string::npos) << after;
  // Having taken kivd's place, the window still leaves the terminals to the service side.
  EXPECT_NE(after.find(R"("authOptional":true,"terminalHost":"daemon"})"), std::string::npos) << after;
  // The hook channel moved with the port: fresh scripts and endpoint, the
  // window's own token, and the tables kivd saved kept by its first save.
  EXPECT_EQ(k["new_token"], "yes") << r.out;
  // The window binds the port kivd had, so callers that know the old address still reach it.
  EXPECT_EQ(k["endpoint_port"], std::to_string(port));
  EXPECT_EQ(k["scripts"], "yes");
  // The script posts one hook with kivd's old token and one with the window's new one. The first
  // gets 401 and the second 200, so an agent has to read endpoint.json again after the change.
  EXPECT_EQ(k["hook_old"], "401");
  EXPECT_EQ(k["hook_window"], "200");
  // Session 66666666 was posted to the window, so finding it shows that the window saves the table
  // itself.
  EXPECT_EQ(k["saved_window"], "yes") << r.out;
  // Session 11111111 was posted to kivd before it ended. It can still be in the file only if the
  // window loaded the old table before its first save; starting from an empty one would have wiped
  // it.
  EXPECT_EQ(k["kept_kivds"], "yes") << rez::testing::read_file(dir / "hooks/last-status.json");
  EXPECT_EQ(k["stop_status"], "0") << r.out;
}

// Two windows in turn on one data folder. The first is pointed at a kivd program that does not
// exist and has to fall back to serving; the second starts the real one, which must live on after
// the window. The first is stopped before the second starts, so its lock and port are free again.
TEST(DesktopSetup, StartsADetachedKivdThatOutlivesTheWindow) {
  NEED_X();
  rez::testing::TempDir dir;
  const auto port = kf::free_port();
  // REZ_DAEMON_HOST=1 asks the window to start a kivd when it finds none, and
  // REZ_KIVD_START=detached picks how. Both apply to both windows; only REZ_KIVD_BIN differs.
  auto r = run(dir, port, "REZ_DAEMON_HOST=1 REZ_KIVD_START=detached", R"SH(
REZ_KIVD_BIN=/nope "$BIN/rez_zevireru" > "$T/nope.log" 2>&1 &
n=$!
wait_for "$T/nope.log" "[console] token" 90
stop $n > /dev/null
REZ_KIVD_BIN="$BIN/kivd" "$BIN/rez_zevireru" > "$T/w.log" 2>&1 &
w=$!
echo "w=$w"
wait_for "$T/w.log" "this window attaches to it" 60 && echo attached=yes
K=$(sed -n 's/.*(Detached), pid \([0-9]*\).*/\1/p' "$T/w.log" | head -1)
echo "k=$K"
echo "k_ppid=$(awk '{print $4}' /proc/$K/stat)"
echo "k_pgid=$(awk '{print $5}' /proc/$K/stat)"
echo "k_sid=$(awk '{print $6}' /proc/$K/stat)"
echo "w_pgid=$(awk '{print $5}' /proc/$w/stat)"
echo "w_sid=$(awk '{print $6}' /proc/$w/stat)"
ls -l /proc/$K/fd | grep -q desktop.lock && echo k_lock=yes || echo k_lock=no
stop $w
sleep 1
kill -0 $K 2>/dev/null && echo k_after=alive || echo k_after=gone
echo "status_after=$(api $P /api/desktop)"
echo "views_after=$(status -H "X-REZ-Token: $TOKEN" http://127.0.0.1:$P/api/browser/views)"
kill -TERM $K
)SH");
  auto k = keyed(r.out);
  const std::string w = rez::testing::read_file(dir / "w.log");
  // The text in the inner brackets is the error start_service returned. setup_steps logs it, takes
  // desktop.lock again and goes on as a window that serves by itself.
  EXPECT_NE(rez::testing::read_file(dir / "nope.log")
                .find("[rez] could not start a kivd for the window (there is no kivd to start (it ships beside the "
                      "app; set REZ_KIVD_BIN to say where it is)); this app serves by itself\n"),
            std::string::npos);
  ASSERT_EQ(k["attached"], "yes") << r.out << w;
  // After starting a kivd, setup_steps goes through the same branch as for one it found running.
  // So two lines with the same pid are expected, the start first and the attaching after it.
  const auto started = w.find("[rez] started a kivd for the window (Detached), pid " + k["k"] + "\n");
  const auto attached = w.find("[rez] a kivd already serves this machine (pid " + k["k"] + ", port ");
  EXPECT_NE(started, std::string::npos) << w;
  EXPECT_GT(attached, started) << w;
  // The started kivd logs to a file in the data folder.
  EXPECT_TRUE(fs::exists(dir / "data/kivd.log"));
  // An empty value differs from a real number, so without this check the comparisons below would
  // pass for a kivd that was not found.
  ASSERT_FALSE(k["k_sid"].empty() || k["w_sid"].empty()) << r.out;
  // The script reads parent, process group and session from fields 4 to 6 of /proc/PID/stat. All
  // three must differ from the window's, so that neither the window's end nor a signal to its
  // group or session takes kivd along.
  EXPECT_NE(k["k_ppid"], k["w"]);
  EXPECT_NE(k["k_pgid"], k["w_pgid"]);
  EXPECT_NE(k["k_sid"], k["w_sid"]);
  // setup_steps gives up desktop.lock before it starts kivd, and the new process must not have
  // that file open either.
  EXPECT_EQ(k["k_lock"], "no");
  // Looked up one second after the window has stopped, which leaves time for a kivd tied to the
  // window to go down with it.
  EXPECT_EQ(k["k_after"], "alive");
  // The window's end unregistered it: kivd's desktop-only requests need a window again.
  EXPECT_EQ(k["status_after"], R"({"registered":false,"desktop":null})");
  // The request carries the right token, so the 409 is about the missing window and not about
  // access.
  EXPECT_EQ(k["views_after"], "409");
}

// Two windows attach to one kivd, which is then killed with SIGKILL and so gets no chance to tidy
// up. With a grace of 0 both watch loops go for its place at nearly the same time, and
// desktop.lock has to let just one through.
TEST(DesktopSetup, OfTwoWindowsOnOneKivdOneTakesItsPlace) {
  NEED_X();
  rez::testing::TempDir dir;
  const auto port = kf::free_port();
  // The second window has a D-Bus session of its own: on one bus it would
  // hand its start to the first.
  auto r = run(dir, port, "REZ_TAKEOVER_GRACE_SECS=0", R"SH(
start_kivd
"$BIN/rez_zevireru" > "$T/w1.log" 2>&1 &
w1=$!
dbus-run-session -- "$BIN/rez_zevireru" > "$T/w2.log" 2>&1 &
w2=$!
wait_for "$T/w1.log" "[desktop] registered with kivd" 30 && wait_for "$T/w2.log" "[desktop] registered with kivd" 30 && echo both=yes
kill -KILL $k
wait $k
for i in $(seq 1 200); do grep -qF "[rez] took over from the kivd" "$T/w1.log" "$T/w2.log" && break; sleep 0.1; done
sleep 3
echo "took=$(grep -lF '[rez] took over from the kivd' "$T/w1.log" "$T/w2.log" | wc -l)"
echo "refused=$(grep -hF '[rez] the kivd is gone and this app could not take its place: ' "$T/w1.log" "$T/w2.log" | head -1)"
w2_app=$(pgrep -P $w2 -x rez_zevireru | head -1)
echo "w1=$w1"
echo "w2=$w2_app"
echo "info_pid=$(sed -n 's/.*"pid": *\([0-9]*\).*/\1/p' "$T/data/kivd.json" | head -1)"
echo "winner=$(grep -lF '[rez] took over from the kivd' "$T/w1.log" "$T/w2.log" | head -1 | xargs -r basename)"
echo "health=$(curl -s http://127.0.0.1:$P/api/health | tr -d '\n' | head -c 2000)"
# The second window's own end lets dbus-run-session end its bus: killed
# itself, dbus-run-session left the bus's daemon running after the test.
kill -TERM $w1 ${w2_app:-$w2}
wait $w1 $w2
)SH");
  auto k = keyed(r.out);
  // Without both windows registered there is no race to judge, so the test stops here with both
  // logs.
  ASSERT_EQ(k["both"], "yes") << r.out << rez::testing::read_file(dir / "w1.log") << rez::testing::read_file(dir / "w2.log");
  // Counts the logs that hold the takeover line. The script waits 3 s after the first one, time
  // for the other window to make its own try, so a second takeover would show as 2.
  EXPECT_EQ(k["took"], "1") << rez::testing::read_file(dir / "w1.log") << rez::testing::read_file(dir / "w2.log");
  // The loser's reason depends on how far it got: the lock was taken, a service already answered,
  // or the port was in use. Each is a proper refusal, so any of them will do.
  EXPECT_TRUE(k["refused"].find("another app holds the machine") != std::string::npos ||
              k["refused"].find("a kivd came back") != std::string::npos ||
              k["refused"].find(": bind 127.0.0.1:" + std::to_string(port) + ": ") != std::string::npos)
      << k["refused"];
  // $! gives the pid of dbus-run-session, not of the app below it, so the script finds the app
  // with pgrep. An empty result would make the next comparison worthless.
  ASSERT_FALSE(k["w2"].empty()) << r.out;
  // Whichever window won, the info file has to name that one and not the loser or the dead kivd.
  EXPECT_EQ(k["info_pid"], k["winner"] == "w1.log" ? k["w1"] : k["w2"]) << k["winner"];
  EXPECT_TRUE(rez::testing::finds(k["health"], R"("mode":"desktop")")) << k["health"];
}

// Three cases in one folder: a stranger on the window's port, a kivd on the port while attaching
// is forbidden, and a kivd on another projects root that the window may attach to. Each window is
// stopped before the next case, so that they do not compete for desktop.lock.
TEST(DesktopSetup, APortHeldByAnotherProgramOrControlPlaneAndAKivdOnAnotherRoot) {
  NEED_X();
  rez::testing::TempDir dir;
  const auto port = kf::free_port();
  // A program that is no control plane of ours holds the second port.
  rez::shell::testing::Loopback stranger([](const std::string&, const std::string&) {
    return rez::shell::testing::Reply{"200 OK", "application/json", R"({"service":"other"})"};
  });
  // Q carries the stranger's port. The first window gets it as REZ_API_PORT in place of the test's
  // usual port, which stays free for the kivd started later.
  auto r = run(dir, port, "REZ_ATTACH=never Q=" + std::to_string(stranger.port()), R"SH(
REZ_API_PORT=$Q "$BIN/rez_zevireru" > "$T/stranger.log" 2>&1 &
w=$!
wait_for "$T/stranger.log" "[console] token" 90 && echo stranger_page=yes
stop $w > /dev/null
start_kivd
"$BIN/rez_zevireru" > "$T/ours.log" 2>&1 &
w=$!
wait_for "$T/ours.log" "[console] token" 90 && echo ours_page=yes
stop $w > /dev/null
kill -TERM $k
wait $k
mkdir -p "$T/other"
"$BIN/kivd" --port $P --data-dir "$T/data" --root "$T/other" > "$T/k2.log" 2>&1 &
k=$!
wait_for "$T/k2.log" "REZ control plane on" 30
env -u REZ_ATTACH "$BIN/rez_zevireru" > "$T/follows.log" 2>&1 &
w=$!
wait_for "$T/follows.log" "this window attaches to it" 60 && echo follows=yes
stop $w > /dev/null
kill -TERM $k
wait $k
)SH");
  auto k = keyed(r.out);
  const std::string q = std::to_string(stranger.port()), p = std::to_string(port);
  const std::string s = rez::testing::read_file(dir / "stranger.log");
  ASSERT_EQ(k["stranger_page"], "yes") << r.out << s;
  // The stranger gets no token from the page, and the window still runs its loops.
  EXPECT_NE(s.find("[rez] control plane failed: bind 127.0.0.1:" + q + ": "), std::string::npos) << s;
  // The stranger answered with the service name other, so publish was told to withhold the token,
  // and the page reports that it has none.
  EXPECT_NE(s.find("[console] token no"), std::string::npos) << s;
  // This line shows that setup_steps went on to the restore although no control plane could be
  // served.
  EXPECT_NE(s.find("[rez] restored 0 terminal(s) from 0 journal file(s) in "), std::string::npos) << s;
  // The other branch of the failed bind must not be taken: it would leave the window without its
  // loops.
  EXPECT_EQ(s.find("another Rez control plane"), std::string::npos) << s;

  const std::string o = rez::testing::read_file(dir / "ours.log");
  ASSERT_EQ(k["ours_page"], "yes") << r.out << o;
  // The bind fails here as well, because the kivd holds the port; with REZ_ATTACH=never the window
  // did not look for it beforehand.
  EXPECT_NE(o.find("[rez] control plane failed: bind 127.0.0.1:" + p + ": "), std::string::npos) << o;
  EXPECT_NE(o.find("[rez] another Rez control plane answers on port " + p +
                   "; no second set of loops is started beside it\n"),
            std::string::npos)
      << o;
  // The holder is one of our own, so the page may have the token and use that service.
  EXPECT_NE(o.find("[console] token yes"), std::string::npos) << o;
  // setup_steps returns before the restore: the terminals in the journal are left to the control
  // plane that already runs.
  EXPECT_EQ(o.find("[rez] restored "), std::string::npos) << o;

  const std::string f = rez::testing::read_file(dir / "follows.log");
  ASSERT_EQ(k["follows"], "yes") << r.out << f;
  // This run drops REZ_ATTACH from its environment, so attaching is allowed. The kivd serves the
  // folder other while the window was given root. same_root says they differ, and the window takes
  // over kivd's folder instead of refusing.
  EXPECT_NE(f.find("[rez] the kivd serves projects at " + (dir / "other").string() + ", not " +
                   (dir / "root").string() + "; this window follows it\n"),
            std::string::npos)
      << f;
}

namespace {

// The page an agent drives: a sign-in form.
constexpr const char* kFormPage = R"HTML(<!doctype html>
<html><head><title>Sign in</title></head><body>
<form onsubmit="return false">
<label for="user">User</label><input id="user" name="user">
<label for="pw">Password</label><input id="pw" name="password" type="password">
<button type="submit">Sign in</button>
</form>
<button id="go" onclick="window.trustedClicks = (window.trustedClicks || 0) + (event.isTrusted ? 1 : 0)">Go</button>
<select id="colour" aria-label="Colour"><option value="r">Red</option><option value="g">Green</option><option value="b">Blue</option></select>
<div style="position:relative;width:200px;height:60px">
<button id="under" style="position:absolute;left:0;top:0;width:200px;height:60px">Hidden action</button>
<div id="overlay" style="position:absolute;left:0;top:0;width:200px;height:60px;background:#000"></div>
</div>
<style>#wrap{position:relative;display:inline-block}#wrap::before{content:"";position:absolute;left:0;top:0;right:0;bottom:0;z-index:1}</style>
<label id="wrap"><input id="agree" type="checkbox" aria-label="Agree"></label>
<button id="next" onpointerdown="history.pushState(null, '', '#step-2')">Next step</button>
<p id="status"></p>
<iframe id="inner" src="/inner.html"></iframe>
<script>
window.trustedKeys = 0;
document.getElementById("pw").addEventListener("keydown", function (e) { if (e.isTrusted) window.trustedKeys++; });
</script>
</body></html>)HTML";

// An agent's round through the built-in browser, the control plane at $P:
// a tab, its view, scripts, a snapshot, typing a secret, a refused address.
const std::string kBrowserRound = R"SH(
post() { curl -s -H "X-REZ-Token: $TOKEN" -H 'content-type: application/json' -d "$2" "http://127.0.0.1:$P/api$1"; }
code() { curl -s -o /dev/null -w '%{http_code}' -H "X-REZ-Token: $TOKEN" -H 'content-type: application/json' -d "$2" "http://127.0.0.1:$P/api$1"; }
field() { python3 -c 'import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1]))' "$1"; }
echo "tabs=$(post /browser/tabs "{\"url\":\"HTTP://127.0.0.1:$W/form.html\"}")"
for i in $(seq 1 300); do
  v=$(api $P /api/browser/views)
  echo "$v" | grep -q '"title":"Sign in"' && break
  sleep 0.1
done
echo "views=$v"
L=$(echo "$v" | field 'd["views"][0]["label"]')
echo "label=$L"
echo "eval_sum=$(post /browser/eval "{\"label\":\"$L\",\"js\":\"1+1\"}")"
echo "eval_promise=$(post /browser/eval "{\"label\":\"$L\",\"js\":\"Promise.resolve(7)\"}")"
echo "eval_statements=$(post /browser/eval "{\"label\":\"$L\",\"js\":\"const a = await Promise.resolve(2); return a * 3;\"}")"
echo "eval_throws=$(code /browser/eval "{\"label\":\"$L\",\"js\":\"(() => { throw 'boom'; })()\"}") $(post /browser/eval "{\"label\":\"$L\",\"js\":\"(() => { throw 'boom'; })()\"}")"
echo "eval_nolabel=$(code /browser/eval "{\"label\":\"nope\",\"js\":\"1\"}") $(post /browser/eval "{\"label\":\"nope\",\"js\":\"1\"}")"
snap=$(post /browser/snapshot "{\"label\":\"$L\"}")
R=$(echo "$snap" | field '[e["ref"] for e in d["elements"] if e.get("type") == "password"][0]')
echo "ref=$R"
echo "secret_flag=$(echo "$snap" | field '[e.get("secret") for e in d["elements"] if e.get("type") == "password"][0]')"
act=$(post /browser/act "{\"label\":\"$L\",\"action\":\"type\",\"ref\":\"$R\",\"value\":\"s3cret-88\"}")
echo "act=$act"
echo "act_note=$(echo "$act" | field 'd["inputNote"]')"
echo "act_input=$(echo "$act" | field 'd["input"]')"
echo "typed_length=$(post /browser/eval "{\"label\":\"$L\",\"js\":\"document.getElementById('pw').value.length\"}")"
echo "trusted_keys=$(post /browser/eval "{\"label\":\"$L\",\"js\":\"window.trustedKeys\"}")"
echo "snap_after=$(post /browser/snapshot "{\"label\":\"$L\"}" | field '[e.get("value") for e in d["elements"] if e.get("type") == "password"][0]')"
ref_of() { echo "$snap" | field "[e['ref'] for e in d['elements'] if e.get('name') == '$1'][0]"; }
U=$(echo "$snap" | field "[e['ref'] for e in d['elements'] if e.get('name') == 'User' and e.get('role') == 'textbox'][0]")
echo "fill_select=$(post /browser/act "{\"label\":\"$L\",\"action\":\"fill\",\"ref\":\"$(ref_of Colour)\",\"value\":\"Red\"}" | field '(d["ok"], d["valueAfter"], d["input"])')"
echo "click_obscured=$(post /browser/act "{\"label\":\"$L\",\"action\":\"click\",\"ref\":\"$(ref_of 'Hidden action')\"}" | field '(d["ok"], d["reason"], d["by"]["path"])')"
go=$(post /browser/act "{\"label\":\"$L\",\"action\":\"click\",\"ref\":\"$(ref_of Go)\"}")
echo "click_go=$(echo "$go" | field '(d["ok"], d["input"], d["trusted"])')"
echo "click_aim=$(echo "$go" | field '(d["clickable"], d["x"] == d["point"]["x"], d["y"] == d["point"]["y"], d["dispatched"]["point"] == {"x": d["x"], "y": d["y"]})')"
echo "click_root=$(echo "$go" | field '(d["dispatched"]["root"]["x"] >= d["x"], d["dispatched"]["root"]["y"] >= d["y"])')"
echo "act_shape=$(echo "$act" | field '(d["characters"], d["focused"]["ok"], d["dispatched"]["events"][0], [e["key"] for e in d["sawInPage"] if e["type"] == "keydown"][:1], d["trusted"])')"
echo "click_next=$(post /browser/act "{\"label\":\"$L\",\"action\":\"click\",\"ref\":\"$(ref_of 'Next step')\"}" | field '(d["input"], d["trusted"], d["navigated"], d["dispatched"]["events"])')"
echo "click_wrapped=$(post /browser/act "{\"label\":\"$L\",\"action\":\"click\",\"ref\":\"$(ref_of Agree)\"}" | field '(d["input"], d["trusted"], "inputNote" in d)')"
echo "agreed=$(post /browser/eval "{\"label\":\"$L\",\"js\":\"document.getElementById('agree').checked\"}")"
post /browser/eval "{\"label\":\"$L\",\"js\":\"document.getElementById('pw').setAttribute('value', 'kept-out-77'); document.getElementById('user').setAttribute('value', 'shown-55'); true\"}" > /dev/null
echo "describe_pw=$(post /browser/eval "{\"label\":\"$L\",\"js\":\"(function () { var d = __rezDriver.describe('$R'); return [d.ok, d.scrolled, d.html.indexOf('kept-out-77') < 0, d.html.indexOf('id=\\\"pw\\\"') >= 0]; })()\"}")"
echo "describe_user=$(post /browser/eval "{\"label\":\"$L\",\"js\":\"__rezDriver.describe('$U').html.indexOf('shown-55') >= 0\"}")"
echo "describe_agree=$(post /browser/eval "{\"label\":\"$L\",\"js\":\"(function () { var d = __rezDriver.describe('$(ref_of Agree)'); return [d.clickable, d.clickableSynthetically, d.blockedBy]; })()\"}")"
echo "press_noref=$(post /browser/act "{\"label\":\"$L\",\"action\":\"press\",\"value\":\"Shift\"}" | field '(d["ok"], d["ref"], d["focused"], d["key"], d["input"], d["trusted"])')"
echo "type_user=$(post /browser/act "{\"label\":\"$L\",\"action\":\"type\",\"ref\":\"$U\",\"value\":\"aB\"}" | field '(d["input"], d["trusted"], d["dispatched"]["events"], d["characters"], [e["key"] for e in d["sawInPage"] if e["type"] == "keydown"][:1])')"
echo "user_typed=$(post /browser/eval "{\"label\":\"$L\",\"js\":\"document.getElementById('user').value\"}")"
long=$(python3 -c 'print("x" * 4097)')
echo "type_long=$(post /browser/act "{\"label\":\"$L\",\"action\":\"type\",\"ref\":\"$U\",\"value\":\"$long\"}" | field '(d["action"], d["input"], d["trusted"], d["inputNote"][:120])')"
echo "user_long=$(post /browser/eval "{\"label\":\"$L\",\"js\":\"document.getElementById('user').value.length\"}")"
N=$(echo "$snap" | field "[e['ref'] for e in d['elements'] if e.get('name') == 'User' and e.get('role') != 'textbox'][0]")
echo "type_unfocusable=$(post /browser/act "{\"label\":\"$L\",\"action\":\"type\",\"ref\":\"$N\",\"value\":\"abc\"}" | field '(d["ok"], d["input"], d["trusted"], d["inputNote"][:139], d["inputNote"].endswith("but no key ever reached the page"))')"
echo "trusted_clicks=$(post /browser/eval "{\"label\":\"$L\",\"js\":\"window.trustedClicks\"}")"
echo "probe=$(post /browser/probe-input "{\"label\":\"$L\"}" | field '(d["ok"], d["trusted"])')"
echo "press_dangling=$(post /browser/act "{\"label\":\"$L\",\"action\":\"press\",\"value\":\"Ctrl+\"}" | field '(d["ok"], d["reason"])')"
echo "act_capital=$(code /browser/act "{\"label\":\"$L\",\"action\":\"Click\",\"ref\":\"e1\"}")"
# An element inside a frame is never aimed at natively.
F=$(post /browser/snapshot "{\"label\":\"$L\"}" | field "[e['ref'] for e in d['elements'] if e.get('name') == 'Inner'][0]")
echo "frame_of=$(post /browser/eval "{\"label\":\"$L\",\"js\":\"__rezDriver.describe('$F').frame\"}")"
echo "click_frame=$(post /browser/act "{\"label\":\"$L\",\"action\":\"click\",\"ref\":\"$F\"}" | field '(d["ok"], d["input"], d["trusted"], "inputNote" in d)')"
post /browser/eval "{\"label\":\"$L\",\"js\":\"setTimeout(() => { document.getElementById('status').textContent = 'Saved'; }, 300); true\"}" > /dev/null
echo "wait_saved=$(post /browser/wait "{\"label\":\"$L\",\"spec\":{\"text\":\"saved\"},\"timeoutMs\":5000}" | field '(d["matched"], d["timedOut"], d["polls"] > 1)')"
echo "wait_never=$(post /browser/wait "{\"label\":\"$L\",\"spec\":{\"selector\":\"#nothing\"},\"timeoutMs\":200}" | field '(d["matched"], d["timedOut"])')"
post /browser/eval "{\"label\":\"$L\",\"js\":\"var x = new XMLHttpRequest(); x.open('GET', '/slow'); x.send(); true\"}" > /dev/null
echo "xhr_idle=$(post /browser/wait "{\"label\":\"$L\",\"spec\":{\"idle\":true,\"quietMs\":50},\"timeoutMs\":300}" | field '(d["matched"], d["lastSeen"]["inflightRequests"])')"
echo "status=$(post /browser/eval "{\"label\":\"$L\",\"js\":\"(function () { var s = __rezDriver.status(); return [s.driver, s.installMode, s.refsMinted > 0, s.quiescence.inflightRequests, s.readyState]; })()\"}")"
echo "eval_cycle=$(post /browser/eval "{\"label\":\"$L\",\"js\":\"(() => { const a = {}; a.a = a; return a; })()\"}" | head -c 60)"
echo "eval_unsettled=$(post /browser/eval "{\"label\":\"$L\",\"js\":\"new Promise(() => {})\",\"timeoutMs\":300}")"
# A page that sends itself to the window's own origin stays where it was.
post /browser/eval "{\"label\":\"$L\",\"js\":\"location.href = 'http://localhost:1421/'; true\"}" > /dev/null
sleep 0.5
echo "after_own=$(post /browser/eval "{\"label\":\"$L\",\"js\":\"document.title\"}")"
echo "own=$(code /browser/tabs '{"url":"http://localhost:1421/"}') $(post /browser/tabs '{"url":"http://localhost:1421/"}')"
# The page follows the service's change stream over its socket.
wait_for "$T/w.log" "[console] live live" 20 && echo live=yes
# A page that breaks the array methods still gets its snapshot.
post /browser/eval "{\"label\":\"$L\",\"js\":\"Array.prototype.map = Array.prototype.filter = Array.prototype.forEach = Array.prototype.some = function () { throw new Error('no arrays here'); }; true\"}" > /dev/null
echo "broken_arrays=$(post /browser/snapshot "{\"label\":\"$L\",\"interactiveOnly\":true}" | field '(d["ok"], len(d["elements"]) > 5, len(d["structure"]) > 0 or d["structure"] == [])')"
# A page without weak maps gets a driver that lists but mints no refs.
post /browser/eval "{\"label\":\"$L\",\"js\":\"delete window.__rezDriver; window.WeakMap = undefined; true\"}" > /dev/null
echo "no_weakmap=$(post /browser/snapshot "{\"label\":\"$L\"}" | field '(d["ok"], "WeakMap is unavailable here, so refs could not be minted and `act` cannot be used" in d["warnings"], d["elements"][0]["ref"])')"
echo "shot=$(post /browser/screenshot "{\"label\":\"$L\"}" | head -c 24)"
)SH";

// Every file under the folder holding the text, but the test's own script.
std::vector<std::string> files_holding(const fs::path& root, const std::string& text) {
  std::vector<std::string> out;
  // Errors land in ec instead of being thrown, so a folder that cannot be read or a file that
  // vanishes during the walk does not abort the test. A failed increment ends the walk.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The script spells the secret out in its own text, so it would match each time.
    if (ec || !it->is_regular_file(ec) || it->path().filename() == "script.sh") continue;
    if (rez::testing::read_file(it->path()).find(text) != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

// Compares the lines kBrowserRound printed. Two notations meet here: whole answers are raw JSON,
// while values picked out by the script's field helper went through Python's print, hence True,
// None and tuples such as (True, 'native', True).
void expect_browser_round(const rez::testing::TempDir& dir, const rez::testing::Ran& r) {
  auto k = keyed(r.out);
  const std::string w = rez::testing::read_file(dir / "w.log");
  // The script asked for the address with HTTP in capitals and gets it back in lower case. Later
  // steps need this tab, so a failure ends the checks.
  ASSERT_TRUE(rez::testing::finds(k["tabs"], R"(^\{"ok":true,"url":"http://127\.0\.0\.1:\d+/form\.html"\}$)"))
      << r.out << w;
  EXPECT_EQ(w.find("[tab_bridge] browser://open-tab: emit failed"), std::string::npos) << w;
  // The script asks for the views up to 300 times, 0.1 s apart, until the title is there, because
  // a view is listed before its page has loaded.
  ASSERT_TRUE(rez::testing::finds(k["views"], R"("label":"tab-1","url":"http://127\.0\.0\.1:\d+/form\.html","title":"Sign in","visible":true)"))
      << k["views"] << "\n" << w;
  // Three forms of script are accepted: an expression (1+1), a promise whose value 7 is waited
  // for, and a body of statements with its own await and return (2 * 3).
  EXPECT_EQ(k["eval_sum"], R"({"result":2})");
  EXPECT_EQ(k["eval_promise"], R"({"result":7})");
  EXPECT_EQ(k["eval_statements"], R"({"result":6})");
  // The page throws a bare string, not an Error object, and its text still becomes the message.
  // The script sends the request twice, once for the code and once for the body.
  EXPECT_EQ(k["eval_throws"], R"(400 {"error":"boom"})");
  EXPECT_EQ(k["eval_nolabel"], R"(400 {"error":"no browser view labelled \"nope\" is open"})");
  // A ref is the letter e and a number. The acts below pass such refs back to name their elements.
  EXPECT_TRUE(rez::testing::finds(k["ref"], R"(^e\d+$)")) << r.out;
  EXPECT_EQ(k["secret_flag"], "True");
  // The typed secret has nine characters. That number comes back in the checks on the field's
  // length, the trusted keys, the later snapshot and the act's shape, while the text itself must
  // not be in the answer.
  EXPECT_EQ(k["act"].find("s3cret-88"), std::string::npos) << k["act"];
  EXPECT_TRUE(rez::testing::finds(k["act"], R"("ok":true,"action":"type")")) << k["act"];
  const std::string note(rez::browser_api::kSecretNote);
  // Only the ending is compared, since the note may say more before kSecretNote.
  EXPECT_TRUE(k["act_note"].ends_with(note)) << k["act_note"];
  // Read from the field itself, so it proves that the text arrived and not just that the answer
  // claims it.
  EXPECT_EQ(k["typed_length"], R"({"result":9})") << k["act"];
  // A snapshot shows how long a password is in place of the password.
  EXPECT_EQ(k["snap_after"], "<9 chars>");
  // Real key presses reached the page: GDK events through the window.
  EXPECT_EQ(k["act_input"], "native") << k["act"];
  // The page counts only keydown events with isTrusted set, which script-made events do not have.
  // Nine means that each character came as a real key press.
  EXPECT_EQ(k["trusted_keys"], R"({"result":9})");
  // The in-page driver's refusals and waits on the real page.
  EXPECT_EQ(k["fill_select"], "(True, 'r', 'synthetic')");
  // The overlay covers the whole button, so nothing is clicked, and the answer gives the path of
  // the element that is in the way.
  EXPECT_EQ(k["click_obscured"], "(False, 'obscured', 'html > body > div > div#overlay')");
  EXPECT_EQ(k["click_go"], "(True, 'native', True)");
  // The button's handler adds 1 only for a trusted event. A click made by script would leave 0,
  // and one that was sent twice would give 2.
  EXPECT_EQ(k["trusted_clicks"], R"({"result":1})");
  // The click went where the driver's description put it, and the shell
  // said where that is on the screen.
  EXPECT_EQ(k["click_aim"], "(True, True, True, True)") << k["click_aim"];
  // Root coordinates count from the screen's corner. The view lies inside the window, so they
  // cannot be smaller than the click's coordinates within the page.
  EXPECT_EQ(k["click_root"], "(True, True)") << k["click_root"];
  // Typing is one real key per character, each seen by the page.
  EXPECT_EQ(k["type_user"], "('native', True, ['key-press+release a', 'key-press+release B'], 2, ['a'])");
  // Read back from the page: the second letter stayed a capital, so its shift came through.
  EXPECT_EQ(k["user_typed"], R"({"result":"aB"})");
  EXPECT_EQ(k["frame_of"], R"({"result":"html > body > iframe#inner"})");
  // The last False says there is no inputNote. Native input was not tried on an element in a
  // frame, so there is no failure to explain, unlike in the long typing below.
  EXPECT_EQ(k["click_frame"], "(True, 'synthetic', False, False)");
  // What a landed native action answers: its evidence, the secret left out.
  EXPECT_EQ(k["act_shape"], "(9, True, 'key-press+release <redacted>', ['<redacted>'], True)") << k["act"];
  // The button changes the address on pointer down, before the click is complete. The act must
  // still count as a trusted native click, and its answer has to explain that the document stayed
  // the same.
  EXPECT_TRUE(rez::testing::finds(k["click_next"], R"(^\('native', True, 'the page moved from http://127\.0\.0\.1:\d+/form\.html to http://127\.0\.0\.1:\d+/form\.html#step-2 without replacing its document — a history navigation the click caused', \['button-press\+release 1'\]\)$)"))
      << k["click_next"];
  // A point an ancestor paints is never aimed at natively.
  EXPECT_EQ(k["click_wrapped"], "('synthetic', False, False)");
  // The scripted click still did its work: the box is ticked.
  EXPECT_EQ(k["agreed"], R"({"result":true})");
  // What the click is aimed with: the element's HTML without a secret value.
  EXPECT_EQ(k["describe_pw"], R"({"result":[true,false,true,true]})");
  // The user field is no secret, so its value stays in the HTML. This shows that the password
  // check above does not pass merely because values are dropped everywhere.
  EXPECT_EQ(k["describe_user"], R"({"result":true})");
  // The label's ::before layer lies over the checkbox, so a click at that point hits the label.
  // That rules out native input but allows a scripted click, which is why click_wrapped came back
  // as synthetic.
  EXPECT_EQ(k["describe_agree"], R"({"result":[false,true,"hit_via_ancestor"]})");
  // Without a ref there is no element to focus, so ref and focused are None and the key goes to
  // whatever has the focus. Shift alone leaves the fields as they are.
  EXPECT_EQ(k["press_noref"], "(True, None, None, 'Shift', 'native', True)");
  // Typing that cannot go natively is a fill that says why.
  EXPECT_EQ(k["type_long"], "('fill', 'synthetic', False, 'the typing was tried natively first and did not land (4097 "
                            "characters is more than one call will type (the limit is 4096')");
  // One character over the limit of 4096. The fill replaces what was in the field, so the length
  // is 4097 and not 4099 with the two letters typed before.
  EXPECT_EQ(k["user_long"], R"({"result":4097})");
  // The script picks the element named User that is not a textbox; it cannot take the focus, and
  // the fill that follows fails as well. Only the first 139 characters of the note and its ending
  // are compared.
  EXPECT_EQ(k["type_unfocusable"], "(False, 'synthetic', False, \"the keystroke was tried natively first and did "
                                   "not land (the element would not take the page's focus, and a native key goes to whatever the\", True)");
  EXPECT_EQ(k["probe"], "(True, True)");
  // "Ctrl+" names a modifier but no key to press with it, so the act is refused with a reason.
  EXPECT_EQ(k["press_dangling"], "(False, 'bad_key')");
  // Action names are case-sensitive: Click is not click, and the request is rejected outright with
  // 400.
  EXPECT_EQ(k["act_capital"], "400");
  // The page writes Saved after 300 ms and the script waits for saved, so the match ignores case.
  // More than one poll proves that it really waited.
  EXPECT_EQ(k["wait_saved"], "(True, False, True)");
  // Running out of time is an ordinary answer with timedOut set, not an error.
  EXPECT_EQ(k["wait_never"], "(False, True)");
  // A request in flight keeps the page from being idle.
  EXPECT_EQ(k["xhr_idle"], "(False, 1)");
  // The 1 is the request to /slow, which the page server holds for 1.5 s and which is still open
  // after the 300 ms wait for idleness. The True before it says that refs have been handed out on
  // this page.
  EXPECT_EQ(k["status"], R"({"result":["1.1.0","late",true,1,"complete"]})");
  // An object that contains itself cannot become JSON. The script keeps the first 60 characters,
  // which leaves out most of the engine's own wording.
  EXPECT_EQ(k["eval_cycle"], R"({"error":"result is not JSON-serializable: TypeError: JSON.s)");
  // The 300 in the message is the timeoutMs of this request.
  EXPECT_EQ(k["eval_unsettled"], R"({"error":"the script returned a promise that did not settle within 300ms"})");
  // The page tried to send itself to the window's own origin. Its title is still the old one half
  // a second later, so the move was stopped.
  EXPECT_EQ(k["after_own"], R"({"result":"Sign in"})");
  // The same address is also refused when a caller asks for it as a new tab, before any view is
  // opened.
  EXPECT_EQ(k["own"], "400 {\"error\":\"http://localhost:1421/ is the app's own origin (http://localhost:1421) \u2014 the "
                      "built-in browser loads pages nobody vetted and must never be aimed at the window it is painted "
                      "over\"}");
  // By now map, filter, forEach and some throw on this page, so the driver has to manage without
  // the page's versions of them.
  EXPECT_EQ(k["broken_arrays"], "(True, True, True)");
  // The script removed the driver and WeakMap, so the driver is set up anew without it. It still
  // lists the elements, but each ref it cannot mint is null, seen here as None for the first one,
  // and a warning says that act is out of use.
  EXPECT_EQ(k["no_weakmap"], "(True, True, None)");
  // The script keeps 24 characters, just enough to see that a PNG data address begins.
  EXPECT_EQ(k["shot"], R"({"image":"data:image/png)");
  EXPECT_EQ(k["live"], "yes") << w;
  // Searched after the window has stopped, across the whole test folder with its logs, data and
  // home, so a secret written on the way out would be found too.
  EXPECT_EQ(files_holding(dir.path(), "s3cret-88"), std::vector<std::string>{}) << "the typed secret is in a file";
}

// The round against a loopback page server, the window started by
// `start` (a script that leaves the window's pid in $w).
void browser_round(const std::string& extra_env, const std::string& start, const std::string& started) {
  // extra_env goes to run, start has to leave the window's pid in w and, if it started a kivd,
  // that one's pid in k. started is the name of the line that tells the window came up.
  NEED_X();
  REZ_NEED_PROGRAM("python3", "python3");
  rez::testing::TempDir dir;
  // Serves the pages the view loads. The space that ends each prefix closes the path, so /slowly
  // would not match /slow; paths without a case of their own get the form.
  rez::shell::testing::Loopback pages([](const std::string& line, const std::string&) {
    // A request the page's script keeps in flight for a while.
    if (line.starts_with("GET /slow ")) {
      // Longer than the 300 ms idle wait plus the status request after it, so that both still see
      // one open request.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return rez::shell::testing::Reply{"200 OK", "text/plain", "late"};
    }
    // The frame's document holds a single button named Inner, by which the script finds an element
    // inside a frame.
    if (line.starts_with("GET /inner.html "))
      return rez::shell::testing::Reply{"200 OK", "text/html", "<!doctype html><html><body><button>Inner</button></body></html>"};
    return rez::shell::testing::Reply{"200 OK", "text/html", kFormPage};
  });
  const auto port = kf::free_port();
  // start and the round are joined into one shell script, so the round sees the variables start
  // has set. W is the page server's port. At the end the window is stopped, and the kivd too if k
  // is set.
  auto r = run(dir, port, extra_env + " W=" + std::to_string(pages.port()), start + kBrowserRound + R"SH(
stop $w
[ -n "$k" ] && kill -TERM $k && wait $k
)SH");
  // If the window did not come up, the round's many checks are skipped, and the test shows this
  // one failure with the window's log.
  ASSERT_EQ(keyed(r.out)[started], "yes") << r.out << rez::testing::read_file(dir / "w.log");
  expect_browser_round(dir, r);
}

}  // namespace

TEST(DesktopBrowser, AnAgentDrivesAViewOfTheWindowAttachedToKivd) {
  // The script waits for the registration before the round, since a kivd without a window answers
  // browser requests with 409. Here each request goes to kivd first and reaches the view through
  // the attached window.
  browser_round("", R"SH(
start_kivd
"$BIN/rez_zevireru" > "$T/w.log" 2>&1 &
w=$!
wait_for "$T/w.log" "[desktop] registered with kivd on port $P" 25 && echo registered=yes
wait_for "$T/w.log" "[console] registration" 60
)SH", "registered");
}

TEST(DesktopBrowser, AnAgentDrivesAViewOfTheWindowThatServesByItself) {
  // The same round and the same expectations with the window itself answering on the port, so both
  // routes have to give equal results. k stays unset, and no kivd is stopped at the end.
  browser_round("REZ_ATTACH=never", R"SH(
"$BIN/rez_zevireru" > "$T/w.log" 2>&1 &
w=$!
wait_for "$T/w.log" "[console] registration" 90 && echo page=yes
)SH", "page");
}

// The test programs compile in batches: the next file may define its own.
#undef NEED_X
