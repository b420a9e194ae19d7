/*
 * Turns a draft into a page and a JSON sidecar under one id, and reads such sidecars back by
 * source. A put resolves the project folder, takes that project's mutex, scans the sidecars for
 * the same source and kind, then edits the one it found or builds a new one before writing both
 * files. Scan and writes share one lock, because two puts of one source could otherwise each find
 * nothing and create two artifacts. Listing makes the same scan without the lock and collects the
 * matches.
 */
#include "artifacts/page/put.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>

#include "artifacts/page/page.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/random/random.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"

namespace rez::artifacts {

namespace {

using Refused = std::unexpected<PutRefusal>;

// Entries are added and not erased, so the returned reference stays valid for the life of the
// process. The guard covers just the map lookup and is released on return, so waiting for one
// project does not hold up another.
std::mutex& project_mutex_put(const std::string& key) {
  static std::mutex guard;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> held;
  std::lock_guard lock(guard);
  auto& m = held[key];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// "My Plan: v2!" becomes "my-plan-v2": a run of other characters turns into one hyphen, written
// only when a letter or digit follows, so none leads or trails. The length is tested after that
// letter, so a hyphen just before the cut can make 49 characters. With the suffix added by the
// caller the id has at most 58, within the 80 that check_id allows.
std::string slug_put(std::string_view title) {
  std::string out;
  bool gap = false;
  for (char c : title) {
    const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) {
      if (gap && !out.empty()) out.push_back('-');
      gap = false;
      out.push_back(l);
      if (out.size() >= 48) break;
    } else {
      gap = true;
    }
  }
  return out.empty() ? "artifact" : out;
}

// The pointer looks into the value passed in, so it must not be used after that document is moved
// or destroyed.
const std::string* text_at_put(const json::Value& v, std::string_view key) {
  const json::Value* x = v.is_object() ? v.find(key) : nullptr;
  return x ? x->get_string() : nullptr;
}

}  // namespace

std::string random_id(std::size_t length) {
  static constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstvwxyz0123456789";
  std::string bytes(length, '\0');
  if (!random::random_bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(bytes.data()), length))) {
    const std::string u = random::uuid_v4();
    for (std::size_t i = 0; i < length; ++i) bytes[i] = u[(i * 7) % u.size()] ^ static_cast<char>(i * 31);
  }
  std::string out;
  // The low five bits give 0 to 31, one index for each of the 32 characters, and each index is hit
  // by 8 of the 256 byte values. Byte 71, for example, gives 7 and so 'h'. Changing the alphabet's
  // length would break this.
  for (unsigned char b : bytes) out.push_back(kAlphabet[b & 31]);
  return out;
}

