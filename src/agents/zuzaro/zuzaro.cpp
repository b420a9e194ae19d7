#include "agents/zuzaro/zuzaro.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/env/env.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "service/daemon/http_client.hpp"

namespace rez::zuzaro {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxDaemonFile = 1u << 20;
constexpr std::uint64_t kMaxTokenFile = 1u << 16;
constexpr std::size_t kMaxAnswer = std::size_t{32} << 20;

// The daemon's two files are read again only when they changed: each is
// kept with the identity, size and change time it had when it was read (a
// file replaced by rename has a new identity; one rewritten in place a new
// time). A file that cannot be looked at is read, so its error is the
// read's own.
struct ZuzaroSeen {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  std::string bytes;
  bool same(const struct stat& st) const {
    return dev == st.st_dev && ino == st.st_ino && size == st.st_size && mtime.tv_sec == st.st_mtim.tv_sec &&
           mtime.tv_nsec == st.st_mtim.tv_nsec && ctime.tv_sec == st.st_ctim.tv_sec &&
           ctime.tv_nsec == st.st_ctim.tv_nsec;
  }
};

filesys::SmallRead zuzaro_read(const fs::path& path, std::uint64_t max_bytes) {
  static std::mutex lock;
  static std::unordered_map<std::string, ZuzaroSeen> seen;
  struct stat st{};
  const bool looked = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (looked) {
    std::lock_guard lk(lock);
    if (auto it = seen.find(path.native()); it != seen.end() && it->second.same(st)) return {it->second.bytes, 0};
  }
  auto read = filesys::read_regular(path, max_bytes, false);
  std::lock_guard lk(lock);
  // Looked at before the read: a change in between gives a new look next time.
  if (looked && read.bytes)
    seen[path.native()] = ZuzaroSeen{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, *read.bytes};
  else
    seen.erase(path.native());
  return read;
}

std::optional<json::Value> read_daemon_json(const fs::path& folder) {
  auto read = zuzaro_read(folder / "daemon.json", kMaxDaemonFile);
  if (!read.bytes) return std::nullopt;
  auto parsed = json::parse(*read.bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// daemon.json's `port` as a non-negative whole number, else none.
std::optional<std::uint64_t> zuzaro_port_member(const json::Value& info) {
  const json::Value* p = info.is_object() ? info.find("port") : nullptr;
  std::uint64_t n = 0;
  if (!p || !p->is_integer() || !p->get_u64(n)) return std::nullopt;
  return n;
}

}  // namespace

fs::path agents_root() {
  const auto v = env::raw("REZ_AGENTS_ROOT");
  if (v && !text::trim(*v).empty()) return fs::path(*v);
  return paths::home_dir() / "Agents";
}

fs::path daemon_folder() { return agents_root() / ".zuzaro"; }

Result<json::Value, CallError> orch_call(std::string_view op, const json::Value& args,
                                         std::chrono::milliseconds within) {
  auto unreachable = [](std::string m, bool timed_out = false) {
    return std::unexpected(CallError{CallError::Kind::Unreachable, 0, std::move(m), timed_out});
  };
  const fs::path folder = daemon_folder();
  auto info = read_daemon_json(folder);
  if (!info) return unreachable("no rez-zuzaro is running for " + folder.string() + " (no daemon.json)");
  const json::Value* h = info->is_object() ? info->find("host") : nullptr;
  const std::string host = h && h->is_string() ? h->as_string() : "127.0.0.1";
  if (host != "127.0.0.1" && host != "localhost" && host != "::1")
    return unreachable("rez-zuzaro names " + host + ", which is not this machine; the token stays here");
  auto port = zuzaro_port_member(*info);
  if (!port) return unreachable("daemon.json names no port");
  auto token = zuzaro_read(folder / "token", kMaxTokenFile);
  if (!token.bytes) return unreachable("cannot read the daemon's token: " + std::string(std::strerror(token.error)));
  const std::string bearer(text::trim(*token.bytes));

  within = std::min(within, kRequestLimit);
  // On this thread's kept handle: a daemon that keeps its connection open
  // is met on it again, one that restarted is connected afresh.
  auto client = daemon::HttpClient::make(std::min(kConnectLimit, within), within, kMaxAnswer);
  if (client) client = client->kept_connections();
  if (!client) return unreachable("the HTTP client could not be set up");
  daemon::HttpExchange x;
  x.method = "POST";
  x.url = "http://" + (host == "::1" ? std::string("[::1]") : host) + ":" + std::to_string(*port) + "/rpc";
  x.headers = {{"Authorization", "Bearer " + bearer}, {"Content-Type", "application/json"}};
  json::Object body;
  body.push_back("op", std::string(op));
  body.push_back("args", args);
  x.body = json::write(json::Value(std::move(body)));
  auto got = client->send(x);
  if (!got) {
    // The transport's sentence never carries the request's headers.
    return unreachable("could not reach rez-zuzaro at " + x.url + ": " + got.error().text,
                       got.error().kind == daemon::HttpFailure::Kind::Timeout);
  }
  json::Value answer(nullptr);  // a body that is not JSON reads as null
  if (got->body_whole)
    if (auto parsed = json::parse(got->body)) answer = std::move(*parsed);
  const auto status = static_cast<std::uint16_t>(std::clamp<long>(got->status, 0, 65535));
  if (answer.is_object()) {
    const json::Value* ok = answer.find("ok");
    if (ok && ok->is_bool() && ok->as_bool()) {
      const json::Value* r = answer.find("result");
      return r ? *r : json::Value(nullptr);
    }
    const json::Value* err = answer.find("error");
    const json::Value* m = err && err->is_object() ? err->find("message") : nullptr;
    if (m && m->is_string()) return std::unexpected(CallError{CallError::Kind::Refused, status, m->as_string()});
  }
  return std::unexpected(CallError{CallError::Kind::Refused, status, "rez-zuzaro answered with an error"});
}

Settings Settings::from_env() {
  Settings s;
  s.home = paths::home_dir();
  s.agents_root = zuzaro::agents_root();
  std::string unit;
  if (auto u = env::raw("REZ_ZUZARO_UNIT"); u && !text::trim(*u).empty()) unit = std::string(text::trim(*u));
  if (unit.empty())
    unit = "rez-zuzaro.service";
  else if (!unit.ends_with(".service"))
    unit += ".service";
  s.unit = std::move(unit);
  s.port = env::port("REZ_ZUZARO_PORT");
  return s;
}

fs::path unit_file_path(const Settings& s) { return s.home / ".config" / "systemd" / "user" / s.unit; }

std::uint16_t port(const Settings& s) {
  if (s.port) return *s.port;
  if (auto info = read_daemon_json(s.agents_root / ".zuzaro"))
    if (auto p = zuzaro_port_member(*info); p && *p >= 1 && *p <= 65535) return static_cast<std::uint16_t>(*p);
  return 7480;
}

}  // namespace rez::zuzaro
