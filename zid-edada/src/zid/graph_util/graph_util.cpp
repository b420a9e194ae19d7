/*
 * Formats times, writes structured log lines to standard error, replaces whole files and makes
 * digests, mostly by handing the work to the base libraries. What it adds is the key order of a
 * log line, the creation of parent folders before a replacement, and an error text naming the step
 * that failed. write_atomic answers with the error, so an empty optional means success.
 */
#include "zid/graph_util/graph_util.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <system_error>

#include "base/filesys/filesys.hpp"
#include "base/filesys/leftovers.hpp"
#include "base/filesys/replace.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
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
  // A value that is not an object adds nothing. With set, a field named "msg" overwrites the
  // message in its third place instead of giving the line two such keys.
  if (const json::Object* f = fields.get_object())
    for (const auto& [k, v] : *f) o.set(k, v);
  std::string line = json::write(json::Value(std::move(o)));
  line.push_back('\n');
  // One fwrite per line: stdio holds the stream's lock for the whole call.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

fs::path temp_path(const fs::path& target) { return filesys::staging_sibling(target); }

std::optional<std::string> write_atomic(const fs::path& target, std::string_view bytes) {
  const fs::path parent = target.parent_path();
  // A bare file name has an empty parent, and then there is no folder to make.
  if (!parent.empty()) {
    if (int e = paths::create_service_dirs(parent).value(); e != 0) return "create " + parent.string() + ": " + filesys::os_error(e);
  }
  const fs::path tmp = temp_path(target);
  // Flushed before the rename, the folder after: a crash leaves the old
  // bytes or the new ones, never an empty file.
  auto r = filesys::replace(tmp, target, bytes);
  if (r) return std::nullopt;
  const std::string why = filesys::os_error(r.error().error);
  // A failed removal is ignored so that the caller hears why the replacement failed.
  std::error_code ignored;
  fs::remove(tmp, ignored);
  if (r.error().step == filesys::ReplaceError::Step::Replace) return "rename into " + target.string() + ": " + why;
  return "write " + tmp.string() + ": " + why;
}

std::string sha256_hex(std::string_view bytes) { return store::digest::sha256_hex(bytes); }

}  // namespace rez::graph_util
