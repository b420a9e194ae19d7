#pragma once
// The technology knowledge base: technologies an agent or the person can
// choose for a project, each with a summary, links and companions. Built
// into the service and layered with the user's own file of the same form.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::tech_kb {

struct DocLink {
  std::string label;
  std::string url;
  static const json::Record<DocLink>& json_record();
};

// A pick for another layer that goes with an entry's technology.
struct Companion {
  std::string layer;
  std::string choice;
  std::string why;
  static const json::Record<Companion>& json_record();
};

struct TechKbEntry {
  std::string id;
  std::string label;
  std::string layer;
  std::vector<std::string> tags;
  std::string summary;
  std::vector<DocLink> docs;
  std::vector<std::string> good_for;
  std::vector<std::string> stage;
  std::vector<std::string> deployment;
  std::vector<std::string> cross_zevireru_stack;
  bool needs_accounts = false;
  std::vector<Companion> companions;
  // Written, never read: true only for entries of the built-in list.
  bool builtin = false;
  static const json::Record<TechKbEntry>& json_record();
};

// The built-in document: a JSON array of entries.
std::string_view builtin_document();

// A JSON array of entries, or the reader's error text.
// An entry's id as it stands now ("shadcn-ui", an older name, reads as
// "velmor-ui"); parse applies it to every entry it reads.
std::string current_id(std::string_view id);
Result<std::vector<TechKbEntry>, std::string> parse(std::string_view json_text);

// The refusal text of an entry that cannot be used, checked in this order:
// the id (1 to 64 of a-z, 0-9 and "-", starting with a letter or digit),
// then a blank label, layer or summary.
Result<void, std::string> check_entry(const TechKbEntry& e);

// REZ_TECH_KB when set, else tech-knowledge-base.json in the user's
// configuration folder.
std::filesystem::path user_path();

struct Loaded {
  std::vector<TechKbEntry> entries;
  std::vector<std::string> warnings;
};

// The built-in list with the user's entries laid over it by id: an entry
// whose id is already present replaces it in place, any other is appended.
// A user file that cannot be read or parsed, and each refused entry, gives
// a warning; the list is never lost.
Loaded load();

// The user file's entries (none when there is no file), or the path, ": "
// and why it cannot be read or parsed.
Result<std::vector<TechKbEntry>> read_user_entries();
// The user file written whole (two-space indented), parents created.
Status write_user_entries(const std::vector<TechKbEntry>& entries);
// Saves one entry in the user file (any earlier entry of its id dropped,
// the new one at the end, `builtin` false): the saved entry, or the first
// failure (the entry's check, the file's reading or writing).
Result<TechKbEntry> upsert_user_entry(TechKbEntry e);
// Drops the user file's entries of the id; refused when there is none
// ("comes from the bundled catalogue …" for a built-in id).
Status remove_user_entry(std::string_view id);
// The merged list kept by the filters given (each lower-cased): `q` in the
// label, summary or a tag; `tag` equal to a tag; `layer` equal to the layer.
std::vector<TechKbEntry> filter(std::vector<TechKbEntry> entries, const std::optional<std::string>& q,
                                const std::optional<std::string>& tag, const std::optional<std::string>& layer);

// Clones the repository (shallow, no prompts, 60 s at most) into a fresh
// temporary folder, scans it for the technologies it uses, and removes the
// clone again whatever happened. A URL that could read as a flag or name
// something other than a remote is refused before anything runs.
// deadline_secs: how long git may take (60 s for the route).
// The clone runs with no system or global configuration, no hooks, no
// redirects and only the https and ssh transports; `pinned`
// ("host:port:address", the address the outbound guard passed) makes an
// https clone connect to exactly that address.
Result<json::Value, std::string> scan_repo_url(std::string_view url, unsigned deadline_secs = 60,
                                               std::string_view pinned = {});

// The host and port an address of the allowed forms reaches (https: 443,
// ssh: 22 unless given): "not a usable url: …" or "'{url}' has no host".
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
Result<HostPort> url_host_port(std::string_view url);

// The folder typed for a folder scan: trimmed, ~/ expanded from HOME,
// absolute, canonical and a folder; else the sentence why not.
Result<std::filesystem::path> resolve_folder_path(std::string_view typed);

}  // namespace rez::tech_kb
