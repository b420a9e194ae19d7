/*
 * Keeps a project's tree of folders and file entries and applies checked changes to it; the stored
 * bytes themselves are left to the caller. Edits go through one helper that locks the project,
 * loads the tree, edits it in memory and saves it only when the edit succeeded. An upload takes
 * two steps: a plan reserves an id without saving, and then a commit writes the entry or a drop
 * gives the id back, so each plan has to end in one of the two. The tree lives either in the split
 * layout or in files.json, and loading and saving choose between them by the same test. The
 * helpers for names, media types, ranges, references and headers touch no shared state.
 */
#include "files/files_tab/files_tab.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "base/json/record_fwd.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "files/project_files_tree/files_tree.hpp"
#include "v2/project/store.hpp"

namespace rez::files_tab {

namespace fs = std::filesystem;

namespace {

// One lock per project of a root, held from a change's load to its save.
std::mutex& project_lock(const fs::path& root, std::string_view project) {
  // Guards only the map and is released on return; the caller then locks the project's own mutex,
  // so a slow change in one project does not hold up another.
  static std::mutex guard;
  // Entries are never erased, so the reference handed out stays valid after `guard` is released.
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard g(guard);
  // The key is the path as text, so callers must spell the same root the same way to share a lock.
  auto& m = locks[(root / std::string(project)).string()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Folds only A to Z: "Report.TXT" equals "report.txt", while accented letters must match byte for
// byte. The sizes are compared first because std::equal takes no end for `b`.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

Status save(const fs::path& root, std::string_view project, const layout::FilesTree& tree) {
  auto h = v2_project::open_folder(root, project);
  if (!h) return std::unexpected(h.error());
  // An empty inner value means the project has no split layout, and the tree goes to files.json
  // instead. load makes the same choice, so both must change together.
  if (*h) {
    if (auto s = v2_project::save_part<item_file::Folder>(***h, tree.folders); !s) return fail(s.error());
    if (auto s = v2_project::save_part<item_file::FileMeta>(***h, tree.files); !s) return fail(s.error());
    return {};
  }
  const fs::path file = root / std::string(project) / "files.json";
  if (auto w = paths::write_atomic(file, json::to_json(tree)); !w) return fail("write files.json: " + w.error().message);
  return {};
}

// `f` edits the loaded tree in place and returns a Status or a Result, which becomes the return
// type here. It must not call change or plan_upload for the same project, because the mutex is not
// recursive and is held while `f` runs.
template <class F>
auto change(const fs::path& root, std::string_view project, F f) -> decltype(f(std::declval<layout::FilesTree&>())) {
  std::lock_guard lock(project_lock(root, project));
  auto tree = load(root, project);
  if (!tree) return std::unexpected(tree.error());
  auto out = f(*tree);
  // Leaving before the save throws the edited copy away, so an edit may fail half-way without a
  // trace on disk.
  if (!out) return out;
  // A failed save replaces the edit's success, so the caller is not told of a change that was not
  // kept.
  if (auto s = save(root, project, *tree); !s) return std::unexpected(s.error());
  return out;
}

// Whether a folder or a file other than `self` under `parent` has the name.
bool taken(const layout::FilesTree& tree, const std::optional<std::string>& parent, std::string_view name,
           std::string_view self) {
  // Files and folders share one set of names per parent, and two empty parents compare equal,
  // which covers the top level. Leaving `self` out lets "a.txt" be renamed to "A.txt"; a new entry
  // passes "".
  for (const auto& f : tree.folders)
    if (f.id != self && f.parent_id == parent && same_name(f.name, name)) return true;
  for (const auto& f : tree.files)
    if (f.id != self && f.folder_id == parent && same_name(f.name, name)) return true;
  return false;
}

}  // namespace

Result<std::string> check_name(std::string_view raw) {
  const std::string name(text::trim(raw));
  if (name.empty()) return fail("a name is required");
  // Counts bytes, not letters: 67 characters of three bytes each make 201 and are refused.
  if (name.size() > 200) return fail("that name is too long");
  if (name.find_first_of("/\\") != std::string::npos) return fail("a name cannot contain a slash — use folders for nesting");
  if (name == "." || name == "..") return fail("'" + name + "' is not a name");
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Unsigned, since a byte of 0x80 or more would be negative in a signed char and be refused by
    // the test for c < 32.
    const auto c = static_cast<unsigned char>(name[i]);
    // These controls are two bytes in UTF-8: C2 85 is refused, while C2 A0, the no-break space,
    // passes. The length test keeps a C2 at the very end from reading past the name.
    const bool c1 = c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(name[i + 1]) <= 0x9F;  // U+0080..U+009F
    if (c < 32 || c == 127 || c1) return fail("a name cannot contain control characters");
  }
  return name;
}

std::string media_type_for_name(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"png", "image/png"},        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},        {"webp", "image/webp"},      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},     {"pdf", "application/pdf"},  {"md", "text/markdown"},
      {"markdown", "text/markdown"}, {"txt", "text/plain"},     {"csv", "text/csv"},
      {"css", "text/css"},         {"js", "text/javascript"},   {"html", "text/html"},
      {"htm", "text/html"},        {"json", "application/json"}, {"zip", "application/zip"},
      {"mp4", "video/mp4"},        {"webm", "video/webm"},      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},        {"ogg", "audio/ogg"},        {"m4a", "audio/mp4"},
  };
  // Only the last dot counts: "a.tar.gz" is looked up as "gz", which is not in the table. "a."
  // gives an empty extension and ends at the default too.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// Takes no lock itself. Code that means to save the result must hold the project's lock from
