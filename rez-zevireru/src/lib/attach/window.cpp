/*
 * Gives the window a small HTTP server of its own on a loopback port and keeps kivd told where it
 * is. The port from opening the listener is handed to the registration loop, which posts it with
 * the process id and a secret made for this process. Requests must carry that same secret; they
 * are then sorted by path, and either answered from the head alone or finished once the body is
 * there. Browser routes go to the window's own views and emitted events to its page. The
 * registration loop runs until the takeover flag in the shared window state is set.
 */
#include "lib/attach/window.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base/env/env.hpp"
#include "base/json/body.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "bridge/browser_api/routes.hpp"
#include "control/machine_token/machine_token.hpp"
#include "control/routes/table.hpp"
#include "lib/ipc/window_state.hpp"
#include "net/http/http.hpp"
#include "net/http_server/http_server.hpp"
#include "service/daemon/daemon.hpp"
#include "service/daemon/http_client.hpp"
#include "control/daemon/tab_bridge.hpp"
#include "service/loops/supervise.hpp"
#include "service/runtime/runtime.hpp"

namespace rez::desktop {

struct EmitBody {
  std::string event;
  json::Value payload;
  static const json::Record<EmitBody>& json_record();
};

// The static is built on the first call and shared after that; C++ makes this initialisation sound
// even when several threads arrive together.
const json::Record<EmitBody>& EmitBody::json_record() {
  static const auto r =
      json::record<EmitBody>("EmitBody", json::field("event", &EmitBody::event), json::field("payload", &EmitBody::payload));
  return r;
}

}  // namespace rez::desktop

REZ_JSON_RECORD(rez::desktop::EmitBody);

namespace rez::desktop {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

http::Response json_answer(http::StatusCode status, json::Object o) {
  return http::Response::json_text(status, json::write(json::Value(std::move(o))));
}

// The desktop-only rows of the route table (the paths kivd forwards).
const routes::Row* desktop_row(std::string_view path) {
  // The slash in the last prefix matters: "/api/editor/x" passes, "/api/editorial" does not.
  // Passing is not enough, as the path must also equal a row of the table exactly.
  if (!(path.starts_with("/api/browser/") || path == "/api/open" || path == "/api/editor" ||
        path.starts_with("/api/editor/")))
    return nullptr;
  for (const auto& row : routes::all())
    if (row.path == path) return &row;
  return nullptr;
}

std::string allow_of(const routes::Row& row) {
  std::string allow;
  // Walks the bits 1, 2, 4 up to 128. The next shift gives 256, which the cast cuts to 0, and that
  // ends the loop.
  for (std::uint8_t bit = 1; bit != 0; bit = static_cast<std::uint8_t>(bit << 1)) {
    if (!(row.methods & bit)) continue;
    if (!allow.empty()) allow += ", ";
    allow += routes::method_name(bit);
  }
  return allow;
}

// Works in two steps. `begin` sees only the head and sets an answer when that settles the request;
// otherwise `finish` handles it, and a non-null state is what tells a browser route from an emit.
class WindowService : public http::Service {
 public:
  Begin begin(const http::Request& head) override {
    Begin b;
    // Checked before the path, so a caller without the secret gets 401 for known and unknown paths
    // alike.
    if (!check_window_secret(head.headers.get("x-rez-desktop"))) {
      b.answer = json_answer(401, json::Object{{"error", "authentication required"}});
      return b;
    }
    const std::string_view path = head.path.empty() ? std::string_view("/") : std::string_view(head.path);
    if (path == "/api/desktop/emit") {
      if (head.method != "POST") {
        auto r = http::Response::empty(405);
        r.headers.set("allow", "POST");
        b.answer = std::move(r);
      }
      // A POST leaves with neither answer nor state, which `finish` takes as an emit.
      return b;
    }
    const routes::Row* row = desktop_row(path);
    if (!row) {
      b.answer = http::Response::empty(404);
      return b;
    }
    // HEAD is judged by the row's GET bit. A method with no bit gives 0 and ends in 405, like one
    // the row does not list.
    const std::uint8_t bit = routes::method_bit(head.method == "HEAD" ? "GET" : head.method);
    if (!bit || !(row->methods & bit)) {
      auto r = http::Response::empty(405);
      r.headers.set("allow", allow_of(*row));
      b.answer = std::move(r);
      return b;
    }
    if (path.starts_with("/api/browser/")) {
      // The built-in browser's routes: answered by the window's own views.
      b.state = std::make_shared<bool>(true);
      return b;
    }
    // Reached by the open and editor paths, once the path and the method have both passed: known
    // to the table, but not served by this window.
    b.answer = json_answer(501, json::Object{{"error", head.method + " " + std::string(row->path) + " is not built yet"},
                                             {"code", "not_implemented"}});
    return b;
  }

