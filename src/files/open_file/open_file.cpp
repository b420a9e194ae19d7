/*
 * Decides how a requested path is opened: in a tab, by the system's program, or shown in its
 * folder. decide resolves the path, refuses protected ones, finds the project or worktree holding
 * it and lets choose_how pick; the resulting OpenPlan feeds answer_of and tab_envelope, which
 * build the JSON. Planning starts no program; that is left to the FileOpener returned by opener.
 * The opener and the two function hooks are process-wide and can be replaced at run time, hence
 * the mutex and the atomics.
 */
#include "files/open_file/open_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "files/protected_paths/protected_paths.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::open_file {

namespace fs = std::filesystem;

const json::Record<OpenBody>& OpenBody::json_record() {
  static const auto r = json::record<OpenBody>(
      "OpenBody", json::field("path", &OpenBody::path), json::field("projectId", &OpenBody::projectId).defaulted(),
      json::field("worktree", &OpenBody::worktree).defaulted(), json::field("cwd", &OpenBody::cwd).defaulted(),
      json::field("line", &OpenBody::line).defaulted(), json::field("focus", &OpenBody::focus).defaulted(),
      json::field("target", &OpenBody::target).defaulted());
  return r;
}

namespace {

// Entries in these lists are lower case and without a dot, because one_of compares them exactly
// with what extension_lower returns: "photo.JPG" is looked up as "jpg".
constexpr std::string_view kImage[] = {"png", "jpg", "jpeg", "gif", "svg", "webp", "bmp", "ico"};
// These are called binary by name alone. An extension in no list counts as text at first, and
// decide then looks for a NUL byte in the contents.
constexpr std::string_view kBinary[] = {
    "zip", "tar", "gz", "7z", "mp3", "mp4", "mov", "wav", "woff", "woff2", "ttf", "otf", "exe", "dll",
    "so", "dylib", "sqlite", "db", "bin", "wasm", "class", "jar", "doc", "xls", "xlsb", "ppt", "pptx", "odt",
    "ods", "odp", "rtf", "pages", "numbers", "iso", "img", "dmg", "deb", "rpm", "msi", "bz2", "xz", "zst",
    "rar", "mkv", "avi", "webm", "flac", "ogg", "m4a", "aac", "psd", "heic", "heif", "avif", "tif", "tiff"};
// Consulted only when the system would open the path. Some entries are also in kBinary:
// "setup.exe" is binary, so the automatic choice falls to the system, and program_refusal then
// stops it.
constexpr std::string_view kPrograms[] = {
    "exe", "bat", "cmd", "com", "scr", "msi", "msix", "msp", "mst", "ps1", "psc1", "vbs", "vbe", "wsf",
    "js", "jse", "ws", "wsh", "hta", "reg", "inf", "cpl", "msc", "pif", "scf", "pyw", "xll", "wll",
    "chm", "mdb", "iqy", "slk", "sct", "wsc", "lnk", "url", "gadget", "application", "appx", "appxbundle",
    "appinstaller", "jnlp", "app", "command", "pkg", "workflow", "scpt", "scptd", "applescript", "terminal",
    "tool", "action", "desktop", "appimage", "run", "deb", "rpm", "snap", "flatpak", "flatpakref", "jar",
    "sh", "bash", "zsh", "fish", "csh", "pl", "py", "rb"};

template <std::size_t N>
bool one_of(std::string_view e, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), e) != std::end(list);
}

// The text after the last dot of the name, lower case; empty without one or
// for a name whose only dot leads it.
std::string extension_lower(const fs::path& p) {
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  // Only the last dot counts, so "a.tar.gz" gives "gz"; a name ending in a dot gives an empty
  // string too.
  if (dot == std::string::npos || dot == 0 || !text::valid_utf8(name)) return "";
  return text::ascii_lower(std::string_view(name).substr(dot + 1));
}

