#pragma once
// The connection to the code-graph service (doz_irodaz) of a projects
// folder: its port and token files under `.rez/zavava`, a health probe
// that must name this folder before the token leaves the process, and one
// HTTP/1.1 exchange per call on a fresh loopback TCP connection, written
// and read here by hand. A call that finds the service unreachable may start
// it and ask once more, but never sends a write again once the whole write
// has reached the service.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::zavava {

namespace fs = std::filesystem;

inline constexpr std::uint32_t kProtocol = 1;
inline constexpr std::uint16_t kDefaultPort = 7481;

struct ZavavaClient {
  explicit ZavavaClient(fs::path r) : root(std::move(r)) {}
  fs::path root;
  // The last port whose health probe passed, and when.
  std::mutex health_mu;
  std::uint16_t health_port = 0;
  std::optional<std::chrono::steady_clock::time_point> probed_at;
  // Starts the service and says whether it now answers.
  std::function<bool()> starter;
  std::mutex start_mu;
  std::optional<std::chrono::steady_clock::time_point> last_start;
};

struct ZavavaAnswer {
  std::uint16_t status = 0;
  std::string body;
  std::optional<std::uint32_t> protocol;
};

struct Unreachable {
  std::string sentence;
  // The whole request had reached the service when the exchange failed (its
  // answer was cut off, late, not HTTP or of another protocol), so the
  // service may have carried it out.
  bool sent = false;
  // The exchange ran out of the whole time its caller gave it.
  bool late = false;
};
struct Refused {
  std::uint16_t status = 0;
  std::string code;
  std::string message;
};
using ZavavaError = std::variant<Unreachable, Refused>;
// The error's own sentence (a refusal's message).
std::string sentence_of(const ZavavaError& e);

fs::path dir(const ZavavaClient& c);
std::uint16_t port(const ZavavaClient& c);
// A request's head; with `keep_alive` it asks the service to keep the
// connection open after its answer ("Connection: keep-alive"), else to close
// it ("Connection: close").
std::string build_head(std::string_view method, std::string_view path, const std::optional<std::string>& token,
                       std::optional<std::size_t> body_length, bool keep_alive = false);
// The bytes of an answer decoded; none when they are not HTTP.
std::optional<ZavavaAnswer> decode_answer(std::string_view bytes);
// Follows an answer's bytes as they come in: whether the whole answer is
// in before the service closes, which is so once its head names its length
// (Content-Length, not chunked) and that many bytes of body are in. An
// answer framed otherwise ends only when the service closes.
class AnswerEnd {
 public:
  // `got`: every byte of the answer so far, after each read.
  bool whole(std::string_view got);
  // Whether `got` is the whole answer and no byte more, by the length its
  // head named.
  bool exact(std::string_view got) const { return size_ && got.size() == *size_; }

 private:
  std::size_t scanned_ = 0;  // where the search for the head's end goes on
  bool head_ = false;
  std::optional<std::size_t> size_;
};
Result<ZavavaAnswer, Unreachable> request(std::uint16_t port, std::string_view head,
                                          std::optional<std::string_view> body);
// The projects folder a health answer names when it is not the client's.
std::optional<std::string> foreign_root(const ZavavaClient& c, std::string_view health_body);

// What one call sends with: the port found and the trimmed token, both read
// from their files for this call (never kept past it).
struct Access {
  std::uint16_t port = 0;
  std::string token;
};
// The service folder's port and token as written, read only when the
// folder and both files are this user's own (0700, 0600, no links): another
// local user's files would send the graph's writes to that user's service.
// Either is none when missing; an untrusted folder fails with the sentence
// that names it.
struct ServiceFiles {
  std::optional<std::string> port, token;
};
Result<ServiceFiles> read_service_files(const std::filesystem::path& root);

// The token file read (its failures, an untrusted folder among them) and
// the port found, as a call does first.
Result<Access, Unreachable> read_access(const ZavavaClient& c);

Result<std::string, ZavavaError> call(ZavavaClient& c, std::string_view method, std::string_view path,
                                      std::optional<std::string_view> body);
// The same with the port and token a caller read for this call already.
Result<std::string, ZavavaError> call(ZavavaClient& c, const Access& access, std::string_view method,
                                      std::string_view path, std::optional<std::string_view> body);
// `call`, and when the service is unreachable, its starter (at most once in
// 30 seconds) and one more try, which reads the files again. A request other
// than GET whose whole bytes had reached the service is not tried again: the
// service may have applied it before its answer was lost. `first`, when
// given, is the port and token the caller read for this call: the first try
// sends with them instead of reading the files a second time.
Result<std::string, ZavavaError> call_with_start(ZavavaClient& c, std::string_view method, std::string_view path,
                                                 std::optional<std::string_view> body,
                                                 const std::optional<Access>& first = std::nullopt);
