#pragma once
// Mockup artifacts: the window's snapshots of a design-file mockup or page,
// checked, sanitised and built into one self-contained page (a header, then
// one device frame per mockup) stored as a project artifact of kind
// "mockup" whose source points back into the design file; and the agent's
// request that waits for the window to make one.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::mockup_artifact {

inline constexpr std::string_view kDesignPath = "docs/design/design.mdx";

struct SnapshotIn {
  std::string id;
  std::string set;
  std::string device;
  std::string html;
  std::string css;
  static const json::Record<SnapshotIn>& json_record();
};

struct MakeBody {
  std::string kind;
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> hash;
  std::optional<std::string> theme;
  std::map<std::string, std::string> tokens;
  std::vector<SnapshotIn> mockups;
  std::optional<std::string> req_id;
  std::optional<std::string> error;
  static const json::Record<MakeBody>& json_record();
};

struct RequestBody {
  std::optional<std::string> mockup;
  std::optional<std::string> page;
  std::optional<std::uint64_t> wait;
  static const json::Record<RequestBody>& json_record();
};

// A reply: its status and its JSON body.
struct Reply {
  std::uint16_t status = 200;
  json::Value body;
};
// {"error": message} with the status.
Reply error_response(std::uint16_t status, std::string message);

bool is_valid_id(std::string_view id);
struct DeviceFrame {
  std::string_view frame_class;
  int width = 0;
  std::string_view caption;
};
std::optional<DeviceFrame> device_frame(std::string_view device);
bool design_token_allowed(std::string_view name, std::string_view value);
// docs/design/design.mdx#<id>, or #page=<id> for a page.
std::string artifact_source(std::string_view kind, std::string_view id);

// Validates, renders and stores; the make route's answer.
Reply make_artifact(const std::filesystem::path& root, std::string_view project_id, const MakeBody& body);
// The page the snapshots make (validation done).
std::string render_page(const MakeBody& body, std::string_view made_at);

// One entry of the mockup-artifact list: id, title, source, hash, updatedAt,
// locked.
json::Value list_entry(const json::Value& sidecar, const std::optional<std::string>& hash);

// None when the design summary has the kind's id; else 404's message.
std::optional<std::string> check_target(const json::Value& summary, std::string_view kind, std::string_view id);

// What the project's memory holds about an artifact. The memory engine's
// recall (bank, query, token budget, least score, how long to wait; the
// recalled items, or none) sits above this module, so the composition
// installs it; recall_context asks it with the artifact's text as the
// query and the caller's limits. None without an engine, when the engine
// failed, or when it did not answer in time.
using MemoryRecall = std::function<std::optional<json::Array>(const std::string& bank, const std::string& query,
                                                              std::uint32_t max_tokens, float min_score,
                                                              std::chrono::milliseconds limit)>;
void set_memory_recall(MemoryRecall recall);
std::optional<json::Array> recall_context(const std::string& bank, const std::string& artifact_text,
                                          std::uint32_t max_tokens, float min_score, std::chrono::milliseconds limit);

}  // namespace rez::mockup_artifact
