/*
 * Keeps one model's vectors in three parallel structures: an entry list, a norm for each entry at
 * the same position, and a map from chunk id to position. Edits go through put and drop, which
 * keep the three in step. idx_json and bin_bytes write the entries in list order, and load pairs
 * the two files up again by that order alone. top_k scans the list and uses the stored norms. put
 * does not compare widths, so check_width has to run on a batch before its vectors are put.
 */
#include "zid/file_store/vectors.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"

namespace rez::file_store {

std::optional<std::size_t> VectorIndex::width() const {
  if (entries_.empty()) return std::nullopt;
  return entries_.front().vector.size();
}

// The pointer aims into the entry vector, so a later put or drop may leave it dangling or pointing
// at another chunk's entry.
const VectorEntry* VectorIndex::find(std::string_view chunk_id) const {
  auto it = at_.find(std::string(chunk_id));
  return it == at_.end() ? nullptr : &entries_[it->second];
}

namespace {

float vectors_norm(const std::vector<float>& v) {
  float n = 0;
  for (float f : v) n += f * f;
  return std::sqrt(n);
}

}  // namespace

// Writes an entry and its norm together; at is either an existing position or exactly the current
// size, which appends. The id map is left to the caller.
void VectorIndex::place(std::size_t at, VectorEntry e) {
  // Taken before the move below, which empties e.vector.
  const float n = vectors_norm(e.vector);
  if (at == entries_.size()) {
    entries_.push_back(std::move(e));
    norms_.push_back(n);
  } else {
    entries_[at] = std::move(e);
    norms_[at] = n;
  }
}

void VectorIndex::put(VectorEntry e) {
  if (auto it = at_.find(e.chunk_id); it != at_.end()) {
    place(it->second, std::move(e));
    return;
  }
  // The position is recorded before place moves the id out of e and grows the list.
  at_[e.chunk_id] = entries_.size();
  place(entries_.size(), std::move(e));
}

bool VectorIndex::drop(std::string_view chunk_id) {
  auto it = at_.find(std::string(chunk_id));
  if (it == at_.end()) return false;
  const std::size_t p = it->second;
  at_.erase(it);
  // Filling the gap from the back avoids shifting later entries, so just one other map position
  // changes. With a, b, c, dropping a gives c, b and c now maps to 0. When the dropped entry is
  // itself the last, the move is skipped, since it would be a self-move and would put the erased
  // id back in the map.
  if (p + 1 != entries_.size()) {
    entries_[p] = std::move(entries_.back());
    norms_[p] = norms_.back();
    at_[entries_[p].chunk_id] = p;
  }
  entries_.pop_back();
  norms_.pop_back();
  return true;
}

std::string VectorIndex::idx_json() const {
  json::Array pairs;
  pairs.reserve(entries_.size());
  for (const auto& e : entries_) pairs.emplace_back(json::Array{json::Value(e.chunk_id), json::Value(e.hash)});
  return json::write_pretty(json::Value(std::move(pairs)));
}

std::string VectorIndex::bin_bytes() const {
  std::string out;
  std::size_t n = 0;
  for (const auto& e : entries_) n += e.vector.size();
  out.reserve(n * 4);
  for (const auto& e : entries_) {
    for (float f : e.vector) {
      std::uint32_t u = std::bit_cast<std::uint32_t>(f);
      // Shifting fixes the byte order whatever the host's: 1.0f is 0x3f800000 and is written as 00
      // 00 80 3f.
      for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>((u >> (8 * b)) & 0xff));
    }
  }
  return out;
}

std::optional<VectorIndex> VectorIndex::load(std::string_view idx_json, std::optional<std::string_view> bin) {
  auto v = json::parse(idx_json);
  if (!v) return std::nullopt;
  const json::Array* arr = v->get_array();
  if (!arr) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& p : *arr) {
    const json::Array* two = p.get_array();
    if (!two || two->size() != 2 || !(*two)[0].get_string() || !(*two)[1].get_string()) return std::nullopt;
    pairs.emplace_back(*(*two)[0].get_string(), *(*two)[1].get_string());
  }
  VectorIndex out;
  // With no pairs the vector file is not looked at, so it may be absent.
  if (pairs.empty()) return out;
  if (!bin) return std::nullopt;
  const std::size_t len = bin->size(), n = pairs.size();
  const std::size_t w = len / 4 / n;
  // The first test refuses a width of 0, the second any leftover bytes. For 2 pairs, 16 bytes give
  // w = 2 and 4 * 2 * 2 = 16 fits; 12 bytes give w = 1 and 8 differs from 12.
  if (len / 4 < n || len != 4 * n * w) return std::nullopt;
  for (std::size_t i = 0; i < n; ++i) {
    VectorEntry e{std::move(pairs[i].first), std::move(pairs[i].second), std::vector<float>(w)};
    for (std::size_t c = 0; c < w; ++c) {
      const auto* p = reinterpret_cast<const unsigned char*>(bin->data() + 4 * (w * i + c));
      std::uint32_t u = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                        static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
      e.vector[c] = std::bit_cast<float>(u);
    }
    // An id given twice keeps its later position.
    out.at_[e.chunk_id] = out.entries_.size();
    out.place(out.entries_.size(), std::move(e));
  }
  return out;
}

Status check_width(std::string_view model, const VectorIndex& index, const std::vector<std::vector<float>>& vectors) {
  if (vectors.empty()) return {};
  // An empty index has no width yet, so the batch's first vector sets it for the rest.
  const std::size_t want = index.width().value_or(vectors.front().size());
  for (const auto& v : vectors) {
    if (v.size() != want) {
      return fail("the embedder returned " + std::to_string(v.size()) + "-dimension vectors but the " +
                  std::string(model) + " table holds " + std::to_string(want) + ": nothing was stored");
    }
  }
  return {};
}

std::vector<std::pair<std::string, float>> top_k(const std::vector<float>& query, const VectorIndex& index,
                                                 std::size_t k) {
  std::vector<std::pair<std::string, float>> out;
  if (query.empty() || k == 0) return out;
  double qn = 0;
  for (float f : query) qn += static_cast<double>(f) * f;
  if (qn == 0) return out;
  qn = std::sqrt(qn);
  std::vector<std::pair<float, std::size_t>> scored;
  scored.reserve(index.size());
  const auto& entries = index.entries();
  const std::size_t w = query.size();
  const float* q = query.data();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& v = entries[i].vector;
    // Another width cannot be compared, and a zero norm would divide by zero; such entries are
    // left out rather than scored 0.
    if (v.size() != w || index.norms_[i] == 0) continue;
    const float* p = v.data();
    float dot = 0;
    for (std::size_t c = 0; c < w; ++c) dot += p[c] * q[c];
    scored.emplace_back(static_cast<float>(dot / (index.norms_[i] * qn)), i);
  }
  const std::size_t n = std::min(k, scored.size());
  // Equal scores fall back to the smaller chunk id, so ties do not depend on the entry order,
  // which drop changes.
  auto better = [&](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : entries[a.second].chunk_id < entries[b.second].chunk_id;
  };
  // Just the first n need ordering; the rest stay unsorted and unread.
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(n), scored.end(), better);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(entries[scored[i].second].chunk_id, scored[i].first);
  return out;
}

bool model_is_file_stem(std::string_view model) {
  if (model.empty() || model == "." || model == "..") return false;
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 names, are not negative and caught by
  // the < 0x20 test.
  for (unsigned char c : model) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace rez::file_store
