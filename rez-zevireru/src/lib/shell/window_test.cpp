// The window shell on a real X server: each test starts Xvfb and a private
// D-Bus session itself (xvfb-run, dbus-run-session) and runs either the
// program or rez_shell_probe (the same shell over a fixture page, with an
// "echo" command). The pages write what they find to the console, which
// the shell sends to standard output. xdg-open is a fake on PATH that logs
// what it was asked to open (no browser exists here).
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <map>
#include <sstream>

#include "base/json/parse.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/need.hpp"
#include "base/testing/time_scale.hpp"
#include "lib/shell/test_support.hpp"

namespace fs = std::filesystem;
using rez::shell::testing::Loopback;
using rez::shell::testing::Reply;

namespace {

// The do/while (0) makes both checks one statement, so the macro takes a semicolon like a call.
// Each test has it first, before any folder or server is made.
#define NEED_X()                                                                                  \
  do {                                                                                            \
    REZ_NEED_PROGRAM("xvfb-run", "xvfb");                                                         \
    REZ_NEED_PROGRAM("dbus-run-session", "dbus");                                                 \
  } while (0)

// The lines of the output that start with prefix, without it (the console
// writes "URL:LINE:COLUMN: CONSOLE LOG " before the page's text).
std::vector<std::string> lines_after(const std::string& out, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream in(out);
  // The prefix is looked for anywhere in the line, since the console puts its source position
  // before the page's text: "...: CONSOLE LOG [probe] eval refused" with the prefix "[probe] "
  // gives "eval refused". Order and repeated lines are kept.
  for (std::string line; std::getline(in, line);)
    if (auto at = line.find(prefix); at != std::string::npos) found.push_back(line.substr(at + prefix.size()));
  return found;
}

// "[probe] NAME VALUE" lines as a map.
std::map<std::string, std::string> probe_results(const std::string& out) {
  std::map<std::string, std::string> m;
  // Only the first space splits, so a value may hold spaces itself. A name alone gets an empty
  // value, and a later line of the same name replaces the earlier one; for lines that repeat, such
  // as "event", use lines_after.
  for (const auto& l : lines_after(out, "[probe] ")) {
    const auto sp = l.find(' ');
    m[l.substr(0, sp)] = sp == std::string::npos ? "" : l.substr(sp + 1);
  }
  return m;
}

// The folder the test programs land in, the probe among them: this one's own.
fs::path tests_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Adds TESTS to the script's environment, through which the scripts find the probe and the fake
// notification server. BIN, set by the shared under_x, is where they find the program itself.
rez::testing::Ran under_x(const rez::testing::TempDir& dir, const std::string& script) {
  return rez::shell::testing::under_x(dir, script, "TESTS='" + tests_dir().string() + "'");
}

const char* const kHelpers_window = rez::shell::testing::kScriptHelpers;

// The probe over $T/dist until its page says "[probe] done": `before` runs
// first, `meanwhile` once the probe is started (as $p), `after` before it
// is stopped.
struct ProbeRun {
  // True only when "[probe] done" turned up within the time given; the page writes it after a
  // failure too, so this alone does not mean its checks passed.
  bool finished = false;
  std::string said;  // the script's own output
  std::string out;   // the probe's
};
// For tests whose script does nothing but run the probe and wait; those that start other programs
// or press keys write their own script.
ProbeRun probe_until_done(const rez::testing::TempDir& dir, const std::string& before = "",
                          const std::string& meanwhile = "", int seconds = 90, const std::string& after = "") {
  // Only the echo hangs on wait_for's success: `after` and stop run on a timeout as well, so the
  // probe is ended and its log can still be shown in the failure.
  const std::string script = std::string(kHelpers_window) + before + R"SH(
"$TESTS/rez_shell_probe" "$T/dist" > "$T/out.log" 2>&1 &
p=$!
)SH" + meanwhile + "\nwait_for \"$T/out.log\" \"[probe] done\" " + std::to_string(seconds) +
                             " && echo finished=yes\n" + after + "\nstop $p\n";
  auto r = under_x(dir, script);
  // The log is read once under_x has returned, when the probe has been stopped and has written all
  // it will.
  return ProbeRun{rez::shell::testing::keyed(r.out)["finished"] == "yes", r.out, rez::testing::read_file(dir / "out.log")};
}

using rez::shell::testing::keyed;

}  // namespace

// Runs the real program rather than the probe. The script measures the first window from outside
// with X tools, then starts the program again with a callback address while the first still runs,
// and prints every finding as a name=value line for keyed.
TEST(DesktopWindow, OpensOneWindowWithThePageAndHandsASecondStartToTheFirst) {
  NEED_X();
  rez::testing::TempDir dir;
  // The start line in the log tells that the page runs; only then are the window's size and
  // picture taken. The wait for mimeapps.list comes before the handler query for the same reason:
  // the running program writes that file, and an earlier query would find nothing.
  const std::string script = std::string(kHelpers_window) + R"SH(
"$BIN/rez_zevireru" > "$T/out.log" 2>&1 &
p=$!
wait_for "$T/out.log" "[console] start desktop" 60 && echo started=yes
sleep 1
xwininfo -name "Rez Zevireru" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print "size=" w "x" h}'
xprop -name "Rez Zevireru" WM_NORMAL_HINTS | awk '/minimum size/{print "minimum=" $5 "x" $7}'
import -window root "$T/shot.png" && echo "colours=$(convert "$T/shot.png" -format %k info:)"
entry="$HOME/.local/share/applications/app.mossgate.rez.desktop"
wait_for "$HOME/.config/mimeapps.list" "app.mossgate.rez.desktop" 10
desktop-file-validate "$entry" && echo valid=yes
echo "handler=$(xdg-mime query default x-scheme-handler/app.mossgate.rez)"
t0=$(date +%s%N)
timeout 10 "$BIN/rez_zevireru" 'app.mossgate.rez://auth/callback?x=1' > "$T/second.log" 2>&1
echo "second_status=$?"
echo "second_ms=$(( ($(date +%s%N) - t0) / 1000000 ))"
sleep 0.5
echo "windows=$(windows)"
stop $p
)SH";
  auto r = under_x(dir, script);
  // keyed gives a map in which a missing name reads as an empty string, so a step of the script
  // that failed shows up as a failed comparison below and not as a crash.
  auto k = keyed(r.out);
  EXPECT_EQ(k["started"], "yes") << r.out << rez::testing::read_file(dir / "out.log");
  // Taken from xwininfo's "Width:" and "Height:" lines, joined by awk without spaces so that keyed
  // accepts the line.
  EXPECT_EQ(k["size"], "1440x900") << r.out;
  // xprop prints "program specified minimum size: 900 by 600", whose fifth and seventh words awk
  // picks out.
  EXPECT_EQ(k["minimum"], "900x600") << r.out;
  // The number of different colours in the screenshot: an empty screen has one. If no picture
  // could be taken the name is missing and atoi gives 0, which fails as well.
  EXPECT_GT(std::atoi(k["colours"].c_str()), 1) << "the screenshot is blank";
  EXPECT_EQ(k["valid"], "yes") << r.out;
  // The answer is the name of the desktop entry file, so it shows that the entry is not only valid
  // but also chosen for the address scheme.
  EXPECT_EQ(k["handler"], "app.mossgate.rez.desktop") << r.out;
  // A second start that stayed open would be ended by timeout after 10 seconds and give 124
  // instead of 0.
  EXPECT_EQ(k["second_status"], "0") << r.out << rez::testing::read_file(dir / "second.log");
  EXPECT_LT(std::atoi(k["second_ms"].c_str()), 5000 * rez::testing::kTimeScale);
  // Counted half a second after the second start ended, while the first still runs: 0 would mean
  // the first went away, 2 that the second opened its own.
  EXPECT_EQ(k["windows"], "1") << r.out;
  // 0 means the program took SIGTERM and left in its own way; a process ended by the signal itself
  // would give 128 + 15 = 143.
  EXPECT_EQ(k["stop_status"], "0") << r.out;
  EXPECT_LT(std::atoi(k["stop_ms"].c_str()), 5000 * rez::testing::kTimeScale);
}

