#include "terminals/remote_ws/socket.hpp"
#include "terminals/remote_ws/sinks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <sys/socket.h>
#include <unistd.h>

#include "base/fault/fault.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "bridge/remote/access.hpp"
#include "bridge/remote/settings.hpp"
#include "bridge/remote/tokens.hpp"
#include "control/machine_token/machine_token.hpp"
#include "control/routes/names.hpp"
#include "service/logs/logs.hpp"
#include "service/bus/bus.hpp"
#include "service/bus/events.hpp"
#include "control/daemon/desktop.hpp"
#include "service/runtime/runtime.hpp"
#include "terminals/pty/pty.hpp"
#include "terminals/pty_stream/pty_stream.hpp"
#include "terminals/terminal_control/input.hpp"
#include "terminals/terminal_launch/launch.hpp"
#include "base/json/record.hpp"
#include "terminals/terminal_events/events.hpp"

namespace rez::remote_ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMostConnections = 64;
constexpr auto kFirstFrameWait = std::chrono::seconds(10);
constexpr int kProtocol = 1;

std::atomic<std::size_t> g_open_remote{0};
std::atomic<std::size_t> g_open_local{0};
std::atomic<std::uint64_t> g_number{0};

std::mutex& verify_lock() {
  static std::mutex m;
  return m;
}
gate::IdentityVerify& verify_hook() {
  static gate::IdentityVerify v;
  return v;
}

// One outgoing item: a text or binary frame, a phone video frame that
// carries its forwarder's count of frames still queued (lowered as the
// writer takes it), or the close that ends the connection.
struct Item {
  enum class Kind : std::uint8_t { Text, Binary, Counted, Close } kind = Kind::Text;
  std::string data;
  std::uint16_t code = 1000;
  std::shared_ptr<std::atomic<std::size_t>> in_flight;
};

// One connection's share of a device's screen stream.
struct ScreenForwarder {
  std::string serial;
  std::shared_ptr<std::atomic<std::size_t>> in_flight = std::make_shared<std::atomic<std::size_t>>(0);
  std::atomic<std::uint64_t> dropped{0};
  std::uint64_t watcher = 0;  // under the connection's mu; 0 while its start runs
  bool cancelled = false;     // under the connection's mu: stopped before its start ended
};

using Ws = websocket::stream<tcp::socket>;

struct Conn {
  explicit Conn(Ws s) : ws(std::move(s)), wake(ws.get_executor(), asio::steady_timer::time_point::max()) {}
  Ws ws;
  asio::steady_timer wake;  // the writer's wait for the next item
  std::mutex mu;
  std::deque<Item> out;
  bool ended = false;
  std::uint64_t number = 0;
  RemoteSeat seat;
  std::string writer;  // "ws:<number>": this connection's name as a typist
  std::filesystem::path root;  // the projects root, for launches
  std::unordered_set<std::string> topics;  // under mu: the hub reads it from other threads
  // The terminals this connection follows, by the id the client gave:
  // its output subscription, its exit waiter and the stream that carries
  // both to the client (paced by the client's acknowledgements when it
  // asked for flow control).
  struct Attachment {
    std::string real_id;
    std::uint64_t output = 0;
    std::optional<std::uint64_t> exit;
    pty_stream::Handle pump;
    bool flow = false;
  };
  std::map<std::string, Attachment> attachments;
  // The change feed ("watch"): on the strand only, but for the waker id.
  bool watching = false;
  std::uint64_t cursor = 0;
  std::optional<std::uint64_t> waker;
  // The terminal-events subscription ("terminals"), on the strand.
  struct TerminalWatch {
    terminal_events::Filter filter;
    std::uint64_t cursor = 0;
    std::optional<std::string> epoch;
    bool first = true;
  };
  std::optional<TerminalWatch> terminal_watch;
  std::optional<std::uint64_t> terminal_waker;
  // The phone screens this connection watches, by serial (under mu).
  std::map<std::string, std::shared_ptr<ScreenForwarder>> screens;

  // From any thread; dropped (false) once the connection has ended.
  bool push(Item it) {
    {
      std::lock_guard lk(mu);
      if (ended) return false;
      out.push_back(std::move(it));
    }
    asio::post(ws.get_executor(), [this, keep = self.lock()] {
      if (keep) wake.expires_at(asio::steady_timer::time_point::min());
    });
    return true;
  }
  void text(const json::Value& v) { push(Item{Item::Kind::Text, json::write(v), 0}); }
  std::weak_ptr<Conn> self;
};

// The live connections by number, for the grant revocation.
std::mutex& live_lock() {
  static std::mutex m;
  return m;
}
std::map<std::uint64_t, std::weak_ptr<Conn>>& live() {
  static auto* m = new std::map<std::uint64_t, std::weak_ptr<Conn>>;
  return *m;
}

std::atomic<std::size_t>& counter(bool via_remote) { return via_remote ? g_open_remote : g_open_local; }

AuthVerdict refused(std::string why) { return AuthVerdict{std::nullopt, std::move(why)}; }

