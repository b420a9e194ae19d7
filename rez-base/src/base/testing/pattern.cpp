#include "base/testing/pattern.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>

namespace rez::testing {

namespace {

std::unique_ptr<RE2> compile(std::string_view pattern) {
  RE2::Options options;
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
  if (re->NumberOfCapturingGroups() < 1) {
    ADD_FAILURE() << "the pattern " << pattern << " has no group";
    return std::nullopt;
  }
  std::string out;
  const bool hit = whole ? RE2::FullMatch(piece(text), *re, &out) : RE2::PartialMatch(piece(text), *re, &out);
  if (!hit) return std::nullopt;
  return out;
}

std::string quote(std::string_view text) { return RE2::QuoteMeta(piece(text)); }

}  // namespace rez::testing
