#pragma once
// The small rules of sync bundles: numbered bundle file names in a folder,
// the random bundle, chain and unpack ids, file digests, version texts, the
// creation time's form, and the acknowledgements left beside bundles.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/result/result.hpp"
#include "sync/records/records.hpp"

namespace rez::bundle {

// "0001-full.duzozir", "0002-incr.duzozir", ... (at least four digits).
std::string file_name(std::uint64_t seq, bool full);
// The numbered bundle files of a folder by number, then path.
std::vector<std::pair<std::uint64_t, std::filesystem::path>> list_bundles(const std::filesystem::path& folder);

// The public key text this machine trusts for a device id, if any.
using TrustLookup = std::function<std::optional<std::string>(const std::string& device)>;
// The acknowledgements of a folder that hold under their own key and were
// written by this machine (`self`, its device id) or by a device trusted here
// with the same key; newest first (seq, then at).
std::vector<sync::records::Ack> list_acks(const std::filesystem::path& folder, const std::string& self,
                                          const TrustLookup& trusted);
// "ack-<bundle id>-<importer>.json": one file per bundle and importer, so
// machines importing one bundle from a shared folder keep theirs apart.
std::string ack_file_name(std::string_view bundle_id, std::string_view importer);

// prefix, "_", 12 random lowercase hex digits.
std::string new_id(std::string_view prefix);
// SHA-256 of a file as 64 lowercase hex digits, read in 256 KiB pieces.
Result<std::string> sha256_file(const std::filesystem::path& path);

// (major, minor, patch) of a version text: white space and leading "v"s
// dropped, split at ".", "-" and "+", a missing or unreadable piece 0.
std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> read_version(std::string_view text);
// 2026-12-17T21:30:52.123Z.
std::string utc_millis(std::int64_t unix_ms);
std::int64_t now_ms();
// Ids a receiving machine accepts for bundles and chains: 1 to 64 of
// ASCII letters, digits, "_" and "-".
bool is_safe_id(std::string_view id);

}  // namespace rez::bundle
