// Prompts, keys, waits and screen reads of seats on the real program. The
// agent programs (claude, codex) cannot run here: the fake agent of
// testdata/ stands in for them, first on PATH, and logs every byte it read.
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "seats/seats/fake_agent.hpp"
#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;
namespace json = rez::json;
using namespace std::chrono_literals;

namespace {

// A missing key or a non-object gives one shared null, so lookups nest without checks between
// them. The reference otherwise points into `v`: on a temporary such as `line.json()` it holds
// only until the end of that statement, which is why answers read over several statements are
// first kept in a named variable.
const json::Value& at_input(const json::Value& v, std::string_view key) {
  static const json::Value null;
  const auto* m = v.is_object() ? v.find(key) : nullptr;
  return m ? *m : null;
}
// Without a string under "error" the whole body comes back in angle brackets, so a failed
// comparison prints the answer that really arrived. The text is returned as a copy because `v`
// ends with this function.
std::string error_of_input(const kf::Answer& a) {
  const auto v = a.json();
  const auto& e = at_input(v, "error");
  return e.is_string() ? e.as_string() : "<" + a.body + ">";
}
// The names come in the object's own iteration order, and the tests compare them with ordered
// vectors, so a moved member fails just as a missing one does. Anything but an object gives an
// empty list.
std::vector<std::string> keys_of_input(const json::Value& v) {
  std::vector<std::string> out;
  if (v.is_object())
    for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}
using fa::hex_of;
// The text goes through the JSON writer, so newlines, quotes and escape characters arrive intact.
// `rest` is spliced in raw and has to bring its own leading comma, as in `,"wait":false`.
std::string body_with_text(const std::string& text, const std::string& rest = "") {
  return R"({"text":)" + json::write(json::Value(text)) + rest + "}";
}

// kivd with the fake agents first on PATH and one project, p1.
struct Seats_input {
  // The order of these three members matters: the agents are installed into `w`, and the server's
  // PATH is built from `bin`. Destruction runs the other way, so the server goes before the folder
  // it was using.
  rez::testing::TempDir w;
  std::filesystem::path bin = fa::install(w.path());
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"PATH", fa::path_with(bin)}}};
  std::filesystem::path home() const { return s.home.dir / "home"; }
  Seats_input() {
    EXPECT_TRUE(s.healthy) << s.k.err();
    EXPECT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  }
  // A failed assertion here returns from this method only; the calling test goes on. The name and
  // profile are put into the JSON unescaped, so they must be plain words.
  void start(const std::string& name, const std::string& profile = "claude") const {
    auto a = s.call("POST", "/api/agents", R"({"name":")" + name + R"(","profile":")" + profile + R"(","projectId":"p1"})");
    ASSERT_EQ(a.status, 200u) << a.body;
  }
  kf::Answer post(const std::string& name, const std::string& what, const std::string& body) const {
    return s.call("POST", "/api/agents/" + name + "/" + what, body);
  }
  // What the seat's agent read after `from` chunks, and the chunks themselves.
  std::vector<fa::Chunk> read_by(const std::string& name, std::size_t from = 0) const {
    // Clamping `from` to the size gives an empty list, not an invalid range, when fewer chunks
    // exist than the caller skips.
    auto all = fa::bytes(home(), name);
    return {all.begin() + static_cast<long>(std::min(from, all.size())), all.end()};
  }
  // Counts chunks, not bytes. Taken just before a request, it marks where that request's input
  // will begin in the log, and is then passed as `from`.
  std::size_t read_count(const std::string& name) const { return fa::bytes(home(), name).size(); }
  // Waits until the seat's agent has read `hex` after `from` chunks.
  std::string wait_read(const std::string& name, std::size_t from, const std::string& hex,
                        std::chrono::milliseconds limit = 3s) const {
    // Running out of time is no failure here: whatever was read is returned, and the caller's
    // comparison reports it. The log is read before the clock is checked, so even a zero limit
    // looks once. On a match all the input after `from` is returned, not just the part that
    // matched, so comparing for equality also catches extra bytes.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto got = fa::hex(read_by(name, from));
      if (got.find(hex) != std::string::npos || std::chrono::steady_clock::now() >= until) return got;
      std::this_thread::sleep_for(25ms);
    }
  }
};

