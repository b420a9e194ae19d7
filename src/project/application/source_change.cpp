// Linking and unlinking an application's own sources, and the checks a
// folder or GitHub name passes first.
#include "project/application/source_change.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "base/env/env.hpp"
#include "base/random/random.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "project/application/application.hpp"
#include "project/application/sources.hpp"
#include "project/project_store/project.hpp"
#include "service/bus/bus.hpp"

namespace rez::application {

namespace fs = std::filesystem;

namespace {

// Whole path parts: `inner` is `outer` or lies below it.
bool source_change_within(const fs::path& inner, const fs::path& outer) {
  // Compares the two paths part by part from the front, so /a/bc is not within /a/b although its
  // text starts the same way. Equal paths count as within.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    // When inner runs out first it lies above outer, and the end must be tested before the part is
    // read.
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Takes HOME, then USERPROFILE when HOME is unset or empty. With neither there is no home, and
// check_folder_allowed skips its two home tests.
std::optional<fs::path> source_change_home() {
  auto h = env::text("HOME");
  if (!h || h->empty()) h = env::text("USERPROFILE");
  if (!h || h->empty()) return std::nullopt;
  std::error_code ec;
  // Links are resolved because the home is compared with canonical folders; a home reached through
  // a link would otherwise match none of them.
  fs::path c = fs::weakly_canonical(fs::path(*h), ec);
  return ec ? fs::path(*h).lexically_normal() : c;
}

// Gives "s" and eight hex digits: the bytes 0a 1b 2c 3d become s0a1b2c3d. Uniqueness is not
// checked here; validate_marker refuses a second source with the same id in one application.
std::string source_change_new_id() {
  std::array<std::uint8_t, 4> b{};
  if (!random::random_bytes(b)) {
    const auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
    // Without random bytes the lowest 32 bits of the clock count are used, byte i taking the eight
    // bits from 8 * i up.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(ns >> (8 * i));
  }
  // One letter, eight digits and the closing zero fill the ten bytes exactly.
  char out[10];
  std::snprintf(out, sizeof out, "s%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
  return out;
}

std::string_view source_change_kind_word(project::SourceKind k) {
  return k == project::SourceKind::Github ? "github" : "folder";
}

}  // namespace

// Returns the end of a sentence that check_folder_source puts after the path, or nothing when the
// folder may be used. Parts are compared as written, so the path has to be canonical already.
std::optional<std::string> check_folder_allowed(const fs::path& canonical) {
  const std::string too_wide = "is too wide to scan as one application";
  if (canonical == canonical.root_path() || !canonical.has_relative_path()) return too_wide;
  const auto home = source_change_home();
  // Refuses the home folder and whatever lies above it. With the home /home/u this stops /home/u
  // and /home, while /home/u/src goes on to the later tests.
  if (home && source_change_within(*home, canonical)) return too_wide;
  // These match only as the whole path: /var is refused here, /var/www is not.
  static const char* const wide[] = {"/etc",  "/usr",   "/bin",    "/sbin",   "/lib",  "/lib64",  "/var",
                                     "/proc", "/sys",   "/dev",    "/boot",   "/root", "/home",   "/tmp",
                                     "/opt",  "/srv",   "/mnt",    "/media",  "/Users", "/System", "/Library",
                                     "/Applications", "/private", "/Volumes"};
  for (const char* w : wide)
    if (canonical == fs::path(w)) return too_wide;
  std::string lower = text::ascii_lower(canonical.generic_string());
  // With case and slashes evened out, C:\Windows\System32 reads c:/windows/system32 and is found
  // by ":/windows/". The closing slash in that search keeps a folder such as C:\WindowsApps from
  // matching.
  for (char& c : lower)
    if (c == '\\') c = '/';
  if (lower.ends_with(":/windows") || lower.find(":/windows/") != std::string::npos)
    return std::string("is a system folder");
  // Here everything below these folders is refused too, so /etc/nginx stops at this test while
  // /etc itself was already too wide.
  for (const char* sys : {"/etc", "/root", "/proc", "/sys", "/dev"})
    if (source_change_within(canonical, fs::path(sys))) return std::string("is a system folder");
  if (home && source_change_within(canonical, *home)) {
    const fs::path below = canonical.lexically_relative(*home);
    if (!below.empty()) {
      static const char* const keys[] = {".ssh",    ".aws",   ".gnupg", ".kube",    ".docker",         ".azure",
                                         ".config", ".local", ".cache", ".mozilla", ".password-store", ".1password"};
      // Only the first part below the home is compared: /home/u/.config/app gives .config. The
      // home itself cannot get here, since it was refused above.
      const std::string first = below.begin()->string();
      for (const char* k : keys)
        if (first == k) return std::string("holds keys or settings");
    }
  }
  return std::nullopt;
}

// Each test relies on the one before it. The text must be absolute before it is resolved, because
// a relative one would resolve against the process's working folder, and it must be resolved
// before check_folder_allowed, so that a link is judged by the folder it leads to.
Result<std::string> check_folder_source(std::string_view given) {
  const std::string t(text::trim(given));
  if (t.empty() || t.find('\0') != std::string::npos) return fail("a folder path is required");
  if (!fs::path(t).is_absolute()) return fail("the folder must be an absolute path, not '" + t + "'");
  std::error_code ec;
  const fs::path c = fs::canonical(fs::path(t), ec);
  if (ec) return fail("there is no folder at " + t + " (" + ec.message() + ")");
  if (!fs::is_directory(c, ec)) return fail(c.string() + " is not a folder");
  if (auto why = check_folder_allowed(c)) return fail(c.string() + " " + *why + ": choose the folder of the project itself");
  return c.string();
}

// Looks for an already linked path and adds the new one inside a single edit_maybe callback. It
// does not run check_folder_source; the path is compared and stored as given, so another spelling
// of a linked folder counts as a new source.
Result<project::AppSource> add_source(const fs::path& root, std::string_view application_id, const NewSource& source) {
  auto there = project::exists(root, application_id);
  if (!there) return std::unexpected(there.error());
  if (!*there) return fail("no such project: " + std::string(application_id));
  std::optional<project::AppSource> stored;
  bool changed = false;
  auto saved = project::edit_maybe(root, application_id, "application_source_added",
                                   [&](project::Project& p) -> Result<project::Edit> {
    if (!p.meta.application || !p.meta.application->enabled)
      return fail("'" + std::string(application_id) + "' is not an application: make it one first");
    // Changes go to a copy, so a refusal by validate_marker leaves the project's mark as it was.
    ApplicationMeta w = *p.meta.application;
    for (const auto& s : w.sources)
      if (s.path == source.path) stored = s;
    if (!stored) {
      project::AppSource s;
      s.id = source_change_new_id();
      s.kind = source.kind;
      s.path = source.path;
      s.full_name = source.full_name;
      s.label = source.label;
      s.job_id = source.job_id;
      s.added_at = time::now_rfc3339();
      w.sources.push_back(s);
      // Run with the new source already in the list, so with 24 linked the 25th is refused here.
      if (auto ok = validate_marker(w); !ok) return std::unexpected(ok.error());
      stored = std::move(s);
      changed = true;
      p.meta.application = std::move(w);
    }
    // Built from the stored source, so a repeated link carries the id it got the first time.
    json::Object args;
    args.push_back("source", stored->id);
    args.push_back("kind", std::string(source_change_kind_word(stored->kind)));
    args.push_back("path", stored->path);
    return project::Edit{json::Value(std::move(args)), changed, true};
  });
  if (!saved) return std::unexpected(saved.error());
  // A folder that was already linked changes nothing, so no one is told.
  if (changed) bus::publish_projects_changed();
  if (!stored) return fail("source not added");
  return std::move(*stored);
}

// A project without a mark and a mark without that source give the same message.
Status remove_source(const fs::path& root, std::string_view application_id, std::string_view source_id) {
  auto there = project::exists(root, application_id);
  if (!there) return std::unexpected(there.error());
  if (!*there) return fail("no such project: " + std::string(application_id));
  auto saved = project::edit_maybe(root, application_id, "application_source_removed",
                                   [&](project::Project& p) -> Result<project::Edit> {
    const std::string missing = "no such source: " + std::string(source_id);
    if (!p.meta.application) return fail(missing);
    ApplicationMeta w = *p.meta.application;
    const auto before = w.sources.size();
    std::erase_if(w.sources, [&](const project::AppSource& s) { return s.id == source_id; });
    // An unchanged count means that nothing was erased, so the edit fails instead of journaling an
    // unlink that did not happen.
    if (w.sources.size() == before) return fail(missing);
    if (auto ok = validate_marker(w); !ok) return std::unexpected(ok.error());
    // A mark that held nothing but this source now equals the default and is dropped; anything
    // else still set on it keeps it.
    if (marker_is_empty(w))
      p.meta.application.reset();
    else
      p.meta.application = std::move(w);
    json::Object args;
    args.push_back("source", std::string(source_id));
    return project::Edit{json::Value(std::move(args)), true, true};
  });
  if (!saved) return std::unexpected(saved.error());
  // Needs no changed flag, since a successful edit here has erased a source.
  bus::publish_projects_changed();
  return {};
}

// An error means the project could not be read, and an empty optional that it has no such source.
// GitHub treats names without regard to case, so O/R finds a source stored as o/r.
Result<std::optional<project::AppSource>> find_github_source(const fs::path& root, std::string_view application_id,
                                                             std::string_view full_name) {
  auto p = project::get(root, application_id);
  if (!p) return std::unexpected(p.error());
  if (p->meta.application)
    for (const auto& s : p->meta.application->sources)
      if (s.kind == project::SourceKind::Github && s.full_name && text::ascii_iequals(*s.full_name, full_name))
        return std::optional<project::AppSource>(s);
  return std::optional<project::AppSource>();
}

// An early answer only: the list may grow before add_source runs, which tests the limit again on
// the document it edits.
Status check_source_room(const fs::path& root, std::string_view application_id) {
  auto p = project::get(root, application_id);
  if (!p) return std::unexpected(p.error());
  if (p->meta.application && p->meta.application->sources.size() >= kMaxLinkedSources)
    return fail("an application has at most " + std::to_string(kMaxLinkedSources) + " linked sources: unlink one first");
  return {};
}

// A member of another application is still listed, because only membership in the asked one rules
// a project out.
std::vector<std::string> addable(std::span<const project::Meta> metas, std::string_view application_id) {
  std::vector<std::string> out;
  const Projects ps(metas);
  for (const auto& m : metas) {
    if (m.archived || ps.table().is_application(m.id)) continue;
    const auto in = ps.table().membership(m.id);
    if (in && in->application_id == application_id) continue;
    out.push_back(m.id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace rez::application

namespace rez::application {

bool path_allowed(std::span<const EffectiveSource> sources, const fs::path& file) {
  std::error_code ec;
  // Resolving links and ".." first means that a link inside a source folder is judged by where it
  // points.
  const fs::path real = fs::canonical(file, ec);
  if (ec) return false;
  // One matching source is enough; a source that is absent or does not resolve is skipped and the
  // next one tried.
  for (const auto& s : sources) {
    if (!s.exists) continue;
    const fs::path folder = fs::canonical(fs::path(s.path), ec);
    if (ec) continue;
    if (!source_change_within(real, folder)) continue;
    if (s.scope.empty()) return true;
    for (const auto& scope : s.scope) {
      // Folds "." and ".." in the scope as text, without following links below the folder.
      const fs::path joined = (folder / scope).lexically_normal();
      // The second test also passes a folder above the scope: with scope a/b, both a and a/b/c
      // pass.
      if (source_change_within(real, joined) || source_change_within(joined, real)) return true;
    }
  }
  return false;
}

}  // namespace rez::application
