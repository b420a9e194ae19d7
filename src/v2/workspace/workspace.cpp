/*
 * Splits one JSON workspace document over several files and joins it again, both ways driven by
 * the same table of shared keys. The writer moves each shared key into its own file and leaves the
 * remainder for the local one; the reader starts from the local object and puts the shared values
 * in. No state is kept in memory between calls, so the layout check, and the paths chosen by it,
 * follow what is on disk at that moment.
 */
#include "v2/workspace/workspace.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "store/atomic/atomic.hpp"
#include "store/gitfiles/gitfiles.hpp"
#include "store/handle/handle.hpp"

namespace rez::v2 {

namespace {
// The file's bytes; none when it does not exist; else the system's message.
Result<std::optional<std::string>, std::string> read_text(const fs::path& p) {
  std::error_code ec;
  // The link itself is looked at, not its target, so a dangling link counts as present and ends in
  // an open error instead of passing for a missing file.
  if (!fs::exists(fs::symlink_status(p, ec))) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected(std::generic_category().message(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("read failed"));
  return std::optional<std::string>(ss.str());
}
}  // namespace

bool has_workspace_layout(const fs::path& root) {
  struct stat st;
  // stat follows a link to a regular file, while the lstat below sees the entry itself, so even a
  // dangling workspace.json settles the answer before the store format is asked.
  if (::stat((root / "workspace.local.json").c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  if (::lstat((root / "workspace.json").c_str(), &st) == 0) return false;
  return store::store_format(root);
}

Result<std::optional<json::Object>, std::string> read_workspace_layout(const fs::path& root) {
  const fs::path local = root / "workspace.local.json";
  json::Object obj;
  auto text = read_text(local);
  if (!text) return std::unexpected("read " + local.string() + ": " + text.error());
  if (*text) {
    auto v = json::parse(**text);
    if (!v || !v->is_object())
      return std::unexpected(local.string() +
                             " is not a valid workspace document. Fix it or delete it to regenerate this machine's "
                             "settings (the shared groups and types are in workspace/).");
    obj = std::move(v->as_object());
  }
  bool put = false;
  for (const auto& [key, file] : kWorkspaceCompanions) {
    auto t = read_text(root / "workspace" / std::string(file));
    // A companion that cannot be read or parsed only leaves its key out, whereas a bad local file
    // fails the whole read.
    if (!t || !*t) continue;
    auto v = json::parse(**t);
    if (!v) continue;
    obj.set(std::string(key), std::move(*v));
    put = true;
  }
  // A local {} with no usable companion counts as nothing stored; a single companion holding [] is
  // enough for a document.
  if (!put && obj.empty()) return std::nullopt;
  return std::optional<json::Object>(std::move(obj));
}

namespace {
std::string file_text(const json::Value& v) { return json::write_pretty(v) + "\n"; }
}  // namespace

Result<void, std::string> write_workspace_split(const fs::path& root, const json::Value& doc) {
  if (!doc.is_object()) return std::unexpected(std::string("the workspace document is not an object"));
  // Keys are taken out of a copy, so the caller's document stays whole.
  // {"projectTypes":[1],"brand":"x"} leaves {"brand":"x"} here, and the four absent keys become []
  // files.
  json::Object rest = doc.as_object();
  std::vector<store::atomic::FileOp> ops;
  for (const auto& [key, file] : kWorkspaceCompanions) {
    json::Value v = json::Array{};
    if (json::Value* found = rest.find(key)) {
      v = std::move(*found);
      // Without the erase the moved-from key would also land in the local file.
      rest.erase(key);
    }
    ops.push_back(store::atomic::FileOp::write(root / "workspace" / std::string(file), file_text(v)));
  }
  ops.push_back(store::atomic::FileOp::write(root / "workspace.local.json", file_text(json::Value(std::move(rest)))));
  // Done before the batch, so a folder that cannot be made fails the call with no document file
  // written.
  std::error_code ec = paths::create_service_dirs(root / "workspace");
  if (ec) return std::unexpected("write the workspace: " + ec.message());
  if (auto r = store::atomic::apply_batch_ok(ops); !r) return std::unexpected("write the workspace: " + r.error().text());
  // The shared files are written; git files that cannot be kept up to date
  // are made again on the next write.
  (void)store::layout::ensure_git_files(root / "workspace");
  return {};
}

json::Value with_shared_keys(const json::Value& doc) {
  if (!doc.is_object()) return doc;
  json::Object out = doc.as_object();
  // Only absence counts: a key present with null or an object keeps its value and place.
  for (const auto& [key, file] : kWorkspaceCompanions)
    if (!out.find(key)) out.push_back(std::string(key), json::Value(json::Array{}));
  return json::Value(std::move(out));
}

fs::path workspace_path(const fs::path& root, std::string_view rel) {
  return has_workspace_layout(root) ? root / "workspace" / std::string(rel) : root / std::string(rel);
}

}  // namespace rez::v2