// The crash hook is in place once the window is up: a fatal signal leaves
// a crash file in the log folder and a word on standard error, and the
// process still ends by that signal.
TEST(DesktopWindow, ACrashOfTheWindowLeavesItsCrashFile) {
  NEED_X();
  rez::testing::TempDir dir;
  // Only standard error goes to a file here, as that is where the crash message is expected;
  // standard output joins the script's own. The signal is sent after the start line, because
  // before it the crash hook may not be in place.
  const std::string script = std::string(kHelpers_window) + R"SH(
"$BIN/rez_zevireru" 2> "$T/err.log" &
p=$!
wait_for "$T/err.log" "[console] start desktop" 60 && echo started=yes
kill -SEGV $p
wait $p
echo "crash_status=$?"
)SH";
  auto r = under_x(dir, script);
  auto k = keyed(r.out);
  ASSERT_EQ(k["started"], "yes") << r.out << rez::testing::read_file(dir / "err.log");
  // Bash reports a process ended by a signal as 128 plus its number, here 128 + 11 = 139. A hook
  // that wrote its file and then simply exited would give another number.
  EXPECT_EQ(k["crash_status"], std::to_string(128 + SIGSEGV)) << r.out;
  std::vector<fs::path> crashes;
  // The folder lies under the private HOME, so crash files of earlier runs or of the person's own
  // program cannot be counted.
  const fs::path logs = dir / "home/.config/rez-platform/logs";
  for (const auto& e : fs::directory_iterator(logs))
    if (e.path().filename().string().starts_with("crash-")) crashes.push_back(e.path());
  // Has to stop the test when it fails, since the checks below read crashes[0].
  ASSERT_EQ(crashes.size(), 1u) << logs;
  EXPECT_TRUE(rez::testing::matches(crashes[0].filename().string(), R"(crash-\d{13}\.txt)")) << crashes[0];
  const std::string file = rez::testing::read_file(crashes[0]);
  // The sender's process number is part of the text because the signal came from the script's
  // kill. Thread name, thread number and version differ between runs and builds, so the pattern
  // leaves them open and holds the rest fixed, blank lines included.
  EXPECT_TRUE(rez::testing::finds(file, R"(^Rez Zevireru \d+\.\d+\.\d+ \(linux\) crashed\n\nfatal signal SIGSEGV \(11\)\n)"
                                        R"(at thread "[^"\n]*" \(\d+\), sent by process \d+\n\n)"))
      << file;
  const std::string err = rez::testing::read_file(dir / "err.log");
  EXPECT_NE(err.find("Rez Zevireru stopped because of an error:\n\nfatal signal SIGSEGV (11)"), std::string::npos) << err;
  // The path told to the person must be that of the very file found above.
  EXPECT_NE(err.find("Details were saved to:\n" + crashes[0].string()), std::string::npos) << err;
}

namespace {

// The fixture page: the checks run in order and each writes "[probe] NAME
// VALUE"; "[probe] done" ends them.
std::string probe_script(int port) {
  // Runs its checks one after another, as later ones build on earlier ones. An exception skips the
  // rest and is written as "[probe] failed"; "done" follows in either case, so the script does not
  // wait out its time. Objects are written as JSON, which lets the test compare whole answers as
  // text. The text "@PORT@" marks where write_fixture puts the page server's port.
  return R"JS(
const log = (name, value) => console.log("[probe] " + name + " " + (typeof value === "string" ? value : JSON.stringify(value)));
const R = window.__REZ__;
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
async function hex(buffer) {
  const d = new Uint8Array(await crypto.subtle.digest("SHA-256", buffer));
  return [...d].map((b) => b.toString(16).padStart(2, "0")).join("");
}
async function main() {
  log("bridge", typeof R);
  // The policy: an inline script the page did not carry is refused, so is eval.
  const s = document.createElement("script");
  s.textContent = "console.log('[probe] injected ran')";
  document.head.appendChild(s);
  try { eval("1"); log("eval", "allowed"); } catch (e) { log("eval", "refused"); }
  try {
    await WebAssembly.compile(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0]));
    log("wasm", "compiled");
  } catch (e) { log("wasm", "refused " + e); }
  try {
    const r = await fetch("http://127.0.0.1:@PORT@/origin", { method: "POST", body: "x" });
    log("fetch", await r.text());
  } catch (e) { log("fetch", "failed " + e); }

  // Values keep their kinds; a typed array inside becomes its bytes.
  const kinds = await R.invoke("echo", { i: 1, n: -2, f: 1.5, nan: NaN, p: Infinity, m: -Infinity, s: "é",
                                         b: true, z: null, l: [1, "a"], t: new Uint8Array([7, 255]) });
  log("kinds", kinds.kinds);
  log("origin", kinds.origin);
  const raw = await R.invoke("echo", new Uint8Array([1, 2, 3]), { headers: { "x-file-name": "a.txt" } });
  log("raw", { body: raw.body, headers: raw.headers });
  // A dropped file arrives as the body, its name in the header; JSON is refused.
  log("drop", await settle(R.invoke("pty_drop_file", new Uint8Array([104, 105]), { headers: { "x-file-name": "..%2Fhi.txt" } })));
  log("dropjson", await settle(R.invoke("pty_drop_file", { bytes: "aGk=" })));

  // 200 calls at once, one of them 64 MiB: each gets its own answer.
  const big = new Uint8Array(64 << 20);
  for (let i = 0; i < big.length; i += 4096) big[i] = (i / 4096) & 255;
  const want = await hex(big);
  const calls = [];
  for (let i = 0; i < 199; ++i) calls.push(R.invoke("echo", { id: i, delay: (i * 7) % 40 }).then((r) => r.id === i));
  calls.push(R.invoke("echo", big).then((r) => r.body === big.length && r.sha256 === want));
  const answers = await Promise.all(calls);
  log("inflight", answers.filter((x) => x).length);

  // Malformed messages are refused and the bridge goes on.
  const port = window.webkit.messageHandlers.rez;
  const bad = [];
  for (const m of [42, "x", null, {}, { k: "0", c: "echo", a: {} }, { c: "echo" }])
    bad.push(await settle(port.postMessage(m)).then((r) => (r.ok ? JSON.parse(r.ok).err : r.err) || "answered"));
  log("malformed", bad);
  let deep = {};
  for (let i = 0; i < 300; ++i) deep = { d: deep };
  log("deep", await settle(R.invoke("echo", deep)));
  const cycle = {};
  cycle.self = cycle;
  log("cycle", await settle(R.invoke("echo", cycle)));
  log("after", (await R.invoke("echo", { id: "last" })).id);

  // The command table and the grant set.
  const table = [];
  for (const [name, args] of [["CAPABILITIES", {}], ["capabilities ", {}], ["directory_hosts", {}],
                              ["pty_resize", { id: "a", cols: 70000, rows: 1 }], ["pty_resize", { cols: 1, rows: 1 }],
                              ["clipboard_read", {}], ["window:toggle_maximize", {}], ["window:set_title", { title: "x" }],
                              ["webview:create", {}], ["fs:remove", { path: "/tmp" }], ["app:version", {}],
                              ["window:title", {}], ["deep_link:get_current", {}]])
    table.push(await settle(R.invoke(name, args)));
  log("table", table);
  await R.invoke("window:toggle_maximize");

  // Window events reach the page's listeners.
  await R.listen("ping", (e) => log("ping", e.payload));
  await R.invoke("event:emit", { event: "ping", payload: { a: 1 } });
  await R.listen("deep-link://new-url", (e) => log("event", "deep-link://new-url " + JSON.stringify(e.payload)));
  await R.listen("deep-link-received", (e) => log("event", "deep-link-received " + JSON.stringify(e.payload)));
  // A terminal of the window: its output reaches the page's channel as
  // bytes, its exit as the JSON message.
  const term = { text: "", exit: null, kinds: new Set() };
  const onEvent = R.channel((m) => {
    if (m instanceof Uint8Array) {
      term.kinds.add("bytes");
      term.text += new TextDecoder().decode(m);
    } else {
      term.kinds.add(typeof m);
      term.exit = m;
    }
  });
  await R.invoke("pty_spawn", { id: "probe-term", profile: "shell", onEvent });
  await R.invoke("pty_write", { id: "probe-term", data: "echo term-$((20+22)); exit 4\n" });
  for (let i = 0; i < 400 && term.exit === null; ++i) await new Promise((r) => setTimeout(r, 50));
  log("term", { seen: term.text.includes("term-42"), exit: term.exit, kinds: [...term.kinds].sort() });
  await R.invoke("pty_kill", { id: "probe-term" });
  log("listening", "yes");
}
main().catch((e) => log("failed", String(e))).finally(() => log("done", "yes"));
)JS";
}

