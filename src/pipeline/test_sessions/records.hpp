#pragma once
// A project's manual-test sessions as `sessions.json` keeps them: one
// session per build a tester walks through, its steps, the device the build
// went on, the release run a pass started and the flows kept on the way.
// Members without a value are left out of the file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::test_sessions {

// One step of the checklist.
struct Item {
  std::string id;      // "it_<n>"
  std::string text;    // what to try
  std::string source;  // "acceptance", "test-plan", "pipeline", "default"
  std::optional<std::string> ref;  // "prd:<section>:<criterion>"
  std::string status = "todo";     // "todo", "pass", "fail", "skip"
  std::optional<std::string> note;
  std::optional<std::string> shot;  // a file name of the shots folder
  std::optional<std::string> at;
  std::optional<std::string> by;
  static const json::Record<Item>& json_record();
};

struct Device {
  std::string state = "pending";  // "pending", "installed", "skipped", "failed"
  std::optional<std::string> serial;
  std::optional<std::string> detail;
  std::optional<std::string> at;
  static const json::Record<Device>& json_record();
};

// The start of the release workflow after a pass.
struct Resume {
  std::string workflow = "rez-release.yml";
  std::string git_ref;
  std::optional<std::string> at;
  std::optional<std::int64_t> run_id;
  std::optional<std::string> error;  // only when the dispatch was refused
  static const json::Record<Resume>& json_record();
};

struct Flow {
  std::string kind;  // "maestro" or "playwright"
  std::string path;  // relative to the repository
  std::string at;
  static const json::Record<Flow>& json_record();
};

// Where a build is hosted.
struct HostedAt {
  std::string channel;  // "local", "r2", "github"
  std::string url;
  std::optional<std::string> path;
  std::string at;
  static const json::Record<HostedAt>& json_record();
};

// One file of a build as the release lists it.
struct ArtifactRow {
  std::string name;
  std::string kind;
  std::optional<std::string> arch;
  std::uint64_t size = 0;
  std::string sha256;
  std::vector<HostedAt> hosted_at;  // every place the file was put
  static const json::Record<ArtifactRow>& json_record();
};

struct Session {
  std::string id;  // "mt_001"
  std::string status = "open";  // "open", "passed", "failed", "cancelled"
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> decided_at;
  std::optional<std::string> decided_by;
  std::string version;
  std::string tag;
  std::string sha;
  std::optional<std::string> run_url;
  std::optional<std::uint64_t> run_id;
  std::string target = "emulator";
  std::optional<ArtifactRow> build;
  std::vector<Item> items;
  Device device;
  std::optional<std::string> ask;
  std::optional<Resume> resume;
  std::vector<Flow> flows;
  std::optional<std::string> notice;
  std::string brief;
  static const json::Record<Session>& json_record();
};

struct SessionsFile {
  std::uint64_t next = 0;  // the number of the last session made
  std::vector<Session> sessions;
  static const json::Record<SessionsFile>& json_record();
};

}  // namespace rez::test_sessions
