#pragma once
// A memory note of the workspace: its record form, and its Markdown file
// (front matter of every field but the body, then the body) under the
// workspace's memory folder. This is the note as files keep it; the memory
// engine's search and ranking live with the engine.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::memory {

struct NoteRecord {
  std::string id;
  json::Object fields;  // title, kind, scope, tags, confidence, created, updated, sources, supersededBy, links
  std::string body;
};

// A value that lacks `id` or has a field of the wrong type does not read;
// the message names the field.
Result<NoteRecord, std::string> note_from_value(const json::Value& v);
// id, title, kind, scope, tags, confidence, created, updated, sources,
// supersededBy, links, body (those the note has).
json::Value note_to_value(const NoteRecord& n);
// The file's full text.
std::string note_text(const NoteRecord& n);
Result<NoteRecord, std::string> parse_note(std::string_view text);
// <folder>/<id>.md written whole (staged as <id>.md.tmp, then renamed); the
// folder is made when missing.
Result<void, std::string> write_note(const std::filesystem::path& folder, const NoteRecord& n);

}  // namespace rez::memory