// Sends one request on a connection of its own and closes it after `stay`
// without reading the answer: a client that leaves.
void leave_after(std::uint16_t port, const std::string& target, const std::string& body, std::chrono::milliseconds stay) {
  // A bare socket lets the test choose the moment the connection closes, while the server may
  // still be working on the request.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-rez-token: " + std::string(kf::kToken) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise SIGPIPE
  // could end the whole test process. A partial send fails the assertion too, since Content-Length
  // promises the full body.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // The connection stays open this long so the server can get some way into the request before the
  // client vanishes.
  std::this_thread::sleep_for(stay);
  ::close(fd);
}

// Lines are joined by newlines with none at the end: 2 gives "step 1 of the brief", a newline,
// "step 2 of the brief". The expected bytes rely on this, as the paste end mark must follow the
// last letter directly.
std::string lines_input(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "step " + std::to_string(i) + " of the brief" + (i < n ? "\n" : "");
  return s;
}

}  // namespace

// The steps share two seats, so each one takes a fresh chunk count first and compares only what
// was read after it.
TEST(SeatInputOnKivd, APromptTypesALineOrPastesABriefAndWaitsForTheAgent) {
  Seats_input t;
  t.start("w1");
  t.start("c1", "codex");

  // A line: typed, then Enter 150 ms later; no wait, no output.
  auto line = t.post("w1", "prompt", R"({"text":"hello","wait":false})");
  ASSERT_EQ(line.status, 200u) << line.body;
  EXPECT_EQ(keys_of_input(line.json()), (std::vector<std::string>{"ok", "sent", "agent", "status", "blocked", "output"}));
  EXPECT_EQ(at_input(line.json(), "ok"), json::Value(true));
  EXPECT_EQ(at_input(line.json(), "sent"), json::Value(true));
  EXPECT_EQ(at_input(line.json(), "blocked"), json::Value(false));
  // The "output" member is present even when nothing was waited for; it is null then, not left
  // out.
  EXPECT_TRUE(at_input(line.json(), "output").is_null());
  EXPECT_EQ(at_input(at_input(line.json(), "agent"), "name"), json::Value("w1"));
  t.wait_read("w1", 0, "0d");
  auto typed = t.read_by("w1");
  // Two chunks mean that text and Enter reached the agent as separate reads: 68656c6c6f is "hello"
  // and 0d is the carriage return.
  ASSERT_EQ(typed.size(), 2u) << fa::hex(typed);
  EXPECT_EQ(typed[0].hex, "68656c6c6f");
  EXPECT_EQ(typed[1].hex, "0d");
  // The fake stamps each read as it comes, in whole milliseconds; on a
  // loaded machine a stamp may still be a few milliseconds late.
  EXPECT_GE(typed[1].at_ms - typed[0].at_ms, 150 - 10);
  EXPECT_LE(typed[1].at_ms - typed[0].at_ms, 500);

  // A brief of seven lines: pasted behind the lead sentence, Enter once it
  // shows, then the wait until the agent is idle again, with its output.
  auto before = t.read_count("w1");
  // With no "wait" member the call waits for the agent, unlike the line before it.
  auto brief = t.post("w1", "prompt", body_with_text(lines_input(7)));
  ASSERT_EQ(brief.status, 200u) << brief.body;
  EXPECT_EQ(at_input(brief.json(), "status"), json::Value("idle"));
  // Kept in a variable because `output` refers into it over the next statements.
  const auto brief_json = brief.json();
  const auto& output = at_input(brief_json, "output");
  EXPECT_EQ(keys_of_input(output), (std::vector<std::string>{"source", "text", "fellBack", "from"}));
  EXPECT_EQ(at_input(output, "source"), json::Value("recent_unwrapped"));
  EXPECT_NE(at_input(output, "text").as_string().find("WORKING"), std::string::npos) << json::write(output);
  // The joined chunks are compared whole, so it doesn't matter how the terminal split them.
  // ESC[200~ and ESC[201~ are the bracketed paste marks: the newlines between them are text, and
  // only the final carriage return submits.
  EXPECT_EQ(fa::hex(t.read_by("w1", before)),
            hex_of("The task is in the brief I just pasted below. Please carry it out. \x1b[200~" + lines_input(7) + "\x1b[201~\r"));

  // Codex gets no lead sentence; control characters never reach the agent.
  before = t.read_count("c1");
  // The brief itself holds a paste end mark, a carriage return and a bell. Left in, that mark
  // would close the paste early and the carriage return after it would act as Enter. The expected
  // bytes lack the ESC, CR and BEL but keep "[201~", the newline and the tab.
  auto codex = t.post("c1", "prompt", body_with_text(lines_input(6) + "\n\x1b[201~\r\x07 and \tthe last", R"(,"wait":false)"));
  ASSERT_EQ(codex.status, 200u) << codex.body;
  EXPECT_EQ(fa::hex(t.read_by("c1", before)), hex_of("\x1b[200~" + lines_input(6) + "\n[201~ and \tthe last\x1b[201~\r"));

  // 600 characters on one line are typed; 601 are pasted.
  struct Size {
    std::size_t chars;
    bool pasted;
  } sizes[] = {{600, false}, {601, true}};
  for (const auto& sz : sizes) {
    // The prompt before this one was sent without waiting, so the agent may still be at work; each
    // size starts from an idle seat.
    ASSERT_EQ(t.s.poll("/api/agents/c1", [](const json::Value& v) {
      return at_input(at_input(v, "agent"), "agent_status") == json::Value("idle");
    }).is_object(), true);
    before = t.read_count("c1");
    auto a = t.post("c1", "prompt", body_with_text(std::string(sz.chars, 'x'), R"(,"wait":false)"));
    ASSERT_EQ(a.status, 200u) << a.body;
    const auto got = t.wait_read("c1", before, "0d");
    // 1b5b3230307e is ESC[200~. It can be looked for at the very start because this profile gets
    // no lead sentence in front of the paste.
    EXPECT_EQ(got.starts_with("1b5b3230307e"), sz.pasted) << sz.chars;
  }

  // Text made of whitespace alone, line breaks and tabs included, counts as no text.
  for (const char* blank : {R"({"text":"  "})", R"({"text":"\n\t"})"}) {
    auto a = t.post("w1", "prompt", blank);
    EXPECT_EQ(a.status, 400u) << blank;
    EXPECT_EQ(a.body, R"({"error":"a prompt needs some text"})");
  }
  auto nobody = t.post("zz", "prompt", R"({"text":"hi"})");
  EXPECT_EQ(nobody.status, 404u);
  EXPECT_EQ(error_of_input(nobody), "agent_not_found: no live agent 'zz'");
  // Both the name and the text are unusable here, so the error that comes back shows which check
  // runs first.
  auto bad_name = t.post("Zz", "prompt", R"({"text":"  "})");
  EXPECT_EQ(bad_name.status, 400u) << "the name is checked before the text";
  EXPECT_TRUE(error_of_input(bad_name).starts_with("'Zz' is not a usable agent name.")) << bad_name.body;
}

