// The hub session over Beast's WebSocket client (ws:// and wss://), the job
// sweep, restart recovery and the loop "executor-host".
#include "orchestration/executor_host/session.hpp"

#include <atomic>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "seats/seats/seats.hpp"
#include "base/clock/clock.hpp"
#include "base/json/write.hpp"
#include "bridge/remote/settings.hpp"
#include "control/state/state.hpp"
#include "project/config/store.hpp"
#include "repo/builder/builder.hpp"
#include "service/runtime/runtime.hpp"
#include "terminals/cloud_auth/cloud_auth.hpp"

namespace rez::executor_host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

void session_line(const std::string& text) {
  std::fprintf(stderr, "[executor-host] %s\n", text.c_str());
  std::fflush(stderr);
}

constexpr int kOutboxBatch = 64;

// The operating system's own name, as the hello gives it.
constexpr const char* kZevireru = "linux";

struct HubAddress {
  bool tls = false;
  std::string host, port, target;
};

std::optional<HubAddress> parse_hub(const std::string& url) {
  HubAddress a;
  std::string_view rest = url;
  if (rest.starts_with("wss://")) {
    a.tls = true;
    rest.remove_prefix(6);
  } else if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  a.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with("[")) {
    const std::size_t end = authority.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    a.host = std::string(authority.substr(1, end - 1));
    authority.remove_prefix(end + 1);
    if (authority.starts_with(":")) a.port = std::string(authority.substr(1));
  } else {
    const std::size_t colon = authority.find(':');
    a.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) a.port = std::string(authority.substr(colon + 1));
  }
  if (a.port.empty()) a.port = a.tls ? "443" : "80";
  if (a.host.empty()) return std::nullopt;
  return a;
}

// The two kinds of hub socket: ws:// straight over TCP, wss:// over TLS.
using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<asio::ssl::stream<tcp::socket>>;

// The hub's WebSocket as the session drives it, whichever kind it is: the
// driving loop is written once, and only these few operations are made for
// each kind.
class HubSocket {
 public:
  virtual ~HubSocket() = default;
  // The next message; `text` says whether it was a text message.
  virtual asio::awaitable<beast::error_code> read(std::string& message, bool& text) = 0;
  virtual asio::awaitable<beast::error_code> write_text(const std::string& message) = 0;
  virtual asio::awaitable<beast::error_code> ping() = 0;
  // The closing handshake, as the normal close.
  virtual asio::awaitable<beast::error_code> close() = 0;
  // The TCP connection closed at once.
  virtual void drop() = 0;
};

template <class WS>
class WsSocket final : public HubSocket {
 public:
  explicit WsSocket(WS& ws) : ws_(ws) {}