std::optional<std::string> string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (!m || !m->is_string()) return std::nullopt;
  auto t = text::trim(m->as_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> id_of(const json::Value& v) {
  const json::Value* m = v.find("id");
  if (!m || !m->is_string()) return std::nullopt;
  return m->as_string();
}

// A non-negative integer member, else none.
std::optional<std::uint64_t> unsigned_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (!m || !m->is_integer()) return std::nullopt;
  if (m->kind() == json::Kind::Uint) return m->as_uint();
  if (m->as_int() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(m->as_int());
}

void drop_attachment(const Conn::Attachment& a) {
  pty::detach_output(a.real_id, a.output);
  if (a.exit) pty::unwatch_exit(a.real_id, *a.exit);
  if (a.pump) a.pump->close();
}

asio::awaitable<void> write_loop(std::shared_ptr<Conn> c) {
  beast::error_code ec;
  for (;;) {
    std::deque<Item> batch;
    {
      std::lock_guard lk(c->mu);
      if (c->ended && c->out.empty()) co_return;
      batch.swap(c->out);
    }
    if (batch.empty()) {
      c->wake.expires_at(asio::steady_timer::time_point::max());
      {
        std::lock_guard lk(c->mu);
        if (!c->out.empty() || c->ended) continue;
      }
      co_await c->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    for (auto& it : batch) {
      if (it.kind == Item::Kind::Close) {
        co_await c->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(it.code), it.data),
                                   asio::redirect_error(asio::use_awaitable, ec));
        std::lock_guard lk(c->mu);
        c->ended = true;
        c->out.clear();
        co_return;
      }
      if (it.in_flight) it.in_flight->fetch_sub(1);
      c->ws.text(it.kind == Item::Kind::Text);
      co_await c->ws.async_write(asio::buffer(it.data), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        beast::error_code ignore;
        beast::get_lowest_layer(c->ws).close(ignore);
        std::lock_guard lk(c->mu);
        c->ended = true;
        c->out.clear();
        co_return;
      }
    }
  }
}

bool input_frame_ok(std::string_view b) {
  if (b.size() < 2 || static_cast<unsigned char>(b[0]) != 0x01) return false;
  const std::size_t n = static_cast<unsigned char>(b[1]);
  if (b.size() < n + 2) return false;
  return text::valid_utf8(b.substr(2, n));
}

// Follows a terminal: "attached" with its record, then its output as
// binary frames and its end as an "exit" notice.
void attach(Conn& c, const std::string& id, const json::Value& v) {
  const std::string real = pty::canonical_id(id);
  auto info = pty::terminal_info(real);
  if (!info) {
    c.text(error_frame("not_found", "no such terminal: " + id, id));
    return;
  }
  if (auto old = c.attachments.find(id); old != c.attachments.end()) {
    drop_attachment(old->second);
    c.attachments.erase(old);
  }
  auto cols = unsigned_member(v, "cols");
  auto rows = unsigned_member(v, "rows");
  const bool sized = cols && rows && *cols > 0 && *rows > 0;
  if (sized) {
    pty::resize_terminal(real, static_cast<std::uint16_t>(std::min<std::uint64_t>(*cols, 65535)),
                         static_cast<std::uint16_t>(std::min<std::uint64_t>(*rows, 65535)));
    if (auto again = pty::terminal_info(real)) info = std::move(again);
  }
  const json::Value* adopt = v.find("adopt");
  bool snapshot = sized || (adopt && adopt->get_bool() && *adopt->get_bool());
  std::uint64_t lines = 1000;
  if (const json::Value* sn = v.find("snapshot"); sn && !sn->is_null()) {
    snapshot = sn->get_bool() ? *sn->get_bool() : true;
    if (auto n = unsigned_member(v, "snapshot")) lines = std::min<std::uint64_t>(*n, 20000);
  }
  json::Value record = pty::info_json(*info);
  if (auto* o = record.get_object()) o->set("id", json::Value(id));
  c.text(json::Value(json::Object{{"t", json::Value("attached")}, {"id", json::Value(id)}, {"session", record}}));
  // The output and the exit reach the client through a stream of their
  // own, which hides known vault values; with "flow" it waits for the
  // client's acknowledgements.
  std::weak_ptr<Conn> w = c.self;
  const json::Value* flow = v.find("flow");
  pty_stream::Options paced;
  paced.paced = flow && flow->is_bool() && flow->as_bool();
  auto pump = pty_stream::start(
      "ws-" + id,
      [w, id](const pty_stream::Chunk& chunk) {
        auto conn = w.lock();
        if (!conn) return false;
        if (chunk.end) return conn->push(Item{Item::Kind::Text, json::write(exit_frame(id, *chunk.end)), 0});
        return conn->push(Item{Item::Kind::Binary, output_frame(id, chunk.data), 0});
      },
      paced);
  auto sub = pty::attach_output(real, terminal_output_sink(pump), snapshot ? lines : 0);
  if (!sub) {
    pump->close();
    c.text(error_frame("not_found", "no such terminal: " + id, id));
    return;
  }
  Conn::Attachment a{real, *sub, std::nullopt, pump, paced.paced};
  a.exit = pty::watch_exit(real, terminal_exit_sink(pump));
  c.attachments[id] = std::move(a);
}

