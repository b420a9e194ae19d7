/*
 * Writes, lists and reads the assets of one project in either layout. Each function finds the
 * project folder and then asks open_folder which layout holds it: with a store, BlobStore does the
 * reading and writing, otherwise the files under "assets" are used directly. A new asset is named
 * by asset_id from its content, so a file already there under that name is taken as the same asset
 * and left as it is.
 */
#include "project/project/assets.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "base/json/value.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/project.hpp"
#include "store/blob/blob.hpp"
#include "v2/project/store.hpp"


namespace rez::project {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPointerSuffix = ".ptr.json";

Result<std::string> read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // errno is read straight after the failed open, so the caller can pass on the system's own
  // sentence.
  if (!in) return fail(std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(std::strerror(errno));
  return bytes;
}

}  // namespace

Result<std::string> write_asset(const fs::path& root, std::string_view id, std::string_view bytes,
                                std::string_view ext) {
  const std::string aid = asset_id(bytes, ext);
  auto dir = project_dir(root, id);
  if (!dir) return std::unexpected(dir.error());
  auto store = v2_project::open_folder(root, id);
  if (!store) return std::unexpected(store.error());
  const fs::path file = *dir / "assets" / aid;
  if (*store) {
    const store::blob::BlobStore blobs(root);
    // The blob store is asked, not the file system, because the bytes of a large asset live in the
    // blob area and not in the file of that name.
    if (!blobs.exists(file))
      if (auto w = blobs.write(file, bytes); !w) return fail("write asset: " + w.error().text());
  } else {
    if (auto made = paths::create_dirs(file.parent_path()); !made) return std::unexpected(made.error());
    std::error_code ec;
    // symlink_status looks at the entry itself, so even a link whose target is gone counts as
    // present and is not replaced.
    if (!fs::exists(fs::symlink_status(file, ec)))
      if (auto w = paths::write_atomic(file, bytes); !w) return fail("write asset: " + w.error().message);
  }
  json::Object args;
  args.push_back("assetId", aid);
  args.push_back("bytes", static_cast<std::uint64_t>(bytes.size()));
  // Reached also when the asset was there already: putting the same bytes twice leaves one file
  // and two journal entries.
  if (auto j = changelog::append(root, id, "asset_put", json::Value(std::move(args))); !j)
    return std::unexpected(j.error());
  return aid;
}

Result<std::vector<std::string>> list_assets(const fs::path& root, std::string_view id) {
  auto dir = project_dir(root, id);
  if (!dir) return std::unexpected(dir.error());
  const fs::path folder = *dir / "assets";
  std::vector<std::string> names = store::blob::list_files(folder);
  auto store = v2_project::open_folder(root, id);
  if (!store) return std::unexpected(store.error());
  if (*store) {
    // A large asset lives in the blob area; its pointer file names it.
    for (auto& n : names)
      if (n.size() > kPointerSuffix.size() && n.ends_with(kPointerSuffix)) n.resize(n.size() - kPointerSuffix.size());
    // Cutting the suffix can leave equal names, as "a.png" and "a.png.ptr.json" both become
    // "a.png", and can upset the order. unique drops only neighbours, so the sort must come first.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
  }
  return names;
}

Result<std::string> read_asset(const fs::path& root, std::string_view id, std::string_view aid) {
  // The id becomes part of a path, so anything that could step into another folder is refused
  // before a path is built. An id that ends in a single ".", as asset_id makes for an empty
  // extension, still passes.
  if (aid.find('/') != std::string_view::npos || aid.find("..") != std::string_view::npos)
    return fail("invalid asset id");
  auto dir = project_dir(root, id);
  if (!dir) return std::unexpected(dir.error());
  const fs::path file = *dir / "assets" / std::string(aid);
  auto store = v2_project::open_folder(root, id);
  if (!store) return std::unexpected(store.error());
  if (*store) {
    auto got = store::blob::BlobStore(root).read(file);
    if (!got) {
      // A missing asset reads as the system's own "No such file" text.
      const auto& e = got.error();
      // For a system error only the code's message is used, so a missing asset gives the same
      // sentence here as in the plain layout below.
      const bool io = e.kind == store::blob::BlobError::Kind::IoError;
      return fail("read asset " + std::string(aid) + ": " + (io ? e.code.message() : e.text()));
    }
    return std::move(*got);
  }
  auto got = read_whole(file);
  if (!got) return fail("read asset " + std::string(aid) + ": " + got.error().message);
  return std::move(*got);
}

}  // namespace rez::project
