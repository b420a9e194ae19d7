/*
 * Keeps each canvas as files in one project folder and turns a stored board into an HTML page that
 * draws itself. Callers get the folder from canvases_dir, vet an id with check_id, and then reach
 * the files through the path helpers, which join the id unchecked. Reading a board may first write
 * it: read_document calls read_document_bytes, which converts an older tldraw board when no
 * Excalidraw document exists, then parses and hashes what is on disk. Failures come back as text
 * rather than exceptions in the Result functions, while the listing skips what it cannot use. The
 * file functions take no lock themselves; a caller that reads, tests and then writes holds
 * canvas_mutex around the whole sequence.
 */
#include "ui/canvas/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <system_error>
#include <unordered_map>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/filesys/regular_file.hpp"
#include "base/hash/hash.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/random/random.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "ui/canvas_scene/convert.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::canvas {

namespace {

using Failure = std::unexpected<Text>;
// Read limits in bytes: 64 MiB for a board document, old or new format, and 1 MiB for a sidecar.
// The writers here do not test against them.
constexpr std::uint64_t kMaxDocumentBytes = 64u << 20;
constexpr std::uint64_t kMaxSidecarBytes = 1u << 20;

bool lower_or_digit_store(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Looks at the directory entry itself, so a symlink counts as existing even when its target is
// gone. A status that cannot be read counts as not existing.
bool exists_no_follow_store(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

Result<std::string, Text> read_file_store(const fs::path& p, std::uint64_t cap) {
  auto r = filesys::read_regular(p, cap, true);
  if (!r.bytes) return Failure("read " + p.string() + ": " + std::generic_category().message(r.error));
  return std::move(*r.bytes);
}

}  // namespace

const json::Record<Sidecar>& Sidecar::json_record() {
  using T = Sidecar;
  // Built on the first call and kept for the life of the process, which is why returning a
  // reference to it is valid.
  static const auto r = json::record<T>(
      "Sidecar", json::field("id", &T::id), json::field("title", &T::title), json::field("createdAt", &T::created_at),
      json::field("updatedAt", &T::updated_at), json::field("locked", &T::locked).defaulted(),
      json::field("lockedAt", &T::locked_at).skip_if_empty(), json::field("hasExport", &T::has_export).defaulted(),
      json::field("exportedAt", &T::exported_at).skip_if_empty());
  return r;
}

// Only composes the path. The folder may not exist yet; write_sidecar creates it on the first
// write.
Result<fs::path, Text> canvases_dir(const fs::path& root, std::string_view project_id) {
  auto dir = project::project_dir(root, project_id);
  if (!dir) return Failure(dir.error().message);
  return *dir / "canvases";
}

// The id goes into the file name as it stands, here and in the three helpers below. An id holding
// '/' or '..' would name a file outside dir, so it has to pass check_id first.
fs::path sidecar_path(const fs::path& dir, std::string_view cid) { return dir / (std::string(cid) + ".json"); }
fs::path document_path(const fs::path& dir, std::string_view cid) {
  return dir / (std::string(cid) + ".excalidraw.json");
}
fs::path legacy_path(const fs::path& dir, std::string_view cid) { return dir / (std::string(cid) + ".tldraw.json"); }
fs::path export_path(const fs::path& dir, std::string_view cid) { return png_path(dir, cid); }

// Returns the reason an id is refused, or nullopt when it is fine, so a result that tests true
// means a bad id. The rule leaves out '.' and '/', which keeps an id inside its folder and keeps
// "b1.excalidraw" from passing as one.
std::optional<Text> check_id(std::string_view cid) {
  if (cid.empty() || cid.size() > 80) return "a canvas id must be 1-80 characters, got " + std::to_string(cid.size());
  if (!lower_or_digit_store(cid.front()))
    return "canvas id '" + std::string(cid) + "' must start with a lowercase letter or a digit";
  if (!std::all_of(cid.begin(), cid.end(), [](char c) { return lower_or_digit_store(c) || c == '-' || c == '_'; }))
    return "canvas id '" + std::string(cid) + "' may only contain lowercase letters, digits, '-' and '_'";
  return std::nullopt;
}

std::string new_id() { return random::readable_id(8); }

// Changes the struct only: the caller still has to write the sidecar, and updated_at is left as it
// was.
void set_locked(Sidecar& s, bool lock) {
  if (!lock) {
    s.locked = false;
    s.locked_at.reset();
    return;
  }
  // Locking twice must not move locked_at, so a canvas that is already locked returns before the
  // clock is read.
  if (s.locked) return;
  s.locked = true;
  s.locked_at = time::now_rfc3339();
}

fs::path png_path(const fs::path& dir, std::string_view cid) { return dir / (std::string(cid) + ".png"); }

std::vector<std::string> record_sources(const std::vector<std::string>& collection_ids) {
  std::vector<std::string> out;
  out.reserve(collection_ids.size());
  for (const auto& id : collection_ids) out.push_back("records:" + id);
  return out;
}

// The map holds weak pointers, so a mutex lives only as long as some caller keeps the returned
// shared_ptr. Keep that pointer for as long as the lock is held; dropping it early would destroy a
// locked mutex or let a later caller get a different one.
std::shared_ptr<std::mutex> canvas_mutex(const fs::path& dir, std::string_view cid) {
  static std::mutex guard;
  static std::unordered_map<std::string, std::weak_ptr<std::mutex>> held;
  // Normalizing makes "a/./canvases" and "a/canvases" give the same mutex. It works on the text
  // alone, so two paths that meet through a symlink still get separate ones.
  const std::string key = (dir / std::string(cid)).lexically_normal().string();
  std::lock_guard lock(guard);
  // Entries whose mutex is gone stay behind until the map passes 256, then are swept together.
  // Those still in use are kept, so the map can remain above that size.
  if (held.size() > 256)
    std::erase_if(held, [](const auto& kv) { return kv.second.expired(); });
  // For an unknown key, held[key] inserts an empty weak_ptr whose lock() yields null, so new and
  // expired entries both go on to make a new mutex. The guard covers lookup and insert, so two
  // callers cannot each create one.
  if (auto m = held[key].lock()) return m;
  auto m = std::make_shared<std::mutex>();
  held[key] = m;
  return m;
}

// Lowercases ASCII letters, keeps digits and turns each run of anything else into one '-'. "Hello,
// World!" becomes "hello-world": the comma and space only set gap, and the dash is written when
// 'w' arrives. Accented letters count as gaps too, so "Café" gives "caf".
std::string slug(std::string_view title) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < title.size();) {
    auto d = text::decode_step(title.substr(i));
    // Advances at least one byte even if the decoder reports a length of zero; otherwise the loop
    // would never end.
    i += d.len ? d.len : 1;
    char32_t c = d.valid ? d.cp : 0xFFFD;
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // Writing the dash only before a following character means none appears at the start or the
      // end.
      if (gap && !out.empty()) out.push_back('-');
      gap = false;
      out.push_back(static_cast<char>(c));
      // The length is tested after a character is added, so a dash and a letter added at 47
      // characters end the slug at 49, not 48.
      if (out.size() >= 48) break;
    } else {
      gap = true;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // A title without a single ASCII letter or digit still gets a usable name.
  return out.empty() ? "canvas" : out;
}

bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() == fs::file_type::regular;
}