// A field holding only blanks counts as not given, so callers need a single test for both cases.
std::optional<std::string> trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t(text::trim(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

// Counts path components with the root as one: "/w/app" has depth 3. A trailing slash would add an
// empty component, so depths are compared between resolved paths.
std::size_t depth_of(const fs::path& p) { return static_cast<std::size_t>(std::distance(p.begin(), p.end())); }

OpenError err(std::uint16_t status, std::string message) { return OpenError{status, std::move(message)}; }

// A path that cannot be resolved, for example because it does not exist, comes back unchanged
// instead of failing.
fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

std::mutex g_opener_mu;
std::shared_ptr<FileOpener> g_opener;
std::atomic<ListedText> g_listed{nullptr};

// Starts a program with an argument list and the children's environment;
// watches it a little so that one that fails at once is reported.
std::optional<std::string> run_briefly(const std::string& program, std::vector<std::string> args) {
  launch::Command cmd(program, std::move(args));
  cmd.in = launch::Stdio::Null;
  cmd.out = launch::Stdio::Null;
  cmd.err = launch::Stdio::Pipe;
  cmd.new_session = true;
  auto spawned = launch::spawn_in_job_blocking(cmd);
  if (!spawned) return "could not start " + program + ": " + spawned.error();
  launch::release_job(spawned->job);
  const int err_fd = spawned->child.take_stderr();
  // Without O_NONBLOCK a read from a quiet program would block, and the loop could neither notice
  // its exit nor keep its deadline.
  if (err_fd >= 0) ::fcntl(err_fd, F_SETFL, ::fcntl(err_fd, F_GETFL) | O_NONBLOCK);
  std::string out;
  std::optional<std::string> failure;
  // A program still running after 1.5 seconds counts as started, and so does one that exits with
  // success before that; both return nullopt.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) {
    char buf[512];
    // The size is tested before each read of up to 512 bytes, so the text can grow to 2511 bytes
    // and no further.
    while (err_fd >= 0 && out.size() < 2000) {
      const ssize_t n = ::read(err_fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    auto st = spawned->child.try_wait();
    if (!st) break;
    if (*st) {
      // Only the first line of the error output goes into the message. A program that ended
      // without a normal exit is reported with status -1.
      if (!(*st)->success()) {
        const std::string said(text::trim(text::lossy_utf8(out)));
        failure = program + " exited with status " + std::to_string((*st)->exited ? (*st)->code : -1) +
                  (said.empty() ? "" : ": " + said.substr(0, said.find('\n')));
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (err_fd >= 0) ::close(err_fd);
  return failure;
}

// Encodes byte by byte: a space (0x20) becomes %20, and a two-byte UTF-8 letter becomes two
// escapes. A single quote becomes %27, which reveal relies on when it puts the URI between single
// quotes for gdbus.
std::string file_uri(const fs::path& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class SystemOpener final : public FileOpener {
 public:
  std::optional<std::string> open(const fs::path& p) override { return run_briefly("xdg-open", {p.string()}); }
  std::optional<std::string> reveal(const fs::path& p) override {
    // The file manager's own call selects the entry in its folder; where no
    // file manager answers on the session bus, its folder is opened.
    const auto shown = run_briefly("gdbus", {"call", "--session", "--dest", "org.freedesktop.FileManager1",
                                             "--object-path", "/org/freedesktop/FileManager1", "--method",
                                             "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(p) + "']", ""});
    if (!shown) return std::nullopt;
    std::error_code ec;
    // A folder is opened itself, while for a file the folder around it is opened, without the
    // entry being selected.
    const fs::path folder = fs::is_directory(p, ec) ? p : p.parent_path();
    return run_briefly("xdg-open", {folder.string()});
  }
};

}  // namespace

// The enum value is the index, so the names must stay in the order of the enumerators, and a new
// kind needs its name at the same place. how_name follows the same rule.
std::string_view kind_name(FileKind k) {
  static constexpr std::string_view names[] = {"image", "pdf", "docx", "xlsx", "text", "binary", "folder"};
  return names[static_cast<std::size_t>(k)];
}

std::string_view how_name(OpenHow h) {
  static constexpr std::string_view names[] = {"tab", "system", "reveal"};
  return names[static_cast<std::size_t>(h)];
}

// Judges by name alone and never returns Folder. A name without an extension falls through to
// Text, as does an unknown extension.
FileKind kind_by_extension(const fs::path& p) {
  const std::string e = extension_lower(p);
  if (e == "pdf") return FileKind::Pdf;
  if (e == "docx") return FileKind::Docx;
  if (e == "xlsx" || e == "xlsm") return FileKind::Xlsx;
  if (one_of(e, kImage)) return FileKind::Image;
  if (one_of(e, kBinary)) return FileKind::Binary;
  return FileKind::Text;
}

bool has_nul_byte(const fs::path& p) {
  // O_NONBLOCK keeps the open from waiting for a writer should the path be a FIFO.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char buf[8192];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  // Only the first 8192 bytes are examined. An empty or unreadable file gives false, so decide
  // keeps it as text.
  return n > 0 && std::memchr(buf, 0, static_cast<std::size_t>(n)) != nullptr;
}

// Compares whole components, so with root /w/app the path /w/app/src/x.c gives "src/x.c" while
// /w/application/x.c gives nothing. The root is resolved here but p is not, so callers pass a
// resolved p. The root itself also gives nothing, which is why decide tests for equality
// separately.
std::optional<std::string> relative_inside(const fs::path& root, const fs::path& p) {
  const fs::path r = canonical_or_same(root);
  auto ri = r.begin();
  auto pi = p.begin();
  for (; ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;
    if (pi == p.end() || *ri != *pi) return std::nullopt;
  }
  fs::path rest;
  for (; pi != p.end(); ++pi) rest /= *pi;
  if (rest.empty()) return std::nullopt;
  std::string t = text::lossy_utf8(rest.generic_string());
  std::replace(t.begin(), t.end(), '\\', '/');
  return t;
}

std::string megabytes_text(std::uint64_t bytes, bool round_up) {
  // One unit is a tenth of a megabyte of 1,000,000 bytes. Rounding up keeps a file just over a
  // limit from being shown as equal to it: 20,000,001 bytes become 201 tenths, "20.1 MB", beside a
  // limit of "20 MB".
  const double tenths_f = static_cast<double>(bytes) / 100000.0;
  double t = round_up ? std::ceil(tenths_f) : std::round(tenths_f);
  if (t < 0) t = 0;
  const auto tenths = t >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(t);
  if (tenths % 10 != 0) return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
  return std::to_string(tenths / 10) + " MB";
}

// An empty result means a tab can show the file. Text has no size limit, but outside a project it
// must be listed; images, PDFs and office files depend on size alone, and a file exactly at the
// ceiling still passes.
std::optional<std::string> no_tab_reason(const FileFacts& f) {
  std::uint64_t ceiling = 0;
  switch (f.kind) {
    case FileKind::Text:
      if (f.in_project || f.listed) return std::nullopt;
      return std::string("REZ shows text files outside the project only for the kinds it lists");
    case FileKind::Binary:
      return std::string("REZ has no viewer for this kind of file");
    case FileKind::Folder:
      return std::string("a folder is not shown in a tab");
    case FileKind::Image:
    case FileKind::Pdf:
      ceiling = 20000000;
      break;
    case FileKind::Docx:
      ceiling = 15000000;
      break;
    case FileKind::Xlsx:
      ceiling = 10000000;
      break;
  }
  if (f.size <= ceiling) return std::nullopt;
  return "it is " + megabytes_text(f.size, true) + "; REZ shows this kind of file up to " + megabytes_text(ceiling, false);
}

Result<std::pair<OpenHow, std::optional<std::string>>, OpenError> choose_how(OpenTarget t, const FileFacts& f) {
  using R = std::pair<OpenHow, std::optional<std::string>>;
  switch (t) {
    case OpenTarget::Rez:
      // An explicit request for a tab fails with the reason. The automatic target below hands the
      // same file to the system and keeps the reason in the plan.
      if (auto why = no_tab_reason(f)) return std::unexpected(err(415, *why));
      return R{OpenHow::Tab, std::nullopt};
    case OpenTarget::System:
      return R{OpenHow::System, std::nullopt};
    case OpenTarget::Reveal:
      return R{OpenHow::Reveal, std::nullopt};
    case OpenTarget::Auto:
      break;
  }
  // Must come before no_tab_reason, which has a reason for folders as well and would send them to
  // the system instead of revealing them.
  if (f.kind == FileKind::Folder) return R{OpenHow::Reveal, std::nullopt};
  if (auto why = no_tab_reason(f)) return R{OpenHow::System, why};
  return R{OpenHow::Tab, std::nullopt};
}

// Looks at the extension only, and covers folders too, since a folder can carry a listed one such
// as "app". Tabs and reveals do not ask, because they do not run the file.
std::optional<std::string> program_refusal(const fs::path& p, bool folder) {
  const std::string e = extension_lower(p);
  if (e.empty() || !one_of(e, kPrograms)) return std::nullopt;
  return "REZ does not start programs: a ." + e + " " + (folder ? "folder" : "file") + " runs when it is opened";
}

fs::path display_path(const fs::path& p) {
  const std::string t = text::lossy_utf8(p.string());
  const std::string simple = paths::simplify_verbatim(t);
  // The original path is returned when nothing was simplified, so bytes that are not valid UTF-8
  // survive; the lossy copy would have replaced them.
  return simple != t ? fs::path(simple) : p;
}

// Works through numbered steps and returns at the first failure, so their order fixes which error
// a caller sees when several apply. Everything after step 8 uses the resolved path. The disk is
// only read here, and the lookups for projects, worktrees and listed files come in through
// Surroundings, where an unset one is skipped or treated as finding nothing.
Result<OpenPlan, OpenError> decide(const Surroundings& s, const OpenBody& body) {
  // 1. The target.
  OpenTarget target = OpenTarget::Auto;
  if (auto t = trimmed(body.target)) {
    if (*t == "auto") target = OpenTarget::Auto;
    else if (*t == "rez") target = OpenTarget::Rez;
    else if (*t == "system") target = OpenTarget::System;
    else if (*t == "reveal") target = OpenTarget::Reveal;
    else return std::unexpected(err(400, "target '" + *t + "' is not one of auto, rez, system, reveal"));
  }
  // 2. The caller's working folder.
  std::optional<fs::path> cwd;
  if (auto c = trimmed(body.cwd)) {
    if (!fs::path(*c).is_absolute()) return std::unexpected(err(400, "cwd must be an absolute path"));
    // Resolved now because steps 5 and 11 join it to the path and compare it with resolved project
    // folders.
    cwd = canonical_or_same(*c);
  }
  const auto project_id = trimmed(body.projectId);
  const std::string worktree = trimmed(body.worktree).value_or("");
  // Two kinds of failure are kept apart: a lookup that returns an error gives 400, while one that
  // succeeds without a folder gives 404.
  auto folder_of = [&](const std::string& id) -> Result<fs::path, OpenError> {
    auto f = s.project_folder ? s.project_folder(id, worktree)
                              : Result<std::optional<fs::path>>(std::unexpected(Error{"no such project"}));
    if (!f) return std::unexpected(err(400, f.error().message));
    if (!*f) return std::unexpected(err(404, "no such project: " + id));
    return **f;
  };
  // 3. The project's folder as the base of a relative path.
  std::optional<fs::path> base;
  // The caller's folder wins as the base, so the project's folder is looked up here only without
  // one.
  if (!cwd && project_id) {
    auto f = folder_of(*project_id);
    if (!f) return std::unexpected(std::move(f.error()));
    base = *f;
  }
  // 4. The path text.
  const std::string raw(text::trim(body.path));
  // A NUL must be refused because system calls stop at it, and the path opened would be shorter
  // than the one checked.
  if (raw.empty() || raw.size() > 4096 || raw.find('\0') != std::string::npos)
    return std::unexpected(err(400, "path is not a path"));
  fs::path asked;
  // Only "~" and "~/..." mean the home folder; "~name/x" is taken as an ordinary relative path.
  if (raw == "~")
    asked = s.home;
  else if (raw.starts_with("~/"))
    asked = s.home / raw.substr(2);
  else
    asked = raw;
  // 5. Relative to the caller's folder, else the project's.
  if (!asked.is_absolute()) {
    if (cwd)
      asked = *cwd / asked;
    else if (base)
      asked = *base / asked;
    else
      return std::unexpected(err(400, "a relative path needs a cwd or a projectId to be relative to"));
  }
  // 6-8. Never a folder of keys or REZ's own, as asked or once resolved.
  if (auto why = protected_paths::hidden_settings_path(asked)) return std::unexpected(err(403, *why));
  std::error_code ec;
  // canonical needs the path to exist, so a missing file ends here with 404. It also removes links
  // and "..", which the component comparison in relative_inside depends on.
  const fs::path canon = fs::canonical(asked, ec);
  if (ec) return std::unexpected(err(404, asked.string() + ": " + ec.message()));
  if (auto why = protected_paths::hidden_settings_path(canon)) return std::unexpected(err(403, *why));
  // 9. A file or a folder.
  const auto st = fs::status(canon, ec);
  if (ec) return std::unexpected(err(404, canon.string() + ": " + ec.message()));
  const bool folder = fs::is_directory(st);
  // Devices, sockets and pipes stop here, before the steps that read contents and size.
  if (!folder && !fs::is_regular_file(st)) return std::unexpected(err(400, "path is not a regular file or a folder"));
  // 10. Kind and listing.
  OpenPlan plan;
  plan.path = canon;
  plan.kind = folder ? FileKind::Folder : kind_by_extension(canon);
  const bool listed = !folder && s.listed && s.listed(canon);
  // A listed file is taken as text without a look at its contents; only unlisted text is probed.
  if (plan.kind == FileKind::Text && !listed && has_nul_byte(canon)) plan.kind = FileKind::Binary;
  // 11. The project that holds it, and the linked worktree when one holds
  // it deeper than the project's folder.
  const auto worktrees_of = [&](const std::string& id) {
    return s.worktrees ? s.worktrees(id) : std::vector<fs::path>{};
  };
  if (project_id) {
    auto f = folder_of(*project_id);
    if (!f) return std::unexpected(std::move(f.error()));
    // A named project stays in the plan even when it does not hold the file. rel_path is then
    // empty, and the tab still has a project to belong to.
    plan.project_id = project_id;
    if (!worktree.empty()) {
      plan.rel_path = relative_inside(*f, canon);
      plan.worktree = worktree;
    } else {
      const fs::path d = canonical_or_same(*f);
      plan.rel_path = relative_inside(d, canon);
      auto w = worktree_match(worktrees_of(*project_id), canon);
      // A worktree replaces the project's folder only when that folder does not hold the file or
      // lies higher up. With the project at /w/app (depth 3) and a worktree at /w/app/wt/x (depth
      // 5), /w/app/wt/x/a.c becomes "a.c" in the worktree.
      if (w && (!plan.rel_path || w->depth > depth_of(d))) {
        plan.rel_path = std::move(w->rel_path);
        plan.worktree = std::move(w->worktree);
      }
    }
  } else if (s.projects) {
    auto listed_projects = s.projects();
    if (!listed_projects) return std::unexpected(err(500, listed_projects.error().message));
    auto all = std::move(*listed_projects);
    // Sorting by id settles ties: the loops below demand a strictly greater depth, so the first id
    // keeps its place.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t best = 0;
    for (const auto& [id, dir] : all) {
      const fs::path d = canonical_or_same(dir);
      // The deepest folder wins: with projects at /w and /w/app, the file /w/app/a.c goes to the
      // second as "a.c". Even "/" has depth 1, so a starting best of 0 shuts nothing out.
      if (auto rel = relative_inside(d, canon); rel && depth_of(d) > best) {
        best = depth_of(d);
        plan.project_id = id;
        plan.rel_path = rel;
      }
    }
    // The winner's worktrees only; without a winner, every project's, the
    // first in id order on equal depths. A strictly deeper worktree wins.
    const auto take_worktree = [&](const std::string& id) {
      auto w = worktree_match(worktrees_of(id), canon);
      // best still holds the depth of the winning project folder, or 0 without one, so one test
      // serves both uses of this lambda.
      if (!w || w->depth <= best) return;
      best = w->depth;
      plan.project_id = id;
      plan.rel_path = std::move(w->rel_path);
      plan.worktree = std::move(w->worktree);
    };
    if (plan.project_id) {
      take_worktree(*plan.project_id);
    } else {
      for (const auto& entry : all) take_worktree(entry.first);
    }
    // Nothing holds the file: the caller's own project, without a path in
    // it: the deepest project folder holding the caller's folder, else the
    // deepest linked worktree of any project holding it.
    if (!plan.project_id && cwd) {
      for (const auto& [id, dir] : all) {
        const fs::path d = canonical_or_same(dir);
        // The equality test is needed because relative_inside returns nothing when both paths are
        // the same folder.
        const bool holds = d == *cwd || relative_inside(d, *cwd);
        if (holds && depth_of(d) > best) {
          best = depth_of(d);
          plan.project_id = id;
        }
      }
      for (const auto& entry : all) {
        // A project without a worktree here was found by its own folder in the loop above, so
        // worktrees are not searched. Once a worktree has matched, both fields are set and the
        // search goes on for a deeper one.
        if (plan.project_id && !plan.worktree) break;
        for (const auto& w : worktrees_of(entry.first)) {
          std::error_code wec;
          const fs::path c = fs::canonical(w, wec);
          if (wec) continue;
          const bool holds = c == *cwd || relative_inside(c, *cwd);
          if (holds && depth_of(c) > best) {
            best = depth_of(c);
            plan.project_id = entry.first;
            plan.worktree = c.string();
          }
        }
      }
    }
  }
  // 12-16.
  FileFacts facts;
  // If the size cannot be read, file_size returns the largest value, which lies above every
  // ceiling, so kinds with a limit get no tab.
  facts.size = folder ? 0 : static_cast<std::uint64_t>(fs::file_size(canon, ec));
  facts.kind = plan.kind;
  // Both are needed: a named or guessed project without a relative path does not hold the file,
  // and the plan is marked outside.
  facts.in_project = plan.project_id && plan.rel_path;
  facts.listed = listed;
  auto how = choose_how(target, facts);
  if (!how) return std::unexpected(std::move(how.error()));
  plan.how = how->first;
  plan.reason = how->second;
  if (plan.how == OpenHow::System)
    if (auto why = program_refusal(canon, folder)) return std::unexpected(err(403, *why));
  // A tab has to belong to some project, whereas the system and reveal choices work without one.
  if (plan.how == OpenHow::Tab && !plan.project_id)
    return std::unexpected(err(400,
                               "this file is in no project: name the projectId whose tabs should show it "
                               "(REZ_PROJECT_ID in a REZ terminal)"));
  plan.outside = !facts.in_project;
  return plan;
}

// Returns a shared pointer copied under the lock, so an opener in use stays alive if set_opener
// replaces it meanwhile. The default is built on first use.
std::shared_ptr<FileOpener> opener() {
  {
    std::lock_guard lk(g_opener_mu);
    if (g_opener) return g_opener;
  }
  static const auto system = std::make_shared<SystemOpener>();
  return system;
}

// Passing null brings the system opener back.
void set_opener(std::shared_ptr<FileOpener> replacement) {
  std::lock_guard lk(g_opener_mu);
  g_opener = std::move(replacement);
}

// Picks the deepest worktree holding p, which must already be resolved. Worktrees that no longer
// resolve are passed over, and a worktree equal to p does not match because it leaves no relative
// path.
std::optional<WorktreeMatch> worktree_match(const std::vector<fs::path>& worktrees, const fs::path& p) {
  std::optional<WorktreeMatch> best;
  for (const auto& w : worktrees) {
    std::error_code ec;
    const fs::path c = fs::canonical(w, ec);
    if (ec) continue;
    auto rel = relative_inside(c, p);
    if (!rel) continue;
    const std::size_t depth = depth_of(c);
    if (!best || depth >= best->depth) best = WorktreeMatch{c.string(), std::move(*rel), depth};
  }
  return best;
}

namespace {
std::atomic<LinkedWorktrees> g_worktrees{nullptr};
}  // namespace

void set_linked_worktrees(LinkedWorktrees finder) { g_worktrees.store(finder); }
std::vector<fs::path> linked_worktrees(const fs::path& root, std::string_view id) {
  // Loaded once into a local, so the pointer tested is the one called even if the hook is changed
  // in between. listed_text does the same, and without a hook answers false.
  auto f = g_worktrees.load();
  return f ? f(root, id) : std::vector<fs::path>{};
}

void set_listed_text(ListedText listed) { g_listed.store(listed); }
bool listed_text(const fs::path& p) {
  auto f = g_listed.load();
  return f && f(p);
}

// Most absent values are sent as an empty Value so their keys stay present, but reason and
// requestId are left out altogether. Worktree and relPath are filled only together with a project.
json::Object answer_of(const OpenPlan& plan, std::optional<bool> delivered, const std::optional<std::string>& request_id) {
  auto opt = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); };
  json::Object o;
  o.push_back("ok", true);
  o.push_back("how", std::string(how_name(plan.how)));
  o.push_back("kind", std::string(kind_name(plan.kind)));
  o.push_back("path", display_path(plan.path).string());
  o.push_back("projectId", opt(plan.project_id));
  o.push_back("worktree", plan.project_id ? opt(plan.worktree) : json::Value());
  o.push_back("relPath", plan.project_id ? opt(plan.rel_path) : json::Value());
  o.push_back("outside", plan.outside);
  o.push_back("delivered", delivered ? json::Value(*delivered) : json::Value());
  if (plan.reason) o.push_back("reason", *plan.reason);
  if (request_id) o.push_back("requestId", *request_id);
  return o;
}

json::Value tab_envelope(const OpenPlan& plan, const OpenBody& body, const std::string& request_id) {
  auto opt = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); };
  json::Object spec;
  spec.push_back("kind", "file");
  // With a relative path the tab names the file inside its project or worktree. Otherwise it gets
  // the full display path and is marked read-only in the next field.
  spec.push_back("path", plan.rel_path ? *plan.rel_path : display_path(plan.path).string());
  spec.push_back("readOnly", plan.rel_path ? json::Value() : json::Value(true));
  spec.push_back("worktree", opt(plan.worktree));
  spec.push_back("focus", body.focus ? json::Value(*body.focus) : json::Value());
  spec.push_back("group", json::Value());
  spec.push_back("scope", json::Value());
  if (body.line) spec.push_back("line", static_cast<std::uint64_t>(*body.line));
  json::Object o;
  o.push_back("projectId", opt(plan.project_id));
  o.push_back("worktree", opt(plan.worktree));
  o.push_back("spec", std::move(spec));
  o.push_back("requestId", request_id);
  return json::Value(std::move(o));
}

}  // namespace rez::open_file

REZ_JSON_RECORD(rez::open_file::OpenBody);
