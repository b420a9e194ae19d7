#pragma once
// Paths a terminal's program printed, made real: each one resolved from the
// folder the program is in now, to an existing file or folder or to nothing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace rez::terminals {

struct ResolvedPath {
  std::string path;  // canonical
  std::string kind;  // "file" or "dir"
  bool operator==(const ResolvedPath&) const = default;
};

// {"path", "kind"}, in this order.
json::Value resolved_json(const ResolvedPath& r);

// One entry per path, in order: trimmed; "file://" links decoded; "~" and
// "~/..." from the home folder; relative paths from `base`; then made
// canonical. Empty, over 1024 characters, holding a NUL, not there, or
// neither a file nor a folder: none. No base: every entry is none.
std::vector<std::optional<ResolvedPath>> resolve_from(const std::optional<std::string>& base,
                                                      const std::optional<std::string>& home,
                                                      const std::vector<std::string>& paths);

// The same from the terminal's current folder (pty::current_folder) and HOME.
std::vector<std::optional<ResolvedPath>> resolve_printed_paths(std::string_view terminal_id,
                                                               const std::vector<std::string>& paths);

}  // namespace rez::terminals
