/*
 * Reads role records from a projects root and turns them into Role values. Listing gathers the
 * file names, sorts them, then reads each file through the JSON record declared here and checks
 * its id, so one bad file costs only itself. The same id check yields a sentence for the person
 * when it fails, and the built-in lookup adds what a role's own file does not say.
 */
#include "seats/agent_roles/agent_roles.hpp"
#include "seats/agent_roles/role_meta.hpp"

#include <algorithm>
#include <cstdio>

#include "base/filesys/regular_file.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "v2/workspace/workspace.hpp"

namespace rez::agent_roles {

namespace {
// Lets the record leave a member out when it has no value. An empty list still counts as a value
// and is written, so "none" and "no skills" stay apart.
template <class T>
bool absent(const std::optional<T>& v) {
  return !v.has_value();
}

// A role file is small: its charter is a few KiB.
constexpr std::uint64_t kMaxRoleBytes = 1 << 20;
}  // namespace

const json::Words<DocFormat>& json_words(DocFormat) {
  static const json::Words<DocFormat> w{{"mdx", DocFormat::Mdx}, {"md", DocFormat::Md}};
  return w;
}

std::string_view word(DocFormat f) { return json_words(f).text(f); }

const json::Record<Role>& Role::json_record() {
  using T = Role;
  static const auto r = json::record<T>(
      "Role", json::field("id", &T::id), json::field("label", &T::label), json::field("profile", &T::profile),
      json::field("instructions", &T::instructions), json::field("skills", &T::skills).defaulted().skip_if(absent),
      json::field("mcp", &T::mcp).defaulted().skip_if(absent), json::field("subagent", &T::subagent).defaulted(),
      json::field("builtin", &T::builtin).defaulted(), json::field("tools", &T::tools).defaulted().skip_if(absent),
      json::field("docFormat", &T::doc_format).defaulted().skip_if(absent));
  return r;
}

std::optional<std::string> check_id(std::string_view id) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  const bool ok = !id.empty() && id.size() <= 32 && lower(id.front()) &&
                  std::all_of(id.begin(), id.end(), [&](char c) {
                    return lower(c) || (c >= '0' && c <= '9') || c == '_' || c == '-';
                  });
  if (ok) return std::nullopt;
  return "'" + std::string(id) +
         "' is not a usable role id. Start with a lowercase letter, then lowercase letters, digits, '_' or '-', up "
         "to 32 characters — 'reviewer', 'worker'.";
}

std::optional<BuiltinEntry> builtin_entry(const Role& role) {
  const auto* row = role_meta::builtin_role(role);
  if (!row) return std::nullopt;
  // A read-only role is kept out of the sub-agent files unless it is the reviewer: reviewer gives
  // {true, false}, another read-only role {true, true}, one that may edit {false, false}.
  return BuiltinEntry{row->read_only, row->read_only && role.id != "reviewer"};
}

fs::path roles_dir(const fs::path& root) { return v2::workspace_path(root, "agent-roles"); }

std::vector<Role> list(const fs::path& root) {
  std::vector<fs::path> files;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing. If a step fails
  // midway, the files found so far are still listed.
  for (auto it = fs::directory_iterator(roles_dir(root), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    // The seeding record (.seeded.json) is the store's own, not a role.
    if (it->path().extension() == ".json" && !it->path().filename().string().starts_with("."))
      files.push_back(it->path());
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  std::vector<Role> out;
  for (const auto& f : files) {
    // Never a FIFO or a link in a role's place.
    auto r = filesys::read_regular(f, kMaxRoleBytes, true);
    std::optional<Role> role;
    // The id is tested last, on the parsed record. check_id returns a sentence on failure, so an
    // empty result means it passed.
    if (r.bytes && text::valid_utf8(*r.bytes))
      if (auto read = json::read<Role>(*r.bytes); read && !check_id(read->id))
        role = std::move(*read);
    if (!role) {
      std::fprintf(stderr, "[roles] skipping %s: not a readable role\n", f.c_str());
      std::fflush(stderr);
      continue;
    }
    out.push_back(std::move(*role));
  }
  return out;
}

}  // namespace rez::agent_roles

REZ_JSON_RECORD(rez::agent_roles::Role);
