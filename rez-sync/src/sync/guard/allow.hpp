#pragma once
// The allow list: fingerprints of findings the person has said are not
// secrets, kept on this machine in ".local/guard-allow.json" of a project's
// data folder ({"allow": [sorted fingerprints]}, pretty, final line feed).
// Every scan drops hits whose fingerprint it holds.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "sync/guard/scan.hpp"

namespace rez::guard {

struct AllowFile {
  std::vector<std::string> allow;
  static const json::Record<AllowFile>& json_record();
};

// The allow set of a data folder; a missing, unreadable or unparsable file
// gives the empty set.
AllowSet load_allow(const std::filesystem::path& data_folder);
// Adds the fingerprint and replaces the file whole, under the store
// folder's write lock (so two adders never lose each other's entry).
// Gives the sentence of the step that failed; the old file then stays.
Status allow(const std::filesystem::path& data_folder, std::string_view fingerprint);

// The same reader and writer under the names the runner knows them by.
inline AllowSet load_allow_list(const std::filesystem::path& root) { return load_allow(root); }
inline Status add_allow_entry(const std::filesystem::path& root, std::string_view entry) { return allow(root, entry); }

// Whether a text is a fingerprint: 24 lower-case hex digits.
bool is_fingerprint(std::string_view text);

}  // namespace rez::guard