  asio::awaitable<beast::error_code> read(std::string& message, bool& text) override {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      text = ws_.got_text();
      message = beast::buffers_to_string(buf.data());
    }
    co_return ec;
  }
  asio::awaitable<beast::error_code> write_text(const std::string& message) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  asio::awaitable<beast::error_code> ping() override {
    auto [ec] = co_await ws_.async_ping({}, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  asio::awaitable<beast::error_code> close() override {
    auto [ec] = co_await ws_.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  void drop() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  WS& ws_;
};

// What ends a driving session.
struct SessionEnd {
  std::optional<std::string> reason;
  bool ended = false;
};

asio::awaitable<void> drive_hub(HubSocket& ws, std::shared_ptr<state::ControlPlaneState> st) {
  HostState& h = host();
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<asio::steady_timer>(ex);
  auto end = std::make_shared<SessionEnd>();
  auto reader_done = std::make_shared<std::atomic<bool>>(false);
  auto poke = [ex, wake] { asio::post(ex, [wake] { wake->cancel(); }); };
  h.set_waker(poke);

  // The reader: every frame read; ping frames are answered by Beast with a
  // pong of the same payload.
  asio::co_spawn(
      ex,
      [&ws, st, end, wake, reader_done]() -> asio::awaitable<void> {
        for (;;) {
          std::string text;
          bool is_text = false;
          const beast::error_code ec = co_await ws.read(text, is_text);
          if (ec) {
            if (!end->ended && ec != websocket::error::closed && ec != asio::error::eof &&
                ec != asio::error::operation_aborted)
              end->reason = "websocket error: " + ec.message();
            end->ended = true;
            break;
          }
          if (!is_text) continue;
          auto m = read_hub_message(text);
          if (!m) {
            session_line("unparseable hub message: " + m.error().message);
            continue;
          }
          route_hub_message(st, std::move(*m));
        }
        reader_done->store(true);
        wake->cancel();
      },
      asio::detached);

  const HostTimes times = host_times();
  auto now = [] { return std::chrono::steady_clock::now(); };
  auto next_sweep = now() + times.sweep;
  auto next_ping = now() + times.ping;
  while (!end->ended) {
    // At most a batch of messages a round, so the sweep and the ping are
    // never starved by a busy outbox.
    for (int sent = 0; sent < kOutboxBatch && !end->ended; ++sent) {
      auto m = h.next_message();
      if (!m) break;
      if (const beast::error_code ec = co_await ws.write_text(write_host_message(*m))) {
        end->reason = "send failed: " + ec.message();
        end->ended = true;
      }
    }
    if (end->ended) break;
    if (now() >= next_sweep) {
      auto sweep = [st] { sweep_jobs(st); };
      try {
        co_await runtime::run_blocking(std::move(sweep));
      } catch (const std::exception& e) {
        session_line(std::string("the job sweep failed: ") + e.what());
      }
      next_sweep = now() + times.sweep;
      continue;
    }
    if (now() >= next_ping) {
      if (const beast::error_code ec = co_await ws.ping()) {
        end->reason = "ping failed: " + ec.message();
        end->ended = true;
        break;
      }
      next_ping = now() + times.ping;
      continue;
    }
    if (h.has_messages() && now() < std::min(next_sweep, next_ping)) continue;
    wake->expires_at(std::min(next_sweep, next_ping));
    co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  h.set_waker(nullptr);
  // The close: its errors are ignored; the reader ends with it.
  (void)co_await ws.close();
  ws.drop();
  while (!reader_done->load()) {
    wake->expires_after(std::chrono::milliseconds(50));
    co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (end->reason) session_line("session ended: " + *end->reason);
}

// The connect limit over the TCP connect and the TLS and WebSocket
// handshakes: when it passes first, the socket is closed, which ends
// whichever of them is waiting. Made, waited on and ended on the session's
// strand, as the socket is.
class ConnectLimit {
 public:
  ConnectLimit(const asio::any_io_executor& ex, tcp::socket& socket, std::chrono::milliseconds limit)
      : timer_(ex, limit), state_(std::make_shared<State>()) {
    timer_.async_wait([state = state_, &socket](const beast::error_code& ec) {
      if (ec || state->over) return;
      state->passed = true;
      beast::error_code ignored;
      socket.close(ignored);
    });
  }
  ~ConnectLimit() {
    state_->over = true;
    timer_.cancel();
  }
  ConnectLimit(const ConnectLimit&) = delete;
  ConnectLimit& operator=(const ConnectLimit&) = delete;

  bool passed() const { return state_->passed; }

 private:
  struct State {
    bool passed = false, over = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

constexpr const char* kConnectTimedOut = "timed out connecting to the executor hub";

Status connect_failure(const ConnectLimit& limit, const beast::error_code& ec) {
  if (limit.passed()) return fail(kConnectTimedOut);
  return fail("websocket connect: " + ec.message());
}

// The WebSocket opened within the connect limit; the error text otherwise.
template <class WS>
asio::awaitable<Status> open_hub(WS& ws, const HubAddress& a) {
  auto ex = co_await asio::this_coro::executor;
  auto& socket = beast::get_lowest_layer(ws);
  const ConnectLimit limit(ex, socket, host_times().connect);
  tcp::resolver resolver(ex);
  auto [rec, found] = co_await resolver.async_resolve(a.host, a.port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fail("websocket connect: " + rec.message());
  if (limit.passed()) co_return fail(kConnectTimedOut);
  auto [cec, ep] = co_await asio::async_connect(socket, found, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return connect_failure(limit, cec);
  if constexpr (std::is_same_v<WS, TlsWs>) {
    auto& tls = ws.next_layer();
    if (!SSL_set_tlsext_host_name(tls.native_handle(), a.host.c_str()))
      co_return fail("websocket connect: the TLS name cannot be set");
    // The hub's certificate must name the host it was asked for, not only
    // come from a trusted authority.
    tls.set_verify_callback(asio::ssl::host_name_verification(a.host));
    auto [tec] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (tec) co_return connect_failure(limit, tec);
  }
  const std::string host_header = a.host + ":" + a.port;
  auto [hec] = co_await ws.async_handshake(host_header, a.target, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return connect_failure(limit, hec);
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
  co_return Status{};
}

// Hello, then the driving loop; every end here is a success.
asio::awaitable<void> hello_and_drive(HubSocket& ws, std::shared_ptr<state::ControlPlaneState> st) {
  auto ids = [st] {
    const auto remote = remote::load_settings();
    return Hello{remote.host_id, remote.host_name, kZevireru, zevireru_project_ids(*st)};
  };
  Hello hello = co_await runtime::run_blocking(std::move(ids));
  if (const beast::error_code ec = co_await ws.write_text(write_host_message(HostMessage::hello(std::move(hello))))) {
    session_line("session ended: sending hello: " + ec.message());
    co_return;
  }
  co_await drive_hub(ws, st);
}

// The socket opened, then driven; runs on the session's strand.
template <class WS>
asio::awaitable<Status> open_and_drive(WS& ws, const HubAddress& a, std::shared_ptr<state::ControlPlaneState> st) {
  auto opened = co_await open_hub(ws, a);
  if (!opened) co_return opened;
  WsSocket<WS> socket(ws);
  co_await hello_and_drive(socket, std::move(st));
  co_return Status{};
}

}  // namespace

HostTimes& host_times() {
  static HostTimes t;
  return t;
}

std::chrono::milliseconds backoff_wait(std::uint32_t failures) {
  const auto& t = host_times();
  const std::chrono::milliseconds wait = t.backoff_unit * (1ll << std::min<std::uint32_t>(failures, 7));
  return std::min<std::chrono::milliseconds>(wait, t.backoff_cap);
}

std::string hub_url(const std::string& builder_base, const std::string& ticket) {
  std::string url = builder_base;
  if (auto at = url.find("https://"); at != std::string::npos) url.replace(at, 8, "wss://");
  if (auto at = url.find("http://"); at != std::string::npos) url.replace(at, 7, "ws://");
  return url + "/api/zevireru/executors/ws?ticket=" + ticket;
}

Result<std::string> ticket_of(const BuilderResult& answer) {
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200)
    return fail("the builder refused a WebSocket ticket: HTTP " + std::to_string(answer->status) + ": " +
                           json::write(answer->body));
  const json::Value* t = builder::at_pointer(answer->body, "/data/ticket");
  if (!t && answer->body.is_object()) t = answer->body.find("ticket");
  if (!t || !t->is_string()) return fail("the ws-ticket response carried no ticket");
  return t->as_string();
}

asio::awaitable<Status> session(std::shared_ptr<state::ControlPlaneState> st) {
  HostState& h = host();
  // The slot first: a second session asks for no ticket, opens no socket
  // and sends no hello.
  if (!h.take_slot()) {
    session_line("session ended: the executor host is already driving a session");
    co_return Status{};
  }
  struct Slot {
    HostState& h;
    ~Slot() { h.put_back_slot(); }
  } slot{h};
  auto ask = [] {
    const std::string host_id = remote::load_settings().host_id;
    json::Object body{{"resourceType", "executor-hub"}, {"resourceId", host_id}};
    return host().builder("POST", "/api/ws-ticket", json::Value(std::move(body)));
  };
  BuilderResult answer = fail("the ticket request did not finish");
  try {
    answer = co_await runtime::run_blocking(std::move(ask));
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
  auto ticket = ticket_of(answer);
  if (!ticket) co_return std::unexpected(ticket.error());
  const std::string url = hub_url(builder::base_url(), *ticket);
  auto address = parse_hub(url);
  if (!address) co_return fail("websocket connect: '" + builder::base_url() + "' is not an address");
  auto ex = asio::make_strand(co_await asio::this_coro::executor);
  if (!address->tls) {
    PlainWs ws(ex);
    co_return co_await asio::co_spawn(ex, open_and_drive(ws, *address, st), asio::use_awaitable);
  }
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(asio::ssl::verify_peer);
  TlsWs ws(ex, tls);
  co_return co_await asio::co_spawn(ex, open_and_drive(ws, *address, st), asio::use_awaitable);
}

void sweep_jobs(const std::shared_ptr<state::ControlPlaneState>& st) {
  HostState& h = host();
  const std::int64_t now = clock::now_unix_ms();
  for (const auto& job : executor_jobs::load()) {
    if (job.reported) continue;
    WatchObservation obs;
    obs.now = now;
    if (auto name = seats::state_name_or_done(job.agent_name)) obs.seat_code = seat_state_code(*name);
    if (auto hook = hook_observation(*st, job.project_id)) {
      obs.hook_code = hook->first;
      obs.text = hook->second;
    }
    WatchStep step;
    const bool gone = obs.seat_code == kNoCode && obs.hook_code == kNoCode;
    if (h.count_gone(job.workflow_id, job.node_id, gone) >= kGoneSweeps) {
      step.fsm = job.fsm;
      step.action = WatchComplete{"failure", "agent exited without reporting"};
    } else {
      step = watch_step(job.fsm, obs);
    }
    auto stored = executor_jobs::store_fsm(job.workflow_id, job.node_id, step.fsm);
    if (!stored || !*stored) continue;  // gone meanwhile (a completion, an abort)
    if (auto* done = std::get_if<WatchComplete>(&step.action)) {
      h.count_gone(job.workflow_id, job.node_id, false);
      (void)executor_jobs::mark_reported(job.workflow_id, job.node_id);
      runtime::global().pool().post([st, job = **stored, outcome = done->outcome, summary = done->summary] {
        try {
          finish_job(st, job, outcome, summary);
        } catch (const std::exception& e) {
          session_line(std::string("finishing a job failed: ") + e.what());
        }
      });
    } else {
      send_watch_action(h, **stored, step.action);
    }
  }
}

void recover_jobs() {
  HostState& h = host();
  for (const auto& job : executor_jobs::load()) {
    if (job.reported || seats::state_name(job.agent_name)) continue;
    session_line("restart recovery: '" + job.agent_name + "''s pane is gone \xE2\x80\x94 releasing");
    h.send_to_hub(node_message(HostKind::Release, job));
    (void)executor_jobs::remove(job.workflow_id, job.node_id);
  }
}

asio::awaitable<void> run(std::shared_ptr<state::ControlPlaneState> st) {
  std::uint32_t failures = 0;
  std::optional<std::string> unreadable_said;
  const auto stopped = [] { return runtime::global().stop_signal().is_set(); };
  while (!stopped()) {
    const HostTimes times = host_times();
    auto read = [root = st->root] { return config::load_workspace(config::store_for(root)); };
    auto w = co_await runtime::run_blocking(std::move(read));
    if (!w) {
      // The owner's switch cannot be read: the hub starts no seats here.
      if (unreadable_said != w.error().message) {
        session_line("the workspace cannot be read (" + w.error().message + "): the executor host stays off");
        unreadable_said = w.error().message;
      }
      co_await runtime::sleep_for(times.disabled_wait);
      continue;
    }
    unreadable_said.reset();
    if (!w->executor_host.enabled) {
      co_await runtime::sleep_for(times.disabled_wait);
      continue;
    }
    auto who = [] { return cloud_auth::current_identity(); };
    bool signed_in = false;
    try {
      auto id = co_await runtime::run_blocking(std::move(who));
      signed_in = id && *id;
    } catch (const std::exception&) {
    }
    if (!signed_in) {
      co_await runtime::sleep_for(times.signed_out_wait);
      continue;
    }
    co_await runtime::run_blocking([] { recover_jobs(); });
    auto ended = co_await session(st);
    if (ended) {
      failures = 0;
    } else {
      if (failures < 0xFFFFFFFFu) ++failures;
      session_line(ended.error().message + " (attempt " + std::to_string(failures) + ")");
    }
    co_await runtime::sleep_for(backoff_wait(failures));
  }
}

}  // namespace rez::executor_host
