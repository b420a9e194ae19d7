#pragma once
// An application's version where it lives: the version text read into
// numbers, a key's value found in a JSON or TOML file's text without
// parsing the document, the version code a version gives, and the bump
// and drift of every file a pipeline names. Plain synchronous functions;
// file paths are relative to a checkout and never leave it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "pipeline/spec/document.hpp"

namespace rez::version {

// A version number: three numbers and an optional pre-release label.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::optional<std::string> pre;  // the text after the first "-" (absent when empty)
  bool operator==(const Version&) const = default;
};

// The one reading of a version text: trimmed, every leading "v"/"V"
// dropped, build metadata after the first "+" dropped, a label after the
// first "-", and exactly three unsigned decimal numbers. None when the text
// is not a version number.
std::optional<Version> parse_version(std::string_view text);
// The release form: what parse_version reads, with no label and no build
// metadata (MAJOR.MINOR.PATCH).
std::optional<Version> parse(std::string_view text);
// "1.2.3", "1.2.3-rc.1".
std::string to_text(const Version& v);

// Semantic Versioning precedence (the update check): negative, zero or
// positive. Build metadata plays no part (parse_version dropped it).
int compare_precedence(const Version& a, const Version& b);
// MAJOR.MINOR.PATCH order (releases): the numbers only.
int compare_release(const Version& a, const Version& b);

// Where a key's value stands in a file's text.
struct FoundValue {
  std::string value;      // between the quotes as written, or the bare token
  std::size_t start = 0;  // byte range of the whole token, quotes included
  std::size_t end = 0;
  bool quoted = false;
  bool operator==(const FoundValue&) const = default;
};

struct Skipped {
  bool complete = false;
  std::size_t end = 0;
};

// A dotted key's value: TOML for a name ending in ".toml", else JSON.
std::optional<FoundValue> find_value(std::string_view file_name, std::string_view text, std::string_view key);
std::optional<FoundValue> find_json_value(std::string_view text, std::string_view key);
std::optional<FoundValue> find_toml_value(std::string_view text, std::string_view key);
Skipped skip_json_value(std::string_view text, std::size_t pos);

// A file and a dotted key inside it, the file relative to the checkout, and
// the source, the further files and the version-code files of a pipeline
// document's versioning.
using VersionRef = pipeline::VersionRef;
using Versioning = pipeline::Versioning;

// The file a ref names inside the checkout, or why it may not be touched:
// an absolute path, a ".." part, a parent whose real place is outside the
// checkout, or a link. Nothing outside the checkout is read or written.
Result<std::filesystem::path> checked_file(const std::filesystem::path& root, std::string_view file);

// The ref's current value; none when the file is missing, unreadable, not
// UTF-8, outside the checkout, or has no such key.
std::optional<std::string> read_version(const std::filesystem::path& root, const VersionRef& ref);

// The integer a version gives (MAJOR x 1,000,000 + MINOR x 1,000 + PATCH),
// or the sentence why it gives none.
Result<std::uint64_t> version_code(std::string_view version);

// One key a bump set (or left alone, with the reason).
struct BumpedKey {
  std::string file;
  std::string key;
  std::optional<std::string> from;
  std::string to;
  std::optional<std::string> skipped;
  bool operator==(const BumpedKey&) const = default;
};

inline constexpr std::string_view kDerivedCode = "the key is absent — the build derives it from the version";

// One sentence per file that disagrees with the source.
std::vector<std::string> drift(const std::filesystem::path& root, const Versioning& v);
// Writes the new version into every named file (and a Cargo.lock beside a
// bumped Cargo.toml); a failed write puts back the files already written.
Result<std::vector<BumpedKey>> bump(const std::filesystem::path& root, const Versioning& v, std::string_view version);
// The files the release commit stages: every record's file but the skipped
// ones, sorted, once each.
std::vector<std::string> bumped_files(const std::vector<BumpedKey>& keys);
// Writes the whole file through a temporary sibling ("<name>.<pid>-<n>.tmp")
// with the target's permissions; a failure leaves the target as it was.
Status replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace rez::version
