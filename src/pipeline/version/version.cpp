#include "pipeline/version/version.hpp"

#include <toml++/toml.h>

#include <charconv>
#include <sstream>
#include <system_error>

#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"

namespace rez::version {

namespace fs = std::filesystem;

namespace {

// Version files are manifests; a file far larger than one is not read.
constexpr std::uint64_t kMaxVersionFileBytes = 4u << 20;

std::vector<std::string_view> key_parts(std::string_view key) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t dot = key.find('.', from);
    out.push_back(key.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) return out;
    from = dot + 1;
  }
}

// The file's canonical path when it exists and lies inside the checkout's
// own canonical folder: a link that leads out of the checkout counts as no
// file at all.
std::optional<fs::path> inside_checkout(const fs::path& repo, const std::string& file) {
  std::error_code ec;
  const fs::path root = fs::canonical(repo, ec);
  if (ec) return std::nullopt;
  const fs::path full = fs::canonical(root / file, ec);
  if (ec) return std::nullopt;
  auto r = root.begin();
  auto f = full.begin();
  for (; r != root.end(); ++r, ++f)
    if (f == full.end() || *r != *f) return std::nullopt;
  if (f == full.end()) return std::nullopt;  // the checkout itself
  return full;
}

std::optional<std::string> json_value(const json::Value& doc, std::string_view key) {
  const json::Value* at = &doc;
  for (std::string_view part : key_parts(key)) {
    at = at->is_object() ? at->find(part) : nullptr;
    if (!at) return std::nullopt;
  }
  if (const std::string* s = at->get_string()) return *s;
  if (at->is_number() || at->is_bool()) return json::write(*at);
  return std::nullopt;
}

std::optional<std::string> toml_value(const toml::table& doc, std::string_view key) {
  const toml::node* at = &doc;
  for (std::string_view part : key_parts(key)) {
    const toml::table* t = at->as_table();
    at = t ? t->get(part) : nullptr;
    if (!at) return std::nullopt;
  }
  if (const auto* s = at->as_string()) return s->get();
  if (const auto* i = at->as_integer()) return std::to_string(i->get());
  if (const auto* b = at->as_boolean()) return std::string(b->get() ? "true" : "false");
  if (const auto* d = at->as_floating_point()) {
    std::ostringstream out;
    out << d->get();
    return out.str();
  }
  return std::nullopt;
}

bool digits_below(std::string_view s, std::uint64_t limit, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out < limit;
}

}  // namespace

Result<std::optional<std::string>> read_value(const fs::path& repo, const pipeline::VersionRef& ref) {
  const auto path = inside_checkout(repo, ref.file);
  if (!path) return std::optional<std::string>();
  const filesys::SmallRead read = filesys::read_regular(*path, kMaxVersionFileBytes, /*no_links=*/true);
  if (!read.bytes) return std::optional<std::string>();
  if (ref.file.ends_with(".toml")) {
    try {
      return toml_value(toml::parse(*read.bytes), ref.key);
    } catch (const toml::parse_error& e) {
      return fail(ref.file + ": " + std::string(e.description()));
    }
  }
  auto doc = json::parse(*read.bytes);
  if (!doc) return fail(ref.file + ": " + doc.error().text());
  return json_value(*doc, ref.key);
}

Result<std::uint64_t> code_from_semver(std::string_view version) {
  const std::size_t suffix = version.find_first_of("-+");
  const std::string_view core = version.substr(0, suffix);
  const std::size_t a = core.find('.');
  const std::size_t b = a == std::string_view::npos ? a : core.find('.', a + 1);
  std::uint64_t major = 0, minor = 0, patch = 0;
  const std::string bad = "'" + std::string(version) + "' is not a version MAJOR.MINOR.PATCH with minor and patch under 1000";
  if (b == std::string_view::npos || core.find('.', b + 1) != std::string_view::npos) return fail(bad);
  if (!digits_below(core.substr(0, a), 1'000'000'000, major) || !digits_below(core.substr(a + 1, b - a - 1), 1000, minor) ||
      !digits_below(core.substr(b + 1), 1000, patch) || (suffix != std::string_view::npos && suffix + 1 == version.size()))
    return fail(bad);
  return major * 1'000'000 + minor * 1'000 + patch;
}

std::vector<std::string> drift(const fs::path& repo, const pipeline::PipelineSpec& spec) {
  std::vector<std::string> out;
  const pipeline::Versioning& v = spec.versioning;
  if (!v.source) return out;
  const auto value_of = [&](const pipeline::VersionRef& ref) -> std::optional<std::string> {
    auto read = read_value(repo, ref);
    return read ? *read : std::nullopt;
  };
  const auto source = value_of(*v.source);
  if (!source) {
    out.push_back(v.source->file + " (the source) has no " + v.source->key);
    return out;
  }
  for (const pipeline::VersionRef& ref : v.also) {
    const auto got = value_of(ref);
    if (!got)
      out.push_back(ref.file + " has no " + ref.key);
    else if (*got != *source)
      out.push_back(ref.file + " " + ref.key + " is " + *got + ", the source says " + *source);
  }
  if (auto code = code_from_semver(*source)) {
    const std::string want = std::to_string(*code);
    for (const pipeline::VersionRef& ref : v.version_code) {
      const auto got = value_of(ref);
      if (got && *got != want)
        out.push_back(ref.file + " " + ref.key + " is " + *got + ", " + *source + " makes it " + want);
    }
  }
  return out;
}

}  // namespace rez::version
