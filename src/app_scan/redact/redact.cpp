/*
 * Masks credentials in text and wraps the result in prompt blocks or a single short line. The
 * masking runs named assignments first, then known token shapes, then the credential guard, and
 * the block and line functions all build on it. Blocks then escape block tags and only afterwards
 * cut to the budget: cutting first could leave the front half of a token, too short for its
 * pattern to recognise. The compiled patterns are the only shared state and do not change once
 * built.
 */
#include "app_scan/redact/redact.hpp"

#include <re2/re2.h>

#include <functional>
#include <memory>
#include <vector>

#include "sync/guard/detect.hpp"
#include "base/text/text.hpp"

namespace rez::redact {

namespace {

struct PatternsRedact {
  // Matches opening and closing tags in any letter case; the word boundary leaves "<filename"
  // alone.
  RE2 prompt_tag{R"((?i)<(/?)(file|context|graph|request)\b)"};
  // Three groups: the name, the separator with any opening quote, and a value of at least six
  // characters. The first two are written back, so the reader still sees which setting was masked.
  RE2 assignment{
      R"((?i)\b([A-Z0-9_.-]*(?:api[_-]?key|secret|token|passw(?:or)?d|passwd|private[_-]?key|access[_-]?key|client[_-]?secret|credential|auth[_-]?key)[A-Z0-9_.-]*)(["']?\s*[:=]\s*["'`]?)([^\s"'`,;}{]{6,}))"};
  // Values that only point to a secret: an environment lookup such as process.env.API_KEY, a call
  // such as getToken(), or an upper-case constant with an underscore such as DB_PASSWORD. It is
  // anchored at both ends, so a literal that merely contains such a form does not pass.
  RE2 reference{
      R"(^(?:(?:process\.env|import\.meta\.env|env|os\.environ|os\.getenv|std::env)[\w.:\[\]]*|[A-Za-z_][\w.:]*\([^()]*\)|[A-Z][A-Z0-9]*_[A-Z0-9_]+)$)"};
  RE2 auth_value{R"((?i)\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]{16,})"};
  // Held by pointer because an RE2 object cannot be copied into a vector.
  std::vector<std::unique_ptr<RE2>> tokens;
  PatternsRedact() {
    // The private key pattern runs to the end of the text when no END line follows, so a key block
    // that was cut off is masked too.
    for (const char* p : {
             R"(-----BEGIN (?:[A-Z]+ )*PRIVATE KEY-----(?s:.*?)(?:-----END [A-Z ]+-----|\z))",
             R"(\bsk-(?:(?:proj|ant|live|test)-)?[A-Za-z0-9_-]{16,})",
             R"(\bgh[pousr]_[A-Za-z0-9]{20,})",
             R"(\bgithub_pat_[A-Za-z0-9_]{20,})",
             R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)",
             R"(\bxox[abprs]-[A-Za-z0-9-]{10,})",
             R"(\bAIza[A-Za-z0-9_-]{30,})",
             R"(\beyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})",
             R"((?i)\b(?:postgres(?:ql)?|mysql|mongodb(?:\+srv)?|redis|amqp)://[^\s:@/]+:[^\s@/]+@)",
         })
      tokens.push_back(std::make_unique<RE2>(p));
  }
};

// Compiled on the first call and then reused; the language makes this initialisation happen once
// even with several threads.
const PatternsRedact& patterns_redact() {
  static const PatternsRedact p;
  return p;
}

// Every non-overlapping match replaced by what `with` makes of its groups
// (group 0 first); the number of matches.
std::size_t replace_each_redact(std::string& text, const RE2& re,
                                const std::function<std::string(const std::vector<std::string_view>&)>& with) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(n));
  std::vector<std::string_view> groups(static_cast<std::size_t>(n));
  std::string out;
  std::size_t at = 0, count = 0;
  const std::string_view all(text);
  const re2::StringPiece whole(all.data(), all.size());
  // Matches on the whole text from an offset rather than on a substring, so that word boundaries
  // still see the character before the offset.
  while (at <= all.size() && re.Match(whole, at, all.size(), RE2::UNANCHORED, pieces.data(), n)) {
    for (std::size_t i = 0; i < pieces.size(); ++i)
      groups[i] = pieces[i].data() ? std::string_view(pieces[i].data(), pieces[i].size()) : std::string_view();
    const std::size_t start = static_cast<std::size_t>(pieces[0].data() - all.data());
    out.append(all.substr(at, start - at));
    out += with(groups);
    ++count;
    at = start + groups[0].size();
    // An empty match would be found again at the same place for ever, so one character is copied
    // and stepped over.
    if (groups[0].empty()) {
      if (at < all.size()) out.push_back(all[at]);
      ++at;
    }
  }
  if (count == 0) return 0;
  if (at < all.size()) out.append(all.substr(at));
  // The text may be replaced only here, since the views used in the loop point into it.
  text = std::move(out);
  return count;
}