// Sends the changes after the connection's cursor, 512 at a time; a cursor
// the journal no longer holds is told "snapshot" and moved to the head.
void pump_changes(Conn& c) {
  if (!c.watching) return;
  auto& journal = bus::process_bus();
  for (;;) {
    auto since = journal.events_since(c.cursor, 512);
    if (std::holds_alternative<bus::Gap>(since)) {
      const std::uint64_t head = journal.head();
      c.text(json::Value(json::Object{{"t", json::Value("snapshot")}, {"epoch", json::Value(journal.epoch())},
                                      {"bootId", json::Value(journal.epoch())}, {"seq", json::Value(head)},
                                      {"reason", json::Value("gap")}, {"gap", json::Value("overflow")}}));
      c.cursor = head;
      continue;
    }
    auto& batch = std::get<std::vector<bus::ChangeNotice>>(since);
    if (batch.empty()) return;
    json::Array events;
    for (auto& e : batch) {
      // An account's seat sees that something changed, not what.
      if (c.seat.kind == SeatKind::Account) e.data.reset();
      events.push_back(bus::event_json(e));
    }
    const std::uint64_t to = batch.back().seq;
    c.text(json::Value(json::Object{{"t", json::Value("changes")}, {"epoch", json::Value(journal.epoch())},
                                    {"from", json::Value(c.cursor)}, {"to", json::Value(to)},
                                    {"events", json::Value(std::move(events))}}));
    c.cursor = to;
  }
}

void stop_watching(Conn& c) {
  c.watching = false;
  if (c.waker) bus::process_bus().unsubscribe(*c.waker);
  c.waker.reset();
}

// "watch": resume at the client's cursor when the journal still can, else
// start from its head and say why; then follow it.
void watch(Conn& c, const json::Value& v) {
  auto& journal = bus::process_bus();
  const json::Value* ep = v.find("epoch");
  std::optional<std::string_view> epoch;
  if (ep && ep->is_string()) epoch = ep->as_string();
  const auto since = unsigned_member(v, "since");
  const bus::Resume r = journal.resume_check(epoch, since.value_or(0), since.has_value());
  json::Object o{{"t", json::Value("watching")}, {"epoch", json::Value(journal.epoch())},
                 {"bootId", json::Value(journal.epoch())}, {"seq", json::Value(r.head)},
                 {"resumed", json::Value(r.resumes())}, {"snapshot", json::Value(!r.resumes())}};
  if (!r.resumes()) o.push_back("gap", json::Value(r.reason));
  c.text(json::Value(std::move(o)));
  c.cursor = r.resumes() ? *since : r.head;
  c.watching = true;
  if (!c.waker) {
    std::weak_ptr<Conn> w = c.self;
    auto ex = c.ws.get_executor();
    c.waker = journal.subscribe([w, ex](std::uint64_t) {
      asio::post(ex, [w] {
        if (auto conn = w.lock()) pump_changes(*conn);
      });
    });
  }
  pump_changes(c);
}

// Sends the terminal events after the subscription's cursor, 1000 at a
// time: a batch with events or a gap, and always the first round's.
void pump_terminal_events(Conn& c) {
  for (;;) {
    if (!c.terminal_watch) return;
    auto& tw = *c.terminal_watch;
    constexpr std::size_t kBatch = 1000;
    auto page = terminal_events::events_since(tw.cursor, tw.epoch, tw.filter, kBatch);
    const bool more = page.gap || page.events.size() >= kBatch;
    if (!page.events.empty() || page.gap || tw.first) {
      json::Object o{{"t", json::Value("terminal-events")}};
      json::Value body = terminal_events::page_json(page);
      if (auto* b = body.get_object())
        for (auto& [k, v] : b->members()) o.push_back(k, std::move(v));
      c.text(json::Value(std::move(o)));
    }
    tw.first = false;
    tw.cursor = page.next;
    tw.epoch = terminal_events::epoch();
    if (!more) return;
  }
}

void stop_terminal_events(Conn& c) {
  c.terminal_watch.reset();
  if (c.terminal_waker) terminal_events::remove_waker(*c.terminal_waker);
  c.terminal_waker.reset();
}

std::optional<std::string> text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (!m || !m->is_string() || m->as_string().empty()) return std::nullopt;
  return m->as_string();
}

// "terminals": the terminal events that pass the message's filter, from
// its cursor (else from now), then as they come.
void watch_terminals(Conn& c, const json::Value& v) {
  if (c.seat.kind == SeatKind::Account) {
    c.text(error_frame("refused", "this seat may not watch the terminal events"));
    return;
  }
  auto filter = terminal_events::make_filter(text_member(v, "project"), text_member(v, "kind"),
                                             text_member(v, "label"), text_member(v, "terminal"),
                                             text_member(v, "events"));
  if (!filter) {
    c.text(error_frame("bad_request", filter.error()));
    return;
  }
  Conn::TerminalWatch tw;
  tw.filter = std::move(*filter);
  const auto since = unsigned_member(v, "since");
  tw.cursor = since ? *since : terminal_events::head();
  if (const json::Value* ep = v.find("epoch"); ep && ep->is_string()) tw.epoch = ep->as_string();
  c.terminal_watch = std::move(tw);
  if (!c.terminal_waker) {
    std::weak_ptr<Conn> w = c.self;
    auto ex = c.ws.get_executor();
    c.terminal_waker = terminal_events::add_waker([w, ex] {
      asio::post(ex, [w] {
        if (auto conn = w.lock()) pump_terminal_events(*conn);
      });
    });
  }
  pump_terminal_events(c);
}