// Has three outcomes: the sidecar, an empty optional when nothing is there, and an error when
// something is there but cannot be used. Callers must not take the error for a missing canvas.
Result<std::optional<Sidecar>, Text> read_sidecar(const fs::path& dir, std::string_view cid) {
  const fs::path p = sidecar_path(dir, cid);
  if (is_plain_file(p)) {
    auto t = read_file_store(p, kMaxSidecarBytes);
    if (!t) return Failure(t.error());
    auto s = json::read<Sidecar>(*t);
    if (!s) return Failure("canvases/" + std::string(cid) + ".json does not parse as a canvas sidecar: " + s.error().text());
    // The file name decides the id; whatever id the JSON carries is overwritten.
    s->id = std::string(cid);
    return std::optional<Sidecar>(std::move(*s));
  }
  // Reached when the entry is not a regular file. A symlink, dangling or not, or a directory is
  // reported as an error instead of passing for an absent sidecar.
  if (exists_no_follow_store(p))
    return Failure("canvases/" + std::string(cid) + ".json is not a regular file — a canvas sidecar is never a symlink");
  return std::optional<Sidecar>();
}

// Creates the folder if needed, then writes to the path that s.id names. The id is not checked
// here.
Result<void, Text> write_sidecar(const fs::path& dir, const Sidecar& s) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Failure(ec.message());
  // write_atomic stages under a name of its own per write, so two writers
  // never share a temporary file.
  if (auto ok = paths::write_atomic(sidecar_path(dir, s.id), json::to_json_pretty(s)); !ok)
    return Failure(ok.error().message);
  return {};
}

