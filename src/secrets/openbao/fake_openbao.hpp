#pragma once
// For tests: OpenBao cannot run here, so a loopback HTTP stub on a free
// port answers the calls the service makes of it (health, the AppRole
// login, policies, creating a token of the role "agent" and revoking one by
// its accessor, and the KV version 2 mount "rez": data and metadata written,
// read, listed and deleted) the way the server does, and keeps every
// request it was sent. Failures can be switched on: metadata writes denied,
// or every KV request answered with one status. write_contract puts the
// contract file that points at it into a configuration home.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"

namespace rez::fake_openbao {

inline constexpr const char* kSecretId = "s3cret-id";
inline constexpr const char* kServiceToken = "svc-token-of-the-service";
inline constexpr const char* kCreatedTime = "2027-01-01T09:30:00.123456Z";

class FakeOpenBao {
 public:
  using Seen = rez::testing::HttpStub::Seen;
  using Reply = rez::testing::HttpStub::Reply;

  FakeOpenBao() : stub_([this](const Seen& s) { return answer(s); }) {}

  std::string addr() const { return "http://127.0.0.1:" + std::to_string(stub_.port()); }
  std::vector<Seen> seen() const { return stub_.seen(); }
  // The requests to one path (the target without its query).
  std::vector<Seen> to(const std::string& path) const {
    std::vector<Seen> out;
    for (auto& s : stub_.seen())
      if (s.target.substr(0, s.target.find('?')) == path) out.push_back(s);
    return out;
  }
  // The accessors revoked so far, in order.
  std::vector<std::string> revoked() const {
    std::vector<std::string> out;
    for (const auto& s : to("/v1/auth/token/revoke-accessor"))
      if (auto v = json::parse(s.body); v && v->find("accessor") && v->find("accessor")->is_string())
        out.push_back(v->find("accessor")->as_string());
    return out;
  }
  // The KV mount's value at a path ("" when none), and how many versions.
  std::string value_at(const std::string& path) {
    std::lock_guard lk(mu_);
    auto it = kv_.find(path);
    return it == kv_.end() || it->second.versions.empty() ? "" : it->second.versions.back();
  }
  json::Value custom_at(const std::string& path) {
    std::lock_guard lk(mu_);
    auto it = kv_.find(path);
    return it == kv_.end() ? json::Value() : it->second.custom;
  }
  void put_entry(const std::string& path, const std::string& value, json::Value custom) {
    std::lock_guard lk(mu_);
    auto& e = kv_[path];
    e.versions.push_back(value);
    e.data = json::Value();
    e.custom = std::move(custom);
  }
  // Metadata writes answered 403; every KV request answered `status` (0: off).
  void deny_metadata_writes(bool on) {
    std::lock_guard lk(mu_);
    deny_meta_ = on;
  }
  void fail_kv_with(int status) {
    std::lock_guard lk(mu_);
    kv_status_ = status;
  }
  // After `reads` more value reads (GET of data/), every KV request is
  // answered `status`: a server that stops answering half-way.
  void fail_kv_after_reads(int reads, int status) {
    std::lock_guard lk(mu_);
    reads_left_ = reads;
    status_after_reads_ = status;
  }

  // Every KV request waits this long before it is answered (0: off): a
  // server that hangs.
  void hang_kv_for(std::chrono::milliseconds d) { hang_ms_ = d.count(); }

  // The token and accessor the n-th creation (from 1) hands out.
  static std::string token(int n) { return "hvs.agent-token-" + std::to_string(n) + "-b7e1"; }
  static std::string accessor(int n) { return "acc-" + std::to_string(n); }

  // For a test run on either store: the configuration home root/"bao"
  // (its contract pointing here) or root/"local" (none), made the process's
  // XDG_CONFIG_HOME. The caller reopens the vault's back end.
  std::filesystem::path use_home(const std::filesystem::path& root, bool on_openbao) const {
    const auto home = root / (on_openbao ? "bao" : "local");
    rez::env::set_process("XDG_CONFIG_HOME", home.c_str());
    if (on_openbao) write_contract(home);
    return home;
  }

  // tarnwell/openbao.json under the configuration home, and the secret-id
  // file beside it; `addr` and `extra` members override the defaults.
  void write_contract(const std::filesystem::path& config_home, const std::string& extra = "") const {
    const auto dir = config_home / "tarnwell";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "secret-id") << "  " << kSecretId << "\n";
    std::ofstream(dir / "openbao.json") << R"({"mode":"local","addr":")" << addr() << R"(/",)" << extra
                                        << R"("approles":{"rez-platform":{"roleId":"role-1","secretIdFile":)"
                                        << json::quote((dir / "secret-id").string()) << "}}}";
  }

