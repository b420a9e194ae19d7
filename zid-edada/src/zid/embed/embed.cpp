/*
 * Turns texts and search queries into vectors by posting them to the configured HTTP endpoint, and
 * runs the pass that fills a store with its missing vectors. embed_texts_local records the
 * settings, then finds or builds an embedder; its embed and embed_query both end in request, which
 * sends one JSON body and puts the answer back in input order. The process-wide state sits in one
 * static object with a lock per part, and host functions are copied out from under their lock
 * before they run. Hooks must be installed before the first request, and settings before
 * embed_pending, which reads the remembered copy.
 */
#include "zid/embed/embed.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"

namespace rez::embed {

namespace {

struct RemoteItem {
  std::vector<float> embedding;
  std::uint64_t index = 0;
  static const json::Record<RemoteItem>& json_record() {
    // An answer without "index" still decodes: the items then all carry 0, and the stable sort in
    // request leaves them in the order they arrived.
    static const auto r = json::record<RemoteItem>("RemoteItem", json::field("embedding", &RemoteItem::embedding),
                                                   json::field("index", &RemoteItem::index).defaulted());
    return r;
  }
};

struct RemoteResponse {
  std::vector<RemoteItem> data;
  static const json::Record<RemoteResponse>& json_record() {
    static const auto r = json::record<RemoteResponse>("RemoteResponse", json::field("data", &RemoteResponse::data));
    return r;
  }
};

struct RemoteRequest {
  std::string model;
  std::vector<std::string> input;
  static const json::Record<RemoteRequest>& json_record() {
    // Field order here is the key order on the wire: model, then input.
    static const auto r = json::record<RemoteRequest>("RemoteRequest", json::field("model", &RemoteRequest::model),
                                                      json::field("input", &RemoteRequest::input));
    return r;
  }
};

// The code here nests these locks in one place: request holds request_lock and briefly takes
// hooks_lock inside it. Taking them the other way round elsewhere could deadlock.
struct EmbedState {
  std::shared_mutex hooks_lock;
  HostHooks hooks;
  std::shared_mutex settings_lock;
  KgSettings settings;
  std::shared_mutex status_lock;
  EmbedderStatus status;
  std::mutex cache_lock;
  std::map<std::string, std::shared_ptr<RemoteEmbedder>> cache;
  std::mutex query_lock;
  std::deque<std::tuple<std::string, std::string, Vector>> queries;  // oldest first
  std::mutex request_lock;
};

EmbedState& embed_state() {
  // Built on first use, which C++ makes thread-safe, so callers running during static
  // initialisation find it ready.
  static EmbedState s;
  return s;
}

// The standard reason phrase of a status code.
std::string_view embed_reason(long code) {
  static const std::map<long, std::string_view> phrases = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {301, "Moved Permanently"},
      {302, "Found"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {408, "Request Timeout"}, {409, "Conflict"},
      {413, "Payload Too Large"}, {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = phrases.find(code);
  return it == phrases.end() ? std::string_view("<unknown status code>") : it->second;
}

}  // namespace

void set_host_hooks(HostHooks hooks) {
  auto& s = embed_state();
  std::unique_lock lock(s.hooks_lock);
  s.hooks = std::move(hooks);
}

Result<std::string> read_secret(const std::string& name) {
  auto& s = embed_state();
  std::function<Result<std::string>(const std::string&)> reader;
  {
    std::shared_lock lock(s.hooks_lock);
    // The copy lets the reader run without the lock, so a slow secret store does not hold up
    // set_host_hooks.
    reader = s.hooks.read_secret;
  }
  if (!reader) return fail("no secret store is installed: cannot read '" + name + "'");
  return reader(name);
}

std::string_view state_word(EmbedderStatus::State st) {
  switch (st) {
    case EmbedderStatus::State::Ready: return "ready";
    case EmbedderStatus::State::Downloading: return "downloading";
    case EmbedderStatus::State::Unavailable: return "unavailable";
    case EmbedderStatus::State::Off: return "off";
  }
  // Reached only by a value outside the enum.
  return "off";
}

json::Value status_value(const EmbedderStatus& s) {
  json::Object o{{"state", std::string(state_word(s.state))}};
  if (s.state == EmbedderStatus::State::Ready) {
    o.push_back("model", s.model);
    o.push_back("dims", static_cast<std::uint64_t>(s.dims));
  } else if (s.state == EmbedderStatus::State::Downloading) {
    o.push_back("model", s.model);
  } else if (s.state == EmbedderStatus::State::Unavailable) {
    o.push_back("reason", s.reason);
  }
  return json::Value(std::move(o));
}

RemoteEmbedder::RemoteEmbedder(std::string url, std::string model, std::optional<std::string> key)
    : url_(std::move(url)), model_(std::move(model)), key_(std::move(key)) {}

std::optional<std::uint32_t> RemoteEmbedder::dims() const {
  std::uint32_t d = dims_.load();
  // 0 stands for "no vector seen yet", so it is never handed out as a width.
  if (d == 0) return std::nullopt;
  return d;
}

std::string RemoteEmbedder::endpoint() const {
  std::string_view u(url_);
  while (u.ends_with('/')) u.remove_suffix(1);
  return std::string(u) + "/embeddings";
}

Result<std::vector<Vector>> RemoteEmbedder::request(const std::vector<std::string>& inputs) {
  auto& s = embed_state();
  // Held through the whole exchange, the network wait included, and shared by all embedders of the
  // process. A post hook that called back into an embedder would block on it.
  std::lock_guard one_at_a_time(s.request_lock);
  const std::string address = endpoint();
  // A key never crosses the network in the clear, whatever the settings file says.
  if (key_) {
    if (auto refusal = key_transport_refusal(url_)) return fail(*refusal);
  }
  HttpPost post;
  post.url = address;
  post.headers.emplace_back("Content-Type", "application/json");
  if (key_) post.headers.emplace_back("Authorization", "Bearer " + *key_);
  post.body = json::write(json::to_value(RemoteRequest{model_, inputs}));
  std::function<Result<HttpReply>(const HttpPost&)> sender;
  {
    std::shared_lock lock(s.hooks_lock);
    // Copied for the same reason as in read_secret; a hook installed while this request waits
    // takes effect from the next one.
    sender = s.hooks.post;
  }
  if (!sender) return fail("remote embedder request to " + address + " failed: no HTTP client is installed");
  auto reply = sender(post);
  if (!reply) return fail("remote embedder request to " + address + " failed: " + reply.error().message);
  // The hook reports any HTTP answer as a success, so the status is judged here and the body goes
  // into the error text.
  if (reply->status < 200 || reply->status > 299) {
    return fail("remote embedder at " + address + " returned " + std::to_string(reply->status) + " " +
                std::string(embed_reason(reply->status)) + ": " + reply->body);
  }
  auto decoded = json::read<RemoteResponse>(reply->body);
  if (!decoded) {
    return fail("remote embedder at " + address + " did not return the expected shape: " + decoded.error().message);
  }
  auto& items = decoded->data;
  // Callers match vectors to texts by position, but the answer may come in another order: indexes
  // 2, 0, 1 become 0, 1, 2. The count is not compared with the inputs here; embed_pending does
  // that.
  std::stable_sort(items.begin(), items.end(),
                   [](const RemoteItem& a, const RemoteItem& b) { return a.index < b.index; });
  if (!items.empty()) {
    std::uint32_t none = 0;
    // The exchange succeeds only while dims_ is 0, so the first non-empty vector fixes the width
    // and later answers leave it alone.
    dims_.compare_exchange_strong(none, static_cast<std::uint32_t>(items.front().embedding.size()));
  }
  std::vector<Vector> out;
  out.reserve(items.size());
  for (auto& it : items) out.push_back(std::move(it.embedding));
  return out;
}

Result<std::vector<Vector>> RemoteEmbedder::embed(const std::vector<std::string>& texts) {
  std::vector<std::string> inputs;
  inputs.reserve(texts.size());
  // false marks the texts as documents; embed_query passes true, and the two must differ for
  // models trained with separate prefixes.
  for (const auto& t : texts) inputs.push_back(task_prefix(model_, t, false));
  return request(inputs);
}

Result<Vector> RemoteEmbedder::embed_query(std::string_view text) {
  auto got = request({task_prefix(model_, text, true)});
  if (!got) return std::unexpected(got.error());
  // A well-formed answer without items gives an empty vector, not an error.
  if (got->empty()) return Vector{};
  return std::move(got->front());
}

std::string task_prefix(std::string_view model, std::string_view text, bool query) {
  // The name must match exactly; with anything added before or after it, the text goes out without
  // a prefix.
  if (model == "nomic-embed-text-v1.5") return (query ? "search_query: " : "search_document: ") + std::string(text);
  return std::string(text);
}

std::size_t batch_size() { return static_cast<std::size_t>(env::count("REZ_EMBED_BATCH").value_or(16)); }

void remember_settings(const KgSettings& settings) {
  auto& s = embed_state();
  std::unique_lock lock(s.settings_lock);
  s.settings = settings;
}

KgSettings current_settings() {
  auto& s = embed_state();
  std::shared_lock lock(s.settings_lock);
  return s.settings;
}

void set_status(EmbedderStatus status) {
  auto& s = embed_state();
  std::unique_lock lock(s.status_lock);
  s.status = std::move(status);
}

Result<std::shared_ptr<Embedder>> embed_texts_local(const KgSettings& settings) {
  // Comes first so that a failing call, too, leaves its settings behind for active_model_name and
  // embed_pending.
  remember_settings(settings);
  if (!settings.remote) {
    set_status({EmbedderStatus::State::Unavailable, {}, 0, std::string(kNoEmbedder)});
    return fail(std::string(kNoEmbedder));
  }
  const RemoteEmbedConfig& r = *settings.remote;
  // The key names the endpoint's own model, not settings.model, which is the name the store files
  // vectors under.
  const std::string key = r.url + "|" + r.model;
  auto& s = embed_state();
  {
    std::lock_guard lock(s.cache_lock);
    if (auto it = s.cache.find(key); it != s.cache.end()) return std::shared_ptr<Embedder>(it->second);
  }
  std::optional<std::string> secret;
  // A blank reference means an endpoint without a key: the embedder is made with no secret and
  // sends no Authorization header.
  if (!text::trim(r.keyRef).empty()) {
    auto got = read_secret(r.keyRef);
    if (!got) {
      std::string why = "remote embedder key '" + r.keyRef + "' could not be read: " + got.error().message;
      set_status({EmbedderStatus::State::Unavailable, {}, 0, why});
      return fail(why);
    }
    secret = std::move(*got);
  }
  auto made = std::make_shared<RemoteEmbedder>(r.url, r.model, std::move(secret));
  std::lock_guard lock(s.cache_lock);
  // The lock was free while the secret was read, so two callers may both have built one. The later
  // replaces the earlier in the map, and the shared pointer keeps the replaced one alive for its
  // holder.
  s.cache[key] = made;
  return std::shared_ptr<Embedder>(made);
}

EmbedderStatus active_model_name() {
  auto& s = embed_state();
  // Copied before cache_lock is taken, so the two locks are never held together.
  const KgSettings cur = current_settings();
  {
    std::lock_guard lock(s.cache_lock);
    // An embedder already made outranks a recorded failure: the stored status counts only while
    // the cache is empty.
    if (!s.cache.empty()) {
      // Of several, the one the settings name now.
      auto it = cur.remote ? s.cache.find(cur.remote->url + "|" + cur.remote->model) : s.cache.end();
      // When the settings name none of the cached embedders, the first in key order answers.
      const auto& e = (it != s.cache.end() ? it : s.cache.begin())->second;
      return {EmbedderStatus::State::Ready, e->model(), e->dims().value_or(0), {}};
    }
  }
  {
    std::shared_lock lock(s.status_lock);
    if (s.status.state != EmbedderStatus::State::Off) return s.status;
  }
  // A remote that is configured but not yet used counts as ready, with width 0 for unknown.
  if (cur.remote) return {EmbedderStatus::State::Ready, cur.remote->model, 0, {}};
  return {};
}

Result<Vector> query_vector(Embedder& embedder, std::string_view text) {
  auto& s = embed_state();
  const std::string model = embedder.model();
  {
    std::lock_guard lock(s.query_lock);
    // The model is part of the match, since the same query has a different vector under another
    // model. A hit does not move the entry, so age counts from insertion, not from last use.
    for (const auto& [m, q, v] : s.queries) {
      if (m == model && q == text) return v;
    }
  }
  // No lock is held during the request, so other threads can still read cached queries meanwhile.
  auto got = embedder.embed_query(text);
  if (!got) return got;
  std::lock_guard lock(s.query_lock);
  // Drops the oldest before adding, which keeps at most four: with q1 to q4 held, q5 pushes out
  // q1.
  if (s.queries.size() >= 4) s.queries.pop_front();
  s.queries.emplace_back(model, std::string(text), *got);
  return got;
}

Result<std::uint64_t> embed_pending(VectorStore& store, const std::string& model, const Progress& progress) {
  KgSettings settings = current_settings();
  // Changes the name the vectors are stored under; the remote part, and so the model asked, stays
  // as configured. embed_texts_local then remembers this changed copy.
  settings.model = model;
  // Asking for a single chunk first lets a store with nothing pending return 0 even when no
  // embedder could be made.
  auto first = store.pending_chunks(model, 1);
  if (!first) return std::unexpected(first.error());
  if (first->empty()) return 0;
  auto embedder = embed_texts_local(settings);
  if (!embedder) return std::unexpected(embedder.error());
  std::uint64_t total = 0;
  for (;;) {
    // The loop ends only because put_vectors takes chunks off the pending list; a store that kept
    // reporting them would be embedded forever. The batch size is read anew each round.
    auto batch = store.pending_chunks(model, batch_size());
    if (!batch) return std::unexpected(batch.error());
    if (batch->empty()) {
      if (auto st = store.flush(); !st) return std::unexpected(st.error());
      return total;
    }
    std::vector<std::string> texts;
    texts.reserve(batch->size());
    for (const auto& c : *batch) texts.push_back(c.text);
    auto vectors = (*embedder)->embed(texts);
    if (!vectors) return std::unexpected(vectors.error());
    // Checked before anything of this batch is stored, because pairing below goes by position and
    // a missing vector would shift the rest onto the wrong chunks.
    if (vectors->size() != batch->size()) {
      return fail("the embedder returned " + std::to_string(vectors->size()) + " vectors for " +
                  std::to_string(batch->size()) + " texts \u2014 refusing to guess which is which");
    }
    std::vector<VectorItem> items;
    items.reserve(batch->size());
    for (std::size_t i = 0; i < batch->size(); ++i) {
      // The hash travels with the vector, so the store can tell which text it was made from.
      items.push_back(VectorItem{(*batch)[i].id, (*batch)[i].hash, std::move((*vectors)[i])});
    }
    // Taken now because items is moved away in the next statement.
    const std::uint64_t n = items.size();
    if (auto st = store.put_vectors(model, std::move(items)); !st) return std::unexpected(st.error());
    total += n;
    if (progress) progress(total, total);
  }
}

void reset_for_tests() {
  // Host hooks stay installed; a test that set them has to clear them itself.
  auto& s = embed_state();
  {
    std::lock_guard lock(s.cache_lock);
    s.cache.clear();
  }
  {
    std::lock_guard lock(s.query_lock);
    s.queries.clear();
  }
  remember_settings(KgSettings{});
  set_status({});
}

}  // namespace rez::embed
