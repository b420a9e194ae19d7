#pragma once
// Time texts, the structured log line, temporary sibling paths, whole-file
// replacement and SHA-256 texts, as every part of the graph library uses
// them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::graph_util {

namespace fs = std::filesystem;

// YYYY-MM-DDTHH:MM:SSZ of that second (UTC, year at least four digits).
std::string rfc3339_from_secs(std::uint64_t secs);
// The current second in that form; a clock before 1970 gives second 0.
std::string now_rfc3339();

// One compact JSON line on standard error: "ts", "level", "msg", then the
// members of `fields` when it is an object (a repeated key replaces the
// value where it stands). Never fails the caller.
void log_line(std::string_view level, std::string_view msg, const json::Value& fields = {});

// target + "." + pid + "-" + n + ".tmp", n counting up per process from 0.
fs::path temp_path(const fs::path& target);

// Replaces the target's bytes through a flushed temp_path renamed over it,
// the folder flushed after (folders made first); the failure text
// otherwise. Never leaves its temporary file behind.
std::optional<std::string> write_atomic(const fs::path& target, std::string_view bytes);

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace rez::graph_util