 private:
  Reply answer(const Seen& s) {
    if (const long ms = hang_ms_.load(); ms > 0 && s.target.starts_with("/v1/rez/"))
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::lock_guard lk(mu_);
    const std::string path = s.target.substr(0, s.target.find('?'));
    const auto body = json::parse(s.body);
    if (path == "/v1/sys/health") return {200, "application/json", R"({"initialized":true,"sealed":false,"version":"2.1.0"})"};
    if (path == "/v1/auth/approle/login") {
      const auto* id = body ? body->find("secret_id") : nullptr;
      if (!id || !id->is_string() || id->as_string() != kSecretId) return {400, "application/json", R"({"errors":["invalid secret id"]})", "Bad Request"};
      return {200, "application/json",
              std::string(R"({"auth":{"client_token":")") + kServiceToken + R"(","lease_duration":3600,"renewable":true}})"};
    }
    if (s.header("x-vault-token") != kServiceToken) return {403, "application/json", R"({"errors":["permission denied"]})", "Forbidden"};
    const std::string acl = "/v1/sys/policies/acl/";
    if (path.starts_with(acl)) {
      const std::string name = path.substr(acl.size());
      if (s.method == "PUT") {
        policies_.insert(name);
        return {204, "", "", "No Content"};
      }
      if (!policies_.contains(name)) return {404, "application/json", R"({"errors":[]})", "Not Found"};
      return {200, "application/json", R"({"data":{}})"};
    }
    if (path == "/v1/auth/token/create/agent") {
      ++made_;
      return {200, "application/json",
              R"({"auth":{"client_token":")" + token(made_) + R"(","accessor":")" + accessor(made_) +
                  R"(","lease_duration":28800,"renewable":true}})"};
    }
    if (path == "/v1/auth/token/revoke-accessor") return {204, "", "", "No Content"};
    if (path == "/v1/auth/token/lookup-self") return {200, "application/json", R"({"data":{}})"};
    if (path.starts_with("/v1/rez/")) return kv(s.method, path.substr(8), body ? *body : json::Value());
    return {404, "application/json", R"({"errors":[]})", "Not Found"};
  }

  struct KvEntry {
    std::vector<std::string> versions;
    json::Value custom;
    json::Value data;  // the last written data object; null: {"value": the last version}
  };

  static std::string unescape(const std::string& p) {
    std::string out;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (p[i] == '%' && i + 2 < p.size()) {
        out += static_cast<char>(std::stoi(p.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += p[i];
      }
    }
    return out;
  }

  Reply kv(const std::string& method, const std::string& rest, const json::Value& body) {
    static const Reply missing{404, "application/json", R"({"errors":[]})", "Not Found"};
    const auto slash = rest.find('/');
    const std::string kind = rest.substr(0, slash);
    if (!kv_status_ && status_after_reads_ && kind == "data" && method == "GET" && reads_left_-- <= 0)
      kv_status_ = status_after_reads_;
    if (kv_status_) return {kv_status_, "application/json", R"({"errors":["injected failure"]})", "Failure"};
    std::string path = slash == std::string::npos ? "" : unescape(rest.substr(slash + 1));
    if (kind == "data") {
      if (method == "POST") {
        const json::Value* d = body.find("data");
        const json::Value* v = d && d->is_object() ? d->find("value") : nullptr;
        auto& e = kv_[path];
        e.versions.push_back(v && v->is_string() ? v->as_string() : (d ? json::write(*d) : std::string()));
        e.data = d && d->is_object() ? *d : json::Value();
        return {200, "application/json", R"({"data":{"version":)" + std::to_string(e.versions.size()) + "}}"};
      }
      auto it = kv_.find(path);
      if (it == kv_.end() || it->second.versions.empty()) return missing;
      // As the server does, the answer's metadata holds the version's
      // creation time and the path's custom metadata (null when none).
      const std::string meta = R"({"created_time":")" + std::string(kCreatedTime) + R"(","custom_metadata":)" +
                               json::write(it->second.custom) + "}";
      if (it->second.data.is_object())
        return {200, "application/json",
                R"({"data":{"data":)" + json::write(it->second.data) + R"(,"metadata":)" + meta + "}}"};
      return {200, "application/json",
              R"({"data":{"data":{"value":)" + json::quote(it->second.versions.back()) + R"(},"metadata":)" + meta +
                  "}}"};
    }
    if (kind != "metadata") return missing;
    if (method == "LIST") {
      if (!path.empty() && path.back() == '/') path.pop_back();
      const std::string prefix = path + "/";
      std::set<std::string> keys;
      for (const auto& [p, _] : kv_)
        if (p.starts_with(prefix)) {
          const std::string tail = p.substr(prefix.size());
          const auto cut = tail.find('/');
          keys.insert(cut == std::string::npos ? tail : tail.substr(0, cut + 1));
        }
      if (keys.empty()) return missing;
      json::Array a;
      for (const auto& k : keys) a.push_back(json::Value(k));
      return {200, "application/json", R"({"data":{"keys":)" + json::write(json::Value(std::move(a))) + "}}"};
    }
    if (method == "DELETE") {
      kv_.erase(path);
      return {204, "", "", "No Content"};
    }
    if (method == "POST") {
      if (deny_meta_) return {403, "application/json", R"({"errors":["permission denied"]})", "Forbidden"};
      const json::Value* cm = body.find("custom_metadata");
      kv_[path].custom = cm ? *cm : json::Value();
      return {204, "", "", "No Content"};
    }
    auto it = kv_.find(path);
    if (it == kv_.end()) return missing;
    json::Object d;
    d.push_back("current_version", json::Value(static_cast<std::int64_t>(it->second.versions.size())));
    d.push_back("custom_metadata", it->second.custom);
    d.push_back("created_time", "2027-01-01T00:00:00Z");
    d.push_back("updated_time", "2027-01-01T00:00:0" + std::to_string(it->second.versions.size() % 10) + "Z");
    return {200, "application/json", json::write(json::Value(json::Object{{"data", json::Value(std::move(d))}}))};
  }

  std::mutex mu_;
  std::atomic<long> hang_ms_{0};
  std::set<std::string> policies_;
  int made_ = 0;
  std::map<std::string, KvEntry> kv_;
  bool deny_meta_ = false;
  int kv_status_ = 0;
  int reads_left_ = 0, status_after_reads_ = 0;
  rez::testing::HttpStub stub_;  // last: its thread stops before the state goes
};

}  // namespace rez::fake_openbao
