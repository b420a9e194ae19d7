/*
 * Turns an MDX text into its feedback spots and holds the helpers that name, check and show them.
 * spots_of_text goes from cheap to costly: the size limit, a search for an opening tag, the cache,
 * and last the reader that set_spot_reader put into a process-wide slot. Its result keeps nullopt,
 * a text that could not be read, apart from an empty list, a text without spots, and the store
 * depends on that difference. The cache is shared between threads under its own mutex, and the
 * reader slot is atomic.
 */
#include "artifacts/mdx_answers/spots.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <set>
#include <utility>

namespace rez::mdx_answers {

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The spots of recent small texts, so the waits that read one document
// again and again parse it once: texts of at most 64 KiB, compared whole,
// at most 256 of them (emptied when full).
constexpr std::size_t kCachedTextBytes = 65536;
constexpr std::size_t kCachedTexts = 256;
struct TextCache {
  std::mutex mu;
  std::unordered_map<std::string, std::vector<Spot>> spots;
};
TextCache& text_cache() {
  static TextCache c;
  return c;
}

std::atomic<SpotReader>& reader_slot() {
  static std::atomic<SpotReader> reader{nullptr};
  return reader;
}

}  // namespace

bool is_spot_id(std::string_view id) {
  if (id.empty() || id.size() > 48 || !ascii_alnum(id[0])) return false;
  return std::all_of(id.begin() + 1, id.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

bool is_spot_kind(std::string_view name) {
  return std::find(kSpotKinds.begin(), kSpotKinds.end(), name) != kSpotKinds.end();
}

std::string slug(std::string_view words, std::string_view fallback) {
  std::string out;
  bool gap = false;
  for (char c : words) {
    if (ascii_alnum(c)) {
      // A '-' is written only when a kept character follows the gap, so leading and repeated
      // separators vanish: " Ship it,  now!" gives ship-it-now.
      if (gap && !out.empty()) out.push_back('-');
      gap = false;
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else {
      gap = true;
    }
  }
  // The cut can fall just after a '-', so trailing ones are removed after it, not before.
  if (out.size() > 48) out.resize(48);
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.empty()) return std::string(fallback);
  return out;
}

std::vector<SpotOption> parse_options(const json::Value& value) {
  std::vector<SpotOption> out;
  const json::Array* list = value.get_array();
  if (!list) return out;
  std::set<std::string> used;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json::Value& entry = (*list)[i];
    // Numbered by the place in the list, so skipped entries count too: in [7, "!!"] the number is
    // passed over and the second entry becomes item-2.
    const std::string fallback = "item-" + std::to_string(i + 1);
    SpotOption option;
    if (const std::string* s = entry.get_string()) {
      option.label = *s;
      option.id = slug(*s, fallback);
    } else if (const json::Object* o = entry.get_object()) {
      const json::Value* label = o->find("label");
      if (!label || !label->is_string()) continue;
      option.label = label->as_string();
      const json::Value* id = o->find("id");
      option.id = id && id->is_string() ? id->as_string() : slug(option.label, fallback);
    } else {
      continue;
    }
    if (used.contains(option.id)) {
      // A taken id gets the first free suffix from 2 on: labels A, A, A give a, a-2, a-3. A suffix
      // that an earlier entry already uses is stepped over.
      for (std::size_t n = 2;; ++n) {
        std::string next = option.id + "-" + std::to_string(n);
        if (!used.contains(next)) {
          option.id = std::move(next);
          break;
        }
      }
    }
    used.insert(option.id);
    out.push_back(std::move(option));
  }
  return out;
}

std::vector<Spot> first_of_each_id(const std::vector<Spot>& spots) {
  std::vector<Spot> out;
  // The views point into the input's strings, not into the copies in out, which move when that
  // vector grows.
  std::set<std::string_view> seen;
  for (const auto& s : spots)
    if (seen.insert(s.id).second) out.push_back(s);
  return out;
}

json::Object field_view(const Spot& spot, bool answered) {
  json::Object o;
  o.push_back("id", spot.id);
  o.push_back("kind", spot.kind);
  o.push_back("line", spot.line);
  o.push_back("optional", spot.optional);
  o.push_back("answered", answered);
  if (spot.prompt) o.push_back("prompt", *spot.prompt);
  if (spot.options) {
    json::Array options;
    for (const auto& opt : *spot.options) options.push_back(json::Object{{"id", opt.id}, {"label", opt.label}});
    o.push_back("options", std::move(options));
  }
  if (spot.max) o.push_back("max", static_cast<std::uint64_t>(*spot.max));
  return o;
}

json::Object waiting_spot_json(const Spot& spot) {
  json::Object o;
  o.push_back("id", spot.id);
  o.push_back("kind", spot.kind);
  o.push_back("line", spot.line);
  o.push_back("prompt", spot.prompt ? json::Value(*spot.prompt) : json::Value(nullptr));
  return o;
}

void set_spot_reader(SpotReader reader) { reader_slot().store(reader); }

bool has_spot_tag(std::string_view text) {
  // The search goes by prefix, so "<Asking" counts as well; a hit only means that the reader has
  // to look.
  for (std::string_view kind : kSpotKinds)
    if (text.find("<" + std::string(kind)) != std::string_view::npos) return true;
  return false;
}

std::optional<std::vector<Spot>> spots_of_text(std::string_view text) {
  if (text.size() > kMaxDocumentBytes) return std::nullopt;
  if (!has_spot_tag(text)) return std::vector<Spot>{};
  SpotReader reader = reader_slot().load();
  if (!reader) return std::nullopt;
  const bool cached = text.size() <= kCachedTextBytes;
  auto& c = text_cache();
  if (cached) {
    std::lock_guard lk(c.mu);
    // The copy is made while the lock is held, because another thread may clear the map right
    // after.
    if (auto it = c.spots.find(std::string(text)); it != c.spots.end()) return it->second;
  }
  auto spots = reader(text);
  // The lock is free during the parse, so two threads may parse the same text at once and the
  // later result replaces an equal key. A failed read is not kept, so the next call tries again.
  if (spots && cached) {
    std::lock_guard lk(c.mu);
    if (c.spots.size() >= kCachedTexts) c.spots.clear();
    c.spots.insert_or_assign(std::string(text), *spots);
  }
  return spots;
}

}  // namespace rez::mdx_answers
