#pragma once
// The real control plane in the test's own process: every module's routes
// behind the same layers, gate and machine-token check as kivd's loopback
// listener, with no socket. Handler tests call it like a client would and
// read the whole answer back.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/testing/testing.hpp"

namespace rez::http {
class Service;
}
namespace rez::state {
struct ControlPlaneState;
}

namespace rez::control_plane {

class InProcess {
 public:
  static constexpr const char* kToken = "0123456789abcdef-in-process-plane";

  struct Answer {
    std::uint16_t status = 0;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // every answer header
    // The body parsed as JSON; null when it is not JSON.
    json::Value json() const;
    // The first value of an answer header (names compared ignoring case).
    std::string header(std::string_view name) const;
  };

  // Over a fresh temporary projects root, or over `root`. The machine token
  // is kToken while the plane lives (MACHINE_TOKEN).
  InProcess();
  explicit InProcess(std::filesystem::path root);
  ~InProcess();
  InProcess(const InProcess&) = delete;
  InProcess& operator=(const InProcess&) = delete;

  const std::filesystem::path& root() const { return root_; }
  state::ControlPlaneState& state() const { return *state_; }

  // One request with the machine token; a body is sent as application/json.
  Answer call(std::string method, std::string target, std::string body = {}) const;
  // One request as given: `token` empty sends none, `content_type` empty
  // sends no Content-Type.
  Answer call_as(std::string method, std::string target, std::string body, std::string token,
                 std::string content_type = "application/json", std::string host = "127.0.0.1:7421") const;
  // One request with the machine token and these request headers added.
  Answer call_with(std::string method, std::string target, std::string body,
                   const std::vector<std::pair<std::string, std::string>>& headers) const;
  // The same with `token` in place of the machine token.
  Answer call_with_token(std::string method, std::string target, std::string body, std::string token,
                         const std::vector<std::pair<std::string, std::string>>& headers) const;

 private:
  Answer send(std::string method, std::string target, std::string body, std::string token, std::string content_type,
              std::string host, const std::vector<std::pair<std::string, std::string>>& extra) const;
  std::unique_ptr<rez::testing::TempDir> temp_;
  std::filesystem::path root_;
  std::shared_ptr<state::ControlPlaneState> state_;
  std::shared_ptr<http::Service> service_;
};

}  // namespace rez::control_plane
