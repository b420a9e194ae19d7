// The share side of public asking: the bearer token, the question and
// lookup limits, the share lookup, and the answer's cut.
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/text/text.hpp"
#include "kg/share/share.hpp"
#include "project/projects/projects.hpp"
#include "service/logs/logs.hpp"

namespace rez::share {

namespace {

// mu guards only the map. Each bucket has a mutex of its own, so questions to different shares do
// not wait for each other while tokens are counted.
struct PublicBuckets {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<std::pair<std::mutex, TokenBucket>>, std::less<>> by_share;
};
// Allocated once and never deleted, so a request still running while the process shuts down finds
// it intact.
PublicBuckets& public_buckets() {
  static PublicBuckets* b = new PublicBuckets();
  return *b;
}

// An unknown share, an inactive one and a wrong token give the same NotFound, so the reply does
// not tell which it was.
Result<Authorized, PublicError> public_answer_for(const Share* s, std::string project_id, std::string_view token) {
  if (!s || !share_active(*s) || !token_matches(*s, token))
    return std::unexpected(PublicError{PublicError::Kind::NotFound, {}});
  return Authorized{std::move(project_id), *s};
}

// The pointer leads into the caller's list and is valid only while that list lives;
// public_answer_for copies the share out.
const Share* public_find(const std::vector<Share>& list, std::string_view sid) {
  for (const auto& s : list)
    if (s.id == sid) return &s;
  return nullptr;
}

}  // namespace

// Any failure gives an empty token. The scheme is matched with its exact case, and spaces around
// the token are trimmed.
std::string bearer_token(std::optional<std::string_view> header) {
  if (!header) return {};
  const std::string_view h = *header;
  for (char c : h)
    if (c != '\t' && (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)) return {};
  if (h.size() < 7 || !h.starts_with("Bearer ")) return {};
  return std::string(text::trim(h.substr(7)));
}

// Refills by capacity tokens a minute, never above capacity: at 30, two seconds bring one token.
// The caller must hold the lock that guards this bucket.
bool TokenBucket::take(double capacity, std::chrono::steady_clock::time_point now) {
  const double elapsed = now > last ? std::chrono::duration<double>(now - last).count() : 0.0;
  tokens = std::min(tokens + elapsed * capacity / 60.0, capacity);
  last = now;
  if (tokens >= 1.0) {
    tokens -= 1.0;
    return true;
  }
  return false;
}

bool allow_question(std::string_view sid, std::uint32_t rate_per_min) {
  // A rate of 0 counts as 1, since a bucket that holds less than one token could never allow a
  // question.
  const double capacity = rate_per_min < 1 ? 1.0 : static_cast<double>(rate_per_min);
  const auto now = std::chrono::steady_clock::now();
  auto& b = public_buckets();
  std::shared_ptr<std::pair<std::mutex, TokenBucket>> bucket;
  {
    std::unique_lock hold(b.mu);
    auto& slot = b.by_share[std::string(sid)];
    if (!slot) {
      slot = std::make_shared<std::pair<std::mutex, TokenBucket>>();
      // A new bucket starts full, so a share may use its whole minute's number at once.
      slot->second = TokenBucket{capacity, now};
    }
    bucket = slot;
  }
  std::lock_guard hold(bucket->first);
  return bucket->second.take(capacity, now);
}

// One bucket for all callers: up to 60 lookups at once, then one a second.
bool allow_scan() {
  static std::mutex mu;
  static TokenBucket bucket{60.0, std::chrono::steady_clock::now()};
  std::lock_guard hold(mu);
  return bucket.take(60.0, std::chrono::steady_clock::now());
}

std::string cut_answer(std::string_view text, std::uint64_t max_chars) {
  if (max_chars == 0) return {};
  if (text::char_count(text) <= max_chars) return std::string(text);
  // The ellipsis counts towards the limit: "abcdefgh" cut to 5 gives "abcd" and the ellipsis. The
  // cut is at a character's byte offset, so no character is split.
  return std::string(text.substr(0, text::char_offset(text, max_chars - 1))) + "\u2026";
}

std::uint16_t PublicError::status() const {
  switch (kind) {
    case Kind::NotFound: return 404;
    case Kind::Bad: return 400;
    case Kind::Busy: return 409;
    case Kind::TooMany: return 429;
  }
  return 400;
}

std::string PublicError::text() const {
  switch (kind) {
    case Kind::NotFound: return std::string(kNotFound);
    case Kind::TooMany: return std::string(kTooMany);
    default: return sentence;
  }
}

PublicError engine_error(std::string_view sentence) {
  // The status hangs on the engine's wording: without "running" in its sentence, a busy job would
  // be answered as 400 with the engine's own text.
  if (sentence.find("running") != std::string_view::npos)
    return PublicError{PublicError::Kind::Busy,
                       "a question is already in progress for this share \u2014 wait a moment and try again"};
  return PublicError{PublicError::Kind::Bad, std::string(sentence)};
}

Result<Authorized, PublicError> authorize(const fs::path& root, std::string_view sid, std::string_view token) {
  if (auto project = cached_project(sid)) {
    if (auto list = load_shares(root, *project)) {
      if (const Share* s = public_find(*list, sid)) return public_answer_for(s, *project, token);
    }
    // The remembered project no longer yields this share, so the entry goes and the full search
    // below decides.
    forget_share(sid);
  }
  // Charged only when every project may have to be read; a share found through the cache does not
  // use this allowance.
  if (!allow_scan()) return std::unexpected(PublicError{PublicError::Kind::TooMany, {}});
  auto projects = projects::list(root);
  if (!projects) {
    logs::write_entry(logs::Level::Error, "kg.share", "kg.share",
                      "public route: store.list() failed: " + projects.error().message);
    return std::unexpected(PublicError{PublicError::Kind::Bad, std::string(kServerTrouble)});
  }
  for (const auto& meta : *projects) {
    auto list = load_shares(root, meta.id);
    // One project whose shares cannot be loaded must not hide those of the others.
    if (!list) continue;
    if (const Share* s = public_find(*list, sid)) {
      remember_project(sid, meta.id);
      return public_answer_for(s, meta.id, token);
    }
  }
  return std::unexpected(PublicError{PublicError::Kind::NotFound, {}});
}

}  // namespace rez::share