// The guarded write of a binary input frame, under the connection's name
// in the terminals' one claims table (shared with the question answers and
// the terminals API): input while another writer holds the terminal is
// dropped without an answer.
void type_input(Conn& c, const std::string& id, std::string_view bytes) {
  auto out = terminal_input::write_as(pty::canonical_id(id), c.writer, bytes);
  if (out.wrote == terminal_input::Wrote::Failed) c.text(error_frame("not_found", out.error, id));
}

constexpr std::size_t kMostQueuedVideo = 24;

std::mutex& screen_lock() {
  static std::mutex m;
  return m;
}
ScreenStream& screen_hook() {
  static ScreenStream s;
  return s;
}
ScreenStream screen_stream() {
  std::lock_guard lk(screen_lock());
  return screen_hook();
}

// What the stream holds of one forwarder. When the stream lets go of it
// (ended, stopped, replaced, its connection gone) the forwarder is done:
// its late frames are logged and, when it is still registered, its entry
// goes, for the stream has already released its watcher.
struct ScreenSinkState {
  std::weak_ptr<Conn> conn;
  std::shared_ptr<ScreenForwarder> f;
  ScreenSinkState(std::weak_ptr<Conn> c, std::shared_ptr<ScreenForwarder> fw) : conn(std::move(c)), f(std::move(fw)) {}
  ScreenSinkState(const ScreenSinkState&) = delete;
  ScreenSinkState& operator=(const ScreenSinkState&) = delete;
  ~ScreenSinkState() {
    if (const auto n = f->dropped.load())
      logs::info_with_details("scrcpy", f->serial + ": dropped " + std::to_string(n) + " late frames for a slow seat");
    if (auto c = conn.lock()) {
      std::lock_guard lk(c->mu);
      if (auto it = c->screens.find(f->serial); it != c->screens.end() && it->second == f) c->screens.erase(it);
    }
  }
};

// The forwarder's sink: text frames queued as they come; a video frame
// queued with its count, except an ordinary frame while 24 of this
// forwarder's frames still wait (configuration and key frames always go).
ScreenSink forwarder_sink(const std::shared_ptr<Conn>& c, const std::shared_ptr<ScreenForwarder>& f) {
  auto state = std::make_shared<ScreenSinkState>(c, f);
  return [state](std::string frame, bool binary) {
    auto conn = state->conn.lock();
    if (!conn) return false;
    if (!binary) return conn->push(Item{Item::Kind::Text, std::move(frame), 0, nullptr});
    const std::size_t n = frame.size() > 1 ? static_cast<unsigned char>(frame[1]) : 0;
    const int kind = frame.size() > 2 + n ? static_cast<unsigned char>(frame[2 + n]) : 2;
    auto& f = *state->f;
    if (kind == 2 && f.in_flight->load() >= kMostQueuedVideo) {
      f.dropped.fetch_add(1);
      return true;
    }
    f.in_flight->fetch_add(1);
    return conn->push(Item{Item::Kind::Counted, std::move(frame), 0, f.in_flight});
  };
}

// A sink for a watcher that leaves without a word to the client.
bool discard_frame(const std::string&, bool) { return true; }

// Takes the connection's forwarder of the serial out of its registry; the
// watcher to release, 0 when none was registered or its start still runs
// (that start then releases it).
std::optional<std::uint64_t> unregister_screen(Conn& c, const std::string& serial) {
  std::lock_guard lk(c.mu);
  auto it = c.screens.find(serial);
  if (it == c.screens.end()) return std::nullopt;
  auto f = it->second;
  c.screens.erase(it);
  f->cancelled = true;
  return f->watcher;
}

// "scrcpy-start": a new forwarder replaces the connection's older one of
// the serial (whose watcher leaves once the new one has joined, so one
// connection counts as one watcher); the start runs on the blocking pool,
// for its adb steps take seconds.
void start_screen(const std::shared_ptr<Conn>& c, const std::string& serial, std::uint32_t max_size,
                  std::uint32_t bit_rate, std::uint32_t max_fps) {
  auto f = std::make_shared<ScreenForwarder>();
  f->serial = serial;
  std::shared_ptr<ScreenForwarder> older;
  {
    std::lock_guard lk(c->mu);
    auto& slot = c->screens[serial];
    older = std::exchange(slot, f);
    if (older) older->cancelled = true;
  }
  auto sink = forwarder_sink(c, f);
  runtime::global().pool().post([c, f, older, serial, max_size, bit_rate, max_fps, sink = std::move(sink)]() mutable {
    try {
      auto stream = screen_stream();
      const std::uint64_t watcher = stream.start(serial, max_size, bit_rate, max_fps, std::move(sink));
      bool leave = false;
      {
        std::lock_guard lk(c->mu);
        f->watcher = watcher;
        leave = f->cancelled && watcher != 0;
      }
      // Stopped or replaced while it started: it leaves at once.
      if (leave) stream.stop(serial, watcher, discard_frame);
      if (older) {
        std::uint64_t old_watcher = 0;
        {
          std::lock_guard lk(c->mu);
          old_watcher = older->watcher;
        }
        if (old_watcher != 0) stream.stop(serial, old_watcher, discard_frame);
      }
    } catch (...) {
      c->text(error_frame("refused", fault::caught("phone screen start"), serial));
    }
  });
}