// Lays out the folder the probe serves: the main page with its script and a frame from the page
// server, and second.html for the extra view. The server must already be listening, as its port is
// written into the files.
void write_fixture(const rez::testing::TempDir& dir, int port) {
  std::string js = probe_script(port);
  // Each round searches from the start again; this ends because the digits put in never contain
  // the marker, whose length is the 6 given to replace.
  for (auto at = js.find("@PORT@"); at != std::string::npos; at = js.find("@PORT@")) js.replace(at, 6, std::to_string(port));
  const std::string p = std::to_string(port);
  // The page has one script from a file and one inline; the inline one reports "carried" to show
  // that a script written in the page itself may run, unlike the one probe.js adds later.
  rez::testing::write_file(dir / "dist/index.html",
                           "<!doctype html><html><head><script type=\"module\" src=\"/assets/probe.js\"></script></head>"
                           "<body><script>console.log('[probe] carried ran')</script>"
                           "<iframe src=\"http://127.0.0.1:" + p + "/frame.html\"></iframe></body></html>");
  rez::testing::write_file(dir / "dist/assets/probe.js", js);
  rez::testing::write_file(dir / "dist/second.html",
                           "<!doctype html><html><body><script type=\"module\" src=\"/assets/second.js\"></script></body></html>");
  // Reports two things, the page-side object and the raw message handler, because a view could
  // lack the first and still reach the second.
  rez::testing::write_file(dir / "dist/assets/second.js",
                           "console.log('[probe] second ' + typeof window.__REZ__ + ' ' + "
                           "typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.rez));");
}

// Served from the page server, so its origin differs from that of the page around it. It looks for
// the raw handler and, if there is one, posts a message with a made-up k; each outcome, no
// handler, an answer or an error, writes its own framepost line.
const char* kFramePage = R"(<!doctype html><html><body><script>
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.rez;
console.log("[probe] frame " + typeof window.__REZ__);
if (h) h.postMessage({ k: "guess", c: "echo", a: {} }).then(
  (r) => console.log("[probe] framepost " + r), (e) => console.log("[probe] framepost error " + e));
else console.log("[probe] framepost none");
</script></body></html>)";

}  // namespace

