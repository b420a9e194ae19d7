#pragma once
// For tests: OpenBao cannot run here, so a loopback HTTP stub on a free
// port answers the few calls the service makes of it (health, the AppRole
// login, policies, creating a token of the role "agent" and revoking one by
// its accessor) the way the server does, and keeps every request it was
// sent. write_contract puts the contract file that points at it into a
// configuration home.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"

namespace rez::fake_openbao {

inline constexpr const char* kSecretId = "s3cret-id";
inline constexpr const char* kServiceToken = "svc-token-of-the-service";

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
  // The token and accessor the n-th creation (from 1) hands out.
  static std::string token(int n) { return "hvs.agent-token-" + std::to_string(n) + "-b7e1"; }
  static std::string accessor(int n) { return "acc-" + std::to_string(n); }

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
    return {404, "application/json", R"({"errors":[]})", "Not Found"};
  }

  std::mutex mu_;
  std::set<std::string> policies_;
  int made_ = 0;
  rez::testing::HttpStub stub_;  // last: its thread stops before the state goes
};

}  // namespace rez::fake_openbao
