#pragma once
// Whole-file JSON documents with an empty default. A missing file (or a
// missing folder on its path) is the document's empty value; a file that
// cannot be read, or does not parse, is an error naming the file, and the
// file is never replaced by an empty document.
#include <concepts>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::json_file {

namespace fs = std::filesystem;

// The file's text; nothing when it does not exist. Other failures, bytes
// that are not UTF-8 included, give "read {path}: {error}".
Result<std::optional<std::string>, std::string> read_text(const fs::path& path);

// "{path} does not parse ({complaint}) — fix or move the file; it is not overwritten"
std::string parse_failure(const fs::path& path, std::string_view complaint);

// Reads the document with `read`, which takes the file's whole text and
// gives the document or the reader's complaint (a text naming the line and
// column where it applies). A missing file gives T{}.
template <class T, class ReadText>
  requires std::is_invocable_v<ReadText, std::string_view>
Result<T, std::string> load_or_default_text(const fs::path& path, ReadText&& read) {
  auto text = read_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return T{};
  auto doc = read(std::string_view(**text));
  if (!doc) {
    if constexpr (requires { doc.error().text(); })
      return std::unexpected(parse_failure(path, doc.error().text()));
    else
      return std::unexpected(parse_failure(path, std::string_view(doc.error())));
  }
  return T(std::move(*doc));
}

// The same with a reader from an already-parsed value: the text must be
// exactly one JSON value (syntax complaints carry their line and column),
// then `from_value` gives the document or its complaint.
template <class T, class FromValue>
  requires std::is_invocable_v<FromValue, const json::Value&>
Result<T, std::string> load_or_default(const fs::path& path, FromValue&& from_value) {
  return load_or_default_text<T>(path, [&](std::string_view text) -> Result<T, std::string> {
    auto v = json::parse(text);
    if (!v) return std::unexpected(v.error().text());
    auto doc = from_value(*v);
    if (!doc) {
      if constexpr (requires { doc.error().text(); })
        return std::unexpected(doc.error().text());
      else
        return std::unexpected(std::string(doc.error()));
    }
    return T(std::move(*doc));
  });
}

// A document that is a JSON object (the empty value is {}); any other
// value, null included, is a wrong shape.
Result<json::Object, std::string> load_object_or_default(const fs::path& path);
// A document that is a JSON array (the empty value is []).
Result<json::Array, std::string> load_array_or_default(const fs::path& path);

}  // namespace rez::json_file