// Unlike write_sidecar this does not create the folder, and the bytes are written without being
// parsed.
Result<void, Text> write_document(const fs::path& path, std::string_view bytes) {
  if (auto ok = paths::write_atomic(path, bytes); !ok) return Failure(ok.error().message);
  return {};
}

// With id "b1", 3 shapes, 4 elements, 1 arrow and {"video": 2} left out, the part in parentheses
// reads: 3 shapes → 4 elements, 1 bound arrows, left out {"video": 2}. The map is ordered, so the
// types come out sorted by name.
std::string conversion_line(std::string_view cid, std::uint64_t shapes, std::uint64_t elements,
                            std::uint64_t arrows, const std::map<std::string, std::uint64_t>& left_out) {
  std::string line = "[canvas] " + std::string(cid) + ": converted the tldraw board to Excalidraw (" +
                     std::to_string(shapes) + " shapes \u2192 " + std::to_string(elements) + " elements, " +
                     std::to_string(arrows) + " bound arrows";
  if (!left_out.empty()) {
    line += ", left out {";
    bool first = true;
    for (const auto& [type, n] : left_out) {
      if (!first) line += ", ";
      first = false;
      line += json::quote(type) + ": " + std::to_string(n);
    }
    line += "}";
  }
  return line + ")";
}