// Double quotes become single ones so that a path or name cannot end the attribute it is put in.
std::string quoted_redact(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c == '"') c = '\'';
  return out;
}

// Steps back over UTF-8 continuation bytes so that a cut never splits a character: a cut between
// the two bytes of "é" moves to before it.
std::size_t boundary_at_or_below_redact(std::string_view t, std::size_t at) {
  while (at > 0 && at < t.size() && (static_cast<unsigned char>(t[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

Redacted mask_secrets(std::string_view input) {
  const auto& p = patterns_redact();
  Redacted r;
  r.text = std::string(input);
  std::size_t references = 0;
  const std::size_t assignments =
      replace_each_redact(r.text, p.assignment, [&](const std::vector<std::string_view>& g) {
        if (RE2::FullMatch(re2::StringPiece(g[3].data(), g[3].size()), p.reference)) {
          ++references;  // a reference to a secret, not one: left as it is
          return std::string(g[0]);
        }
        return std::string(g[1]) + std::string(g[2]) + "[redacted]";
      });
  // The replacer counts every match, also those handed back unchanged, so the references are taken
  // off: three assignments of which one reads process.env.KEY count as two.
  r.count += assignments - references;
  for (const auto& re : p.tokens)
    r.count += replace_each_redact(r.text, *re, [](const std::vector<std::string_view>&) { return std::string("[redacted]"); });
  // The credential guard last, over what the patterns left: its own marks
  // never meet the assignment pattern, and what it still finds counts once.
  std::string guarded = guard::redact_text(r.text);
  if (guarded != r.text) {
    r.text = std::move(guarded);
    ++r.count;
  }
  return r;
}

std::string escape_block_tags(std::string_view text) {
  std::string t(text);
  replace_each_redact(t, patterns_redact().prompt_tag, [](const std::vector<std::string_view>& g) {
    return "<\\" + std::string(g[1]) + std::string(g[2]);
  });
  return t;
}

// The budget covers the escaped body only; the surrounding tags come on top. The returned count is
// that of the masking, not of the escaped tags.
Redacted file_block(std::string_view path, std::string_view text, std::size_t budget) {
  auto r = mask_secrets(text);
  std::string t = escape_block_tags(r.text);
  bool cut = false;
  if (t.size() > budget) {
    std::size_t at = boundary_at_or_below_redact(t, budget);
    // With a budget of 5, "ab\ncdef" is cut to "ab". Without a line break the cut stays at the
    // character boundary.
    if (const auto nl = std::string_view(t).substr(0, at).rfind('\n'); nl != std::string_view::npos) at = nl;
    t.resize(at);
    cut = true;
  }
  r.text = "<file path=\"" + quoted_redact(path) + "\"" + (cut ? " cut=\"true\"" : "") + ">\n" + t + "\n</file>";
  return r;
}

// Unlike the file block, it cuts in mid-line if need be and leaves no mark of the cut.
std::string context_block(std::string_view name, std::string_view text, std::size_t budget) {
  std::string t = escape_block_tags(mask_secrets(text).text);
  if (t.size() > budget) t.resize(boundary_at_or_below_redact(t, budget));
  return "<context name=\"" + quoted_redact(name) + "\">\n" + t + "\n</context>";
}

std::string secrets_in_text(std::string_view text) {
  std::string t = mask_secrets(text).text;
  // The scheme word is kept, so a header still reads "Bearer [redacted]".
  replace_each_redact(t, patterns_redact().auth_value,
                      [](const std::vector<std::string_view>& g) { return std::string(g[1]) + " [redacted]"; });
  std::string flat;
  flat.reserve(t.size());
  for (std::size_t i = 0; i < t.size();) {
    const auto d = text::decode_step(std::string_view(t).substr(i));
    // An undecodable byte may report length zero; counting it as one keeps the loop moving.
    const std::size_t len = d.len ? d.len : 1;
    // Control characters, line breaks and tabs among them, become spaces first, so the next loop
    // can fold them together with other whitespace.
    if (d.cp < 32 || (d.cp >= 127 && d.cp <= 159))
      flat.push_back(' ');
    else
      flat.append(t, i, len);
    i += len;
  }
  std::string out;
  for (std::size_t i = 0; i < flat.size();) {
    const auto d = text::decode_step(std::string_view(flat).substr(i));
    const std::size_t len = d.len ? d.len : 1;
    if (text::is_whitespace(d.cp)) {
      // Writes one space per run and none at the start; a trailing one is removed after the loop.
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.append(flat, i, len);
    }
    i += len;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  // Counts characters, not bytes: 300 stay whole, while 301 become 299 and the ellipsis, again
  // 300.
  if (text::char_count(out) > 300) out = std::string(text::truncate_chars(out, 299)) + "…";
  return out;
}

}  // namespace rez::redact
