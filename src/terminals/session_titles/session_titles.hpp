#pragma once
// The titles Claude Code writes into a session's transcript: the one the
// person gave ("custom-title") and the one the program generated
// ("ai-title"), read from the end of the file and then only what was
// appended since, per file, and whether a session's title changed since it
// was last reported. Blocking file reads; safe from several threads.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rez::session_titles {

inline constexpr std::uint64_t kFirstWindow = 33'554'432;  // bytes from the end on a file's first read
inline constexpr std::uint64_t kLaterWindow = 67'108'864;  // bytes at most of what was appended since
inline constexpr std::size_t kMaxTitleLine = 1'048'576;
inline constexpr std::size_t kTitleChars = 120;
inline constexpr std::size_t kMaxFiles = 512;
inline constexpr std::size_t kMaxReported = 1024;

// What the titles are read for: a session and its transcript, when known.
struct SessionRecord {
  std::string id;
  std::optional<std::string> transcript_path;
};

struct Title {
  std::string text;
  bool generated = false;  // the program's own title, not the person's
  bool operator==(const Title&) const = default;
};

// White space collapsed, control characters removed, trimmed; none when
// empty; else its first 120 characters.
std::optional<std::string> clean_title(std::string_view raw);

// The person's title when the transcript has one, else the generated one.
std::optional<Title> read_title(const SessionRecord& session);
// True when the session now has a title that differs from the last one
// reported for it (which it then becomes).
bool title_changed(const SessionRecord& session);

// Forgets both caches (tests).
void forget_titles();

}  // namespace rez::session_titles