namespace {

// Modification time in whole milliseconds since the epoch: 12 s and 345678901 ns give 12345. A
// failed stat gives 0.
std::int64_t mtime_ms_store(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Converts <cid>.tldraw.json into <cid>.excalidraw.json. The result is staged
// under a name of its own and linked into place, so of two conversions at
// once exactly one lands and the other uses it.
Result<void, Text> convert_legacy_store(const fs::path& dir, std::string_view cid) {
  const fs::path legacy = legacy_path(dir, cid);
  auto text = read_file_store(legacy, kMaxDocumentBytes);
  if (!text) return Failure(text.error());
  auto board = json::parse(*text);
  if (!board)
    return Failure("canvases/" + std::string(cid) + ".tldraw.json does not parse as JSON: " + board.error().message);
  const auto made = canvas_scene::build_scene(*board, mtime_ms_store(legacy));
  const std::string scene = json::write(made.scene);
  static std::atomic<std::uint64_t> counter{0};
  const fs::path target = document_path(dir, cid);
  // The process id separates processes and the counter separates calls within one. The ".tmp"
  // ending keeps list_sidecars from considering a leftover file.
  const fs::path tmp = dir / ("." + std::string(cid) + ".excalidraw.json." + std::to_string(::getpid()) + "-" +
                              std::to_string(counter.fetch_add(1)) + ".tmp");
  if (auto ok = paths::write_atomic(tmp, scene); !ok) return Failure(ok.error().message);
  std::error_code ec;
  // A hard link fails when the target exists, where a rename would replace it, so a document that
  // landed meanwhile is never overwritten. The staged file is already complete, so the target
  // never shows up half written.
  fs::create_hard_link(tmp, target, ec);
  std::error_code ignored;
  // Runs whether or not the link worked. After a successful link it drops only the extra name; the
  // data stays under the target.
  fs::remove(tmp, ignored);
  // Losing the race counts as success: the caller reads the document that is there, and only the
  // winner prints the line.
  if (ec == std::errc::file_exists) return {};
  if (ec) return Failure("write " + target.string() + ": " + ec.message());
  const std::string line = conversion_line(cid, made.shapes, made.elements, made.bound_arrows, made.left_out);
  std::fprintf(stderr, "%s\n", line.c_str());
  return {};
}

}  // namespace

// Conversion starts only when the document path holds nothing at all, not even a broken link, and
// the old board is a regular file. The bytes are then read back from disk, so a call that lost the
// race returns the winner's board. With neither file present, the error names the Excalidraw path.
Result<std::string, Text> read_document_bytes(const fs::path& dir, std::string_view cid) {
  if (!exists_no_follow_store(document_path(dir, cid)) && is_plain_file(legacy_path(dir, cid)))
    if (auto ok = convert_legacy_store(dir, cid); !ok) return Failure(ok.error());
  return read_file_store(document_path(dir, cid), kMaxDocumentBytes);
}

std::string document_hash(std::string_view bytes) {
  char buf[17];
  return std::string(hash::to_hex16(hash::fnv1a64(bytes), buf));
}

// The hash covers the bytes as stored, not the parsed value, so a change in whitespace alone
// changes it.
Result<std::pair<json::Value, std::string>, Text> read_document(const fs::path& dir, std::string_view cid) {
  auto bytes = read_document_bytes(dir, cid);
  if (!bytes) return Failure(bytes.error());
  auto v = json::parse(*bytes);
  if (!v)
    return Failure("canvases/" + std::string(cid) + ".excalidraw.json does not parse as JSON: " + v.error().message);
  return std::make_pair(std::move(*v), document_hash(*bytes));
}

// A damaged or unreadable sidecar is left out without an error, unlike in read_sidecar, so one bad
// file does not hide the others. A missing folder gives an empty list.
std::vector<Sidecar> list_sidecars(const fs::path& dir) {
  std::vector<Sidecar> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (text::ascii_lower(p.extension().string()) != ".json" || !is_plain_file(p)) continue;
    const std::string stem = p.stem().string();
    // This also drops the board documents, which end in ".json" too: "b1.excalidraw.json" has the
    // stem "b1.excalidraw", and check_id refuses the dot.
    if (!text::valid_utf8(stem) || check_id(stem)) continue;
    auto t = filesys::read_regular(p, kMaxSidecarBytes, true);
    if (!t.bytes) continue;
    auto s = json::read<Sidecar>(*t.bytes);
    if (!s) continue;
    s->id = stem;
    out.push_back(std::move(*s));
  }
  // Times are compared as text, which matches time order while they share one format and offset.
  // The id breaks ties, so the order is stable between calls.
  std::sort(out.begin(), out.end(), [](const Sidecar& a, const Sidecar& b) {
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.id < b.id;
  });
  return out;
}

// Counts what a user would see as shapes. A rectangle, a text whose containerId names it and a
// deleted ellipse count as 1; a text with a null or absent containerId counts by itself. A value
// without an elements list gives 0.
std::uint64_t shape_count(const json::Value& doc) {
  const json::Value* els = doc.is_object() ? doc.find("elements") : nullptr;
  if (!els || !els->is_array()) return 0;
  std::uint64_t n = 0;
  for (const auto& e : els->as_array()) {
    if (!e.is_object()) continue;
    if (const auto* d = e.find("isDeleted"); d && d->is_bool() && d->as_bool()) continue;
    const auto* type = e.find("type");
    const auto* container = e.find("containerId");
    if (type && type->is_string() && type->as_string() == "text" && container && !container->is_null()) continue;
    ++n;
  }
  return n;
}

bool is_excalidraw_scene(const json::Value& v) { return canvas_scene::is_excalidraw_scene(v); }

json::Value blank_scene() { return canvas_scene::empty_scene(); }

