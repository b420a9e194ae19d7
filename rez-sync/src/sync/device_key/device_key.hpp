#pragma once
// The device key's file: the 32-byte seed of this machine's Ed25519 key as
// 43 characters of unpadded base64, readable by its owner only. Reading,
// writing whole (device.tmp, flushed, renamed) and taking the key from the
// file or making it there.
#include <filesystem>
#include <optional>
#include <string>

#include "base/result/result.hpp"
#include "sync/keys/keys.hpp"

namespace rez::device_key {

// $XDG_CONFIG_HOME/rez-platform/device.key, else ~/.config/rez-platform/device.key.
std::filesystem::path default_path();

// No key when the file does not exist; else the seed, or the sentence why not.
Result<std::optional<keys::Seed>> read_file(const std::filesystem::path& path);
Status write_file(const std::filesystem::path& path, const keys::Seed& seed);
// The key in the file, or a new one written there when there is none. An
// error leaves any key file as it was.
Result<keys::KeyPair> load_or_make_file(const std::filesystem::path& path);

}  // namespace rez::device_key