  void finish(http::Request req, std::shared_ptr<void> state, http::Respond respond) override {
    if (state) {
      // They wait on the window's thread and the page: on the pool.
      runtime::global().pool().post([req = std::move(req), respond = std::move(respond)] {
        // An empty result means that no browser route took the request, and becomes a 404.
        auto answer = browser_api::serve_in_window(req);
        respond(answer ? std::move(*answer) : http::Response::empty(404));
      });
      return;
    }
    // A body that cannot be read as an EmitBody is answered with the status and text the reader
    // chose, and nothing is emitted.
    auto body = json::read_body<EmitBody>(req.headers.get("content-type"), req.body);
    if (!body) {
      respond(http::Response::text(body.error().status, body.error().text, std::string(json::kFailureContentType)));
      return;
    }
    // The emitter posts to the window's thread and answers at once.
    const bool delivered = tab_bridge::emit_to_own_window(body->event, body->payload);
    respond(json_answer(200, json::Object{{"delivered", delivered}}));
  }
};

// The coroutine owns its shared pointer, which keeps the server alive for as long as it runs. An
// empty string from `run` means it ended without a failure.
asio::awaitable<void> serve_listener(std::shared_ptr<http_server::Server> server) {
  const std::string failure = co_await server->run();
  if (!failure.empty()) {
    std::fprintf(stderr, "[rez] the window's listener failed: %s\n", failure.c_str());
    std::fflush(stderr);
  }
}

// Without a token the header is still sent, only empty, so the refusal comes from kivd and shows
// up as a failed registration.
std::string machine_token_text() {
  auto t = machine_token::current();
  return t ? *t : std::string();
}

}  // namespace

// Made on first use and the same until the process ends. Registration and the header check both
// read it here, so what kivd was given stays valid for each later request.
const std::string& window_secret() {
  static const std::string s = machine_token::random_hex(24);
  return s;
}

bool check_window_secret(std::optional<std::string_view> header) {
  if (!header) return false;
  for (unsigned char c : *header)
    if (c < 0x21 || c > 0x7e) return false;
  const std::string& s = window_secret();
  if (header->size() != s.size()) return false;
  // Collects the differences of all bytes instead of stopping at the first, so the time taken does
  // not show how much of the header was right. One differing bit leaves `diff` non-zero.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < s.size(); ++i)
    diff |= static_cast<unsigned char>((*header)[i]) ^ static_cast<unsigned char>(s[i]);
  return diff == 0;
}

std::shared_ptr<http::Service> window_router() { return std::make_shared<WindowService>(); }

Result<std::uint16_t, std::string> open_window_listener() {
  auto& rt = runtime::global();
  tcp::acceptor acceptor(rt.io());
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, and the loopback address keeps the listener off the
  // network.
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  std::uint16_t port = 0;
  // Read before the acceptor is moved into the server. Each step above is skipped once `ec` is
  // set, so the error returned is that of the first step that failed.
  if (!ec) port = acceptor.local_endpoint(ec).port();
  if (ec) return std::unexpected(ec.message());
  auto server = http_server::Server::create(std::move(acceptor), window_router(), http::Listener::Loopback,
                                            http_server::Limits::from_env());
  // The socket is already listening, so connections made before the coroutine first runs wait in
  // the queue.
  asio::co_spawn(rt.io(), serve_listener(std::move(server)), asio::detached);
  return port;
}