// before this call, as change does, or it could overwrite another change.
Result<layout::FilesTree> load(const fs::path& root, std::string_view project) {
  auto h = v2_project::open_folder(root, project);
  if (!h) return std::unexpected(h.error());
  if (*h) return v2_project::load_file_tree(***h);
  const fs::path file = root / std::string(project) / "files.json";
  std::error_code ec;
  if (!fs::exists(file, ec)) return layout::FilesTree{};
  std::ifstream in(file, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  auto tree = json::read<layout::FilesTree>(ss.str());
  if (!tree) return fail("read files.json: " + tree.error().message);
  return std::move(*tree);
}

namespace {

// New ids handed to uploads still storing their bytes, per project.
std::mutex g_reserved_lock;
// Lives in memory only, so a restart forgets it; the saved tree never held these ids. Where both
// locks are needed, the project's lock is taken first and this one second.
std::map<std::string, std::set<std::string>, std::less<>> g_reserved;

}  // namespace

Result<Added> plan_upload(const fs::path& root, std::string_view project, const std::optional<std::string>& folder_id,
                          std::string_view raw_name, const std::optional<std::string>& note) {
  auto name = check_name(raw_name);
  if (!name) return std::unexpected(name.error());
  // Nothing is saved here, but the lock keeps a commit from landing between the load and the
  // choice of id. As a commit saves its entry before it releases the id, a planned id is found
  // either in the tree or among the reserved ones.
  std::lock_guard lock(project_lock(root, project));
  auto tree = load(root, project);
  if (!tree) return std::unexpected(tree.error());
  if (folder_id && !files_tree::find_folder(*tree, *folder_id)) return fail("no such folder: " + *folder_id);
  for (const auto& f : tree->files) {
    if (f.folder_id == folder_id && same_name(f.name, *name)) {
      // A copy of the saved entry with its id, key and old spelling of the name, so the new bytes
      // go to the same key. It reserves nothing, and the saved entry stays as it is until the
      // commit.
      Added a{f, false};
      a.file.bytes = 0;
      a.file.mime = media_type_for_name(*name);
      a.file.created_at = time::now_rfc3339();
      // Without a new note the old one is kept.
      if (note) a.file.note = note;
      return a;
    }
  }
  for (const auto& f : tree->folders)
    if (f.parent_id == folder_id && same_name(f.name, *name)) return fail("a folder here is already called '" + *name + "'");
  std::lock_guard reserved(g_reserved_lock);
  auto& taken = g_reserved[std::string(project)];
  for (const auto& id : taken) {  // ids other uploads hold count as used
    // These bare entries go into the local copy of the tree, which is not saved, just so that
    // new_id sees their ids.
    item_file::FileMeta held;
    held.id = id;
    tree->files.push_back(std::move(held));
  }
  item_file::FileMeta f;
  f.id = files_tree::new_id(*tree, "file");
  f.folder_id = folder_id;
  f.name = *name;
  // Built from the id and not the name, so a rename or a move leaves the stored bytes where they
  // are.
  f.key = "projects/" + std::string(project) + "/" + f.id;
  f.mime = media_type_for_name(*name);
  f.created_at = time::now_rfc3339();
  f.note = note;
  // Must happen while both locks are held, or a second plan could pick the same id.
  taken.insert(f.id);
  return Added{std::move(f), true};
}

void drop_upload(std::string_view project, const Added& planned) {
  // A reused entry reserved no id. commit_upload calls this itself, so a caller needs it only for
  // a plan given up before the commit.
  if (!planned.created) return;
  std::lock_guard reserved(g_reserved_lock);
  if (auto it = g_reserved.find(project); it != g_reserved.end()) it->second.erase(planned.file.id);
}

Result<item_file::FileMeta> commit_upload(const fs::path& root, std::string_view project, const Added& planned,
                                          std::uint64_t bytes) {
  auto out = change(root, project, [&](layout::FilesTree& tree) -> Result<item_file::FileMeta> {
    item_file::FileMeta f = planned.file;
    f.bytes = bytes;
    for (auto& e : tree.files) {
      // Looked up again by id, because the tree may have changed while the bytes were being
      // stored. Only the upload's own fields are copied, so a rename or a move made in the
      // meantime survives.
      if (e.id != f.id) continue;
      e.bytes = bytes;
      e.mime = f.mime;
      e.created_at = f.created_at;
      e.note = f.note;
      return e;
    }
    // Reached by a new entry, and by a reused one that was removed during the upload, which is
    // then added again. The folder and the name are checked anew since both may have changed after
    // the plan.
    if (f.folder_id && !files_tree::find_folder(tree, *f.folder_id)) return fail("no such folder: " + *f.folder_id);
    if (taken(tree, f.folder_id, f.name, f.id)) return fail("'" + f.name + "' already exists here");
    tree.files.push_back(f);
    return f;
  });
  // Runs after a failure too, and only after the save, so the id is free again when the commit
  // failed: another try needs a new plan.
  drop_upload(project, planned);
  return out;
}

Result<Added> add_upload_entry(const fs::path& root, std::string_view project, const std::optional<std::string>& folder_id,
                               std::string_view raw_name, const std::optional<std::string>& note) {
  auto planned = plan_upload(root, project, folder_id, raw_name, note);
  if (!planned) return std::unexpected(planned.error());
  // The size is saved as 0, for a reused entry as well; set_entry_bytes can record the real one
  // later.
  auto saved = commit_upload(root, project, *planned, 0);
  if (!saved) return std::unexpected(saved.error());
  return Added{std::move(*saved), planned->created};
}

Result<item_file::FileMeta> remove_entry(const fs::path& root, std::string_view project, std::string_view id) {
  return change(root, project, [&](layout::FilesTree& tree) -> Result<item_file::FileMeta> {
    auto it = std::find_if(tree.files.begin(), tree.files.end(), [&](const auto& f) { return f.id == id; });
    if (it == tree.files.end()) return fail("no such file: " + std::string(id));
    // Moved out before the erase, which would overwrite it. The caller gets the whole entry,
    // including the key it needs to delete the bytes.
    item_file::FileMeta gone = std::move(*it);
    tree.files.erase(it);
    return gone;
  });
}

Status set_entry_bytes(const fs::path& root, std::string_view project, std::string_view id, std::uint64_t bytes) {
  return change(root, project, [&](layout::FilesTree& tree) -> Status {
    for (auto& f : tree.files)
      if (f.id == id) {
        f.bytes = bytes;
        return {};
      }
    return fail("no such file: " + std::string(id));
  });
}

Result<item_file::Folder> create_folder(const fs::path& root, std::string_view project,
                                        const std::optional<std::string>& parent_id, std::string_view raw_name) {
  auto name = check_name(raw_name);
  if (!name) return std::unexpected(name.error());
  return change(root, project, [&](layout::FilesTree& tree) -> Result<item_file::Folder> {
    if (parent_id && !files_tree::find_folder(tree, *parent_id)) return fail("no such folder: " + *parent_id);
    // A new folder has no id yet, so "" leaves no entry out of the comparison.
    if (taken(tree, parent_id, *name, "")) return fail("'" + *name + "' already exists here");
    item_file::Folder f = files_tree::new_folder(files_tree::new_id(tree, "dir"), *name);
    f.parent_id = parent_id;
    f.created_at = time::now_rfc3339();
    tree.folders.push_back(f);
    return f;
  });
}

Status rename(const fs::path& root, std::string_view project, std::string_view id, std::string_view raw_name) {
  auto name = check_name(raw_name);
  if (!name) return std::unexpected(name.error());
  return change(root, project, [&](layout::FilesTree& tree) -> Status {
    for (auto& f : tree.files) {
      if (f.id != id) continue;
      if (taken(tree, f.folder_id, *name, id)) return fail("'" + *name + "' already exists here");
      f.name = *name;
      // The type follows the name: "a.txt" renamed to "a.md" becomes text/markdown.
      f.mime = media_type_for_name(*name);
      return {};
    }
    for (auto& f : tree.folders) {
      if (f.id != id) continue;
      if (taken(tree, f.parent_id, *name, id)) return fail("'" + *name + "' already exists here");
      f.name = *name;
      return {};
    }
    return fail("no such file or folder: " + std::string(id));
  });
}

Result<std::vector<item_file::FileMeta>> remove_folder(const fs::path& root, std::string_view project,
                                                       std::string_view id) {
  return change(root, project, [&](layout::FilesTree& tree) -> Result<std::vector<item_file::FileMeta>> {
    if (!files_tree::find_folder(tree, id)) return fail("no such folder: " + std::string(id));
    // The folder and every folder below it (loop-safe: each taken once).
    std::vector<std::string> gone = {std::string(id)};
    // `gone` grows while it is read, hence the index. With b inside a and c inside b, it goes from
    // a to a, b and then a, b, c, and ends when no new child turns up.
    for (std::size_t i = 0; i < gone.size(); ++i)
      for (const auto& f : tree.folders)
        if (f.parent_id == gone[i] && std::find(gone.begin(), gone.end(), f.id) == gone.end()) gone.push_back(f.id);
    // An entry at the top level has no parent and is therefore never swept up.
    auto in_gone = [&](const std::optional<std::string>& p) {
      return p && std::find(gone.begin(), gone.end(), *p) != gone.end();
    };
    // Copied before the erase below, so that the caller still has the keys of the files whose
    // bytes it may delete.
    std::vector<item_file::FileMeta> files;
    for (const auto& f : tree.files)
      if (in_gone(f.folder_id)) files.push_back(f);
    std::erase_if(tree.files, [&](const auto& f) { return in_gone(f.folder_id); });
    std::erase_if(tree.folders, [&](const auto& f) { return std::find(gone.begin(), gone.end(), f.id) != gone.end(); });
    return files;
  });
}

Result<item_file::FileMeta> move_file(const fs::path& root, std::string_view project, std::string_view id,
                                      const std::optional<std::string>& folder_id) {
  return change(root, project, [&](layout::FilesTree& tree) -> Result<item_file::FileMeta> {
    if (folder_id && !files_tree::find_folder(tree, *folder_id)) return fail("no such folder: " + *folder_id);
    for (auto& f : tree.files) {
      if (f.id != id) continue;
      // Checks the target folder but leaves the file itself out, so a move to the folder it is
      // already in succeeds.
      if (taken(tree, folder_id, f.name, id)) return fail("'" + f.name + "' already exists here");
      f.folder_id = folder_id;
      return f;
    }
    return fail("no such file: " + std::string(id));
  });
}

ByteRange parse_byte_range(std::string_view header, std::uint64_t total) {
  // The answer for a header that cannot be read: `ignored` stays true and the file is served
  // whole.
  ByteRange r;
  for (unsigned char c : header)
    if ((c < 32 && c != '\t') || c > 126) return r;
  const std::string_view v = text::trim(header);
  if (v.size() < 6 || !v.starts_with("bytes=")) return r;
  std::string_view piece = v.substr(6);
  // Only the first range of a list is used: "bytes=0-9,20-29" gives 0 to 9.
  piece = text::trim(piece.substr(0, piece.find(',')));
  const auto dash = piece.find('-');
  if (piece.empty() || dash == std::string_view::npos) return r;
  auto number = [](std::string_view t) -> std::optional<std::uint64_t> {
    t = text::trim(t);
    if (t.starts_with('+')) t.remove_prefix(1);
    // 20 digits is the length of the largest 64-bit number; leading zeros count towards it.
    if (t.empty() || t.size() > 20 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    std::uint64_t n = 0;
    for (char c : t) {
      // Tested before the multiplication, which would wrap. 18446744073709551615 still passes, and
      // the same number ending in 6 is refused.
      if (n > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  };
  // Added to the first offset to get the last one, which is inclusive, so a full answer holds
  // 2097152 bytes.
  constexpr std::uint64_t kMost = 2097151;
  const std::string_view before = text::trim(piece.substr(0, dash));
  const std::string_view after = text::trim(piece.substr(dash + 1));
  ByteRange out;
  out.ignored = false;
  if (!before.empty()) {
    auto start = number(before);
    if (!start) return r;
    std::optional<std::uint64_t> end;
    if (!after.empty()) {
      end = number(after);
      if (!end) return r;
    }
    // Also keeps `total - 1` below from wrapping when the file is empty.
    if (total == 0 || *start >= total) {
      out.unsatisfiable = true;
      return out;
    }
    // An end past the file is cut back: "bytes=90-500" of 100 bytes gives 90 to 99.
    std::uint64_t last = end ? std::min(*end, total - 1) : total - 1;
    if (end && *end < *start) {
      out.unsatisfiable = true;
      return out;
    }
    out.first = *start;
    // May be shorter than what was asked: "bytes=0-" of 5000000 bytes gives 0 to 2097151, so the
    // reply must state this range and not the requested one.
    out.last = std::min(last, *start + kMost);
    return out;
  }
  // No start means the last n bytes: "bytes=-500" of 1000 gives 500 to 999. A lone "-" has no
  // number either and is ignored.
  auto n = number(after);
  if (!n) return r;
  if (total == 0 || *n == 0) {
    out.unsatisfiable = true;
    return out;
  }
  out.first = *n > total ? 0 : total - *n;
  // The limit counts from the front of the tail: the last 3000000 of 5000000 bytes give 2000000 to
  // 4097151, not the end of the file.
  out.last = std::min(total - 1, out.first + kMost);
  return out;
}

std::optional<std::string> file_ref(std::string_view ref) {
  std::string_view r = ref;
  // Cut first, so that an address with a query still ends in "/content" below.
  if (const auto q = r.find_first_of("?#"); q != std::string_view::npos) r = r.substr(0, q);
  if (r.ends_with("/content")) {
    r.remove_suffix(8);
    const auto slash = r.rfind('/');
    // For "/x/files/f1/content" the suffix goes first, the part before the last slash is
    // "/x/files", and "f1" is left.
    if (slash == std::string_view::npos || !r.substr(0, slash).ends_with("/files")) return std::nullopt;
    r = r.substr(slash + 1);
  }
  // A slash or a colon marks a path or an address with a scheme, not a bare id. Whether the id
  // exists is not checked here.
  if (r.empty() || r.find('/') != std::string_view::npos || r.find(':') != std::string_view::npos) return std::nullopt;
  return std::string(r);
}

std::string content_disposition(std::string_view name) {
  std::string plain;
  bool ascii = true;
  for (unsigned char c : name) {
    if (c >= 0x80) ascii = false;
    // A quote or a backslash would end or escape the quoted value, and a control byte could break
    // the header line.
    if (c < 32 || c == 127 || c == '"' || c == '\\') continue;
    // Works byte by byte, so a letter of two bytes becomes two underscores.
    plain += c >= 0x80 ? '_' : static_cast<char>(c);
  }
  std::string out = "inline; filename=\"" + plain + "\"";
  if (!ascii) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += "; filename*=UTF-8''";
    // Starts from the full name again, so quotes and backslashes come back here in encoded form.
    // "é.txt" gives filename="__.txt" and then filename*=UTF-8''%C3%A9.txt.
    for (unsigned char c : name) {
      if (c < 32 || c == 127) continue;
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        // `c` is unsigned, so both halves of the byte are from 0 to 15 and fit the digit table.
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
      }
    }
  }
  return out;
}

}  // namespace rez::files_tab
