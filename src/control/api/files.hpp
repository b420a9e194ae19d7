#pragma once
// Answers that hand a file on disk to the window, whole or one byte range
// of it (audio players seek), and the runner of outside programs under a
// time limit that the voice routes share.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "net/http/http.hpp"

namespace rez::api {

// 200 with the whole file, or 206 with the one range the `range` header
// asks for (at most kMaxRangeBytes); 416 for a range outside the file; 404
// with the missing-file sentence and the system's reason in brackets when
// the file cannot be opened; 500 when it cannot be read. Failures are
// {"error": sentence}.
http::Response serve_byte_range(const std::filesystem::path& path, std::string_view media_type,
                                const http::Headers& headers, std::string_view missing_sentence);

// Hands one piece of a streamed answer to the client; false once the
// client has gone (the producer then stops).
using StreamPut = std::function<bool(std::string_view piece)>;
// 200 answered as a stream whose pieces the producer makes on the blocking
// pool, held back while the client is more than `ahead` bytes behind, so
// that an answer of any size costs about that much memory. A producer that
// answers false breaks the answer off (the client never takes a cut answer
// for a whole one); the end follows its last piece.
http::Response streamed_answer(std::string content_type, std::function<bool(const StreamPut& put)> producer,
                               std::size_t ahead = std::size_t{1} << 20);

struct RunResult {
  int code = -1;  // the exit code; -1 when ended by a signal
  std::string out;
  std::string err;
};

// Runs a program found on PATH with its arguments (no shell), standard
// input empty, both outputs captured, killed with its process group when
// the limit runs out. A non-zero exit is a finished run. Failures are
// "<program>: <error>" and "<program> timed out after <n>s".
Result<RunResult, std::string> run_with_limit(std::string_view program, const std::vector<std::string>& args,
                                              std::uint64_t limit_secs);

}  // namespace rez::api
