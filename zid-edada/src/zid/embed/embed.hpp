#pragma once
// Vectors for the knowledge-graph search from a remote embedder: an HTTP
// endpoint taking a model name and texts (POST <url>/embeddings) and
// answering one vector per text. The host installs the secret reader that
// yields the endpoint's key and the HTTP client that carries the request;
// per process the module keeps the embedders made so far, the last four
// query vectors, the settings last handed to it, a status, and one lock
// that keeps remote requests from overlapping.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "zid/embed/settings.hpp"

namespace rez::embed {

using Vector = std::vector<float>;

struct HttpPost {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{60000};
};
struct HttpReply {
  long status = 0;
  std::string body;
};

// What the host program lends the library. Until a host installs its own,
// reading a secret fails with "no secret store is installed: cannot read
// '<name>'" and a request with "no HTTP client is installed".
struct HostHooks {
  std::function<Result<std::string>(const std::string& name)> read_secret;
  // The request's failure (not sent, no answer, time limit) as a sentence;
  // any answer, whatever its status, as a reply.
  std::function<Result<HttpReply>(const HttpPost& request)> post;
};
void set_host_hooks(HostHooks hooks);
Result<std::string> read_secret(const std::string& name);

class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual std::string model() const = 0;
  // Known from the first answer that held a vector.
  virtual std::optional<std::uint32_t> dims() const = 0;
  virtual Result<std::vector<Vector>> embed(const std::vector<std::string>& texts) = 0;
  virtual Result<Vector> embed_query(std::string_view text) = 0;
};

class RemoteEmbedder final : public Embedder {
 public:
  RemoteEmbedder(std::string url, std::string model, std::optional<std::string> key);
  std::string model() const override { return model_; }
  std::optional<std::uint32_t> dims() const override;
  Result<std::vector<Vector>> embed(const std::vector<std::string>& texts) override;
  Result<Vector> embed_query(std::string_view text) override;
  // "<url without trailing '/'>/embeddings".
  std::string endpoint() const;

 private:
  Result<std::vector<Vector>> request(const std::vector<std::string>& inputs);
  std::string url_;
  std::string model_;
  std::optional<std::string> key_;
  std::atomic<std::uint32_t> dims_{0};
};

struct EmbedderStatus {
  // Downloading belongs to a local model, which this build has none of: it
  // is never produced.
  enum class State : std::uint8_t { Off, Ready, Downloading, Unavailable };
  State state = State::Off;
  std::string model;      // ready, downloading
  std::uint32_t dims = 0;  // ready; 0 when not yet known
  std::string reason;     // unavailable
  bool operator==(const EmbedderStatus&) const = default;
};
// "ready", "downloading", "unavailable", "off".
std::string_view state_word(EmbedderStatus::State s);
// As the status answer shows it: {"state":"ready","model":…,"dims":…},
// {"state":"downloading","model":…}, {"state":"unavailable","reason":…} or
// {"state":"off"}.
json::Value status_value(const EmbedderStatus& s);

// The sentence of a build without a local model and no remote configured.
inline constexpr std::string_view kNoEmbedder =
    "this build has no local embedding model compiled in (the kg-embed feature is off) and no remote embedder is "
    "configured (Admin \u2192 AI \u2192 Knowledge).";

// The embedder for these settings (cached per url and model).
Result<std::shared_ptr<Embedder>> embed_texts_local(const KgSettings& settings);
// What the search and the reindex job may rely on now.
EmbedderStatus active_model_name();
// The query's vector, from the last four queries when it is among them.
Result<Vector> query_vector(Embedder& embedder, std::string_view text);
// The text sent for a model: "search_query: " / "search_document: " in
// front for nomic-embed-text-v1.5, unchanged for every other model.
std::string task_prefix(std::string_view model, std::string_view text, bool query);
// REZ_EMBED_BATCH (a positive decimal, "+" allowed, trimmed), else 16.
std::size_t batch_size();

// The store side of the vector pass: chunks lacking a vector for a model,
// and where their vectors go.
struct PendingChunk {
  std::string id;
  std::string hash;
  std::string text;
};
struct VectorItem {
  std::string chunk_id;
  std::string hash;
  Vector vector;
};
class VectorStore {
 public:
  virtual ~VectorStore() = default;
  virtual Result<std::vector<PendingChunk>> pending_chunks(const std::string& model, std::size_t n) = 0;
  virtual Status put_vectors(const std::string& model, std::vector<VectorItem> items) = 0;
  virtual Status flush() = 0;
};
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;
// Embeds every chunk of the store lacking a vector for the model, in
// batches; the number of vectors handed to the store. Vectors stored before
// a failure stay.
Result<std::uint64_t> embed_pending(VectorStore& store, const std::string& model, const Progress& progress);

// The module's process-wide settings copy and status.
void remember_settings(const KgSettings& settings);
KgSettings current_settings();
void set_status(EmbedderStatus status);

// Tests only: forgets the embedders, queries, settings and status.
void reset_for_tests();

}  // namespace rez::embed
