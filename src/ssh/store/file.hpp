#pragma once
// connections.json: read whole when the store opens, written whole (temporary
// sibling, flush, rename) on every change, 0600 in the 0700 `ssh` folder.
// A file there that does not read is never taken for an empty list.
#include <filesystem>

#include "base/result/result.hpp"
#include "ssh/store/record.hpp"

namespace rez::ssh_store {

// The file's connections: none when it does not exist; the File object form
// and a bare array of connections both read. Fails with "{path} cannot be
// read: {reason}", or "{path} is readable by other users; chmod 600 it" for a
// link or another user's open file (the person's own open file is tightened
// to 0600 instead). A failure leaves the file as it is.
Result<File> load(const std::filesystem::path& path);

// Writes the whole File (version 1) as indented JSON, every member present.
Status save(const std::filesystem::path& path, const std::vector<Connection>& connections);

}  // namespace rez::ssh_store
