/*
 * Carries a refusal (status, message, optional JSON) through layers that pass only text, and
 * shapes it into a response. error_text and parse_error_text are a pair that must agree on the
 * mark and the field names. The input checks return nothing when the value passes and a sentence
 * for the user when it does not; check_name also hands back the trimmed name.
 */
#include "project/spaces/errors.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <random>

#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/random/random.hpp"
#include "base/text/text.hpp"
#include "project/config/edits.hpp"
#include "project/spaces/records.hpp"
#include "service/bus/bus.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::spaces {

namespace {
// Eight bytes long. The leading control byte keeps an ordinary sentence from being read as a
// marked refusal.
constexpr std::string_view kMark = "\x01spaces\x01";
}  // namespace

std::string error_text(const SpacesError& e) {
  json::Object o;
  o.push_back("status", json::Value(static_cast<std::uint64_t>(e.status)));
  o.push_back("message", e.message);
  o.push_back("extra", e.extra ? *e.extra : json::Value(nullptr));
  return std::string(kMark) + json::write(json::Value(std::move(o)));
}

SpacesError parse_error_text(std::string_view text) {
  // Unmarked text, or marked text whose JSON does not parse, drops to the plain 500 at the end.
  if (text.size() > 7 && text.substr(0, kMark.size()) == kMark) {
    if (auto v = json::parse(text.substr(kMark.size()))) {
      // These defaults stand for any field that is missing or of the wrong type, so an empty
      // object reads as 400 "refused".
      SpacesError e{400, "refused", {}};
      if (const json::Object* o = v->get_object()) {
        if (const json::Value* s = o->find("status")) {
          // The parser may give either integer kind. Clamping comes before the narrowing cast:
          // 70000 becomes 65535, where a bare cast would wrap to 4464. A negative status keeps the
          // 400.
          if (s->kind() == json::Kind::Int && s->as_int() >= 0)
            e.status = static_cast<std::uint16_t>(std::min<std::int64_t>(s->as_int(), 65535));
          else if (s->kind() == json::Kind::Uint)
            e.status = static_cast<std::uint16_t>(std::min<std::uint64_t>(s->as_uint(), 65535));
        }
        if (const json::Value* m = o->find("message"); m && m->is_string()) e.message = m->as_string();
        if (const json::Value* x = o->find("extra"); x && !x->is_null()) e.extra = *x;
      }
      return e;
    }
  }
  return SpacesError{500, std::string(text), {}};
}

std::pair<std::uint16_t, std::string> error_response(const SpacesError& e) {
  // A clamped 65535 also ends up as 400 here.
  const std::uint16_t status = e.status >= 100 && e.status <= 999 ? e.status : 400;
  // Without an object in extra the body is the bare message; with one, it is a copy of that object
  // carrying the message under "error".
  if (!e.extra || !e.extra->is_object()) return {status, e.message};
  json::Value body = *e.extra;
  body.as_object().set("error", e.message);
  return {status, json::write(body)};
}

std::uint64_t revision() { return config::spaces_revision(); }
void bump_revision() { config::bump_spaces_revision(); }

std::string new_id(std::string_view prefix) {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // One generator per thread needs no lock, and it is seeded once, on the thread's first call.
  thread_local std::mt19937_64 gen = [] {
    std::array<std::uint8_t, 8> b{};
    // The clock value alone is the seed if random_bytes fails. Otherwise each byte is mixed in,
    // with the top byte folded back before the shift drops it.
    std::uint64_t seed = static_cast<std::uint64_t>(clock::now_unix_ms());
    if (random::random_bytes(b))
      for (auto x : b) seed = (seed << 8) ^ x ^ (seed >> 56);
    std::seed_seq seq{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32)};
    return std::mt19937_64(seq);
  }();
  // Both bounds are inclusive and must match the 36 letters of kAlphabet; 35 picks 'z'.
  std::uniform_int_distribution<int> draw(0, 35);
  std::string id(prefix);
  for (int i = 0; i < 8; ++i) id += kAlphabet[draw(gen)];
  return id;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Skips UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9, counts once.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned matters: where char is signed, bytes from 0x80 up would be negative and pass for
    // control characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto d = static_cast<unsigned char>(text[i + 1]);
      // C2 85 is refused, while C2 A0, the no-break space, passes.
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

Checked check_name(std::string_view noun, std::string_view text) {
  const std::string_view t = text::trim(text);
  const std::string n(noun);
  // Counted after trimming, so blanks around a name do not use up its 40 characters.
  const std::size_t count = char_count(t);
  if (count == 0) return {std::nullopt, "A " + n + " needs a name."};
  if (count > 40)
    return {std::nullopt, "A " + n + " name is at most 40 characters; this one has " + std::to_string(count) + "."};
  if (has_control(t)) return {std::nullopt, "A " + n + " name cannot contain control characters."};
  return {std::string(t), {}};
}

std::optional<std::string> check_icon(std::string_view icon) {
  bool ok = !icon.empty() && icon.size() <= 40;
  for (char c : icon)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) ok = false;
  if (ok) return std::nullopt;
  return "icon '" + std::string(icon) + "' must be 1 to 40 characters of a to z, 0 to 9 and '-'.";
}

std::optional<std::string> check_description(std::string_view text) {
  const std::size_t count = char_count(text);
  if (count <= 280) return std::nullopt;
  return "A description is at most 280 characters; this one has " + std::to_string(count) + ".";
}

std::optional<std::string> check_project_ref(std::string_view id) {
  if (id.size() >= 2) {
    if (id.starts_with("r:"))
      return "'" + std::string(id) +
             "' is a project of another host; only a project of this machine can be in a workspace yet.";
    // The length test stops "__" or "___" from matching with one underscore serving both ends.
    if (id.size() >= 4 && id.starts_with("__") && id.ends_with("__")) return "'" + std::string(id) + "' is not a project.";
  }
  if (auto ok = project::validate_id(id); !ok) return ok.error().message;
  return std::nullopt;
}

std::optional<std::string> check_member_entry(const SpaceMember& entry) {
  if (auto bad = check_project_ref(entry.project_id)) return bad;
  if (entry.exclude.size() > 500)
    return "An entry excludes at most 500 sub-projects; '" + entry.project_id + "' has " +
           std::to_string(entry.exclude.size()) + ".";
  // An empty exclude list is valid whatever include_descendants says.
  if (entry.exclude.empty()) return std::nullopt;
  for (const auto& x : entry.exclude)
    if (auto bad = check_project_ref(x)) return bad;
  for (const auto& x : entry.exclude)
    if (x == entry.project_id) return "exclude cannot list the project itself";
  if (!entry.include_descendants) return "exclude needs includeDescendants";
  return std::nullopt;
}

std::string shorten_for_message(std::string_view text) {
  if (char_count(text) <= 3) return std::string(text);
  std::size_t chars = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Stops at the first byte of the fourth character, so no multi-byte character is split:
      // "abcde" becomes "abc…".
      if (chars == 3) break;
      ++chars;
    }
  }
  return std::string(text.substr(0, i)) + "…";
}

}  // namespace rez::spaces
