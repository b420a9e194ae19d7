#pragma once
// A project's canvases: in <project>/canvases, per canvas id a sidecar
// ({cid}.json: title, times, lock, export), the board document
// ({cid}.excalidraw.json, an Excalidraw scene) and the last export
// ({cid}.png). Ids, the slug of a title, the reads and whole-file writes, the
// listing, the shape count and the render page a headless browser draws.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::canvas {

namespace fs = std::filesystem;

struct Sidecar {
  std::string id;  // always the file's stem
  std::string title;
  std::string created_at;
  std::string updated_at;
  bool locked = false;
  std::optional<std::string> locked_at;
  bool has_export = false;
  std::optional<std::string> exported_at;
  static const json::Record<Sidecar>& json_record();
};

using Text = std::string;

Result<fs::path, Text> canvases_dir(const fs::path& root, std::string_view project_id);
fs::path sidecar_path(const fs::path& dir, std::string_view cid);
fs::path document_path(const fs::path& dir, std::string_view cid);
fs::path legacy_path(const fs::path& dir, std::string_view cid);
fs::path export_path(const fs::path& dir, std::string_view cid);

std::optional<Text> check_id(std::string_view cid);
// A new canvas id suffix: 8 characters drawn uniformly from
// "abcdefghjkmnpqrstvwxyz0123456789".
std::string new_id();
// Locking keeps the first lockedAt; unlocking removes it.
void set_locked(Sidecar& s, bool lock);
fs::path png_path(const fs::path& dir, std::string_view cid);
std::string slug(std::string_view title);
// A regular file, judged without following links.
bool is_plain_file(const fs::path& p);

Result<std::optional<Sidecar>, Text> read_sidecar(const fs::path& dir, std::string_view cid);
Result<void, Text> write_sidecar(const fs::path& dir, const Sidecar& s);
// The board's text; a canvas that only has a tldraw board has it converted
// into <cid>.excalidraw.json first (once: a concurrent conversion that
// landed first is used), with one "[canvas]" line on the error output.
Result<std::string, Text> read_document_bytes(const fs::path& dir, std::string_view cid);
// The document and the FNV-1a 64 hash of its bytes (16 hex digits).
Result<std::pair<json::Value, std::string>, Text> read_document(const fs::path& dir, std::string_view cid);
// Written whole (staged beside it, then renamed).
Result<void, Text> write_document(const fs::path& path, std::string_view bytes);
std::string document_hash(std::string_view bytes);
// Newest updatedAt first, then by id.
std::vector<Sidecar> list_sidecars(const fs::path& dir);
std::uint64_t shape_count(const json::Value& document);

// A JSON object whose type is "excalidraw" with an elements list.
bool is_excalidraw_scene(const json::Value& v);
json::Value blank_scene();
// The line a conversion leaves on the error output.
std::string conversion_line(std::string_view cid, std::uint64_t shapes, std::uint64_t elements,
                            std::uint64_t arrows, const std::map<std::string, std::uint64_t>& left_out);

// The memory sources of a project's record collections: "records:<id>" for
// each collection id, in the collections' order.
std::vector<std::string> record_sources(const std::vector<std::string>& collection_ids);

// One mutex per canvas folder and id: the ifHash test and its writes, the
// lock, create and export of one canvas run one at a time.
std::shared_ptr<std::mutex> canvas_mutex(const fs::path& dir, std::string_view cid);
// The render page of a board: the scene as data, and with the whiteboard
// library given the scripts that draw it (titled "canvas-render", then
// "canvas-render-ready" or "canvas-render-failed"); without one a page
// titled "canvas-render-failed" that runs nothing.
std::string render_page(const json::Value& document, std::string_view library = {});

}  // namespace rez::canvas