TEST(SeatInputOnKivd, ABriefTheAgentNeverShowsOrNeverTakesAndASeatOnADialog) {
  Seats_input t;
  // Each seat's fake behaves as its own entry of the options says.
  fa::set_options(t.home(), json::parse(R"({"quiet":{"echo":false},"deaf":{"enter":"ignore"},"asks":{"dialog":1}})").value());
  for (const char* name : {"quiet", "deaf", "asks"}) t.start(name);
  // The dialog has to be recognised before the prompt goes out, or the prompt might still find the
  // seat free.
  ASSERT_TRUE(t.s.poll("/api/agents/asks", [](const json::Value& v) {
    return at_input(at_input(v, "agent"), "agent_status") == json::Value("blocked");
  }).is_object());

  // The three run at once: the first two take their full 5 s and 8 s.
  const auto start = std::chrono::steady_clock::now();
  // Both futures are declared after `t`, and a future from std::async blocks in its destructor. If
  // an assertion below returns early, the two requests therefore finish before the server is torn
  // down.
  auto quiet = std::async(std::launch::async, [&] { return t.post("quiet", "prompt", body_with_text(lines_input(7))); });
  auto deaf = std::async(std::launch::async, [&] { return t.post("deaf", "prompt", body_with_text(lines_input(7))); });
  auto asks = t.post("asks", "prompt", body_with_text("hello"));

  // A dialog in the way is an ordinary answer with status 200; callers have to look at "ok" and
  // "sent", not at the status alone.
  ASSERT_EQ(asks.status, 200u) << asks.body;
  EXPECT_EQ(keys_of_input(asks.json()), (std::vector<std::string>{"ok", "sent", "blocked", "error", "screen", "next"}));
  EXPECT_EQ(at_input(asks.json(), "ok"), json::Value(false));
  EXPECT_EQ(at_input(asks.json(), "sent"), json::Value(false));
  EXPECT_EQ(at_input(asks.json(), "blocked"), json::Value(true));
  EXPECT_EQ(at_input(asks.json(), "error"), json::Value("agent_blocked: 'asks' is on a dialog \u2014 answer it first; nothing was sent"));
  EXPECT_NE(at_input(at_input(asks.json(), "screen"), "text").as_string().find("Do you want to proceed?"), std::string::npos) << asks.body;
  EXPECT_EQ(at_input(at_input(asks.json(), "screen"), "source"), json::Value("detection"));
  EXPECT_EQ(at_input(asks.json(), "next"), json::Value("Answer the dialog with POST /api/agents/{name}/keys, then prompt again."));
  EXPECT_TRUE(t.read_by("asks").empty()) << "nothing typed into a dialog";

  auto q = quiet.get();
  const auto quiet_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(q.status, 504u) << q.body;
  EXPECT_EQ(error_of_input(q), "agent_prompt_not_seen: the input box of 'quiet' never showed the brief, so Enter was not pressed. "
                         "Read the agent's screen; the text may still be sitting in its input box.");
  // Slightly under the full 5 s, to allow for timer slack. There is no upper bound, as the time
  // also covers the checks on 'asks' above.
  EXPECT_GE(quiet_ms, 4900);
  EXPECT_EQ(fa::hex(t.read_by("quiet")).find("0d"), std::string::npos) << "no Enter";

  auto d = deaf.get();
  EXPECT_EQ(d.status, 504u) << d.body;
  EXPECT_EQ(error_of_input(d), "agent_prompt_stalled: the brief was submitted but 'deaf' never started working (it reads 'idle')");
  // Collects the time of each read that ends in a carriage return. Testing the end also counts an
  // Enter that arrived in one read with the paste, while the newlines inside the brief are 0a and
  // don't match.
  std::vector<std::int64_t> enters;
  for (const auto& c : t.read_by("deaf"))
    if (c.hex.ends_with("0d")) enters.push_back(c.at_ms);
  // One Enter and two repeats, with at least 1450 ms between them, before the prompt is given up
  // as stalled.
  ASSERT_EQ(enters.size(), 3u) << fa::hex(t.read_by("deaf"));
  EXPECT_GE(enters[1] - enters[0], 1450);
  EXPECT_GE(enters[2] - enters[1], 1450);
}

