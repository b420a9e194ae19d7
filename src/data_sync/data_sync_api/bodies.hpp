#pragma once
// The request bodies of the sync API's routes. Four routes take theirs as
// optional (the checkpoint, a project's sync, the sync of everything and
// the window's return): a body that is missing or does not read is then a
// record with every key absent.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::data_sync_api {

struct CheckpointBody {
  std::optional<std::string> reason;
  static const json::Record<CheckpointBody>& json_record();
};
struct NowBody {
  std::optional<std::string> remote;
  static const json::Record<NowBody>& json_record();
};
struct AllNowBody {
  std::optional<std::string> project;
  static const json::Record<AllNowBody>& json_record();
};
struct FocusBody {
  std::optional<std::uint64_t> awayMs;
  static const json::Record<FocusBody>& json_record();
};
struct EnableBody {
  bool enabled = false;
  std::optional<std::string> person;
  static const json::Record<EnableBody>& json_record();
};
struct ProjectSettingsBody {
  std::optional<bool> include;
  std::optional<bool> private_;
  static const json::Record<ProjectSettingsBody>& json_record();
};
struct NewDeviceKeyBody {
  bool confirm = false;
  static const json::Record<NewDeviceKeyBody>& json_record();
};
struct PullBody {
  std::vector<std::string> projects;
  static const json::Record<PullBody>& json_record();
};
struct GuardBody {
  std::string action;
  std::vector<std::string> fingerprints;  // none given: empty; null is refused
  static const json::Record<GuardBody>& json_record();
};
// The body of settling a conflict record.
struct ResolveBody {
  std::string action;
  std::optional<std::string> text;
  static const json::Record<ResolveBody>& json_record();
};
// The body of a change in words: the file's path and its two texts.
struct DiffBody {
  std::string path;
  std::optional<std::string> old_text, new_text;
  static const json::Record<DiffBody>& json_record();
};

}  // namespace rez::data_sync_api
