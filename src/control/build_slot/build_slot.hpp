#pragma once
// The machine's build slot as the service sees it: heavy jobs take turns
// through an outside script that keeps a holder file and a queue folder of
// small key=value records. The service only reads them, never joins the
// queue, and leaves out every holder or waiter whose process is gone.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::build_slot {

// HEAVY_DIR when set and not empty, else $XDG_RUNTIME_DIR/rez-heavy, else
// ($TMPDIR or /tmp)/rez-heavy-0.
std::filesystem::path slot_dir();

// Lines split at their first "="; a later key wins; CR before LF dropped.
std::map<std::string, std::string> parse_record(std::string_view text);

struct RecordView {
  std::uint32_t pid = 0;
  std::uint64_t since = 0;
  std::uint64_t waitedSecs = 0;
  std::string state, cwd, label, cmd;
  std::optional<std::uint64_t> position;  // waiters only: 1 for the first live one
  static const json::Record<RecordView>& json_record();
};

// None when the record has no valid pid; `now` in Unix seconds.
std::optional<RecordView> record_view(const std::map<std::string, std::string>& record, std::uint64_t now);

// Whether a name (ASCII lower-cased) holds "token", "key", "secret" or
// "password".
bool is_secret_name(std::string_view name);
// The command's words joined by single spaces, with the values of secret
// options and of NAME=VALUE assignments shown as "…".
std::string hide_secrets(std::string_view cmd);

// Whether a process of that id exists (one we may not signal counts).
bool is_live(std::uint32_t pid);

struct Status {
  std::string dir;
  std::optional<RecordView> holder;
  std::vector<RecordView> queue;
  std::uint64_t queueLength = 0;
  bool busy = false;
  static const json::Record<Status>& json_record();
};

// Never fails: what cannot be read counts as absent.
Status status();

}  // namespace rez::build_slot