// One long run of the probe covers the content policy, the values that cross the bridge, the
// command table, a terminal and the handing over of later starts. The page's findings come from
// out.log through probe_results, the script's own from r.out through keyed.
TEST(DesktopWindow, TheBridgeKeepsValuesAnswersEveryCallAndExistsOnlyInTheMainViewAtItsOrigin) {
  NEED_X();
  rez::testing::TempDir dir;
  // Runs on the server's thread, but touches nothing of the test's, so it needs no lock. The space
  // after the path makes the match exact; anything else, the page's POST to /origin included, is
  // answered with "seen".
  Loopback server([](const std::string& line, const std::string&) {
    if (line.starts_with("GET /frame.html ")) return Reply{"200 OK", "text/html", kFramePage};
    return Reply{"200 OK", "text/plain", "seen"};
  });
  // Comes after the server's construction, which is when port() gets its value.
  write_fixture(dir, server.port());
  // The first start has an address of its own and an extra view. The other two begin only after
  // "done", when the page's listeners are set. The last wait looks for a list that closes right
  // after the program's path, which only the third start, the one without an address, produces;
  // once it is there, the second start's events have been written too.
  const std::string script = std::string(kHelpers_window) + R"SH(
"$TESTS/rez_shell_probe" "$T/dist" --view "browser::x=rez://localhost/second.html" 'app.mossgate.rez://first' > "$T/out.log" 2>&1 &
p=$!
wait_for "$T/out.log" "[probe] done" 90 && echo finished=yes
t0=$(date +%s%N)
timeout 10 "$TESTS/rez_shell_probe" "$T/dist" 'app.mossgate.rez://auth/callback?x=1'; echo "second_status=$?"
timeout 10 "$TESTS/rez_shell_probe" "$T/dist"; echo "third_status=$?"
echo "second_ms=$(( ($(date +%s%N) - t0) / 1000000 ))"
wait_for "$T/out.log" "deep-link-received [\"$TESTS/rez_shell_probe\"]" 10
echo "windows=$(windows)"
stop $p
)SH";
  auto r = under_x(dir, script);
  const std::string out = rez::testing::read_file(dir / "out.log");
  auto k = keyed(r.out);
  ASSERT_EQ(k["finished"], "yes") << r.out << out;
  auto p = probe_results(out);
  // An absent name reads as empty, so this holds exactly when the page's main function threw
  // nothing.
  EXPECT_EQ(p["failed"], "") << out;
  EXPECT_EQ(p["bridge"], "object");
  EXPECT_EQ(p["carried"], "ran") << "the page's own inline script carries its hash in the policy";
  // Asks with contains, because reading through [] would add the name and could not tell a missing
  // line from an empty one.
  EXPECT_FALSE(p.contains("injected")) << "an inline script without a hash ran";
  EXPECT_EQ(p["eval"], "refused");
  // Compiling WebAssembly stays allowed while eval is refused; the policy has to keep the two
  // apart.
  EXPECT_EQ(p["wasm"], "compiled");
  // The page can read this answer from another origin because Loopback sends
  // Access-Control-Allow-Origin: * with every reply.
  EXPECT_EQ(p["fetch"], "seen");
  // The line breaks on both sides make this a whole header line. It is found even if Origin comes
  // last, since the recorded head goes on with a blank line and the body "x". With several such
  // requests the last one decides.
  bool origin_seen = false;
  for (const auto& h : server.heads())
    if (h.starts_with("POST /origin ")) origin_seen = h.find("\r\nOrigin: rez://localhost\r\n") != std::string::npos;
  EXPECT_TRUE(origin_seen) << "fetches carry the page's origin";

  // Shows what the native side received: 1 is a uint, -2 an int and 1.5 a float, and NaN and the
  // infinities arrive as such, where plain JSON would turn them into null. The bytes 7 and 255
  // inside the object become two uints.
  EXPECT_EQ(p["kinds"], R"({"i":"uint","n":"int","f":"float","nan":"nan","p":"+inf","m":"-inf","s":"string:é","b":"bool","z":"null","l":["uint","string:a"],"t":["uint","uint"]})");
  EXPECT_EQ(p["origin"], "rez://localhost");
  // An array of bytes passed as the whole argument travels as a raw body, so echo reports its
  // length, 3, and the headers given with it.
  EXPECT_EQ(p["raw"], R"({"body":3,"headers":["x-file-name=a.txt"]})");
  {
    // The ASSERT guards the uses of find("ok") that follow: it gives nothing to read when the drop
    // was refused.
    auto drop = rez::json::parse(p["drop"]);
    ASSERT_TRUE(drop && drop->find("ok")) << p["drop"];
    const std::filesystem::path dropped = drop->find("ok")->as_string();
    // The name sent was "..%2Fhi.txt", a coded "../hi.txt"; only its last part may be left as the
    // name of the file.
    EXPECT_EQ(dropped.filename(), "hi.txt");
    EXPECT_EQ(rez::testing::read_file(dropped), "hi");
    // Deletes whatever lies beside the file as well, so it counts on the shell giving a drop a
    // folder of its own.
    std::filesystem::remove_all(dropped.parent_path());
    EXPECT_EQ(p["dropjson"], R"({"err":"expected the file's bytes as the request body"})");
  }
  // 199 small calls and one of 64 MiB, each counted only if the answer is its own: the small ones
  // compare the id, the big one its length and SHA-256. The delays asked for run out of step with
  // the order of calls (0, 7, 14, 21, 28, 35, then 2), so answers handed out by order of arrival
  // would be noticed.
  EXPECT_EQ(p["inflight"], "200");
  // Two kinds of refusal: 42, "x" and null are not objects and count as malformed, while the three
  // objects lack a k or carry the wrong one, "0", and are told that there is no bridge for them.
  EXPECT_EQ(p["malformed"], R"(["malformed bridge message","malformed bridge message","malformed bridge message","the bridge is not available here","the bridge is not available here","the bridge is not available here"])");
  // The page nests 300 objects inside each other, beyond what the bridge takes.
  EXPECT_EQ(p["deep"], R"({"err":"the arguments nest too deeply"})");
  // An object that holds itself has no bottom, so it meets the same limit instead of looping for
  // ever.
  EXPECT_EQ(p["cycle"], R"({"err":"the arguments nest too deeply"})");
  // An ordinary call after all the refused ones shows that the bridge still answers.
  EXPECT_EQ(p["after"], "last");
  // One entry for each of the page's 13 calls, in their order. Names must match exactly: other
  // case or a trailing space makes a command unknown. 70000 columns exceed 65535, and the second
  // pty_resize has no id. "Not allowed" is a different answer from "unknown command". The version
  // is written out here and has to change along with the program's. The last entry is the address
  // the first start was given.
  EXPECT_EQ(p["table"],
            R"([{"err":"unknown command CAPABILITIES"},{"err":"unknown command capabilities "},{"err":"unknown command directory_hosts"},)"
            R"({"err":"pty_resize: argument cols must be an integer from 0 to 65535"},{"err":"pty_resize: missing argument id"},)"
            R"({"err":"the system clipboard is not reachable from here"},{"ok":null},{"err":"not allowed: window:set_title"},)"
            R"({"err":"not allowed: webview:create"},{"err":"not allowed: fs:remove"},{"ok":"0.5.4"},{"ok":"Rez Zevireru"},)"
            R"({"ok":["app.mossgate.rez://first"]}])");
  // The page sent this event itself, so it proves the way from event:emit back to a listener.
  EXPECT_EQ(p["ping"], R"({"a":1})");
  // The page typed term-$((20+22)), so "term-42" can only be the shell's output and not the echo
  // of what was typed. The code 4 comes from the "exit 4" after it. The page waits for the exit at
  // most 400 times 50 ms, 20 seconds.
  EXPECT_EQ(p["term"], R"({"seen":true,"exit":{"kind":"exit","code":4},"kinds":["bytes","object"]})") << out;

  // No bridge in a foreign frame or in another web view.
  EXPECT_EQ(p["frame"], "undefined");
  // Either there is no handler in the frame at all, or its message is refused; both keep the frame
  // out.
  EXPECT_TRUE(p["framepost"] == "none" || p["framepost"] == R"({"err":"the bridge is not available here"})") << p["framepost"];
  // The first word is the type of the page-side object, the second that of the raw handler; the
  // other view must have neither.
  EXPECT_EQ(p["second"], "undefined undefined");

  // A second start hands over its arguments and ends; the first keeps its one window.
  EXPECT_EQ(k["second_status"], "0") << r.out;
  EXPECT_EQ(k["third_status"], "0") << r.out;
  // Covers both later starts together, each of which timeout would end after 10 seconds.
  EXPECT_LT(std::atoi(k["second_ms"].c_str()), 10000);
  // Read as a list, since the same names come more than once and their order matters.
  const auto events = lines_after(out, "[probe] event ");
  const std::string probe = (tests_dir() / "rez_shell_probe").string();
  // The second start gives two events: the address alone, then its whole command line. The third
  // has no address, so only its command line arrives. The first start's own address appears in no
  // event; the page got it through deep_link:get_current.
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"(deep-link://new-url ["app.mossgate.rez://auth/callback?x=1"])",
                        R"(deep-link-received [")" + probe + R"(","app.mossgate.rez://auth/callback?x=1"])",
                        R"(deep-link-received [")" + probe + R"("])"}))
      << out;
  // The callback reached the sign-in once, though handed over twice.
  EXPECT_EQ(lines_after(out, "[sign-in] "), std::vector<std::string>{"app.mossgate.rez://auth/callback?x=1"}) << out;
  EXPECT_EQ(k["windows"], "1") << r.out;
  // Asked of a probe that has had a terminal, a second view and two handed-over starts, which must
  // not keep it from ending in order.
  EXPECT_EQ(k["stop_status"], "0") << r.out;
  EXPECT_LT(std::atoi(k["stop_ms"].c_str()), 5000);
}

// The page tries four ways out of its origin: two window.open calls, a click on a link and a
// change of location. The test then compares what came back to the view with what reached the fake
// xdg-open.
TEST(DesktopWindow, TheMainViewNeverLeavesItsOriginLinksGoToTheSystemsHandler) {
  NEED_X();
  rez::testing::TempDir dir;
  rez::testing::write_file(dir / "dist/index.html",
                           "<!doctype html><html><body><a id=\"a\" href=\"https://example.com/link\">x</a>"
                           "<script type=\"module\" src=\"/assets/nav.js\"></script></body></html>");
  // The session storage tells the first load from the one after the scripted navigation, and only
  // the second load writes "done". If the page is neither replaced nor loaded again, "stayed" is
  // written after 3 seconds and the run ends without finishing, which leaves a trace in the log.
  rez::testing::write_file(dir / "dist/assets/nav.js", R"JS(
const log = (n, v) => console.log("[probe] " + n + " " + v);
if (sessionStorage.getItem("ran")) {
  log("again", location.href);
  log("done", "yes");
} else {
  sessionStorage.setItem("ran", "1");
  window.open("https://example.com/opened");
  window.open("file:///etc/passwd");
  document.getElementById("a").click();
  setTimeout(() => { location.href = "https://example.com/scripted"; }, 300);
  setTimeout(() => log("stayed", location.href), 3000);
}
)JS");
  // The half second after "done" lets the fake xdg-open, a process of its own for each address,
  // finish its line before the probe is stopped.
  const ProbeRun run = probe_until_done(dir, "", "", 90, "sleep 0.5");
  const std::string& out = run.out;
  ASSERT_TRUE(run.finished) << run.said << out;
  // A scripted navigation elsewhere brings the program's page back.
  EXPECT_EQ(probe_results(out)["again"], "rez://localhost/index.html") << out;
  // Only what the opener's scope admits reaches the system's handler.
  auto opened = rez::testing::read_lines(dir / "opened.log");
  // Those processes may write in any order, so the list is sorted before it is compared.
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/link", "https://example.com/opened",
                                              "https://example.com/scripted"}));
}

