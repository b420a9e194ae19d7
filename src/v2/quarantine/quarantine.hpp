#pragma once
// The bridge between a reader's failure sentence and the store's list of
// unreadable files: a file that does not read is listed with the line and
// reason found in the sentence, taken off when it reads again, and each
// change is announced for the file's project (collection "quarantine").
// The list of one project folder is what /api/projects/:id/quarantine serves.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/value.hpp"

namespace rez::quarantine {

namespace fs = std::filesystem;

struct Found {
  std::uint64_t line = 1;
  std::string reason;
  bool operator==(const Found&) const = default;
};

// The line and the reason of a sentence "... (line N: reason) — ...";
// line 1 and the whole sentence, trimmed, when it has no such parenthesis.
Found line_and_reason(std::string_view sentence);

// Lists the file; announces the change when the list changed. Never fails.
Found report_file(const fs::path& file, std::string_view sentence);
inline Found mark(const fs::path& file, std::string_view sentence) { return report_file(file, sentence); }
// Takes the file off the list; announces it when it was listed.
void clear_file(const fs::path& file);
inline void release(const fs::path& file) { clear_file(file); }

// The nearest of the file's folder and its next five ancestors holding a
// regular file rez.json; else the file's own folder (empty without one).
fs::path project_root_of(const fs::path& file);
std::optional<std::string> last_name(const fs::path& path);

// Where changes are announced: (project id, path in the project). The event
// bus installs itself here; without it changes are only listed.
using Listener = std::function<void(const std::string& project, const std::string& rel)>;
void set_listener(Listener listener);
// Installs the change bus as the listener: each change is a "quarantine"
// notice of the project naming the file's path in the project.
void announce_on_bus();

// One listed file as the route gives it: path, kind, line, message, since.
struct Noted {
  std::string rel;
  std::uint64_t line = 0;
  std::string reason;
  std::uint64_t since = 0;  // Unix milliseconds of its first listing
};
json::Value row_json(const Noted& noted);
// The name of the kind of item a project-relative path holds ("file" for
// any other).
std::string kind_name(std::string_view rel);
// {"files": [...]} of the files listed under one project folder.
json::Value files_report(const fs::path& project_folder);

}  // namespace rez::quarantine