// "scrcpy-stop": the connection's watcher leaves; "scrcpy-stopped" always.
void stop_screen(const std::shared_ptr<Conn>& c, const std::string& serial) {
  const std::uint64_t watcher = unregister_screen(*c, serial).value_or(0);
  std::weak_ptr<Conn> w = c;
  runtime::global().pool().post([w, serial, watcher] {
    try {
      screen_stream().stop(serial, watcher, [w](std::string frame, bool) {
        auto conn = w.lock();
        return conn && conn->push(Item{Item::Kind::Text, std::move(frame), 0, nullptr});
      });
    } catch (...) {
      (void)fault::caught("phone screen stop");
    }
  });
}

// The connection has ended: each of its watchers leaves.
void stop_all_screens(Conn& c) {
  std::vector<std::pair<std::string, std::uint64_t>> leaving;
  {
    std::lock_guard lk(c.mu);
    for (auto& [serial, f] : c.screens) {
      f->cancelled = true;
      if (f->watcher != 0) leaving.emplace_back(serial, f->watcher);
    }
    c.screens.clear();
  }
  if (leaving.empty()) return;
  runtime::global().pool().post([leaving] {
    auto stream = screen_stream();
    for (const auto& [serial, watcher] : leaving) {
      try {
        stream.stop(serial, watcher, discard_frame);
      } catch (...) {
        (void)fault::caught("phone screen stop");
      }
    }
  });
}

// The phone screen's messages while the stream is there; false for the
// others (and for these while it is not, which answer_frame refuses).
bool screen_frame(const std::shared_ptr<Conn>& c, const json::Value& v) {
  const json::Value* tv = v.find("t");
  if (!tv || !tv->is_string()) return false;
  const std::string& type = tv->as_string();
  if (type != "scrcpy-start" && type != "scrcpy-stop") return false;
  if (!screen_stream().start) return false;
  const json::Value* s = v.find("serial");
  if (!s || !s->is_string()) {
    c->text(error_frame("bad_request", type + " needs serial"));
    return true;
  }
  if (type == "scrcpy-stop") {
    stop_screen(c, s->as_string());
    return true;
  }
  auto number = [&](std::string_view key, std::uint64_t dflt) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(unsigned_member(v, key).value_or(dflt), 4294967295u));
  };
  start_screen(c, s->as_string(), number("maxSize", 1080), number("bitRate", 8000000), number("maxFps", 60));
  return true;
}

// The terminal messages a connection answers with its own state; false
// for the others.
bool terminal_frame(Conn& c, const json::Value& v) {
  const json::Value* tv = v.find("t");
  if (!tv || !tv->is_string()) return false;
  const std::string& type = tv->as_string();
  const auto id = id_of(v);
  if (type == "ack") {
    // Only a flow-controlled attachment counts acknowledgements; anything
    // else is ignored.
    if (!id) return true;
    if (auto a = c.attachments.find(*id); a != c.attachments.end() && a->second.flow) {
      const json::Value* visible = v.find("visible");
      a->second.pump->ack(unsigned_member(v, "bytes").value_or(0),
                          !(visible && visible->is_bool() && !visible->as_bool()));
    }
    return true;
  }
  if (type != "attach" && type != "detach" && type != "kill" && type != "resize") return false;
  if (!id) {
    c.text(error_frame("bad_request", type + " needs id"));
    return true;
  }
  if (type == "attach") {
    attach(c, *id, v);
  } else if (type == "detach") {
    if (auto a = c.attachments.find(*id); a != c.attachments.end()) {
      drop_attachment(a->second);
      c.attachments.erase(a);
    }
    c.text(json::Value(json::Object{{"t", json::Value("detached")}, {"id", json::Value(*id)}}));
  } else if (type == "resize") {
    const auto cols = unsigned_member(v, "cols").value_or(80);
    const auto rows = unsigned_member(v, "rows").value_or(24);
    pty::resize_terminal(pty::canonical_id(*id), static_cast<std::uint16_t>(cols & 0xFFFF),
                         static_cast<std::uint16_t>(rows & 0xFFFF));
  } else {
    logs::info_with_details("pty", "kill id=" + *id + " via remote seat");
    const std::string real = pty::canonical_id(*id);
    if (auto a = c.attachments.find(*id); a != c.attachments.end()) {
      drop_attachment(a->second);
      c.attachments.erase(a);
    }
    pty::close_terminal(real);
    terminal_input::clear(real);
    c.text(json::Value(json::Object{{"t", json::Value("killed")}, {"id", json::Value(*id)}}));
  }
  return true;
}