// The page makes a fixed series of calls, each settled before the next, and writes all answers as
// one list. An answer is therefore known only by its place: a call added to the page needs its
// answer at the same place in the expected text.
TEST(DesktopWindow, TheShellsOperationsReadTheWindowTouchOnlyChosenFilesAndNotify) {
  NEED_X();
  rez::testing::TempDir dir;
  rez::testing::write_file(dir / "dist/index.html",
                           "<!doctype html><html><body><script type=\"module\" src=\"/assets/ops.js\"></script></body></html>");
  // The last five calls use the number image:new gave: read the image, close it, and ask again to
  // see that it is gone. settle turns a refusal into a value, so one refused call does not end the
  // series.
  rez::testing::write_file(dir / "dist/assets/ops.js", R"JS(
const R = window.__REZ__;
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
async function main() {
  const home = await R.invoke("path:resolve_directory", { directory: 21 });
  const calls = [["window:inner_size"], ["window:outer_size"], ["window:scale_factor"], ["window:is_maximized"],
    ["window:is_resizable"], ["window:is_decorated"], ["window:get_all_windows"], ["webview:get_all_webviews"],
    ["webview:webview_size"], ["app:name"], ["app:identifier"], ["path:join", { paths: ["/a", "b", "../c"] }],
    ["path:basename", { path: "/x/y.txt", ext: ".txt" }], ["path:extname", { path: "/x/y.tar.gz" }],
    ["path:dirname", { path: "/x/y.txt" }], ["path:is_absolute", { path: "x" }],
    ["fs:write_text_file", { path: home + "/x.txt", data: "hi" }], ["fs:write_file", { path: home + "/x.bin", data: [1] }],
    ["fs:mkdir", { path: home + "/d" }], ["fs:read_text_file", { path: "/etc/hostname" }], ["fs:exists", { path: home }],
    ["notification:is_permission_granted"], ["notification:notify", { title: "Build done", body: "all green" }],
    ["notification:get_active"], ["notification:cancel", {}], ["notification:get_active"],
    ["tray:new", {}], ["window:set_size", {}], ["image:from_path", { path: home + "/pic.png" }],
    ["image:new", { rgba: [1, 2, 3, 4, 5, 6, 7, 8], width: 2, height: 1 }]];
  const out = [];
  // The notification is withdrawn at once, before the server has answered
  // its send: it is closed all the same.
  for (const [name, args] of calls) out.push(await settle(R.invoke(name, args)));
  const rid = out[out.length - 1].ok;
  out.push(await settle(R.invoke("image:size", { rid })), await settle(R.invoke("image:rgba", { rid })),
           await settle(R.invoke("resources:close", { rid })), await settle(R.invoke("image:size", { rid })),
           await settle(R.invoke("image:from_bytes", { bytes: [1, 2, 3] })));
  console.log("[probe] home " + home);
  console.log("[probe] ops " + JSON.stringify(out));
}
main().catch((e) => console.log("[probe] failed " + e)).finally(() => console.log("[probe] done yes"));
)JS");
  // The notification server must be ready before the probe starts, or the notification would have
  // nobody to take it. The wait for "close" comes before stop, because ending the probe too early
  // could cut the withdrawal off.
  const std::string script = std::string(kHelpers_window) + R"SH(
convert -size 3x2 xc:red "$HOME/pic.png"
"$TESTS/rez_fake_notifications" "$T/notes.log" &
n=$!
wait_for "$T/notes.log" "ready" 20
"$TESTS/rez_shell_probe" "$T/dist" > "$T/out.log" 2>&1 &
p=$!
wait_for "$T/out.log" "[probe] done" 90 && echo finished=yes
wait_for "$T/notes.log" "close" 5
stop $p
kill $n
)SH";
  auto r = under_x(dir, script);
  const std::string out = rez::testing::read_file(dir / "out.log");
  ASSERT_EQ(keyed(r.out)["finished"], "yes") << r.out << out;
  auto p = probe_results(out);
  // The directory number the page asks for must lead to the private HOME, under which the later
  // paths are built.
  EXPECT_EQ(p["home"], (dir / "home").string());
  const std::string unreadable = "the image could not be read: ";
  // Compares only up to the end of the fixed words, as the reason after them is left open. If they
  // are missing, find gives npos and adding their length, 29, wraps round to 28; the short piece
  // left then cannot equal the expected text. Inner and outer size agree because no window manager
  // runs to add a frame. join resolves "/a", "b", "../c" to "/a/c", and extname takes only "gz" of
  // "y.tar.gz".
  EXPECT_EQ(p["ops"].substr(0, p["ops"].find(unreadable) + unreadable.size()),
            R"([{"ok":{"width":1440,"height":900}},{"ok":{"width":1440,"height":900}},{"ok":1},{"ok":false},)"
            R"({"ok":true},{"ok":true},{"ok":["main"]},{"ok":[{"label":"main","windowLabel":"main"}]},)"
            R"({"ok":{"width":1440,"height":900}},{"ok":"Rez Zevireru"},{"ok":"app.mossgate.rez"},{"ok":"/a/c"},)"
            R"({"ok":"y"},{"ok":"gz"},{"ok":"/x"},{"ok":false},)"
            R"({"err":"not allowed: fs:write_text_file"},{"err":"not allowed: fs:write_file"},{"err":"not allowed: fs:mkdir"},)"
            R"({"err":"not allowed: fs:read_text_file"},{"err":"not allowed: fs:exists"},)"
            R"({"ok":true},{"ok":null},{"ok":[{"title":"Build done","body":"all green","id":"1"}]},{"ok":null},{"ok":[]},)"
            R"({"err":"no system tray is available on this desktop"},{"err":"not allowed: window:set_size"},)"
            R"({"err":"not allowed: image:from_path"},{"ok":2},)"
            R"({"ok":{"width":2,"height":1}},{"ok":[1,2,3,4,5,6,7,8]},{"ok":null},{"err":"no such image"},)"
            R"({"err":"the image could not be read: )")
      << out;
  // Looks at the disk as well: a refusal that had written the file first would pass the comparison
  // above.
  EXPECT_FALSE(fs::exists(dir / "home/x.txt"));
  // What the desktop's notification server was asked (the stand-in's log).
  const std::string notes = rez::testing::read_file(dir / "notes.log");
  // The close line must directly follow the notification's own. The page cancels right after
  // sending, so this also holds the case where the withdrawal comes before the server's answer
  // with its number.
  EXPECT_NE(notes.find("|Build done|all green\nclose "), std::string::npos) << notes;
}

