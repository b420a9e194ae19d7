/*
 * Carries MCP messages between a local caller and a connected product's server, adding the saved
 * sign-in's access token. remote_door checks the caller, the connection and each tool call, gets a
 * token through access_token, then starts a thread for run_upstream. An Upstream shared by both
 * hands over the head first and the body after it. Answers to a lone initialize or tools/list are
 * collected whole; others stream through, with reading held back when the caller is slow. Cached
 * tokens, refresh locks and tool hints are shared between requests. A first 401 leads to one retry
 * with another token.
 */
#include "providers/mcp_oauth_routes/door.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/json/write.hpp"
#include "net/http/stream_backlog.hpp"
#include "net/http/stream_end.hpp"
#include "providers/mcp_oauth/connections.hpp"
#include "providers/mcp_oauth/flow.hpp"
#include "providers/mcp_oauth/providers.hpp"
#include "providers/mcp_oauth/tools.hpp"
#include "service/daemon/http_client.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::mcp_oauth {

namespace {

// 8 MiB; a larger request body is answered with 413 before it is parsed.
constexpr std::size_t kBodyLimit = 8388608;

// A lock an awaitable handler waits on without holding a thread: the one
// who lets go hands it to the first waiter.
class AsyncLock {
 public:
  api::Async<bool> acquire() {
    api::Later<bool> turn;
    {
      std::lock_guard lk(m_);
      if (!held_) {
        held_ = true;
        co_return true;
      }
      // Queued under the same lock that saw held_ set, so a release cannot slip in between and
      // leave this waiter behind. The copy in the queue and the local one stand for the same turn.
      waiting_.push_back(turn);
    }
    co_await turn.wait(std::chrono::milliseconds::max());
    co_return true;
  }
  void release() {
    std::optional<api::Later<bool>> next;
    {
      std::lock_guard lk(m_);
      if (waiting_.empty()) {
        held_ = false;
        return;
      }
      // held_ stays true while the lock changes hands, so a newcomer cannot overtake the waiter
      // that is about to wake.
      next = waiting_.front();
      waiting_.pop_front();
    }
    // Given after the mutex is let go, so a waiter that resumes at once and uses the lock again
    // does not meet a held mutex.
    next->give(true);
  }

 private:
  std::mutex m_;
  bool held_ = false;
  std::deque<api::Later<bool>> waiting_;
};

// Gives one lock per token key, so refreshes for different keys do not wait for each other.
// Entries are never removed, which keeps the returned reference valid while a handler is suspended
// on it.
AsyncLock& refresh_lock(const std::string& key) {
  static std::mutex m;
  static std::map<std::string, std::unique_ptr<AsyncLock>> locks;
  std::lock_guard lk(m);
  auto& l = locks[key];
  if (!l) l = std::make_unique<AsyncLock>();
  return *l;
}

AccountError needs_sign_in(std::string sentence) { return AccountError{401, "needs_sign_in", std::move(sentence)}; }

// The stale token is the one a server has just refused. If the cache still holds that same token
// it is no use, but a different one means another request has refreshed meanwhile, and it can be
// taken without a further refresh.
std::optional<std::string> usable(const std::string& key, const std::optional<std::string>& stale) {
  auto t = cached_access_token(key);
  if (t && stale && *t == *stale) return std::nullopt;
  return t;
}

// The refresh itself, on the blocking pool: the record, the vault's refresh
// token and client secret, the token request, the cache.
Result<std::string, AccountError> refresh_now(const McpOauthProvider& p, const std::string& product) {
  const std::string label(p.label);
  // Read again although access_token has already looked: the record may have changed while this
  // request waited for the lock.
  auto c = find_connection(std::string(p.id));
  if (!c) return std::unexpected(needs_sign_in(label + " is not connected"));
  if (c->status == "needs-reconnect")
    return std::unexpected(needs_sign_in(label + " needs you to sign in again (Settings > AI > MCP)"));
  auto refresh = secret_get(p.id, SecretKind::RefreshToken);
  if (!refresh) return std::unexpected(needs_sign_in(refresh.error().message));
  // The outer result says whether the vault could be read, the inner value whether it holds a
  // token; each has its own message.
  if (!*refresh) return std::unexpected(needs_sign_in(label + " is not signed in yet (Settings > AI > MCP)"));
  auto secret = secret_get(p.id, SecretKind::ClientSecret);
  if (!secret) return std::unexpected(needs_sign_in(secret.error().message));
  const TokenKey key = token_key(p, product, *c);
  Form form = client_form(*c, *secret);
  form.emplace_back("grant_type", "refresh_token");
  form.emplace_back("refresh_token", **refresh);
  // Scopes are joined with single blanks, so a and b give "a b". Without any the field is left out
  // instead of being sent empty.
  if (!key.scopes.empty()) {
    std::string scope;
    for (const auto& s : key.scopes) scope += (scope.empty() ? "" : " ") + s;
    form.emplace_back("scope", scope);
  }
  auto answer = token_request(endpoints(p, *c).token, form);
  if (!answer) {
    // A passing failure changes nothing that is stored, so the next request can try the same
    // refresh token again. Only a lasting refusal goes on to drop the cached tokens and mark the
    // connection, after which refreshes stop early at the status check above.
    if (answer.error().transient) return std::unexpected(needs_sign_in(answer.error().sentence));
    forget_access_tokens(p.id);
    mark_needs_reconnect(c->id, answer.error().sentence);
    return std::unexpected(needs_sign_in(label + " refused the saved sign-in (" + answer.error().sentence +
                                         "): sign in again in Settings > AI > MCP"));
  }
  if (!answer->access_token) return std::unexpected(needs_sign_in("the provider sent no access token"));
  // Some providers replace the refresh token at each use, so a new one must be kept or the next
  // refresh would send the old one. The record is looked up again so that a connection removed
  // during the request does not get a secret stored. A failed save ends the call before the access
  // token is cached.
  if (answer->refresh_token && find_connection(std::string(p.id)))
    if (auto kept = secret_put(p.id, SecretKind::RefreshToken, *answer->refresh_token); !kept)
      return std::unexpected(needs_sign_in(kept.error().message));
  store_access_token(key.key, *answer->access_token, answer->expires_in);
  return *answer->access_token;
}

}  // namespace

