#pragma once
// The JSON bodies of the machine routes as they are read, before any rule
// of the routes applies: the keys each takes (others are refused), their
// types, and what an absent key or null gives.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "local/machines/manager.hpp"

namespace rez::machines {

// POST /api/machines.
struct CreateBody {
  std::optional<std::string> project;
  std::optional<std::string> kind;
  std::optional<std::string> image;
  std::optional<std::string> title;
  std::optional<std::string> backend;
  std::optional<LimitsPatch> limits;
  std::optional<NetworkPolicy> network;
  std::optional<std::string> lifetime;
  std::map<std::string, std::string> labels;
  bool start = false;
  std::optional<bool> wait;
  std::optional<std::uint64_t> waitSecs;
  static const json::Record<CreateBody>& json_record();
};

// PATCH /api/machines/:id.
struct EditBody {
  std::optional<std::string> title;
  std::optional<std::string> lifetime;
  std::optional<LimitsPatch> limits;
  std::optional<NetworkPolicy> network;
  static const json::Record<EditBody>& json_record();
};

// POST /api/machines/:id/clone.
struct CloneBody {
  std::optional<std::string> snapshot;
  std::optional<std::string> title;
  std::optional<std::string> project;
  bool start = false;
  std::optional<bool> wait;
  std::optional<std::uint64_t> waitSecs;
  static const json::Record<CloneBody>& json_record();
};

// POST /api/machines/:id/exec.
struct ExecBody {
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  std::optional<std::string> stdin_text;  // key "stdin"
  std::optional<std::uint64_t> timeoutSecs;
  static const json::Record<ExecBody>& json_record();
};

}  // namespace rez::machines