// "spawn": the launch composed and the terminal started on the blocking
// pool while the connection waits, then "spawned" and the attach. A remote
// seat's terminal never gets the owner's credentials.
asio::awaitable<void> spawn(Conn& c, const json::Value& v) {
  const auto id = id_of(v);
  auto req = json::from_value<terminal_launch::SpawnRequest>(v);
  if (!req) {
    c.text(error_frame("bad_request", req.error().text(), id));
    co_return;
  }
  const std::string pty_id = req->id;
  const bool narrow = c.seat.kind != SeatKind::Owner;
  const std::string writer = c.writer;
  auto started = co_await runtime::run_blocking([r = *req, narrow, writer, root = c.root]() -> Result<pty::TerminalInfo, std::string> {
    try {
      auto composed = terminal_launch::compose({root}, r);
      if (!composed) return std::unexpected(composed.error().message);
      auto spec = std::move(composed->spec);
      spec.no_owner_credentials = spec.no_owner_credentials || narrow;
      if (!spec.opened_by) spec.opened_by = writer;
      return pty::spawn_terminal(r.id, std::move(spec), composed->is_script);
    } catch (...) {
      return std::unexpected(fault::caught("remote spawn"));
    }
  });
  if (!started) {
    c.text(error_frame("refused", started.error(), pty_id));
    co_return;
  }
  json::Value record = pty::info_json(*started);
  if (auto* o = record.get_object()) o->set("id", json::Value(pty_id));
  c.text(json::Value(json::Object{{"t", json::Value("spawned")}, {"id", json::Value(pty_id)}, {"session", record}}));
  attach(c, pty_id, v);
}

asio::awaitable<void> close_unauthenticated(Conn& c) {
  beast::error_code ec;
  co_await c.ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(4001), "unauthenticated"),
                            asio::redirect_error(asio::use_awaitable, ec));
}

// One connection from its handshake to its end.
asio::awaitable<void> run(std::shared_ptr<Conn> c, beast::http::request<beast::http::empty_body> req,
                          bool via_remote) {
  beast::error_code ec;
  c->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // 1. Admission: 64 open connections per listener kind, counted before
  // the handshake's answer goes out, so a client that has its answer is
  // counted.
  auto& open = counter(via_remote);
  const bool over = open.fetch_add(1) >= kMostConnections;
  struct Release {
    std::atomic<std::size_t>& n;
    ~Release() { n.fetch_sub(1); }
  } release{open};
  co_await c->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  if (over) {
    co_await c->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(1013), "over capacity"),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }

  // 2. The first frame within 10 s, a JSON text, else 4001.
  beast::flat_buffer buf;
  auto authed = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer first(c->ws.get_executor(), kFirstFrameWait);
  first.async_wait([authed, w = std::weak_ptr<Conn>(c)](beast::error_code e) {
    if (e || authed->load()) return;
    if (auto c = w.lock()) {
      beast::error_code ignore;
      beast::get_lowest_layer(c->ws).cancel(ignore);
    }
  });
  co_await c->ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
  authed->store(true);
  first.cancel();
  if (ec == websocket::error::closed) co_return;
  if (ec || !c->ws.got_text()) {
    if (!ec) co_await close_unauthenticated(*c);
    else beast::get_lowest_layer(c->ws).close(ec);
    co_return;
  }
  AuthVerdict verdict = authenticate(beast::buffers_to_string(buf.data()), via_remote);
  buf.consume(buf.size());
  if (!verdict.seat) {
    logs::info_with_details("remote", "a remote socket was refused: " + verdict.failure);
    co_await close_unauthenticated(*c);
    co_return;
  }

  // 3. Registration and the greeting.
  c->seat = *verdict.seat;
  c->number = g_number.fetch_add(1);
  c->writer = "ws:" + std::to_string(c->number);
  {
    std::lock_guard lk(live_lock());
    live()[c->number] = c;
  }
  auto settings = remote::shared_settings();
  c->text(json::Value(json::Object{{"t", json::Value("ready")},
                                   {"host", json::Value(settings ? settings->host_id : std::string())},
                                   {"seat", json::Value(std::string(seat_name(c->seat.kind)))},
                                   {"protocol", json::Value(kProtocol)}}));
  asio::co_spawn(c->ws.get_executor(), write_loop(c), fault::report("remote socket writer"));

  // 4. The client's frames until the connection ends.
  for (;;) {
    co_await c->ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::string frame = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    if (!c->ws.got_text()) {
      if (!input_frame_ok(frame)) {
        c->text(error_frame("bad_request", "binary frame is not 0x01-framed"));
        continue;
      }
      const std::size_t n = static_cast<unsigned char>(frame[1]);
      type_input(*c, frame.substr(2, n), std::string_view(frame).substr(2 + n));
      continue;
    }
    auto v = json::parse(frame);
    if (!v) {
      c->text(error_frame("bad_request", "frame is not JSON"));
      continue;
    }
    const json::Value* t = v->find("t");
    if (t && t->is_string() && t->as_string() == "sub") {
      json::Array names;
      {
        std::lock_guard lk(c->mu);
        c->topics.clear();
        if (const json::Value* list = v->find("topics"); list && list->is_array())
          for (const auto& x : *list->get_array())
            if (x.is_string() && c->topics.insert(x.as_string()).second) names.push_back(x);
      }
      c->text(json::Value(json::Object{{"t", json::Value("subscribed")}, {"topics", json::Value(std::move(names))}}));
      continue;
    }
    if (t && t->is_string() && t->as_string() == "watch") {
      watch(*c, *v);
      continue;
    }
    if (t && t->is_string() && t->as_string() == "unwatch") {
      stop_watching(*c);
  stop_terminal_events(*c);
      continue;
    }
    if (t && t->is_string() && t->as_string() == "spawn") {
      co_await spawn(*c, *v);
      continue;
    }
    if (t && t->is_string() && t->as_string() == "terminals") {
      watch_terminals(*c, *v);
      continue;
    }
    if (t && t->is_string() && t->as_string() == "unterminals") {
      stop_terminal_events(*c);
      continue;
    }
    if (terminal_frame(*c, *v)) continue;
    if (screen_frame(c, *v)) continue;
    if (auto a = answer_frame(frame)) c->text(*a);
  }

  // 5. The end: the feed, the phone screens and the terminals let go, out
  // of the registry, the writer told.
  stop_watching(*c);
  stop_all_screens(*c);
  for (const auto& [id, a] : c->attachments) {
    terminal_input::release_writer(a.real_id, c->writer);
    drop_attachment(a);
  }
  c->attachments.clear();
  {
    std::lock_guard lk(live_lock());
    live().erase(c->number);
  }
  {
    std::lock_guard lk(c->mu);
    c->ended = true;
  }
  c->wake.expires_at(asio::steady_timer::time_point::min());
}

}  // namespace

