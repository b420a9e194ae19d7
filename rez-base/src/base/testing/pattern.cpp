/*
 * Wraps RE2 for test checks. Each matching or replacing call compiles its pattern anew through
 * compile(), which reports a bad pattern as a non-fatal test failure and returns null. The callers
 * then return their no-match value, or the unchanged text, so the test goes on after the failure.
 */
#include "base/testing/pattern.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>

namespace rez::testing {

namespace {

std::unique_ptr<RE2> compile(std::string_view pattern) {
  RE2::Options options;
  // Latin-1 makes each byte one character, so text that is not valid UTF-8 can be matched too.
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    ADD_FAILURE() << "the pattern " << pattern << " does not compile: " << re->error();
    return nullptr;
  }
  return re;
}

re2::StringPiece piece(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

bool matches(std::string_view text, std::string_view pattern) {
  auto re = compile(pattern);
  return re && RE2::FullMatch(piece(text), *re);
}

bool finds(std::string_view text, std::string_view pattern) {
  auto re = compile(pattern);
  return re && RE2::PartialMatch(piece(text), *re);
}

std::optional<std::string> group(std::string_view text, std::string_view pattern, bool whole) {
  auto re = compile(pattern);
  if (!re) return std::nullopt;
  // Checked first because RE2 also returns false when asked for more groups than the pattern has,
  // which would pass for a plain mismatch.
  if (re->NumberOfCapturingGroups() < 1) {
    ADD_FAILURE() << "the pattern " << pattern << " has no group";
    return std::nullopt;
  }
  std::string out;
  const bool hit = whole ? RE2::FullMatch(piece(text), *re, &out) : RE2::PartialMatch(piece(text), *re, &out);
  if (!hit) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> groups(std::string_view text, std::string_view pattern) {
  auto re = compile(pattern);
  if (!re) return std::nullopt;
  const int n = re->NumberOfCapturingGroups();
  // Slot 0 holds the whole match, hence n + 1 slots and a copy loop from 1. For a(x)?(b) on "ab",
  // n is 2 and the result is {"", "b"}.
  std::vector<re2::StringPiece> found(static_cast<std::size_t>(n) + 1);
  if (!re->Match(piece(text), 0, text.size(), RE2::ANCHOR_BOTH, found.data(), n + 1)) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 1; i <= n; ++i)
    out.emplace_back(found[static_cast<std::size_t>(i)].data(), found[static_cast<std::size_t>(i)].size());
  return out;
}

std::string replace_all(std::string_view text, std::string_view pattern, std::string_view with) {
  std::string out(text);
  auto re = compile(pattern);
  if (!re) return out;
  // RE2 reads \0-\9 in a rewrite as groups: a backslash of `with` is doubled.
  std::string rewrite;
  // A `with` of \1 becomes \\1, which RE2 writes out as a literal \1.
  for (const char c : with) {
    if (c == '\\') rewrite += '\\';
    rewrite += c;
  }
  RE2::GlobalReplace(&out, *re, rewrite);
  return out;
}

std::string quote(std::string_view text) { return RE2::QuoteMeta(piece(text)); }

}  // namespace rez::testing
