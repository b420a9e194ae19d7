#include "ai/ai_gateway/proxy.hpp"

#include <deque>
#include <map>

#include "ai/acp_gateway/keys.hpp"
#include "ai/spend/ledger.hpp"
#include "base/clock/clock.hpp"
#include "base/fault/fault.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "secrets/vault/vault.hpp"
#include "service/logs/logs.hpp"
#include "service/paths/spawn.hpp"

namespace rez::ai_gateway {

namespace {

bool proxy_visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

const std::string* proxy_header(const proxy::HeaderItems& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (text::ascii_iequals(k, name)) return &v;
  return nullptr;
}

bool proxy_is(std::string_view path, std::string_view exact) { return path == exact; }
bool proxy_under(std::string_view path, std::string_view base) {
  return path == base || (path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/');
}

}  // namespace

bool is_model_call(const GatewayPreset& p, std::string_view method, std::string_view upstream_path) {
  const std::string_view path = upstream_path.substr(0, upstream_path.find('?'));
  const bool post = method == "POST", get = method == "GET";
  switch (p.auth) {
    case Auth::XApiKey:
      if (post) return proxy_is(path, "/v1/messages") || proxy_is(path, "/v1/messages/count_tokens");
      return get && proxy_under(path, "/v1/models");
    case Auth::GoogKey: {
      if (post) {
        if (!path.starts_with("/v1beta/models/") && !path.starts_with("/v1/models/")) return false;
        const auto colon = path.rfind(':');
        if (colon == std::string_view::npos) return false;
        const std::string_view verb = path.substr(colon + 1);
        return verb == "generateContent" || verb == "streamGenerateContent" || verb == "countTokens" ||
               verb == "embedContent" || verb == "batchEmbedContents";
      }
      return get && (proxy_under(path, "/v1beta/models") || proxy_under(path, "/v1/models"));
    }
    case Auth::Bearer:
    case Auth::None:
      if (post)
        return path == "/v1/chat/completions" || path == "/v1/completions" || path == "/v1/responses" ||
               path == "/v1/embeddings";
      return get && proxy_under(path, "/v1/models");
  }
  return false;
}

namespace proxy {

std::optional<std::string> request_key(const HeaderItems& headers, std::string_view query) {
  auto plain = [&](std::string_view name) -> std::optional<std::string> {
    const std::string* v = proxy_header(headers, name);
    if (!v || !proxy_visible_ascii(*v)) return std::nullopt;
    const std::string_view t = text::trim_ascii(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  if (auto t = plain("x-api-key")) return t;
  // Read like the others: a value that is blank or holds a byte outside
  // visible ASCII does not count, and the next place is looked at.
  if (auto v = plain("authorization")) {
    std::string_view t = *v;
    if (t.size() > 6 && (t.starts_with("Bearer ") || t.starts_with("bearer "))) t.remove_prefix(7);
    return std::string(text::trim_ascii(t));
  }
  if (auto t = plain("x-goog-api-key")) return t;
  if (auto t = plain("api-key")) return t;
  for (std::size_t at = 0; at <= query.size();) {
    const auto end = std::min(query.find('&', at), query.size());
    const std::string_view piece = query.substr(at, end - at);
    if (piece.starts_with("key=")) return std::string(piece.substr(4));
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> request_model(std::string_view upstream_path, std::string_view body) {
  static constexpr std::string_view kModels = "/models/";
  if (const auto at = upstream_path.find(kModels); at != std::string_view::npos) {
    std::string_view rest = upstream_path.substr(at + kModels.size());
    rest = rest.substr(0, rest.find(kModels));
    rest = rest.substr(0, rest.find(':'));
    if (!rest.empty()) return std::string(rest);
    return std::nullopt;
  }
  if (body.size() > kMeterBodyLimit) return std::nullopt;
  auto v = json::parse(body);
  if (!v || !v->is_object()) return std::nullopt;
  if (const json::Value* m = v->find("model"); m && m->get_string()) return *m->get_string();
  return std::nullopt;
}

std::string upstream_query(std::string_view query) {
  std::string out;
  for (std::size_t at = 0; at <= query.size();) {
    const auto end = std::min(query.find('&', at), query.size());
    const std::string_view piece = query.substr(at, end - at);
    at = end + 1;
    if (piece.empty() || piece.starts_with("key=")) continue;
    out += out.empty() ? "?" : "&";
    out += piece;
  }
  return out;
}

std::string ask_for_stream_usage(std::string_view upstream_path, std::string body) {
  if (!upstream_path.ends_with("/chat/completions")) return body;
  auto v = json::parse(body);
  if (!v || !v->is_object()) return body;
  json::Object& o = v->as_object();
  const json::Value* stream = o.find("stream");
  if (!stream || !stream->get_bool() || !*stream->get_bool()) return body;
  if (const json::Value* so = o.find("stream_options"); so && so->find("include_usage")) return body;
  o.set("stream_options", json::Value(json::Object{{"include_usage", json::Value(true)}}));
  return json::write(*v);
}

std::string upstream_error_text(std::string_view error, std::string_view upstream) {
  std::string out(error);
  if (upstream.empty()) return out;
  // The address as the error may carry it: the whole base, then the bare
  // host and port.
  std::vector<std::string> forms{std::string(upstream)};
  std::string_view hostport = upstream;
  if (const auto s = hostport.find("://"); s != std::string_view::npos) hostport.remove_prefix(s + 3);
  hostport = hostport.substr(0, hostport.find('/'));
  if (!hostport.empty()) forms.emplace_back(hostport);
  if (const auto colon = hostport.rfind(':'); colon != std::string_view::npos && colon > 0) {
    // "Failed to connect to 127.0.0.1 port 9"
    forms.push_back(std::string(hostport.substr(0, colon)) + " port " + std::string(hostport.substr(colon + 1)));
  }
  for (const auto& f : forms)
    for (std::size_t at = out.find(f); at != std::string::npos; at = out.find(f, at + 12))
      out.replace(at, f.size(), "the upstream");
  return out;
}

std::string error_body(const GatewayPreset* preset, std::uint16_t status, std::string_view type,
                       std::string_view message) {
  json::Object inner, o;
  const std::string_view id = preset ? preset->id : std::string_view{};
  if (id == "anthropic") {
    inner.push_back("type", std::string(type));
    inner.push_back("message", std::string(message));
    o.push_back("type", "error");
    o.push_back("error", json::Value(std::move(inner)));
  } else if (id == "google") {
    inner.push_back("code", json::Value(static_cast<unsigned long long>(status)));
    inner.push_back("message", std::string(message));
    inner.push_back("status", text::ascii_upper(type));
    o.push_back("error", json::Value(std::move(inner)));
  } else {
    inner.push_back("message", std::string(message));
    inner.push_back("type", std::string(type));
    inner.push_back("code", std::string(type));
    o.push_back("error", json::Value(std::move(inner)));
  }
  return json::write(json::Value(std::move(o)));
}

std::string call_time() {
  const std::int64_t ms = clock::now_unix_ms();
  std::string t = time::rfc3339_from_unix_secs(static_cast<std::uint64_t>(ms < 0 ? 0 : ms / 1000));
  if (const std::int64_t frac = ms < 0 ? 0 : ms % 1000; frac != 0) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(frac));
    t.insert(t.size() - 1, buf);
  }
  return t;
}

namespace {

struct CachedKey {
  std::chrono::steady_clock::time_point stored;
  std::uint64_t vault_changes = 0;
  std::string value;
};
struct KeyCache {
  std::mutex m;
  std::map<std::string, CachedKey, std::less<>> keys;
};
KeyCache& key_cache() {
  static KeyCache c;
  return c;
}

}  // namespace

void forget_keys() {
  auto& c = key_cache();
  std::lock_guard lk(c.m);
  c.keys.clear();
}

Result<std::optional<std::string>> provider_key(std::string_view provider) {
  if (provider.empty()) return std::optional<std::string>();
  const acp_gateway::ProviderPreset* p = acp_gateway::provider_preset(provider);
  if (!p) return std::optional<std::string>();
  const std::uint64_t changes = vault::change_stamp();
  auto& cache = key_cache();
  {
    std::lock_guard lk(cache.m);
    if (auto it = cache.keys.find(provider); it != cache.keys.end()) {
      if (std::chrono::steady_clock::now() - it->second.stored < std::chrono::seconds(60) &&
          it->second.vault_changes == changes)
        return std::optional<std::string>(it->second.value);
      cache.keys.erase(it);
    }
  }
  const std::string label(p->label), name(p->id);
  const acp_gateway::KeyChoice choice = acp_gateway::key_state(*p);
  if (!choice.entry)
    return fail("no " + label + " API key: add one in Settings > API keys (vault acp/" + name + ")");
  auto value = vault::reveal_value(*choice.entry);
  if (!value) return fail(vault::redact_known_values(value.error().message));
  if (*value == "placeholder" || choice.state == "placeholder")
    return fail("the " + label + " key in the vault (acp/" + name +
                ") is still the placeholder: replace it in Settings > API keys");
  if (value->size() > 9 && text::ascii_lower(std::string_view(*value).substr(0, 10)) == "sk-ant-oat")
    return fail("the " + label + " entry in the vault (acp/" + name +
                ") is a Claude subscription token, not an API key: the gateway runs on API keys only");
  std::lock_guard lk(cache.m);
  cache.keys[std::string(provider)] = CachedKey{std::chrono::steady_clock::now(), changes, *value};
  return std::optional<std::string>(*value);
}

void log_refusal(const GatewayPreset& p, std::string_view method, std::string_view path, std::uint16_t status,
                 std::string_view message, const std::optional<tokens::TokenRecord>& grant, std::uint64_t ms) {
  GatewayCall c;
  c.id = new_request_id();
  c.at = call_time();
  if (grant) {
    c.token = grant->id;
    c.subject = grant->subject;
    c.kind = grant->kind;
  }
  c.provider = std::string(p.id);
  c.method = std::string(method);
  c.path = std::string(path);
  c.status = status;
  c.ms = ms;
  c.error = std::string(message);
  log_call(std::move(c));
}

void feed_call(CallState& st, std::string_view chunk) {
  std::lock_guard lk(st.m);
  if (!st.finished) st.meter.feed(chunk);
}

std::unique_lock<std::mutex> ledger_turn() {
  static std::mutex m;
  return std::unique_lock<std::mutex>(m);
}

std::unique_lock<std::mutex> caps_turn() {
  static std::mutex m;
  return std::unique_lock<std::mutex>(m);
}

Result<double> book_usage(const GatewayCall& call, const tokens::TokenRecord& grant, const UsageTotals& totals) {
  spend::UsageBody row;
  row.key = "gwb:" + call.id;
  row.source = "gateway";
  row.provider = call.provider;
  row.agent_cli = grant.adapter;
  row.model = totals.model ? totals.model : call.model;
  row.session = grant.session;
  row.project = grant.project;
  row.orchestration = grant.orchestration;
  row.node = grant.node;
  row.gateway = "builtin";
  row.input_tokens = totals.input;
  row.output_tokens = totals.output;
  row.cache_read_tokens = totals.cache_read;
  row.cache_write_tokens = totals.cache_write;
  row.cost_usd = totals.cost_usd;
  auto turn = ledger_turn();
  auto booked = spend::record_usage(row);
  if (!booked) return fail(booked.error().message);
  return booked->cost_usd;
}

std::optional<std::function<void()>> finish_call_later(CallState& st, std::optional<std::string> error) {
  GatewayCall call;
  UsageTotals totals;
  {
    std::lock_guard lk(st.m);
    if (st.finished) return std::nullopt;
    st.finished = true;
    totals = st.meter.finish();
    call = st.call;
    call.bytes = st.meter.bytes();
    call.stream = st.meter.sse();
  }
  call.ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - st.start).count());
  call.error = std::move(error);
  if (!call.model) call.model = totals.model;
  call.input = totals.input;
  call.output = totals.output;
  call.cacheRead = totals.cache_read;
  call.cacheWrite = totals.cache_write;
  const bool due = st.grant.kind != "kivd" && call.status >= 200 && call.status <= 299 &&
                   totals.input + totals.output + totals.cache_read + totals.cache_write > 0;
  if (!due) return std::function<void()>([call = std::move(call)]() mutable { log_call(std::move(call)); });
  call.metered = true;
  return std::function<void()>([call = std::move(call), grant = st.grant, totals]() mutable {
    auto booked = book_usage(call, grant, totals);
    if (booked)
      call.costUsd = *booked;
    else
      logs::write_entry(logs::Level::Warn, logs::kServiceSource, "gateway",
                        "request " + call.id + " could not be booked on the meter: " + booked.error().message);
    log_call(std::move(call));
  });
}

namespace {

struct BookingQueue {
  std::mutex m;
  std::deque<std::function<void()>> jobs;
  bool draining = false;  // a job on the blocking pool runs the queue
};

BookingQueue& booking_queue() {
  static auto* q = new BookingQueue();  // handed jobs by call threads that may outlive statics
  return *q;
}

void drain_bookings() {
  auto& q = booking_queue();
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lk(q.m);
      if (q.jobs.empty()) {
        q.draining = false;
        return;
      }
      job = std::move(q.jobs.front());
      q.jobs.pop_front();
    }
    try {
      job();
    } catch (...) {
      logs::write_entry(logs::Level::Warn, logs::kServiceSource, "gateway", fault::caught("gateway booking"));
    }
  }
}

}  // namespace

void book_in_turn(std::function<void()> job) {
  auto& q = booking_queue();
  {
    std::lock_guard lk(q.m);
    q.jobs.push_back(std::move(job));
    if (q.draining) return;
    q.draining = true;
  }
  paths::post_blocking(&drain_bookings);
}

void finish_call(CallState& st, std::optional<std::string> error) {
  auto job = finish_call_later(st, std::move(error));
  if (!job) return;
  book_in_turn(std::move(*job));
}

}  // namespace proxy
}  // namespace rez::ai_gateway