std::string_view seat_name(SeatKind k) {
  switch (k) {
    case SeatKind::Owner: return "owner";
    case SeatKind::Grant: return "grant";
    case SeatKind::Account: return "account";
  }
  return "owner";
}

void set_screen_stream(ScreenStream stream) {
  std::lock_guard lk(screen_lock());
  screen_hook() = std::move(stream);
}

void set_identity_verify(gate::IdentityVerify verify) {
  std::lock_guard lk(verify_lock());
  verify_hook() = std::move(verify);
}

AuthVerdict authenticate(std::string_view frame, bool via_remote_listener) {
  auto v = json::parse(frame);
  if (!v || !v->is_object()) return refused("first frame must be auth");
  const json::Value* t = v->find("t");
  if (!t || !t->is_string() || t->as_string() != "auth") return refused("first frame must be auth");
  if (auto token = string_member(*v, "token")) {
    if (routes::remote_access_prefix_of(*token).empty()) {
      // The machine token is the owner's on this machine only.
      if (via_remote_listener || !machine_token::matches(*token)) return refused("bad token");
      return AuthVerdict{RemoteSeat{SeatKind::Owner, {}, {}}, {}};
    }
    auto settings = remote::shared_settings();
    auto grant = settings ? remote::grant_for_token(*settings, *token) : std::nullopt;
    if (!grant) return refused("bad grant");
    remote::note_grant_seen(grant->id);
    return AuthVerdict{RemoteSeat{SeatKind::Grant, grant->id, {}}, {}};
  }
  if (auto jwt = string_member(*v, "jwt")) {
    gate::IdentityVerify verify;
    {
      std::lock_guard lk(verify_lock());
      verify = verify_hook();
    }
    if (!verify) return refused("no verifier");
    std::optional<gate::IdentityClaims> claims;
    try {
      claims = verify(*jwt);
    } catch (...) {
      return refused("verify failed");
    }
    if (!claims) return refused("bad jwt");
    auto settings = remote::shared_settings();
    if (settings && settings->owner_sub && remote::same_text(*settings->owner_sub, claims->sub))
      return AuthVerdict{RemoteSeat{SeatKind::Owner, {}, {}}, {}};
    if (via_remote_listener) return refused("not the owner");
    return AuthVerdict{RemoteSeat{SeatKind::Account, {}, claims->sub}, {}};
  }
  return refused("auth needs token or jwt");
}

json::Value error_frame(std::string_view code, std::string_view message, const std::optional<std::string>& id) {
  json::Object o{{"t", json::Value("error")}, {"code", json::Value(std::string(code))},
                 {"message", json::Value(std::string(message))}};
  if (id) o.push_back("id", json::Value(*id));
  return json::Value(std::move(o));
}

std::optional<json::Value> answer_frame(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return error_frame("bad_request", "frame is not JSON");
  const json::Value* tv = v->find("t");
  const std::string type = tv && tv->is_string() ? tv->as_string() : std::string();
  const auto id = id_of(*v);
  if (type == "auth") return error_frame("bad_request", "already authenticated");
  if (type == "ping") return json::Value(json::Object{{"t", json::Value("pong")}});
  if (type == "unwatch" || type == "unterminals") return std::nullopt;
  if (type == "reset") {
    if (!id) return error_frame("bad_request", "reset needs id");
    if (!pty::terminal_info(pty::canonical_id(*id))) return error_frame("not_found", "no such terminal: " + *id, id);
    // The modes a program left on: synchronized output, mouse and focus
    // reports, bracketed paste and application cursor keys off, the cursor
    // shown, attributes reset.
    pty::take_output(pty::canonical_id(*id), "\x1b[?2026l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?1004l\x1b[?2004l\x1b[?1l\x1b[?25h\x1b[0m", false);
    return std::nullopt;
  }
  if (type == "ack") return std::nullopt;
  if (type == "scrcpy-start" || type == "scrcpy-stop") {
    const json::Value* s = v->find("serial");
    if (!s || !s->is_string()) return error_frame("bad_request", type + " needs serial");
    return error_frame("refused", "the phone screen is not available on this workbench", s->as_string());
  }
  return error_frame("bad_request", "unknown frame type " + type, id);
}