// The page asks for the same kinds of file access before and after the person has chosen a path,
// so the answers show what the choice opens up and what stays closed.
TEST(DesktopWindow, FilesAreWrittenOnlyWhereThePersonChoseInTheSaveDialog) {
  NEED_X();
  // xdotool plays the person. The script finds each dialog by its exact title, so the titles
  // "Save" and "Ask" in the page and in the press calls must stay the same. It looks for the
  // window up to 150 times at 0.2 seconds, 30 seconds in all, and presses the key at most five
  // times.
  REZ_NEED_PROGRAM("xdotool", "xdotool");
  rez::testing::TempDir dir;
  rez::testing::write_file(dir / "dist/index.html",
                           "<!doctype html><html><body><script type=\"module\" src=\"/assets/d.js\"></script></body></html>");
  // The "asking" lines are the script's signal to press a key, so each has to be written before
  // the call that opens its dialog; that call does not return until the dialog is closed.
  rez::testing::write_file(dir / "dist/assets/d.js", R"JS(
const R = window.__REZ__;
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
// A 1 x 1 PNG.
const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
async function main() {
  const home = await R.invoke("path:resolve_directory", { directory: 21 });
  const out = [await settle(R.invoke("fs:write_text_file", { path: home + "/out.txt", data: "early" }))];
  console.log("[probe] asking save");
  const chosen = await R.invoke("dialog:save", { defaultPath: home + "/out.txt", title: "Save" });
  out.push(chosen === home + "/out.txt");
  out.push(await settle(R.invoke("fs:write_text_file", { path: chosen, data: "exported" })));
  out.push(await settle(R.invoke("fs:read_text_file", { path: chosen })));
  out.push(await settle(R.invoke("fs:write_text_file", { path: home + "/other.txt", data: "x" })));
  // A chosen path is also where images may be read from; the picture
  // beside it is not.
  const png = Array.from(atob(PNG), (c) => c.charCodeAt(0));
  out.push(await settle(R.invoke("fs:write_file", { path: chosen, data: png })));
  const rid = await settle(R.invoke("image:from_path", { path: home + "/sub/../out.txt" }));
  out.push(rid.ok ? await settle(R.invoke("image:size", { rid: rid.ok })) : rid);
  out.push(await settle(R.invoke("image:from_path", { path: home + "/pic.png" })));
  out.push(await settle(R.invoke("fs:write_text_file", { path: home + "/sub/../out.txt", data: "same file" })));
  console.log("[probe] asking message");
  out.push(await settle(R.invoke("dialog:message", { message: "Proceed?", title: "Ask", okLabel: "Yes", cancelLabel: "No" })));
  console.log("[probe] results " + JSON.stringify(out));
}
main().catch((e) => console.log("[probe] failed " + e)).finally(() => console.log("[probe] done yes"));
)JS");
  // The person's part: Enter in the save dialog (its proposed name), Escape
  // in the message box.
  const std::string script = std::string(kHelpers_window) + R"SH(
# Waits for the dialog's window (a loaded machine maps it late), presses the
# key, and presses again while the dialog is still shown (a key sent before
# the dialog took focus is lost).
press() {
  local w="" i=0 k=0
  while [ -z "$w" ] && [ $i -lt 150 ]; do sleep 0.2; w=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1); i=$((i+1)); done
  [ -n "$w" ] || { echo "no window $1"; return 1; }
  while [ $k -lt 5 ]; do
    sleep 0.5; xdotool windowfocus --sync "$w" 2>/dev/null; sleep 0.3; xdotool key "$2"
    i=0; while [ $i -lt 15 ] && xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1; do sleep 0.2; i=$((i+1)); done
    xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1 || return 0
    k=$((k+1))
  done
}
convert -size 3x2 xc:red "$HOME/pic.png"
"$TESTS/rez_shell_probe" "$T/dist" > "$T/out.log" 2>&1 &
p=$!
wait_for "$T/out.log" "[probe] asking save" 90 && press Save Return
wait_for "$T/out.log" "[probe] asking message" 60 && press Ask Escape
wait_for "$T/out.log" "[probe] done" 60 && echo finished=yes
stop $p
)SH";
  // What the script itself prints, "no window Save" for instance, ends up in r.out and is shown
  // when the run does not finish.
  auto r = under_x(dir, script);
  const std::string out = rez::testing::read_file(dir / "out.log");
  ASSERT_EQ(keyed(r.out)["finished"], "yes") << r.out << out;
  // In order: the write before the dialog is refused; Enter returns the proposed path; writing and
  // reading there work; another name in the same folder is refused; the PNG written to the chosen
  // path is read as a 1 x 1 image although its name ends in .txt; the picture beside it is
  // refused; the path through "sub/.." is taken as the chosen file, though no folder "sub" was
  // made; and Escape answers the message box with false.
  EXPECT_EQ(probe_results(out)["results"],
            R"([{"err":"not allowed: fs:write_text_file"},true,{"ok":null},{"ok":"exported"},)"
            R"({"err":"not allowed: fs:write_text_file"},{"ok":null},{"ok":{"width":1,"height":1}},)"
            R"({"err":"not allowed: image:from_path"},{"ok":null},{"ok":false}])")
      << out;
  // The write through "sub/.." came last, so its text must have replaced the PNG in the same file.
  EXPECT_EQ(rez::testing::read_file(dir / "home/out.txt"), "same file");
  EXPECT_FALSE(fs::exists(dir / "home/other.txt"));
}

// The page builds a menu, changes it and makes it the window's; then real mouse clicks take an
// item, and the page's listener must hear of it.
TEST(DesktopWindow, TheMenuThePageBuildsIsTheWindowsMenuAndItsItemsReachThePage) {
  NEED_X();
  // The clicks go to fixed points: 20,10 lies on the menu bar's first entry and 40,38 on the first
  // item below it. A menu bar of another height, or another item before "Open", moves the targets.
  REZ_NEED_PROGRAM("xdotool", "xdotool");
  rez::testing::TempDir dir;
  rez::testing::write_file(dir / "dist/index.html",
                           "<!doctype html><html><body><script type=\"module\" src=\"/assets/m.js\"></script></body></html>");
  // The listener is set first, before there is a menu to click. The page writes "ready" and no
  // "done", for it still has to stay and hear the click; the script waits for "ready", then for
  // "activated".
  rez::testing::write_file(dir / "dist/assets/m.js", R"JS(
const R = window.__REZ__;
const log = (n, v) => console.log("[probe] " + n + " " + JSON.stringify(v));
async function main() {
  await R.listen("menu", (e) => log("activated", e.payload));
  const [rid] = await R.invoke("menu:new", { kind: "Menu", options: { items: [
    { kind: "Submenu", id: "file", text: "File", items: [{ kind: "MenuItem", id: "open", text: "Open" },
                                                          { kind: "Check", id: "wrap", text: "Wrap", checked: true }] }] } });
  const top = await R.invoke("menu:items", { rid });
  log("top", top.map((i) => [i.id, i.kind, i.text]));
  const open = await R.invoke("menu:get", { rid: top[0].rid, id: "open" });
  await R.invoke("menu:set_text", { rid: open.rid, text: "Open…" });
  const wrap = await R.invoke("menu:get", { rid: top[0].rid, id: "wrap" });
  log("item", [await R.invoke("menu:text", { rid: open.rid }), await R.invoke("menu:is_checked", { rid: wrap.rid }),
               await R.invoke("menu:get", { rid: top[0].rid, id: "none" })]);
  await R.invoke("menu:set_as_window_menu", { rid });
  log("size", await R.invoke("window:inner_size"));
  log("ready", true);
}
main().catch((e) => log("failed", String(e)));
)JS");
  // The person opens the menu bar's first menu and takes its first item.
  const std::string script = std::string(kHelpers_window) + R"SH(
"$TESTS/rez_shell_probe" "$T/dist" > "$T/out.log" 2>&1 &
p=$!
wait_for "$T/out.log" "[probe] ready" 90 && echo ready=yes
sleep 1
w=$(xdotool search --name '^Rez Zevireru$' | head -1)
xdotool mousemove --window "$w" 20 10 click 1; sleep 0.7; xdotool mousemove --window "$w" 40 38 click 1
wait_for "$T/out.log" "[probe] activated" 10
stop $p
)SH";
  auto r = under_x(dir, script);
  const std::string out = rez::testing::read_file(dir / "out.log");
  ASSERT_EQ(keyed(r.out)["ready"], "yes") << r.out << out;
  auto p = probe_results(out);
  EXPECT_EQ(p["failed"], "");
  // Only the top level is listed: the submenu's two items are reached through menu:get with the
  // submenu's own number.
  EXPECT_EQ(p["top"], R"([["file","Submenu","File"]])");
  // The text is the changed one, not the one the menu was built with; the check mark is as given;
  // and an id that does not exist gives null rather than an error.
  EXPECT_EQ(p["item"], R"(["Open…",true,null])");
  // Asked after the menu was set: the menu bar takes nothing off the size the page is told.
  EXPECT_EQ(p["size"], R"({"width":1440,"height":900})");
  // An empty value here means the clicks missed the item or the activation never reached the page;
  // the log printed with it helps to tell which.
  EXPECT_EQ(p["activated"], R"({"id":"open"})") << out;
}

