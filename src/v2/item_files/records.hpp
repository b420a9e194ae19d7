#pragma once
// The records of the eight item folders of a split-layout project (one item
// per file). The same records are the elements of the single-file documents
// of the older layout. Fields are written in declaration order; an optional
// field without a value is left out.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::item_file {

// The files tab's folder.
struct Folder {
  std::string id;
  std::optional<std::string> parent_id;
  std::string name;
  std::string created_at;
  bool operator==(const Folder&) const = default;
  static const json::Record<Folder>& json_record();
};

// A stored file of the files tab.
struct FileMeta {
  std::string id;
  std::optional<std::string> folder_id;
  std::string name;
  std::string key;
  std::string mime;
  std::uint64_t bytes = 0;
  std::string created_at;
  std::optional<std::string> note;
  bool operator==(const FileMeta&) const = default;
  static const json::Record<FileMeta>& json_record();
};

struct Handoff {
  std::string id;
  std::string from;
  std::string to;
  std::string summary;
  std::string status;
  std::string at;
  std::optional<std::string> delivered_at;
  std::optional<std::string> read_at;
  bool operator==(const Handoff&) const = default;
  static const json::Record<Handoff>& json_record();
};

enum class Kind { File, Link, Image, Video, Repo, RepoPath, Asset, Artifact, Canvas };
const json::Words<Kind>& json_words(Kind);

struct Attachment {
  std::string id;
  Kind kind = Kind::File;
  std::string ref;
  std::string target;
  std::optional<std::string> title;
  std::optional<std::string> note;
  std::string added_by;
  std::string at;
  bool operator==(const Attachment&) const = default;
  static const json::Record<Attachment>& json_record();
};

struct BrainstormQuestion {
  std::string id;
  std::string title;
  std::optional<std::string> body;
  std::string round;
  std::string status;
  std::optional<std::string> defer_reason;
  std::optional<std::string> bank_id;
  std::optional<std::string> migrated_to;
  std::string created_at;
  std::optional<std::string> updated_at;
  bool operator==(const BrainstormQuestion&) const = default;
  static const json::Record<BrainstormQuestion>& json_record();
};

struct Comment {
  std::string id;
  std::string target;
  std::string body;
  std::string author;
  std::string at;
  bool operator==(const Comment&) const = default;
  static const json::Record<Comment>& json_record();
};

struct Acceptance {
  std::string id;
  std::string text;
  std::string kind;
  std::optional<std::string> verdict;
  std::optional<std::string> note;
  std::optional<std::string> at;
  bool operator==(const Acceptance&) const = default;
  static const json::Record<Acceptance>& json_record();
};

// Whether a person walks the criterion by hand (a manual-test step): its
// kind is exactly "e2e" or "manual".
bool is_manual_step(const Acceptance& criterion);

struct PrdSection {
  std::string id;
  std::string title;
  std::optional<std::string> body;
  std::uint8_t level = 0;
  std::string status;
  std::string created_at;
  std::optional<std::string> updated_at;
  std::vector<Acceptance> acceptance;
  std::optional<std::string> priority;
  bool operator==(const PrdSection&) const = default;
  static const json::Record<PrdSection>& json_record();
};

struct ScopeCard {
  std::string id;
  std::string title;
  std::optional<std::string> body;
  std::string facet;
  std::string status;
  std::string created_at;
  std::optional<std::string> updated_at;
  bool operator==(const ScopeCard&) const = default;
  static const json::Record<ScopeCard>& json_record();
};

}  // namespace rez::item_file