TEST(SeatInputOnKivd, TheTerminalsApiAndSeatTypingHoldTheTerminalFromEachOther) {
  Seats_input t;
  t.start("w1");
  // The terminals API types first, which makes the seat's own prompt and keys the ones to be
  // refused.
  auto sent = t.s.call("POST", "/api/terminals/seat-w1/send", R"({"text":"x"})");
  ASSERT_EQ(sent.status, 200u) << sent.body;
  auto busy = t.post("w1", "prompt", R"({"text":"hello","wait":false})");
  EXPECT_EQ(busy.status, 409u) << busy.body;
  EXPECT_EQ(error_of_input(busy),
            "terminal_busy: someone is typing in the terminal of 'w1' right now; nothing was sent \u2014 try again in a moment");
  auto keys = t.post("w1", "keys", R"({"keys":["esc"]})");
  EXPECT_EQ(keys.status, 409u) << keys.body;
  // After this pause the terminal is free again. The count is taken afterwards, so the "x" sent
  // above is not mistaken for part of the prompt.
  std::this_thread::sleep_for(2100ms);
  const auto before = t.read_count("w1");
  auto later = t.post("w1", "prompt", R"({"text":"hello","wait":false})");
  EXPECT_EQ(later.status, 200u) << later.body;
  EXPECT_EQ(t.wait_read("w1", before, "0d"), "68656c6c6f0d");
  // The other direction: the seat has only just typed, so now the terminals API is turned away.
  auto api = t.s.call("POST", "/api/terminals/seat-w1/send", R"({"text":"x"})");
  EXPECT_EQ(api.status, 409u) << api.body;
  EXPECT_EQ(at_input(api.json(), "code"), json::Value("busy"));
}