std::string escape_html(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  // One pass over the input keeps the ampersands of the added entities from being escaped again.
  for (char c : t) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Result<Put, PutRefusal> put_from_source(const fs::path& root, std::string_view project_id, const Draft& draft) {
  auto folder = dir(root, project_id);
  if (!folder) return Refused(PutRefusal{400, folder.error().message});
  // The path is normalised so that two spellings of one folder, such as "a/./b" and "a/b", share a
  // mutex. It is held until the function returns.
  std::lock_guard lock(project_mutex_put(folder->lexically_normal().string()));
  if (auto ok = paths::create_dirs(*folder); !ok) return Refused(PutRefusal{400, ok.error().message});

  // The artifact already made from this source, first in file-name order.
  std::optional<std::pair<std::string, json::Value>> existing;
  std::error_code ec;
  std::vector<std::string> ids;
  for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ".json" && check_id(p.stem().string())) ids.push_back(p.stem().string());
  }
  // Directory order is unspecified, so sorting makes the same artifact win each time if several
  // match.
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    auto side = filesys::read_regular(sidecar_path(*folder, id), 1 << 20, true);
    if (!side.bytes) continue;
    auto doc = json::parse(*side.bytes);
    if (!doc || !doc->is_object()) continue;
    const std::string* source = text_at_put(*doc, "source");
    const std::string* kind = text_at_put(*doc, "kind");
    // The kind must match too, so one source can have an artifact of each kind; a sidecar without
    // a kind counts as "page".
    if (source && *source == draft.source && (kind ? *kind : std::string("page")) == draft.kind) {
      existing.emplace(id, std::move(*doc));
      break;
    }
  }
  const std::string now = time::now_rfc3339();
  json::Object side;
  std::string id;
  bool replaced = false;
  if (existing) {
    id = existing->first;
    json::Object& old = existing->second.as_object();
    const json::Value* locked = old.find("locked");
    if (locked && locked->is_bool() && locked->as_bool())
      return Refused(PutRefusal{409, "the artifact '" + id + "' made from '" + draft.source +
                                         "' is locked: unlock it to make it again"});
    // Editing the parsed object keeps what the draft does not carry, such as the public ids and
    // createdAt. An empty description leaves the old one in place.
    old.set("title", json::Value(draft.title));
    old.set("kind", json::Value(draft.kind));
    if (!draft.description.empty()) old.set("description", json::Value(draft.description));
    old.set("updatedAt", json::Value(now));
    side = std::move(old);
    replaced = true;
  } else {
    id = slug_put(draft.title) + "-" + random_id(8);
    // symlink_status looks at the entry itself, so even a dangling link counts as taken. Both
    // names are checked because a page can exist without a sidecar.
    if (fs::exists(fs::symlink_status(sidecar_path(*folder, id), ec)) ||
        fs::exists(fs::symlink_status(html_path(*folder, id), ec)))
      return Refused(PutRefusal{409, "an artifact '" + id + "' already exists"});
    side.push_back("id", json::Value(id));
    side.push_back("publicId", json::Value(random_id(16)));
    side.push_back("shortId", json::Value(random_id(8)));
    side.push_back("title", json::Value(draft.title));
    side.push_back("kind", json::Value(draft.kind));
    if (!draft.description.empty()) side.push_back("description", json::Value(draft.description));
    side.push_back("source", json::Value(draft.source));
    side.push_back("createdAt", json::Value(now));
    side.push_back("updatedAt", json::Value(now));
    side.push_back("locked", json::Value(false));
    side.push_back("superseded", json::Value(false));
  }
  // The page first: a sidecar a list shows always has its page.
  if (auto ok = paths::write_atomic(html_path(*folder, id), draft.html); !ok)
    return Refused(PutRefusal{400, ok.error().message});
  json::Value stored(std::move(side));
  if (auto ok = paths::write_atomic(sidecar_path(*folder, id), json::write_pretty(stored)); !ok)
    return Refused(PutRefusal{400, ok.error().message});
  return Put{std::move(stored), replaced};
}

Result<std::vector<json::Value>> list_for_source(const fs::path& root, std::string_view project_id,
                                                 std::string_view kind, std::string_view source_prefix) {
  auto folder = dir(root, project_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::vector<json::Value> out;
  std::error_code ec;
  // A missing folder is an empty success, not an error.
  if (!fs::is_directory(fs::symlink_status(*folder, ec))) return out;
  std::vector<std::string> ids;
  for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ".json" && check_id(p.stem().string())) ids.push_back(p.stem().string());
  }
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    auto side = filesys::read_regular(sidecar_path(*folder, id), 1 << 20, true);
    if (!side.bytes) continue;
    auto doc = json::parse(*side.bytes);
    if (!doc || !doc->is_object()) continue;
    const std::string* source = text_at_put(*doc, "source");
    const std::string* k = text_at_put(*doc, "kind");
    // A sidecar without a source is left out even for an empty prefix, which otherwise matches
    // every source.
    if (!source || !source->starts_with(source_prefix) || (k ? *k : std::string("page")) != kind) continue;
    // The file name decides the id, whatever the sidecar stored.
    doc->as_object().set("id", json::Value(id));
    out.push_back(std::move(*doc));
  }
  return out;
}

}  // namespace rez::artifacts
