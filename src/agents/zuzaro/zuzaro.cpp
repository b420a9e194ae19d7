#include "agents/zuzaro/zuzaro.hpp"

#include <algorithm>
#include <cstring>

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

std::optional<json::Value> read_daemon_json(const fs::path& folder) {
  auto read = filesys::read_regular(folder / "daemon.json", kMaxDaemonFile, false);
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
  auto token = filesys::read_regular(folder / "token", kMaxTokenFile, false);
  if (!token.bytes) return unreachable("cannot read the daemon's token: " + std::string(std::strerror(token.error)));
  const std::string bearer(text::trim(*token.bytes));

  within = std::min(within, kRequestLimit);
  auto client = daemon::HttpClient::make(std::min(kConnectLimit, within), within, kMaxAnswer);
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