TEST(SeatInputOnKivd, KeysAnswerDialogsAndAreCheckedFirst) {
  Seats_input t;
  t.start("w1");
  // The bytes follow the usual xterm forms. A modified key carries 1 plus its modifiers, shift
  // being 1 and ctrl 4: ctrl+up is ESC[1;5A and shift+f5 is ESC[15;2~. Alt puts an ESC before the
  // character, and ctrl+shift+tab arrives as a plain tab.
  struct Key {
    const char* name;
    const char* hex;
  } keys[] = {
      {"shift+tab", "1b5b5a"}, {"ctrl+shift+tab", "09"},         {"ctrl+c", "03"},
      {"alt+x", "1b78"},       {"ctrl+up", "1b5b313b3541"},       {"shift+f5", "1b5b31353b327e"},
      {"f12", "1b5b32347e"},   {"up", "1b5b41"},
  };
  for (const auto& k : keys) {
    const auto before = t.read_count("w1");
    auto a = t.post("w1", "keys", std::string(R"({"keys":[")") + k.name + R"("]})");
    ASSERT_EQ(a.status, 200u) << k.name << ": " << a.body;
    EXPECT_EQ(a.body, std::string(R"({"ok":true,"sent":[")") + k.name +
                          R"("],"statusBefore":"idle","status":"idle","stillBlocked":false})");
    EXPECT_EQ(t.wait_read("w1", before, k.hex), k.hex) << k.name;
    std::this_thread::sleep_for(50ms);
  }
  fa::set_options(t.home(), json::parse(R"({"appCursor":true})").value());
  ASSERT_TRUE(t.s.poll("/api/agents/panes/seat-w1/output?source=visible", [](const json::Value&) { return true; }).is_object());
  std::this_thread::sleep_for(400ms);  // the fake reads its options every 100 ms
  auto before = t.read_count("w1");
  ASSERT_EQ(t.post("w1", "keys", R"({"keys":["up"]})").status, 200u);
  // In application cursor mode the same key is ESC O A, where the table above has ESC [ A; the
  // encoding follows the mode the agent's terminal is in.
  EXPECT_EQ(t.wait_read("w1", before, "1b4f41"), "1b4f41") << "application cursor keys";

  // In the third entry a good key comes before the bad one. With the unchanged count below, this
  // shows that the whole list is checked before the first key is written.
  struct Refused {
    const char* body;
    std::string error;
  } refused[] = {
      {R"({"keys":[]})", "no keys to send"},
      {R"({"keys":["Enter"]})",
       "'Enter' is not a logical key. Use names like enter, esc, tab, up, ctrl+c, shift+tab \u2014 text belongs in a "
       "prompt, not in keys."},
      {R"({"keys":["enter","f13"]})", "'f13' is not a function key (f1 to f12)"},
      {R"({"keys":["hyper+a"]})", "'hyper' is not a modifier in 'hyper+a' (ctrl, alt, shift)"},
  };
  before = t.read_count("w1");
  for (const auto& r : refused) {
    auto a = t.post("w1", "keys", r.body);
    EXPECT_EQ(a.status, 400u) << r.body;
    EXPECT_EQ(error_of_input(a), r.error) << r.body;
  }
  EXPECT_EQ(t.post("nobody", "keys", R"({"keys":[]})").status, 400u) << "empty keys before the seat is looked up";
  EXPECT_EQ(t.post("nobody", "keys", R"({"keys":["enter"]})").status, 404u);
  // Gives a key that was sent by mistake time to reach the log; without the pause the count could
  // match too early.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(t.read_count("w1"), before) << "nothing sent";

  // On a dialog, Enter closes it and the answer tells the state it reached.
  fa::set_options(t.home(), json::parse(R"({"dialog":1})").value());
  // The dialog must be seen as blocked first, as the answer below reports that state in
  // "statusBefore".
  ASSERT_TRUE(t.s.poll("/api/agents/w1", [](const json::Value& v) {
    return at_input(at_input(v, "agent"), "agent_status") == json::Value("blocked");
  }).is_object());
  auto closed = t.post("w1", "keys", R"({"keys":["enter"]})");
  ASSERT_EQ(closed.status, 200u) << closed.body;
  EXPECT_EQ(closed.body, R"({"ok":true,"sent":["enter"],"statusBefore":"blocked","status":"idle","stillBlocked":false})");
}