namespace {

// A stand-in for the desktop's status-notifier watcher and host (no panel
// runs under Xvfb): it owns the watcher's name, says a host is registered
// and logs every item that registers.
const char* kWatcher = R"PY(
import sys, dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
log = open(sys.argv[1], "a", buffering=1)
IFACE = "org.kde.StatusNotifierWatcher"
class Watcher(dbus.service.Object):
    items = []
    @dbus.service.method(IFACE, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, path, sender=None):
        log.write("registered %s %s\n" % (sender, path))
        self.items.append(sender + path)
        self.StatusNotifierItemRegistered(sender + path)
    @dbus.service.method(IFACE, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass
    @dbus.service.signal(IFACE, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass
    def props(self):
        return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0)}
    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        return self.props()[name]
    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self.props()
bus = dbus.SessionBus()
name = dbus.service.BusName(IFACE, bus)
watcher = Watcher(bus, "/StatusNotifierWatcher")
log.write("ready\n")
GLib.MainLoop().run()
)PY";

}  // namespace

// Under a status-notifier host the tray's icons are items on the session
// bus: what the page set is what the host reads from them.
TEST(DesktopWindow, TrayIconsAreStatusNotifierItemsWhereAHostRuns) {
  NEED_X();
  // Names /usr/bin/python3 in full because the script starts the watcher with that same
  // interpreter; another python3 on PATH might lack the two modules.
  REZ_NEED(std::system("/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null") == 0, "python3's dbus and gi",
           "the Debian packages python3-dbus and python3-gi");
  REZ_NEED_PROGRAM("gdbus", "libglib2.0-bin");
  rez::testing::TempDir dir;
  // The watcher is run from a file with the log's path as its argument; it writes "ready" once it
  // owns its name on the bus.
  rez::testing::write_file(dir / "watcher.py", kWatcher);
  rez::testing::write_file(dir / "dist/index.html",
                           "<!doctype html><html><body><script type=\"module\" src=\"/assets/t.js\"></script></body></html>");
  // Makes the icon "main" with a menu, changes it, and makes and removes a second icon, "gone".
  // The menu's text is changed last, after the icon has taken the menu, to see whether the change
  // still shows.
  rez::testing::write_file(dir / "dist/assets/t.js", R"JS(
const R = window.__REZ__;
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
async function main() {
  const home = await R.invoke("path:resolve_directory", { directory: 21 });
  const [menu] = await R.invoke("menu:new", { kind: "Menu", options: { items: [{ kind: "MenuItem", id: "open", text: "Open" }] } });
  const image = await R.invoke("image:new", { rgba: [255, 0, 0, 255, 0, 0, 255, 255], width: 2, height: 1 });
  const made = await R.invoke("tray:new", { options: { id: "main", title: "Rez", tooltip: "Rez Zevireru", menu: [menu, "Menu"] } });
  const rid = made[0];
  const out = [made[1], (await R.invoke("tray:get_by_id", { id: "main" })) === rid];
  for (const [name, args] of [
      ["tray:new", { options: { id: "main" } }], ["tray:get_by_id", { id: "none" }],
      ["tray:set_icon", { rid, icon: image }], ["tray:set_icon", { rid, icon: home + "/pic.png" }],
      ["tray:set_icon", { rid, icon: [1, 2, 3] }], ["tray:set_temp_dir_path", { rid, path: home }],
      ["tray:set_title", { rid, title: "Rez 2" }], ["tray:set_visible", { rid, visible: false }],
      ["tray:set_tooltip", { rid: 999, tooltip: "x" }], ["tray:new", { options: { id: "gone" } }],
      ["tray:remove_by_id", { id: "gone" }], ["tray:get_by_id", { id: "gone" }]])
    out.push(await settle(R.invoke(name, args)));
  // The menu shown is the menu as it stands.
  const open = await R.invoke("menu:get", { rid: menu, id: "open" });
  await R.invoke("menu:set_text", { rid: open.rid, text: "Open…" });
  console.log("[probe] results " + JSON.stringify(out));
}
main().catch((e) => console.log("[probe] failed " + e)).finally(() => console.log("[probe] done yes"));
)JS");
  // The runtime folder is a private one, so the icon files counted at the end are this probe's
  // alone. The watcher must be ready before the probe starts, for the icon to find a host. The
  // first "registered" line gives the bus name and path to ask; the item's properties then lead on
  // to its menu, read whole from the root (0) to any depth (-1), and to its icon file.
  const std::string script = std::string(kHelpers_window) + R"SH(
export XDG_RUNTIME_DIR="$T/run"; mkdir -m 700 "$XDG_RUNTIME_DIR"
convert -size 3x2 xc:red "$HOME/pic.png"
/usr/bin/python3 "$T/watcher.py" "$T/tray.log" &
w=$!
wait_for "$T/tray.log" "ready" 20
"$TESTS/rez_shell_probe" "$T/dist" > "$T/out.log" 2>&1 &
p=$!
wait_for "$T/out.log" "[probe] done" 90 && echo finished=yes
sleep 0.5
read -r _ sender path < <(grep '^registered' "$T/tray.log" | head -1)
item=$(gdbus call --session --dest "$sender" --object-path "$path" --method org.freedesktop.DBus.Properties.GetAll org.kde.StatusNotifierItem)
echo "$item" > "$T/item.txt"
menu=$(echo "$item" | sed -n "s/.*'Menu': <objectpath '\([^']*\)'>.*/\1/p")
gdbus call --session --dest "$sender" --object-path "$menu" --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' > "$T/menu.txt" 2>&1
icon=$(echo "$item" | sed -n "s/.*'IconName': <'\([^']*\)'>.*/\1/p")
echo "icon_size=$(identify -format '%wx%h' "$icon")"
echo "icons=$(ls "$XDG_RUNTIME_DIR/app.mossgate.rez/tray" | wc -l)"
stop $p
kill $w
)SH";
  auto r = under_x(dir, script);
  const std::string out = rez::testing::read_file(dir / "out.log");
  auto k = keyed(r.out);
  ASSERT_EQ(k["finished"], "yes") << r.out << out;
  using rez::testing::quote;
  // A pattern is needed for two parts that are left open: the reason why the image could not be
  // read and the number of the second icon. quote keeps brackets and braces in the rest from being
  // taken as pattern signs. The two allowed set_icon forms differ: raw bytes are tried and fail to
  // decode, while a path is refused outright.
  EXPECT_TRUE(rez::testing::matches(
      probe_results(out)["results"],
      quote(R"(["main",true,{"err":"a tray icon with the id main exists already"},{"ok":null},{"ok":null},)"
            R"({"err":"not allowed: tray:set_icon"},{"err":"the image could not be read: )") +
          R"([^"]+)" +
          quote(R"("},{"err":"not allowed: tray:set_temp_dir_path"},{"ok":null},{"ok":null},)"
                R"({"err":"no such tray icon"},{"ok":[)") +
          R"(\d+)" + quote(R"(,"gone"]},{"ok":null},{"ok":null}])")))
      << out;
  const std::string log = rez::testing::read_file(dir / "tray.log");
  const std::string item = rez::testing::read_file(dir / "item.txt");
  const std::string menu = rez::testing::read_file(dir / "menu.txt");
  // The title given at creation was "Rez"; the host must see the later one.
  EXPECT_TRUE(rez::testing::finds(item, R"('Title': <'Rez 2'>)")) << item;
  // Comes from tray:set_visible with false: the item stays on the bus and is only marked as not to
  // be shown.
  EXPECT_TRUE(rez::testing::finds(item, R"('Status': <'Passive'>)")) << item;
  // Still the tooltip from creation, since the only later tray:set_tooltip named an icon that does
  // not exist.
  EXPECT_TRUE(rez::testing::finds(item, R"('IconAccessibleDesc': <'Rez Zevireru'>)")) << item;
  EXPECT_TRUE(rez::testing::finds(item, R"('XAyatanaLabel': <'Rez 2'>)")) << item;
  // The text was changed through the menu's item, not through the tray, so the exported menu must
  // follow the live one.
  EXPECT_NE(menu.find("'label': <'Open…'>"), std::string::npos) << menu;
  // The image the page made is the icon; the previous file is gone.
  EXPECT_EQ(k["icon_size"], "2x1") << r.out << item;
  // One file, although the icon was set during the run and a second tray icon came and went.
  EXPECT_EQ(k["icons"], "1") << r.out;
  // The first item that registered is the icon the page made first (the
  // library registers an item again when its menu changes; the icon removed
  // at once may never have registered).
  const auto registered = lines_after(log, "registered ");
  // Must stop the test when it fails, as the next line reads the first entry.
  ASSERT_FALSE(registered.empty()) << log;
  // Only the end is compared, because the line begins with the sender's bus name, which the bus
  // hands out anew on each run.
  EXPECT_TRUE(registered[0].ends_with("/NotificationItem/app_mossgate_rez_tray4")) << log;
}