bool is_up(const ZavavaClient& c);

// ---- the same exchange and call with no thread waiting on the service

using Exchanged = std::function<void(Result<ZavavaAnswer, Unreachable>)>;
// `request` with no thread waiting: the connection, the writes and the
// reads run on the runtime's I/O threads without blocking one, with the
// same limits by default (3 s to connect, 600 s for each wait to write or to
// read, the 512 MiB cap), the same two writes and the same sentences. `done` is
// called once: on an I/O thread, or on the calling thread when the exchange
// ends before its first wait. With `keep`, for a head built with
// keep_alive: the connection comes from the ones this process keeps open to
// the port when one is (idle under two seconds, nothing waiting to be read
// on it), and goes back to them after an answer the service framed by its
// length and did not close.
// A caller's own limits may be tighter: `whole` bounds the exchange from its
// start to its answer's last byte (then it fails as `late`), `answer_cap`
// the bytes of the answer, head included.
struct ExchangeLimits {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds wait{600'000};  // each wait to write or to read
  std::optional<std::chrono::milliseconds> whole;
  std::size_t answer_cap = 536'870'912;
};
void request_async(std::uint16_t port, std::string head, std::optional<std::string> body, Exchanged done,
                   bool keep = false, const ExchangeLimits& limits = {});

using CallDone = std::function<void(Result<std::string, ZavavaError>)>;
// `call_with_start` with the port and token read for this call, and no
// thread waiting on the service: the probe (when it is due) and the request
// go through `request_async`; a service found unreachable is started and
// asked again on the blocking pool, as the blocking road does it. `done` is
// called once, on the thread of the last step (an I/O thread, a pool thread
// after a start, or the calling thread when nothing waited).
void call_with_start_async(std::shared_ptr<ZavavaClient> c, Access access, std::string method, std::string path,
                           std::optional<std::string> body, CallDone done);

// ---- project operations ------------------------------------------------------

// A failure a route can answer unchanged.
struct ZavavaApiError {
  std::string code;
  std::string message;
  std::uint16_t status = 500;
};
ZavavaApiError api_error(const ZavavaError& e);
// The failure as a sentence for a person.
std::string error_text(const ZavavaError& e);

// POST /v1/projects/<id>/<op> with the bytes; the answer's bytes, or the
// sentence.
Result<std::string> post_project_op(ZavavaClient& c, std::string_view project, std::string_view op,
                                                 std::string_view body);
Result<json::Value> post_json_op(ZavavaClient& c, std::string_view project, std::string_view op,
                                              const json::Value& doc);
Result<json::Value> kg_node(ZavavaClient& c, std::string_view project, std::string_view node_id);

Result<json::Value, ZavavaApiError> request_json(ZavavaClient& c, std::string_view method, std::string_view path,
                                                 const std::optional<json::Value>& doc);
Result<json::Value, ZavavaApiError> graph_query(ZavavaClient& c, std::string_view project, const json::Value& doc);
Result<json::Value, ZavavaApiError> neighbours(ZavavaClient& c, std::string_view project, std::string_view node_id,
                                               const std::optional<std::string>& direction,
                                               const std::vector<std::string>& relations,
                                               std::optional<std::uint64_t> limit);
// The path of a neighbours question (node id, direction and relations
// percent-encoded).
std::string neighbours_path(std::string_view project, std::string_view node_id,
                            const std::optional<std::string>& direction, const std::vector<std::string>& relations,
                            std::optional<std::uint64_t> limit);
Result<json::Value, ZavavaApiError> app_request(ZavavaClient& c, std::string_view project, std::string_view method,
                                                std::string_view suffix, const std::optional<json::Value>& doc);
Result<json::Value, ZavavaApiError> graph_write(ZavavaClient& c, std::string_view project, std::string_view op,
                                                std::string_view actor, const json::Value& fields);
inline Result<json::Value, ZavavaApiError> node(ZavavaClient& c, std::string_view project, std::string_view actor,
                                                const json::Value& fields) {
  return graph_write(c, project, "node", actor, fields);
}
inline Result<json::Value, ZavavaApiError> link(ZavavaClient& c, std::string_view project, std::string_view actor,
                                                const json::Value& fields) {
  return graph_write(c, project, "link", actor, fields);
}
Result<json::Value, ZavavaApiError> replay(ZavavaClient& c, std::string_view project);

}  // namespace rez::zavava