TEST(SeatInputOnKivd, WaitsEndOnAStateAndScreensReadAsText) {
  Seats_input t;
  t.start("w1");
  const auto start = std::chrono::steady_clock::now();
  // Nothing is prompted, so the agent stays idle and the wait can only run out. The bounds allow
  // 600 ms on top of the requested second, but no early return.
  auto timed = t.post("w1", "wait", R"({"until":["working"],"timeoutMs":1000})");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(timed.status, 504u) << timed.body;
  EXPECT_EQ(timed.body, R"({"error":"timeout: 'w1' did not reach working within 1000ms"})");
  EXPECT_GE(ms, 1000);
  EXPECT_LE(ms, 1600);
  // An empty body is a valid wait, and an agent that is already idle satisfies it.
  auto now = t.post("w1", "wait", "{}");
  ASSERT_EQ(now.status, 200u) << now.body;
  EXPECT_EQ(keys_of_input(now.json()), std::vector<std::string>{"agent"});
  EXPECT_EQ(at_input(at_input(now.json(), "agent"), "agent_status"), json::Value("idle"));
  // A timeout of zero is allowed and still reports properly; several states are joined by "or" in
  // the sentence.
  auto zero = t.post("w1", "wait", R"({"until":["working","done"],"timeoutMs":0})");
  EXPECT_EQ(error_of_input(zero), "timeout: 'w1' did not reach working or done within 0ms");
  // State names are case-sensitive, and the first bad one is reported: 'Idle' is named, 'Nope' is
  // not.
  auto bad = t.post("w1", "wait", R"({"until":["idle","Idle","Nope"]})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(error_of_input(bad), "'Idle' is not an agent state. Known: idle, working, blocked, done, unknown");
  EXPECT_EQ(t.post("w1", "wait", R"({"timeoutMs":-1})").status, 422u) << "the body reader refuses it";
  EXPECT_EQ(t.post("nobody", "wait", "{}").status, 404u);

  auto pane = t.s.call("GET", "/api/agents/panes/seat-w1/output?source=visible");
  ASSERT_EQ(pane.status, 200u) << pane.body;
  // Named so that `read` below keeps referring to a living value.
  const auto pane_json = pane.json();
  EXPECT_EQ(keys_of_input(pane_json), (std::vector<std::string>{"paneId", "read"}));
  const auto& read = at_input(pane_json, "read");
  EXPECT_EQ(keys_of_input(read),
            (std::vector<std::string>{"source", "text", "fellBack", "from", "cols", "rows", "altScreen", "cursor"}));
  EXPECT_EQ(at_input(read, "cols"), json::Value(120u));
  EXPECT_EQ(at_input(read, "rows"), json::Value(36u));
  EXPECT_TRUE(at_input(read, "text").as_string().ends_with("? for shortcuts")) << json::write(read);
  // The status separates malformed from absent: "a%20b" is decoded to 'a b' and refused as an id
  // with 400, while "t-nope" is well formed but unknown and gives 404.
  struct Refused {
    const char* target;
    unsigned status;
    std::string error;
  } refused[] = {
      {"/api/agents/panes/seat-w1/output?source=Recent", 400,
       "source 'Recent' is not one of: recent_unwrapped, recent, visible, detection"},
      {"/api/agents/panes/a%20b/output", 400, "'a b' is not a terminal id \u2014 they look like seat-reviewer or t2-3f9a"},
      {"/api/agents/panes/t-nope/output", 404, "no such terminal: t-nope"},
      {"/api/agents/nobody/output", 404, "agent_not_found: no live agent 'nobody'"},
      {"/api/agents/w1/output?source=screen", 400, "source 'screen' is not one of: recent_unwrapped, recent, visible, detection"},
  };
  for (const auto& r : refused) {
    auto a = t.s.call("GET", r.target);
    EXPECT_EQ(a.status, r.status) << r.target;
    EXPECT_EQ(error_of_input(a), r.error) << r.target;
  }
  // The hyphenated spelling is accepted as well, and the answer reports the source with an
  // underscore.
  auto out = t.s.call("GET", "/api/agents/w1/output?source=recent-unwrapped");
  ASSERT_EQ(out.status, 200u) << out.body;
  EXPECT_EQ(keys_of_input(out.json()), (std::vector<std::string>{"name", "read"}));
  EXPECT_EQ(at_input(out.json(), "name"), json::Value("w1"));
  EXPECT_EQ(at_input(at_input(out.json(), "read"), "source"), json::Value("recent_unwrapped"));
  EXPECT_NE(at_input(at_input(out.json(), "read"), "text").as_string().find("fake agent w1 ready"), std::string::npos) << out.body;
}

TEST(SeatInputOnKivd, AClientThatLeavesMidBriefGetsNoFurtherEnter) {
  Seats_input t;
  // This agent reads Enter and does nothing, so the brief stays in its
  // input box and a staying client would see Enter pressed twice more.
  fa::set_options(t.home(), json::parse(R"({"enter":"ignore"})").value());
  t.start("w1");
  // Taken before the connection is even opened, so the client closes no earlier than this. An
  // Enter stamped before it was therefore pressed while the client was still there. It is
  // wall-clock time, to be comparable with the stamps in the agent's log.
  const auto left_at = rez::clock::now_unix_ms() + 900;
  leave_after(t.s.port, "/api/agents/w1/prompt", body_with_text(lines_input(7)), 900ms);
  // Long enough for both repeats to show up if they were still coming: the test of the deaf agent
  // sees them about a second and a half apart.
  std::this_thread::sleep_for(3500ms);
  std::vector<std::int64_t> enters;
  for (const auto& c : t.read_by("w1"))
    if (c.hex.ends_with("0d")) enters.push_back(c.at_ms);
  ASSERT_EQ(enters.size(), 1u) << fa::hex(t.read_by("w1"));
  EXPECT_LT(enters[0], left_at);
  // The abandoned request must not have taken the server down with it.
  EXPECT_EQ(t.s.call("GET", "/api/health").status, 200u);
}

TEST(SeatInputOnKivd, AWaitOnASeatWhoseAgentIsKilledAnswersAtOnce) {
  Seats_input t;
  t.start("w1");
  // The agent's start record carries its process id, which is needed to kill the agent itself and
  // not the server.
  const auto started = fa::wait_start(t.home(), "w1");
  const auto* pid = started.find("pid");
  ASSERT_TRUE(pid && pid->is_integer()) << json::write(started);
  auto waiting = std::async(std::launch::async, [&] { return t.post("w1", "wait", R"({"until":["working"],"timeoutMs":20000})"); });
  // Lets the wait request reach the server and settle, so that the kill happens during the wait
  // and not before it.
  std::this_thread::sleep_for(700ms);
  const auto killed = std::chrono::steady_clock::now();
  ::kill(static_cast<pid_t>(pid->kind() == json::Kind::Uint ? pid->as_uint() : pid->as_int()), SIGKILL);
  auto a = waiting.get();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count();
  EXPECT_EQ(a.status, 404u) << a.body;
  EXPECT_EQ(error_of_input(a), "agent_not_found: no live agent 'w1'");
  // Far below the 20 s timeout of the request, so the answer can only come from noticing the dead
  // agent.
  EXPECT_LT(ms, 1000);
}
