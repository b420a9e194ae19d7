/*
 * Puts a recipe's files and packages into a repository and takes away what the previous sign-in
 * left there. The recipe's files are first resolved into a plan, then each is written, left as
 * identical or reported as a conflict, by comparing the bytes on disk with the recipe and with the
 * recorded hash. Removal follows the writes, then the pubspec edit, then the warnings, which are
 * worded from the lists the earlier steps filled. A failing write ends the run with an error.
 */
#include "providers/project_auth/apply.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "base/filesys/regular_file.hpp"
#include "base/json/record.hpp"
#include "store/digest/digest.hpp"

namespace rez::project_auth {

namespace fs = std::filesystem;

const json::Record<ApplyResult>& ApplyResult::json_record() {
  using R = ApplyResult;
  static const auto r = json::record<R>(
      "ApplyResult", json::field("written", &R::written).defaulted(), json::field("identical", &R::identical).defaulted(),
      json::field("conflicts", &R::conflicts).defaulted(), json::field("dependencies", &R::dependencies).defaulted(),
      json::field("removed", &R::removed).defaulted(), json::field("kept", &R::kept).defaulted(),
      json::field("warnings", &R::warnings).defaulted());
  return r;
}

namespace {

// 16 << 20 is 16,777,216 bytes, or 16 MiB.
constexpr std::uint64_t kFileLimit = 16u << 20;

std::optional<std::string> read_file(const fs::path& p) {
  auto r = filesys::read_regular(p, kFileLimit, true);
  return std::move(r.bytes);
}

// Writes the bytes in place, never through a link in the file's own place.
Status write_file(const fs::path& p, std::string_view bytes) {
  const auto failed = [&](int e) { return fail("write " + p.string() + ": " + std::strerror(e)); };
  // O_NOFOLLOW makes the open fail when the last part of the path is a link; it does not look at
  // the folders above. The mode 0644 matters only when the file is created.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return failed(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal interrupted the call before any byte was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may set errno itself.
      const int e = errno;
      ::close(fd);
      return failed(e);
    }
    // A write may take fewer bytes than asked; the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return failed(errno);
  return {};
}

Status make_parent(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return fail("create " + p.parent_path().string() + ": " + ec.message());
  return {};
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// Removes emptied folders from `from` upward, never the repository folder.
void remove_empty_upward(const fs::path& repo, fs::path from) {
  const fs::path top = repo.lexically_normal();
  while (true) {
    const fs::path at = from.lexically_normal();
    if (at == top) return;
    // A path that is not below the repository has a relative form that is empty or starts with
    // "..", and the climb ends there.
    const auto rel = at.lexically_relative(top);
    if (rel.empty() || *rel.begin() == "..") return;
    // rmdir refuses a folder that still has entries, and that ends the climb: after the last file
    // of lib/data/services goes, services and data are removed, but lib stays if it holds anything
    // else.
    if (::rmdir(at.c_str()) != 0) return;
    from = at.parent_path();
  }
}

// An empty line counts as blank too, since all_of holds for an empty range.
bool is_blank(std::string_view l) {
  return std::all_of(l.begin(), l.end(), [](char c) { return c == ' ' || c == '\t'; });
}
std::string_view trim_left(std::string_view l) {
  while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
  return l;
}
std::string_view trim_right(std::string_view l) {
  while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
  return l;
}

}  // namespace

// Works on lines, not on parsed YAML: it finds the section's header and end, picks the place after
// the last entry, and inserts the packages whose names are not yet there. Comments and the other
// entries keep their place.
PubspecEdit add_dependencies(std::string_view text, const std::map<std::string, std::string>& packages) {
  PubspecEdit edit;
  const bool crlf = text.find("\r\n") != std::string_view::npos;
  const bool final_break = !text.empty() && text.back() == '\n';
  std::vector<std::string> lines;
  {
    std::string_view rest = text;
    // The final line break is taken off before the split and put back at the end; otherwise "a\n"
    // would give an extra empty line after "a".
    if (final_break) rest.remove_suffix(1);
    if (final_break && !rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
    while (true) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.emplace_back(line);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    // The loop yields one empty line for an empty text; dropping it leaves no lines, so the text
    // is reported as having no section.
    if (text.empty()) lines.clear();
  }
  std::size_t header = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (trim_right(lines[i]) == "dependencies:") {
      header = i;
      break;
    }
  if (header == lines.size()) {
    edit.warning = "pubspec.yaml has no dependencies: section, so add the packages the recipe names yourself";
    return edit;
  }
  // The section runs to the first line that is not empty and starts with something other than a
  // space or "#", such as the next top-level key.
  std::size_t end = header + 1;
  while (end < lines.size() && (lines[end].empty() || lines[end][0] == ' ' || lines[end][0] == '#')) ++end;
  std::size_t insert = end;
  // Steps back over blank lines and comments, so new entries follow the last real one. With the
  // header at index 1, entries at 2 to 4, a blank line at 5, a comment at 6 and the next key at 7,
  // end is 7 and insert is 5.
  while (insert > header + 1 && (is_blank(lines[insert - 1]) || trim_left(lines[insert - 1]).starts_with("#")))
    --insert;
  std::vector<std::string> prepared;
  for (const auto& [name, constraint] : packages) {
    const std::string key = name + ":";
    // Listed means at exactly two spaces; deeper lines belong to another entry. The colon in the
    // key keeps "firebase_auth" from matching "firebase_auth_web:". The version is not compared,
    // so the person's own constraint stays.
    const bool listed = std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(header + 1),
                                    lines.begin() + static_cast<std::ptrdiff_t>(end), [&](const std::string& l) {
                                      return l.starts_with("  ") && !l.starts_with("   ") &&
                                             trim_left(l).starts_with(key);
                                    });
    if (listed) continue;
    prepared.push_back("  " + name + ": " + constraint);
    edit.added.push_back(name + " " + constraint);
  }
  // With nothing to add, text stays none and the caller does not write the file.
  if (prepared.empty()) return edit;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert), prepared.begin(), prepared.end());
  const std::string sep = crlf ? "\r\n" : "\n";
  std::string out = joined(lines, sep);
  if (final_break) out += sep;
  edit.text = std::move(out);
  return edit;
}