std::string output_frame(std::string_view id, std::string_view bytes) {
  const std::size_t n = std::min<std::size_t>(id.size(), 255);
  std::string out;
  out.reserve(2 + n + bytes.size());
  out.push_back('\x01');
  out.push_back(static_cast<char>(n));
  out.append(id.substr(0, n));
  out.append(bytes);
  return out;
}

std::optional<std::pair<std::string, std::string>> parse_input_frame(std::string_view b) {
  if (!input_frame_ok(b)) return std::nullopt;
  const std::size_t n = static_cast<unsigned char>(b[1]);
  return std::pair{std::string(b.substr(2, n)), std::string(b.substr(2 + n))};
}

json::Value exit_frame(std::string_view id, std::int32_t code) {
  return json::Value(json::Object{{"t", json::Value("exit")}, {"id", json::Value(std::string(id))},
                                  {"code", json::Value(static_cast<std::int64_t>(code))}});
}

namespace {

// Hands a hub event's frame to every live connection subscribed to its topic.
void fan_out(const std::string& topic, const json::Value& frame) {
  std::vector<std::shared_ptr<Conn>> to;
  {
    std::lock_guard lk(live_lock());
    for (auto& [n, w] : live())
      if (auto c = w.lock()) to.push_back(std::move(c));
  }
  for (auto& c : to) {
    bool wanted = false;
    {
      std::lock_guard lk(c->mu);
      wanted = c->topics.contains(topic);
    }
    if (wanted) c->text(frame);
  }
}

json::Value member_or_null(const json::Value& payload, std::string_view key) {
  const json::Value* m = payload.find(key);
  return m && m->is_string() ? *m : json::Value(nullptr);
}

}  // namespace

std::optional<std::pair<std::string, json::Value>> hub_frame(const std::string& name, const json::Value& payload) {
  auto frame = [](const std::string& topic) {
    return json::Object{{"t", json::Value("event")}, {"topic", json::Value(topic)}};
  };
  if (name == "tabs") {
    auto o = frame(name);
    o.push_back("projectId", member_or_null(payload, "project"));
    o.push_back("workspaceKey", member_or_null(payload, "workspaceKey"));
    return std::pair{name, json::Value(std::move(o))};
  }
  if (name == "questions") {
    auto o = frame(name);
    o.push_back("projectId", member_or_null(payload, "project"));
    return std::pair{name, json::Value(std::move(o))};
  }
  if (name == "sessions" || name == "projects") return std::pair{name, json::Value(frame(name))};
  return std::nullopt;
}

json::Value center_tab_frame(const std::string& event, const json::Value& payload) {
  return json::Value(json::Object{{"t", json::Value("event")}, {"topic", json::Value("center-tab")},
                                  {"name", json::Value(event)}, {"payload", payload}});
}

void install_hub() {
  static std::once_flag once;
  std::call_once(once, [] {
    bus::listen_events([](const bus::Event& e) {
      if (auto f = hub_frame(e.name, e.payload)) fan_out(f->first, f->second);
    });
    daemon::set_window_event_tap(
        [](const std::string& event, const json::Value& payload) { fan_out("center-tab", center_tab_frame(event, payload)); });
  });
}

std::size_t close_revoked(const std::string& grant_id) {
  std::vector<std::shared_ptr<Conn>> told;
  {
    std::lock_guard lk(live_lock());
    for (auto& [n, w] : live())
      if (auto c = w.lock(); c && c->seat.kind == SeatKind::Grant && c->seat.grant_id == grant_id)
        told.push_back(std::move(c));
  }
  for (auto& c : told) c->push(Item{Item::Kind::Close, "revoked", 4003});
  return told.size();
}

std::size_t open_connections(bool via_remote_listener) { return counter(via_remote_listener).load(); }

void handle_socket(int fd, const http::Request& head, bool via_remote_listener, std::filesystem::path root) {
  auto& io = runtime::global().io();
  beast::http::request<beast::http::empty_body> req;
  req.method_string(head.method);
  req.target(head.target);
  req.version(11);
  for (const auto& [k, v] : head.headers.items()) req.insert(k, v);
  tcp::socket sock(asio::make_strand(io));
  beast::error_code ec;
  tcp::endpoint local;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET6;
  sock.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  auto c = std::make_shared<Conn>(Ws(std::move(sock)));
  c->self = c;
  c->root = std::move(root);
  asio::co_spawn(c->ws.get_executor(), run(c, std::move(req), via_remote_listener),
                 fault::report("remote socket"));
}

}  // namespace rez::remote_ws