// A browser view's life on the real shell, driven by the page's commands:
// opened inside the window, aimed at another page, moved and resized,
// hidden, shown and closed. The view's own page reports what it is given
// (its size and visibility) to the page server.
TEST(DesktopWindow, ABrowserViewIsOpenedReAimedMovedHiddenShownAndClosed) {
  NEED_X();
  rez::testing::TempDir dir;
  // The view's page is told which load it is by n in its address and sends n back in each report,
  // so reports of the first and second page can be told apart. The match has no space after the
  // path, since the query follows it; each report is answered with "ok", and Loopback keeps its
  // request line.
  Loopback server([](const std::string& line, const std::string&) {
    if (line.starts_with("GET /view.html"))
      return Reply{"200 OK", "text/html", R"(<!doctype html><html><body><script>
const n = new URLSearchParams(location.search).get("n");
const tell = (what) => fetch("/seen?n=" + n + "&what=" + what + "&w=" + innerWidth + "&h=" + innerHeight +
                             "&v=" + document.visibilityState).catch(() => {});
addEventListener("load", () => tell("load"));
addEventListener("resize", () => tell("resize"));
document.addEventListener("visibilitychange", () => tell("visibility"));
</script></body></html>)"};
    return Reply{"200 OK", "text/plain", "ok"};
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  rez::testing::write_file(dir / "dist/index.html",
                           "<!doctype html><html><body><script type=\"module\" src=\"/assets/views.js\"></script></body></html>");
  // Each step waits after its command, which gives the view time to load or change and its page
  // time to report before the next command alters it again. settle turns an undefined answer into
  // null, because JSON would otherwise leave the "ok" out.
  rez::testing::write_file(dir / "dist/assets/views.js", R"JS(
const R = window.__REZ__;
const log = (n, v) => console.log("[probe] " + n + " " + JSON.stringify(v));
const settle = (p) => p.then((v) => ({ ok: v === undefined ? null : v }), (e) => ({ err: String(e && e.message || e) }));
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const base = ")JS" + base + R"JS(";
const step = async (name, cmd, args, ms) => { log(name, await settle(R.invoke(cmd, args))); await pause(ms); };
async function main() {
  await step("open", "browser_open", { label: "v1", url: base + "/view.html?n=1", x: 10, y: 20, width: 300, height: 200 }, 1500);
  await step("url1", "browser_url", { label: "v1" }, 0);
  await step("reaim", "browser_open", { label: "v1", url: base + "/view.html?n=2", x: 10, y: 20, width: 300, height: 200 }, 1500);
  await step("url2", "browser_url", { label: "v1" }, 0);
  await step("move", "browser_set_bounds", { label: "v1", x: 0, y: 0, width: 500, height: 260 }, 1000);
  await step("hide", "browser_hide", { label: "v1" }, 1000);
  await step("show", "browser_show", { label: "v1" }, 1000);
  await step("close", "browser_close", { label: "v1" }, 300);
  await step("url3", "browser_url", { label: "v1" }, 0);
  await step("close_again", "browser_close", { label: "v1" }, 0);
  await step("move_gone", "browser_set_bounds", { label: "v1", x: 0, y: 0, width: 500, height: 260 }, 0);
}
main().catch((e) => log("failed", String(e))).finally(() => log("done", "yes"));
)JS");
  // Needs nothing besides the probe and the page server, which runs in this process and outlives
  // the probe.
  const ProbeRun run = probe_until_done(dir);
  const std::string& out = run.out;
  ASSERT_TRUE(run.finished) << run.said << out;
  auto got = probe_results(out);
  EXPECT_EQ(got["open"], R"({"ok":null})") << out;
  // The query is part of the answer, so n=1 here and n=2 below show that the address really
  // changed.
  EXPECT_EQ(got["url1"], "{\"ok\":\"" + base + "/view.html?n=1\"}");
  // Opening a label that is already open is no error: the same view goes to the new address.
  EXPECT_EQ(got["reaim"], R"({"ok":null})");
  EXPECT_EQ(got["url2"], "{\"ok\":\"" + base + "/view.html?n=2\"}");
  EXPECT_EQ(got["move"], R"({"ok":null})");
  EXPECT_EQ(got["hide"], R"({"ok":null})");
  EXPECT_EQ(got["show"], R"({"ok":null})");
  EXPECT_EQ(got["close"], R"({"ok":null})");
  // After the close the label is unknown again, and the error names it.
  EXPECT_EQ(got["url3"], R"({"err":"no browser view labelled \"v1\" is open"})");
  // Closing what is already closed succeeds, unlike asking for its address or moving it, so a page
  // may close a view without checking first.
  EXPECT_EQ(got["close_again"], R"({"ok":null})");
  EXPECT_EQ(got["move_gone"], R"({"err":"no browser view labelled \"v1\" is open"})");
  // What the view's page was given, in order.
  std::vector<std::string> seen;
  // The query starts at 10, the length of "GET /seen?", and ends at the first space after the
  // method. In "GET /seen?n=1&what=load HTTP/1.1" that space is at 23, so 13 characters are taken:
  // "n=1&what=load".
  for (const auto& h : server.heads())
    if (h.starts_with("GET /seen?")) seen.push_back(h.substr(10, h.find(' ', 4) - 10));
  // Joins all reports into one text, shown with each check below so that a failure tells what the
  // view did report.
  const std::string all = [&] { std::string s; for (auto& x : seen) s += x + "\n"; return s; }();
  // Asks only whether a report came, wherever it stands in the list; further reports, such as an
  // extra resize, do no harm.
  auto saw = [&](const std::string& what) { return std::find(seen.begin(), seen.end(), what) != seen.end(); };
  // The page's own inner size must be exactly the 300 x 200 asked for, so nothing of the view is
  // lost to borders.
  EXPECT_TRUE(saw("n=1&what=load&w=300&h=200&v=visible")) << all;
  EXPECT_TRUE(saw("n=2&what=load&w=300&h=200&v=visible")) << all;
  // The resize is reported with n=2: the move reached the page that was loaded second, without
  // loading it again.
  EXPECT_TRUE(saw("n=2&what=resize&w=500&h=260&v=visible")) << all;
  // Hiding changes what the page is told about its visibility but keeps its size, so showing it
  // again needs no new bounds.
  EXPECT_TRUE(saw("n=2&what=visibility&w=500&h=260&v=hidden")) << all;
  EXPECT_TRUE(saw("n=2&what=visibility&w=500&h=260&v=visible")) << all;
}

// The test programs compile in batches: the next file may define its own.
#undef NEED_X