Result<Applied> apply_recipe(const fs::path& repo, const Recipe& recipe,
                                          const std::optional<AuthRecord>& previous) {
  // Destination to hash of what the previous sign-in wrote; this is the proof of ownership used
  // below.
  std::map<std::string, std::string, std::less<>> recorded;
  if (previous)
    for (const auto& f : previous->files) recorded.emplace(f.dest, f.sha256);

  // Plan: every file's content and place, before anything is written.
  struct Planned {
    const RecipeFile* file;
    std::string_view content;
    fs::path path;
  };
  // The entries point into recipe.files, which outlives the plan.
  std::vector<Planned> plan;
  for (const auto& f : recipe.files) {
    auto content = recipe_file(recipe.id, f.src);
    if (!content) return fail("recipe '" + recipe.id + "' lacks " + f.src);
    auto path = safe_join(repo, f.dest);
    if (!path) return std::unexpected(path.error());
    plan.push_back({&f, *content, std::move(*path)});
  }

  Applied out;
  ApplyResult& r = out.result;
  for (const auto& p : plan) {
    const std::string& dest = p.file->dest;
    const auto old = recorded.find(dest);
    auto bytes = read_file(p.path);
    if (!bytes) {
      if (auto made = make_parent(p.path); !made) return std::unexpected(made.error());
      if (auto w = write_file(p.path, p.content); !w) return std::unexpected(w.error());
      out.files.push_back({dest, store::digest::sha256_hex(p.content)});
      r.written.push_back(dest);
    } else if (*bytes != p.content) {
      // The bytes are still those the previous sign-in wrote, so they may be replaced by the new
      // content.
      if (old != recorded.end() && store::digest::sha256_hex(*bytes) == old->second) {
        if (auto w = write_file(p.path, p.content); !w) return std::unexpected(w.error());
        out.files.push_back({dest, store::digest::sha256_hex(p.content)});
        r.written.push_back(dest);
      } else {
        // Not added to out.files: the new sign-in does not own it, so a later switch will not
        // remove it.
        r.conflicts.push_back(dest);
      }
    } else {
      // A file that already had this content stays owned only if it was recorded before; one that
      // came from elsewhere is reported but not claimed.
      if (old != recorded.end()) out.files.push_back({dest, store::digest::sha256_hex(p.content)});
      r.identical.push_back(dest);
    }
  }

  // Removal of what the previous sign-in wrote and nobody touched since.
  const Recipe* before = previous && previous->recipe ? find_recipe(*previous->recipe) : nullptr;
  if (previous && before) {
    // A file must be named by both the record and the previous recipe to be removed; a path that
    // stands only in the record is left alone.
    std::set<std::string, std::less<>> candidates;
    for (const auto& f : before->files) candidates.insert(f.dest);
    for (const auto& f : previous->files) {
      // Destinations that the new recipe has too were settled in the loop above.
      const bool rewritten = std::any_of(recipe.files.begin(), recipe.files.end(),
                                         [&](const RecipeFile& n) { return n.dest == f.dest; });
      if (rewritten || !candidates.contains(f.dest)) continue;
      auto path = safe_join(repo, f.dest);
      if (!path) continue;
      auto bytes = read_file(*path);
      if (!bytes) continue;
      // Edited since it was written, so it stays and is named in a warning.
      if (store::digest::sha256_hex(*bytes) != f.sha256) {
        r.kept.push_back(f.dest);
        continue;
      }
      // A file that cannot be removed does not fail the apply; it is just not listed as removed.
      if (::unlink(path->c_str()) != 0) continue;
      r.removed.push_back(f.dest);
      remove_empty_upward(repo, path->parent_path());
    }
  }

  // Packages.
  if (recipe.pubspec && !recipe.pubspec->dependencies.empty()) {
    const fs::path pubspec = repo / "pubspec.yaml";
    auto text = read_file(pubspec);
    if (!text) {
      r.warnings.push_back("there is no pubspec.yaml here, so add the packages the recipe names yourself");
    } else {
      auto edit = add_dependencies(*text, recipe.pubspec->dependencies);
      if (edit.warning) r.warnings.push_back(*edit.warning);
      if (edit.text)
        if (auto w = write_file(pubspec, *edit.text); !w) return std::unexpected(w.error());
      r.dependencies = std::move(edit.added);
    }
  }

  // Warnings.
  if (before && before->id != recipe.id && before->pubspec) {
    std::vector<std::string> left;
    for (const auto& [name, _] : before->pubspec->dependencies)
      if (!recipe.pubspec || !recipe.pubspec->dependencies.contains(name)) left.push_back(name);
    if (!left.empty()) {
      const char* it = left.size() == 1 ? "it" : "them";
      r.warnings.push_back("pubspec.yaml still lists " + joined(left, ", ") + " from the previous sign-in; remove " +
                           it + " if nothing uses " + it);
    }
  }
  if (!r.conflicts.empty())
    r.warnings.push_back(std::to_string(r.conflicts.size()) + " already exist with other content and were left alone: " +
                         joined(r.conflicts, ", "));
  if (!r.kept.empty())
    r.warnings.push_back(std::to_string(r.kept.size()) + " files of the previous sign-in were edited and are still there: " +
                         joined(r.kept, ", "));
  return out;
}

}  // namespace rez::project_auth

REZ_JSON_RECORD(rez::project_auth::ApplyResult);