// Looks in the cache first without the lock, then again once it holds the lock, since the holder
// before it may have fetched a token. With ten requests waiting on one key, the first refreshes
// and the others normally take its token. Pass the refused token as stale to get another one, or
// nothing to accept whatever is cached.
api::Async<Result<std::string, AccountError>> access_token(const McpOauthProvider& p, std::string product,
                                                           std::optional<std::string> stale) {
  auto c = co_await api::on_pool([id = std::string(p.id)] { return find_connection(id); });
  if (!c || !*c) co_return std::unexpected(needs_sign_in(std::string(p.label) + " is not connected"));
  const std::string key = token_key(p, product, **c).key;
  if (auto t = usable(key, stale)) co_return *t;
  AsyncLock& lock = refresh_lock(key);
  // From here each way out must release the lock, or later requests for this key wait forever.
  co_await lock.acquire();
  if (auto t = usable(key, stale)) {
    lock.release();
    co_return *t;
  }
  // The provider is captured by reference, which holds because this coroutine, and with it the
  // caller's reference, waits until the job is done.
  auto got = co_await api::on_pool([&p, product] { return refresh_now(p, product); });
  lock.release();
  // This is the failure of the pool itself; a refused refresh is inside the value and passes
  // through with its own 401.
  if (!got) co_return std::unexpected(AccountError{500, "internal", got.error()});
  co_return std::move(*got);
}

// Splits at the first dash only, so microsoft-work-iq gives the provider microsoft and the product
// work-iq. A provider id with a dash in it could not be found this way.
std::optional<Entry> parse_entry(std::string_view id) {
  const auto dash = id.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const McpOauthProvider* p = find_provider(id.substr(0, dash));
  if (!p) return std::nullopt;
  const McpOauthProduct* product = find_product(*p, id.substr(dash + 1));
  if (!product) return std::nullopt;
  return Entry{p, product};
}

namespace {

// The tools' hints by entry id, for the life of the process.
std::mutex& hints_lock() {
  static std::mutex m;
  return m;
}
// Hold hints_lock for as long as the returned map or an entry of it is in use; handlers and pool
// threads both reach it.
std::map<std::string, ToolMap>& hints() {
  static std::map<std::string, ToolMap> h;
  return h;
}

}  // namespace

// Made once, at the first call, and shared by all exchanges. A failed start is remembered too, so
// callers must check for null and will keep getting it.
const daemon::HttpClient* door_client() {
  // No limit on the whole exchange: an event stream lasts as long as its
  // server and caller keep it; the caller going away ends it.
  static const std::optional<daemon::HttpClient> c = daemon::HttpClient::make(
      std::chrono::seconds(10), std::chrono::milliseconds(0), std::size_t{32} << 20, daemon::TlsSettings{});
  return c ? &*c : nullptr;
}

