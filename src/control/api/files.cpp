/*
 * Serves files from disk, streams answers made piece by piece and runs outside programs under a
 * time limit. A file answer is read into memory in full before it is returned, so a read failure
 * can still become an error status. A streamed answer has already started when its producer runs
 * on the pool, so failure there can only be shown by breaking the stream off. The producer and the
 * transport share a stop flag and a backlog counter.
 */
#include "control/api/files.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "base/env/env.hpp"
#include "control/errors/errors.hpp"
#include "control/api/helpers.hpp"
#include "net/http/stream_backlog.hpp"
#include "net/http/stream_end.hpp"
#include "proc/launch/spawn.hpp"
#include "service/runtime/runtime.hpp"

namespace rez::api {

namespace {

http::Response failure(std::uint16_t status, std::string sentence) {
  return error_response(ApiError{status, std::move(sentence)});
}

// Accepts tab and printable ASCII (32 to 126); any other byte makes the value unusable.
bool usable_header_value(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

std::string errno_text(int e) { return std::generic_category().message(e); }

}  // namespace

http::Response serve_byte_range(const std::filesystem::path& path, std::string_view media_type,
                                const http::Headers& headers, std::string_view missing_sentence) {
  std::error_code ec;
  // Checked before opening, since some platforms let a directory be opened as a stream and fail
  // only on reading.
  if (std::filesystem::is_directory(path, ec))
    return failure(404, std::string(missing_sentence) + " [" + errno_text(EISDIR) + "]");
  std::ifstream f(path, std::ios::binary);
  if (!f) return failure(404, std::string(missing_sentence) + " [" + errno_text(errno ? errno : ENOENT) + "]");
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return failure(500, ec.message());

  http::Response r;
  r.status = 200;
  r.headers.add("content-type", std::string(media_type));
  r.headers.add("accept-ranges", "bytes");
  const auto range = headers.get("range");
  // A missing or malformed range header leaves this value, which falls through to the whole file
  // with 200.
  RangeRequest want = RangeRequest::unusable();
  if (range && usable_header_value(*range)) want = parse_byte_range(*range, size);
  if (want.kind == RangeRequest::Kind::Unsatisfiable)
    return failure(416, "requested range lies outside the " + std::to_string(size) + "-byte file");
  if (want.kind == RangeRequest::Kind::Span) {
    // Both ends are inclusive: 0 to 99 is 100 bytes.
    const std::uint64_t n = want.end - want.start + 1;
    f.seekg(static_cast<std::streamoff>(want.start));
    if (!f) return failure(500, errno_text(errno ? errno : EIO));
    r.body.resize(n);
    f.read(r.body.data(), static_cast<std::streamsize>(n));
    // The file may shrink after its size was taken. A short read must not go out as 206, because
    // the content-range header would promise more bytes than the body holds.
    if (static_cast<std::uint64_t>(f.gcount()) != n)
      return failure(500, "the file ended after " + std::to_string(want.start + f.gcount()) + " bytes");
    r.status = 206;
    r.headers.add("content-range", "bytes " + std::to_string(want.start) + "-" + std::to_string(want.end) + "/" +
                                       std::to_string(size));
    return r;
  }
  r.body.reserve(size);
  // The last read usually fails by coming up short, but its bytes still count: 70000 bytes arrive
  // as 65536, then 4464, then a read of 0 ends the loop.
  char buf[65536];
  while (f.read(buf, sizeof buf) || f.gcount() > 0) r.body.append(buf, static_cast<std::size_t>(f.gcount()));
  // Reaching the end sets only the eof and fail bits, so bad means a real read error.
  if (f.bad()) return failure(500, errno_text(errno ? errno : EIO));
  return r;
}

namespace {

// Sets its flag when the transport lets the answer go (it was written, or
// the client left), which stops the producer.
struct StopWhenDropped {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  ~StopWhenDropped() { stop->store(true); }
};

}  // namespace

http::Response streamed_answer(std::string content_type, std::function<bool(const StreamPut& put)> producer,
                               std::size_t ahead) {
  http::Response r;
  r.status = 200;
  r.headers.set("content-type", std::move(content_type));
  auto holder = std::make_shared<StopWhenDropped>();
  r.stream = [producer = std::move(producer), holder, ahead](std::function<void(std::string_view, bool)> sink) {
    auto backlog = http::attaching_stream_backlog();
    // The job takes the flag, not the holder. Holding the holder would keep it alive until the
    // producer finished, and its destructor could not stop the producer early.
    runtime::global().pool().post([producer, sink = std::move(sink), backlog, stop = holder->stop, ahead] {
      const StreamPut put = [&](std::string_view piece) {
        // The wait comes before the piece is handed over, so the backlog can pass the limit by one
        // piece. Without a counter nothing is held back.
        while (backlog && backlog->load() > ahead && !stop->load())
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (stop->load()) return false;
        if (!piece.empty()) sink(piece, false);
        return true;
      };
      // Stays false if the producer throws, so an exception breaks the stream off just as an
      // answer of false does.
      bool whole = false;
      try {
        whole = producer(put);
      } catch (...) {
      }
      if (whole)
        sink({}, true);
      else
        sink(http::stream_broken_chunk(), true);
    });
  };
  return r;
}

Result<RunResult, std::string> run_with_limit(std::string_view program, const std::vector<std::string>& args,
                                              std::uint64_t limit_secs) {
  auto found = launch::resolve_program(program, env::raw("PATH").value_or(""));
  if (!found) return std::unexpected(std::string(program) + ": " + errno_text(ENOENT));
  launch::Command cmd(*found, args);
  launch::RunLimits limits;
  limits.timeout = std::chrono::seconds(limit_secs);
  auto out = launch::run(std::move(cmd), limits);
  if (!out) {
    std::string e = out.error();
    // Drops the error's own prefix up to the first ": ", as the program name is put in front
    // instead.
    if (auto at = e.find(": "); at != std::string::npos) e = e.substr(at + 2);
    return std::unexpected(std::string(program) + ": " + e);
  }
  // Tested before the exit status, so a run killed at the limit is reported as a timeout and not
  // as code -1.
  if (out->timed_out) return std::unexpected(std::string(program) + " timed out after " + std::to_string(limit_secs) + "s");
  return RunResult{out->status.exited ? out->status.code : -1, std::move(out->out), std::move(out->err)};
}

}  // namespace rez::api
