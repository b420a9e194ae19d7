/*
 * Wraps PCRE2 for searching and replacing in UTF-8 text. A pattern is compiled once and shared by
 * the copies of its Pattern, while the match data and limits are made anew for each call. Match
 * errors, exhausted limits among them, end a search as no match and a replacement with the
 * remaining text copied unchanged.
 */
#include "ui/component_harness/pattern.hpp"

// Must come before the include, since the header picks its 8-bit functions by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace rez::component_harness {

namespace {

constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;

// Owns both PCRE2 objects for one call. A copy would free them twice, so copying is deleted.
struct MatchState {
  pcre2_match_data* md;
  pcre2_match_context* mc;
  MatchState() : md(pcre2_match_data_create(16, nullptr)), mc(pcre2_match_context_create(nullptr)) {
    pcre2_set_match_limit(mc, kMatchLimit);
    pcre2_set_depth_limit(mc, kDepthLimit);
  }
  ~MatchState() {
    pcre2_match_data_free(md);
    pcre2_match_context_free(mc);
  }
  MatchState(const MatchState&) = delete;
  MatchState& operator=(const MatchState&) = delete;
};

}  // namespace

std::optional<Pattern> Pattern::compile(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
  if (!code) return std::nullopt;
  Pattern p;
  // The deleter remembers the real type, so the header can hold a void pointer and needs no PCRE2
  // include.
  p.code_ = std::shared_ptr<void>(code, [](void* c) { pcre2_code_free(static_cast<pcre2_code*>(c)); });
  return p;
}

bool Pattern::search(std::string_view text) const {
  MatchState s;
  int rc = pcre2_match(static_cast<pcre2_code*>(code_.get()), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                       0, 0, s.md, s.mc);
  // Zero is a match too: PCRE2 returns it when there are more groups than the match data has room
  // for. Errors are negative.
  return rc >= 0;
}

std::string Pattern::replace_all(std::string_view text,
                                 const std::function<std::string(const std::vector<std::string_view>&)>& with) const {
  MatchState s;
  auto* code = static_cast<pcre2_code*>(code_.get());
  std::string out;
  std::size_t at = 0;   // where the next search starts
  std::size_t kept = 0; // text before this is already in `out`
  while (at <= text.size()) {
    // The whole text is passed with a start offset, so anchors and lookbehinds still see what
    // stands before `at`.
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at, 0, s.md, s.mc);
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.md);
    std::vector<std::string_view> groups;
    for (int g = 0; g < rc; ++g) {
      if (ov[2 * g] == PCRE2_UNSET) groups.emplace_back();
      else groups.push_back(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    }
    // PCRE2 counts up to the last group that took part. For `(a)|(b)` on `a` it returns 2, and the
    // third entry is filled in here so `with` can index each group.
    uint32_t count = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
    while (groups.size() < count + 1) groups.emplace_back();
    out.append(text.substr(kept, ov[0] - kept));
    out += with(groups);
    kept = ov[1];
    if (ov[1] > ov[0]) {
      at = ov[1];
    } else {
      // An empty match: step over one whole character.
      if (ov[1] >= text.size()) break;
      // Without this step the same empty match would be found again without end. Bytes of the form
      // 10xxxxxx continue a character, so they are passed along with it, and the whole character
      // is copied to `out`.
      std::size_t next = ov[1] + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      out.append(text.substr(ov[1], next - ov[1]));
      kept = next;
      at = next;
    }
  }
  if (kept < text.size()) out.append(text.substr(kept));
  return out;
}

}  // namespace rez::component_harness