// Adds to what is known instead of starting over: tools the new list does not name keep their
// hints.
void merge_tool_hints(const std::string& entry, std::string_view body, bool event_stream) {
  std::lock_guard lk(hints_lock());
  read_annotations(body, event_stream, hints()[entry]);
}

namespace {

http::Response json_reply(std::uint16_t status, const json::Value& v) {
  return http::Response::json_text(status, json::write(v));
}

// A refusal goes out as status 200 with a JSON-RPC error under the call's own id, so the client
// can match it to the call that waits for an answer.
http::Response refusal_reply(const json::Value& id, const std::string& sentence) {
  json::Object err;
  err.push_back("code", json::Value(-32001));
  err.push_back("message", json::Value(sentence));
  json::Object o;
  o.push_back("jsonrpc", json::Value("2.0"));
  o.push_back("id", id);
  o.push_back("error", json::Value(std::move(err)));
  return json_reply(200, json::Value(std::move(o)));
}

// Changes ASCII letters only, whatever the locale; other bytes stay as they are.
std::string lower(std::string s) {
  for (auto& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

struct Head {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> failure;  // could not be sent
};

// The most bytes of an event stream the door lets wait for a slow caller:
// past it the exchange's thread stops reading from the server (which then
// waits on its connection) until the caller's side has taken them.
constexpr std::size_t kQueueLimit = std::size_t{1} << 20;

// One exchange with the product's server on a thread of its own: its head
// goes to the waiting handler, its body to the caller as it comes (or whole,
// for the answers the door rewrites or reads).
struct Upstream {
  api::Later<Head> head;
  // Given only when buffered is set; waiting for it on a streamed exchange would never end.
  api::Later<Result<std::string>> whole;
  bool buffered = false;
  bool drop_401 = false;  // a 401 is retried: its body is not read
  // Set from either side: the caller leaving, or the transport letting the answer go. The
  // exchange's thread looks at it between pieces and while it waits.
  std::shared_ptr<std::atomic<bool>> stop;

  // Guards the sink, the backlog and the pending state, which the exchange's thread and the
  // attaching transport both touch.
  std::mutex m;
  std::condition_variable attached;
  std::function<void(std::string_view, bool)> sink;
  http::StreamBacklog backlog;  // the transport's count once attached, when it keeps one
  std::string pending;
  // How the stream finished if that happened before a sink was there: ended for a last piece,
  // broken for one that was cut off.
  bool ended = false, broken = false;

  // Called on the exchange's thread; holds it while the caller is behind.
  bool push(std::string_view piece, bool last, bool cut = false) {
    http::StreamBacklog behind;
    {
      std::unique_lock lk(m);
      if (!sink) {
        pending.append(piece);
        ended = ended || last;
        broken = broken || cut;
        // Until the transport takes the stream up, what came waits here,
        // and no more than the queue holds.
        while (!sink && pending.size() > kQueueLimit && !stop->load())
          attached.wait_for(lk, std::chrono::milliseconds(20));
        // The piece is already in pending, so attach delivers it; it must not be sent again here
        // even if the sink has arrived during the wait.
        return !stop->load();
      }
      if (cut)
        sink(http::stream_broken_chunk(), true);
      else
        sink(piece, last);
      // Copied under the lock and watched outside it, so a slow caller holds up only this thread.
      behind = backlog;
    }
    while (behind && behind->load() > kQueueLimit && !stop->load())
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    return !stop->load();
  }
  void attach(std::function<void(std::string_view, bool)> s) {
    {
      std::lock_guard lk(m);
      sink = std::move(s);
      backlog = http::attaching_stream_backlog();
      // Runs under the lock so that what waited goes out before any newer piece. After a broken
      // stream the waiting bytes are sent as not final, and the broken chunk then closes it.
      if (!pending.empty() || (ended && !broken)) sink(pending, ended && !broken);
      if (broken) sink(http::stream_broken_chunk(), true);
      std::string().swap(pending);
    }
    attached.notify_all();
  }
};

// Held by the transport while it writes the answer: when it lets go, the
// caller has gone and the exchange stops.
struct StreamHolder {
  std::shared_ptr<Upstream> up;
  ~StreamHolder() { up->stop->store(true); }
};

// Only these headers go to the server. The caller's authorization header is not among them; the
// door sets its own with the provider's token.
const char* const kForwarded[] = {"accept", "content-type", "mcp-session-id", "mcp-protocol-version", "last-event-id"};
const char* const kRelayed[] = {"content-type", "mcp-session-id", "cache-control"};

void run_upstream(const std::shared_ptr<Upstream>& up, daemon::HttpExchange x, std::string used_by,
                  std::string product) {
  // Remembers whether the head was handed over during the exchange, because on a failed connection
  // the callback may never run and the handler would wait for a head without end.
  auto given = std::make_shared<std::atomic<bool>>(false);
  x.read_body = [up, given](long status, const std::vector<std::pair<std::string, std::string>>& headers) {
    given->store(true);
    up->head.give(Head{status, headers, std::nullopt});
    return !(up->drop_401 && status == 401);
  };
  std::string body;
  x.on_piece = [up, &body](std::string_view piece) {
    if (up->buffered) {
      // Collected answers stop at 32 MiB. The check comes before the append, so the limit is not
      // passed even for a moment.
      if (body.size() + piece.size() > (std::size_t{32} << 20)) return false;
      body.append(piece);
      return !up->stop->load();
    }
    return up->push(piece, false);
  };
  x.stop = up->stop;
  const daemon::HttpClient* client = door_client();
  auto got = client->send(x);
  // Every path has to give a head. Without an answer it has status 0 and the failure text, which
  // the handler turns into a 502.
  if (!given->load()) {
    if (got)
      up->head.give(Head{got->status, got->headers, std::nullopt});
    else
      up->head.give(Head{0, {}, got.error().text});
  }
  // An exchange that brought no head does not count as a use, and neither does a returned 401 that
  // the handler will retry. A body that broke off after its head still counts.
  if (!(up->drop_401 && got && got->status == 401) && (got || given->load())) mark_used(used_by, product);
  if (up->buffered) {
    if (got && got->body_whole)
      up->whole.give(std::move(body));
    else
      up->whole.give(fail(got ? std::string("the answer broke off") : got.error().text));
    return;
  }
  // A stream that ended early must not look complete to the caller, so it closes with the broken
  // marker instead of a plain last piece.
  if (got && got->body_whole)
    up->push({}, true);
  else
    up->push({}, true, true);
}

}  // namespace

api::Async<http::Response> remote_door(api::Context& cx, const EntryId& entry_id) {
  if (auto ok = require_owner(cx.call(), Reach::Read); !ok) co_return error_response(ok.error());
  const auto entry = parse_entry(entry_id.value);
  if (!entry) co_return error_response(AccountError{404, "no_such_server", "no such connected-account server"});
  const McpOauthProvider& p = *entry->provider;
  const std::string label(p.label), product(entry->product->id), id = entry_id.value;
  auto found = co_await api::on_pool([pid = std::string(p.id)] { return find_connection(pid); });
  const std::optional<Connection> c = found ? *found : std::nullopt;
  if (!c || !c->products.contains(product))
    co_return error_response(
        AccountError{404, "not_connected", id + " is not connected: add " + label + " in Settings > AI > MCP"});
  if (c->status != "connected")
    co_return error_response(needs_sign_in(label + " needs you to sign in: Settings > AI > MCP"));
  const http::Request& req = cx.request();
  if (req.body.size() > kBodyLimit) co_return error_response(AccountError{413, "too_large", "request body too large"});
  const auto calls = parse_calls(req.body);
  // A body that mentions tools/call in any case but gives no readable call cannot be judged, so it
  // is refused instead of forwarded. "TOOLS/CALL please" ends here; an empty body goes on.
  if (calls.empty() && !req.body.empty() && lower(req.body).find("tools/call") != std::string::npos)
    co_return error_response(
        AccountError{400, "unreadable_call", "Rez could not read this tool call as JSON-RPC, so it did not send it"});
  const bool unattended = unattended_actor(req);
  const bool writes = c->products.at(product).access == "write";
  // One refused call stops the whole request, even in a batch with harmless ones, and nothing has
  // been sent by then. The reply bears the id of the first call that was refused.
  for (const auto& call : calls) {
    if (call.method != "tools/call") continue;
    const std::string tool = call.tool.value_or("");
    bool changes = false;
    {
      std::lock_guard lk(hints_lock());
      // The lookup makes an empty map for an entry not seen before, so until a tool list has come
      // through the name alone decides.
      changes = changes_something(tool, hints()[id]);
    }
    if (!changes) continue;
    std::string sentence;
    // Read-only access is tested before the unattended session, so a session with both problems is
    // told about the connection first.
    if (!writes)
      sentence = tool + " changes something, and " + id +
                 " is connected read-only. Ask the person to open Settings > AI > MCP and allow changes for this "
                 "product first.";
    else if (unattended)
      sentence = tool +
                 " changes something (sends, edits or deletes), and this session works for an agent with no person at "
                 "it. Ask the person to run it from their own session, or to approve it.";
    else
      continue;
    logs::info_with_details("mcp-oauth", (id + ": refused a change (" + sentence + ")").substr(0, 300));
    co_return refusal_reply(call.id, sentence);
  }
  const std::string url = server_url(p, *entry->product, *c);
  if (!door_client()) co_return error_response(AccountError{500, "internal", "http client: libcurl could not start"});
  // A body with several calls is not collected, even when one of them is an initialize; its answer
  // passes through as a stream.
  const bool initialize = calls.size() == 1 && calls[0].method == "initialize";
  const bool tools_list = calls.size() == 1 && calls[0].method == "tools/list";

  std::optional<std::string> stale;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto token = co_await access_token(p, product, stale);
    if (!token) co_return error_response(token.error());
    daemon::HttpExchange x;
    x.method = req.method;
    x.url = url;
    x.headers.emplace_back("authorization", "Bearer " + *token);
    for (const char* h : kForwarded)
      if (auto v = req.headers.get(h)) x.headers.emplace_back(h, std::string(*v));
    if (!req.body.empty()) x.body = req.body;
    x.receive_buffer = 256 << 10;  // a stream passes through in pieces this large
    auto up = std::make_shared<Upstream>();
    // Only the first attempt may throw a 401 away; on the second its body is read like any other.
    up->drop_401 = attempt == 0;
    // Sharing the request's own flag lets a caller that leaves stop the exchange even before any
    // answer has begun.
    up->stop = req.client_gone ? req.client_gone : std::make_shared<std::atomic<bool>>(false);
    up->buffered = initialize || tools_list;
    // The thread keeps its own share of the Upstream, so the object outlives this handler when the
    // answer streams on after it has returned.
    runtime_threads::start_thread("mcp-door", [up, x = std::move(x), used = std::string(p.id), product]() mutable {
      run_upstream(up, std::move(x), used, product);
    });
    auto head = co_await up->head.wait(std::chrono::milliseconds::max());
    if (!head || head->failure)
      co_return error_response(AccountError{
          502, "upstream", label + " did not answer: " + (head ? *head->failure : std::string("no answer"))});
    if (head->status == 401 && attempt == 0) {
      // Hands the refused token to access_token, which then passes over that very token in the
      // cache.
      stale = *token;
      continue;
    }
    // A second 401 is about the provider's token, not the caller's, so it goes out as 502, as does
    // a status outside 100 to 999.
    const std::uint16_t status = head->status == 401                          ? 502
                                 : head->status >= 100 && head->status <= 999 ? static_cast<std::uint16_t>(head->status)
                                                                              : 502;
    http::Response r;
    r.status = status;
    bool event_stream = false;
    for (const char* name : kRelayed)
      for (const auto& [k, v] : head->headers)
        if (k == name && visible_ascii(v)) {
          // Names are compared exactly, in lower case, and the first header with a visible ASCII
          // value is taken for each name.
          r.headers.add(k, v);
          if (k == std::string("content-type")) event_stream = lower(v).find("event-stream") != std::string::npos;
          break;
        }
    if (up->buffered && status >= 200 && status <= 299) {
      auto whole = co_await up->whole.wait(std::chrono::milliseconds::max());
      if (!whole || !*whole)
        co_return error_response(AccountError{
            502, "upstream", "reading the answer: " + (whole ? whole->error().message : std::string("none"))});
      std::string body = std::move(**whole);
      if (initialize) body = note_answer(body, event_stream, kUntrustedNote);
      // Read before the body is moved into the response; afterwards there would be nothing left to
      // read.
      if (tools_list) merge_tool_hints(id, body, event_stream);
      r.body = std::move(body);
      co_return r;
    }
    if (up->buffered) {
      // An error status of a call the door would have read: relayed as it came.
      auto whole = co_await up->whole.wait(std::chrono::milliseconds::max());
      // If reading fails here the server's status is still passed on, with an empty body.
      if (whole && *whole) r.body = std::move(**whole);
      co_return r;
    }
    // The stream function owns the holder, so the exchange lives as long as some copy of that
    // function does. When the last one goes, the stop flag is set and the server's connection is
    // given up.
    auto holder = std::make_shared<StreamHolder>();
    holder->up = up;
    r.stream = [holder](std::function<void(std::string_view, bool)> sink) { holder->up->attach(std::move(sink)); };
    co_return r;
  }
  co_return error_response(AccountError{502, "upstream", label + " did not answer"});
}

}  // namespace rez::mcp_oauth