// One blocking attempt. None means success; otherwise the text says why, which lets the loop
// compare two outcomes directly.
std::optional<std::string> register_once(std::uint16_t service_port, std::uint16_t listener_port) {
  const auto* client = daemon::http_client();
  if (!client) return std::string("no http client");
  json::Object body;
  body.push_back("port", static_cast<std::uint64_t>(listener_port));
  body.push_back("pid", static_cast<std::uint64_t>(::getpid()));
  body.push_back("secret", window_secret());
  daemon::HttpExchange x;
  x.method = "POST";
  x.url = "http://127.0.0.1:" + std::to_string(service_port) + "/api/desktop";
  x.headers = {{"X-REZ-Token", machine_token_text()}, {"content-type", "application/json"}};
  x.body = json::write(json::Value(std::move(body)));
  auto sent = client->send(x);
  if (!sent) return sent.error().text;
  // Any 2xx counts as registered. Otherwise the text reads like "kivd answered 503 Service
  // Unavailable", or ends at the number when there is no reason.
  if (sent->status >= 200 && sent->status <= 299) return std::nullopt;
  std::string out = "kivd answered " + std::to_string(sent->status);
  if (!sent->reason.empty()) out += " " + sent->reason;
  return out;
}

void start_register_loop(std::uint16_t service_port, std::uint16_t listener_port) {
  // Registers again about every ten seconds even after a success, so a kivd restarted on the same
  // port hears of the window again. The takeover flag is read once per round, so the loop may end
  // one pause late.
  loops::spawn_loop("desktop-registration", [service_port, listener_port]() -> asio::awaitable<void> {
    bool first = true;
    std::optional<std::string> previous;
    while (!took_over()) {
      auto attempt = [service_port, listener_port] { return register_once(service_port, listener_port); };
      // The send blocks, so it runs apart from this coroutine, which would otherwise hold up the
      // thread it shares with the listener.
      auto outcome = co_await runtime::run_blocking(std::move(attempt));
      // Logs changes only: refused, refused, registered gives two lines. `first` is needed because
      // `previous` starts as none, which also means success, and a first success would go
      // unreported.
      if (first || outcome != previous) {
        if (!outcome)
          std::fprintf(stderr, "[desktop] registered with kivd on port %u (window routes on %u)\n",
                       static_cast<unsigned>(service_port), static_cast<unsigned>(listener_port));
        else
          std::fprintf(stderr, "[desktop] cannot register with kivd on port %u: %s\n",
                       static_cast<unsigned>(service_port), outcome->c_str());
        std::fflush(stderr);
      }
      first = false;
      previous = std::move(outcome);
      co_await runtime::sleep_for(std::chrono::seconds(10));
    }
  });
}

// Names this process in the query, so kivd can tell which window is leaving. Best effort: the
// outcome is dropped, and the one-second limits keep an unresponsive kivd from holding up the
// caller for long.
void unregister(std::uint16_t service_port) {
  auto client = daemon::HttpClient::make(std::chrono::seconds(1), std::chrono::seconds(1), std::size_t{1} << 16);
  if (!client) return;
  daemon::HttpExchange x;
  x.method = "DELETE";
  x.url = "http://127.0.0.1:" + std::to_string(service_port) + "/api/desktop?pid=" + std::to_string(::getpid());
  x.headers = {{"X-REZ-Token", machine_token_text()}};
  (void)client->send(x);
}

bool took_over() { return ipc::current_state().took_over; }
void set_took_over() { ipc::set_took_over(); }

// Whole seconds from the environment, else 6. " +12 " gives 12 and "0" gives no grace at all,
// while "-1", "1.5" and "++5" fall back to 6.
std::chrono::seconds takeover_grace() {
  const auto v = env::raw("REZ_TAKEOVER_GRACE_SECS");
  if (!v) return std::chrono::seconds(6);
  std::string_view t(*v);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // Nine digits reach at most 999,999,999, which fits even a 32-bit long, so the sum below cannot
  // overflow. Leading zeros count towards the nine.
  if (t.empty() || t.size() > 9) return std::chrono::seconds(6);
  long n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::chrono::seconds(6);
    n = n * 10 + (c - '0');
  }
  return std::chrono::seconds(n);
}

}  // namespace rez::desktop