namespace {

// An inline script may not hold "</script" (in any case): the page would
// end there. In the strings and patterns where a script writes it, "<\/"
// means the same.
std::string inline_script_store(std::string_view code) {
  std::string out;
  out.reserve(code.size());
  for (std::size_t i = 0; i < code.size(); ++i) {
    out.push_back(code[i]);
    // The sequence spans 8 characters, so its last one sits at i + 7 and must lie inside the code.
    // The backslash goes in right after '<', and the next pass copies the '/'.
    if (code[i] == '<' && i + 7 < code.size() && code[i + 1] == '/' &&
        text::to_lower(code.substr(i + 2, 6)) == "script")
      out.push_back('\\');
  }
  return out;
}

// 'sha256-<base64 of the digest>' for a content security policy.
std::string script_hash_store(std::string_view code) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(code.data()), code.size(), digest);
  // Base64 turns the 32 digest bytes into 44 characters. The extra byte holds the terminating NUL
  // that EVP_EncodeBlock writes and the string constructor below relies on.
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64)) + "'";
}

// Draws the board with the library's exportToSvg, fitted into the window
// on a white page, and says how it went in the title.
constexpr std::string_view kDrawScript =
    "(async()=>{try{const L=globalThis.ExcalidrawLib;if(!L||typeof L.exportToSvg!=='function')"
    "throw new Error('no library');const s=JSON.parse(document.getElementById('scene').textContent);"
    "const els=(s.elements||[]).filter(e=>!(e&&typeof e==='object'&&e.isDeleted===true));"
    "const svg=await L.exportToSvg({elements:els,appState:Object.assign({exportBackground:true,"
    "viewBackgroundColor:'#ffffff'},s.appState||{}),files:s.files||{},exportPadding:24});"
    "svg.setAttribute('width','100%');svg.setAttribute('height','100%');"
    "document.getElementById('board').appendChild(svg);document.title='canvas-render-ready';}"
    "catch(e){document.title='canvas-render-failed';}})();";

}  // namespace

// Builds the whole page as one string. A document that is not an Excalidraw scene is replaced by a
// blank one, so it draws as an empty board instead of failing.
std::string render_page(const json::Value& document, std::string_view library) {
  std::string scene = json::write(is_excalidraw_scene(document) ? document : blank_scene());
  std::string safe;
  safe.reserve(scene.size());
  for (char c : scene) {
    if (c == '<')
      safe += "\\u003c";
    else
      safe.push_back(c);
  }
  const std::string head = R"(<!doctype html>
<html><head><meta charset="utf-8">
)";
  const std::string style =
      "<style>html,body{margin:0;padding:0;width:100%;height:100%;background:#fff}"
      "#board{position:fixed;inset:0;display:flex;align-items:center;justify-content:center}</style>\n";
  const std::string data = "<script type=\"application/json\" id=\"scene\">" + safe + "</script>";
  if (library.empty()) {
    // No script runs without the whiteboard library, so the page says it
    // cannot draw and a render of it fails at once.
    return head +
           R"(<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; img-src data: blob:; connect-src 'none'">
<title>canvas-render-failed</title>
)" + style + "</head><body><p>this build carries no whiteboard library, so the canvas cannot be drawn here</p>\n" +
           data + "</body></html>\n";
  }
  // The library and the drawing run inline under their own hashes; the
  // page reaches no network.
  const std::string lib = inline_script_store(library);
  const std::string draw(kDrawScript);
  // Each hash must cover exactly the text between its script tags, so the library is hashed after
  // escaping and no whitespace may be added inside the tags. The order of the body matters as
  // well: the drawing script looks up the board element, the scene data and the library at once,
  // so all three come before it.
  return head + "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src " +
         script_hash_store(lib) + " " + script_hash_store(draw) +
         "; style-src 'unsafe-inline'; img-src data: blob:; font-src data:; connect-src 'none'\">\n"
         "<title>canvas-render</title>\n" +
         style + "</head><body><div id=\"board\"></div>\n" + data + "\n<script>" + lib + "</script>\n<script>" + draw +
         "</script></body></html>\n";
}

}  // namespace rez::canvas

REZ_JSON_RECORD(rez::canvas::Sidecar);
