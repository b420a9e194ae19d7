#pragma once
// For tests: the loopback stand-in of the identity providers and their MCP
// servers (testdata/oauth_standin.py) as a real child process in a
// temporary folder, with its request log and its answer switches.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/testing/script_stand_in.hpp"
#include "base/testing/testing.hpp"

namespace rez::oauth_standin {

class StandIn : public testing::ScriptStandIn {
 public:
  StandIn() : ScriptStandIn(testing::source_dir() / "src/providers/mcp_oauth_routes/testdata/oauth_standin.py") {}

  // The requests to one path.
  std::vector<json::Value> log_of(const std::string& path) const {
    std::vector<json::Value> out;
    for (auto& e : log())
      if (e.as_object().find("path")->as_string() == path) out.push_back(e);
    return out;
  }
  // The token endpoint's answer fixed to this JSON object (its "status" the
  // answer's status), or the stand-in's own tokens again.
  void token_answer(const std::string& json) const { testing::write_file(dir() / "token", json); }
  void normal_tokens() const { std::filesystem::remove(dir() / "token"); }
  void token_life(int seconds) const { testing::write_file(dir() / "expires_in", std::to_string(seconds)); }
  void token_delay(double seconds) const { testing::write_file(dir() / "token_delay", std::to_string(seconds)); }
  // Whether the reader of the event stream asked from `last_event_id` has gone away.
  bool stream_closed(const std::string& last_event_id) const {
    return std::filesystem::exists(dir() / ("stream_closed_" + last_event_id));
  }
  // The event stream as `mib` MiB of 64 KiB events sent as fast as read.
  void flood(int mib) const { testing::write_file(dir() / "flood", std::to_string(mib)); }
  // The bytes of the flood sent so far.
  std::size_t flood_sent() const {
    std::ifstream in(dir() / "flood_sent");
    std::size_t n = 0;
    in >> n;
    return n;
  }
  // The event stream's head at once and its first event `seconds` later.
  void stream_hold(int seconds) const { testing::write_file(dir() / "stream_hold", std::to_string(seconds)); }
  void mcp_status(int status) const { testing::write_file(dir() / "mcp_status", std::to_string(status)); }
  void tools(const std::string& json) const { testing::write_file(dir() / "tools.json", json); }
};

}  // namespace rez::oauth_standin
