#include "zid/graph_util/graph_util.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/json/write.hpp"
#include "base/time/time.hpp"
#include "store/digest/digest.hpp"

namespace rez::graph_util {

std::string rfc3339_from_secs(std::uint64_t secs) { return time::rfc3339_from_unix_secs(secs); }

std::string now_rfc3339() { return time::now_rfc3339(); }

void log_line(std::string_view level, std::string_view msg, const json::Value& fields) {
  json::Object o;
  o.push_back("ts", json::Value(now_rfc3339()));
  o.push_back("level", json::Value(std::string(level)));
  o.push_back("msg", json::Value(std::string(msg)));
  if (const json::Object* f = fields.get_object())
    for (const auto& [k, v] : *f) o.set(k, v);
  std::string line = json::write(json::Value(std::move(o)));
  line.push_back('\n');
  // One fwrite per line: stdio holds the stream's lock for the whole call.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

fs::path temp_path(const fs::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return fs::path(target.string() + "." + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp");
}

std::optional<std::string> write_atomic(const fs::path& target, std::string_view bytes) {
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return "create " + parent.string() + ": " + ec.message();
  }
  const fs::path tmp = temp_path(target);
  auto drop = [&] {
    std::error_code ignored;
    fs::remove(tmp, ignored);
  };
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (out) out.flush();
    if (!out) {
      const int err = errno;
      drop();
      return "write " + tmp.string() + ": " + std::strerror(err ? err : EIO);
    }
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    drop();
    return "rename into " + target.string() + ": " + ec.message();
  }
  return std::nullopt;
}

std::string sha256_hex(std::string_view bytes) { return store::digest::sha256_hex(bytes); }

}  // namespace rez::graph_util
