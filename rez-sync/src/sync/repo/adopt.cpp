/*
 * Turns a project folder into a git data repository in steps that can be repeated, and does so for
 * many folders in parallel. adopt first rules out folders it must not touch, then takes the sync
 * lock, creates or examines the repository, writes the store's git files, brings the local
 * configuration in line and makes a first commit if there is none. One listing of the
 * configuration decides both whether the folder is already marked as data and which settings still
 * need writing. The ownership test has to come before the first write into an existing repository,
 * and the git files before the first commit.
 */
#include "sync/repo/adopt.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include "base/env/env.hpp"
#include "base/filesys/filesys.hpp"
#include "base/filesys/replace.hpp"
#include "base/text/text.hpp"
#include "store/gitfiles/gitfiles.hpp"
#include "sync/repo/checkpoint.hpp"
#include "sync/repo/provenance.hpp"
#include "sync/synclock/synclock.hpp"

namespace rez::sync::repo {

namespace fs = std::filesystem;
using git::GitCall;
using git::GitError;

namespace {

// Gives failures found here, rather than by git, the same error type as git's own, so callers
// handle a single kind.
GitError adopt_error(std::string message) {
  return GitError{"adopt", std::move(message), std::nullopt, git::GitFailureKind::Local};
}

// Follows symbolic links; an error such as a missing path or a refused folder counts as no file
// instead of throwing.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Builds milliseconds, a fixed 0000 and the device id, joined by dashes: 1700000000000 ms on
// device 1a2b3c4d gives 1700000000000-0000-1a2b3c4d. Padding to 13 digits keeps text order equal
// to time order, and a clock before 1970 counts as 0.
std::string wall_stamp(const std::string& device) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string digits = std::to_string(ms < 0 ? 0 : ms);
  if (digits.size() < 13) digits.insert(0, 13 - digits.size(), '0');
  return digits + "-0000-" + device;
}


// A value as a config line carries it: quoted whenever git would otherwise
// change it (white space at an end or other than a blank, a comment
// character), with git's escapes for the characters it reads back.
std::string config_value(std::string_view v) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  bool quote = !v.empty() && (space(v.front()) || space(v.back()));
  for (char c : v)
    if (c == ';' || c == '#' || (c != ' ' && space(c))) quote = true;
  std::string out = quote ? "\"" : "";
  for (char c : v) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '"':
      case '\\': out += '\\'; out += c; break;
      default: out += c;
    }
  }
  if (quote) out += '"';
  return out;
}

// "[section]" or "[section \"sub\"]" and the variable name of a dotted key.
std::pair<std::string, std::string> config_header(std::string_view key) {
  const auto first = key.find('.');
  const auto last = key.rfind('.');
  std::string header = "[" + std::string(key.substr(0, first));
  if (last != first) {
    header += " \"";
    for (char c : key.substr(first + 1, last - first - 1)) {
      if (c == '"' || c == '\\') header += '\\';
      header += c;
    }
    header += '"';
  }
  header += "]";
  return {header, std::string(key.substr(last + 1))};
}

// Adds settings the repository's config does not hold at all, in one
// whole-file write: the file as it is, then a section per run of keys that
// share one, taken through git's own lock file (config.lock, made
// exclusively) and renamed over the config, so a git writer and this one
// never interleave. False when the file cannot be read or replaced;
// nothing is changed then.
bool append_local_config(const fs::path& git_dir, const std::vector<std::pair<std::string, std::string>>& add) {
  const fs::path file = git_dir / "config";
  std::string text;
  {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return false;
    text = ss.str();
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  // A last line ending in an odd run of backslashes continues onto the next
  // one: an empty line ends it, so the value stays as git read it.
  std::size_t slashes = 0;
  for (std::size_t i = text.size() - 1; i > 0 && text[i - 1] == '\\'; --i) ++slashes;
  if (slashes % 2 == 1) text += '\n';
  // Only neighbouring keys share a header: rez.kind, rez.project and rez.device go under one
  // [rez]. A section that is already in the file, or that comes back later in the list, is simply
  // opened again, which git reads as one section.
  std::string current_header;
  for (const auto& [key, value] : add) {
    const auto [header, name] = config_header(key);
    if (header != current_header) {
      text += header + "\n";
      current_header = header;
    }
    text += "\t" + name + " = " + config_value(value) + "\n";
  }
  // The replacement takes over the old file's permission bits; if they cannot be read, the stage
  // options keep their default mode.
  struct stat st {};
  filesys::StageOptions o;
  if (filesys::current().stat(file, st) == 0) o.mode = st.st_mode & 07777;
  fs::path lock = file;
  lock += ".lock";
  return filesys::replace(lock, file, text, o).has_value();
}


// What adoption needs of an existing history, from one "cat-file --batch":
// HEAD's commit, whether HEAD holds rez.json, and HEAD's .gitattributes.
struct HeadProbe {
  std::optional<std::string> commit;
  bool has_rez_json = false;
  std::optional<std::string> attributes;
};

// Asks for three objects in one git process. The answers come back in the order of the questions,
// so the calls to next below must keep that order. An object git cannot find is an empty member,
// not an error; only a failed git run is an error.
Result<HeadProbe, GitError> head_probe(const GitCall& call) {
  auto out = git::exec_checked(call, {"cat-file", "--batch"}, "HEAD^{commit}\nHEAD:rez.json\nHEAD:.gitattributes\n");
  if (!out) return std::unexpected(out.error());
  std::string_view rest = out->stdout_bytes;
  // Each answer: "<id> <type> <size>\n<bytes>\n", or "<name> missing\n" (or "ambiguous").
  auto next = [&]() -> std::optional<std::pair<std::string, std::string>> {
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    const std::string_view header = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    const auto s1 = header.find(' ');
    const auto s2 = s1 == std::string_view::npos ? s1 : header.find(' ', s1 + 1);
    if (s2 == std::string_view::npos) return std::nullopt;
    std::uint64_t size = 0;
    for (char c : header.substr(s2 + 1)) {
      // The bound is tested before each multiplication, so a long run of digits is refused well
      // before the 64-bit size could overflow.
      if (c < '0' || c > '9' || size > (1ull << 40)) return std::nullopt;
      size = size * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The extra 1 is the newline git puts after the object's bytes. With a truncated answer the
    // rest is dropped, so later calls find nothing instead of reading content as a header.
    if (size + 1 > rest.size()) {
      rest = {};
      return std::nullopt;
    }
    std::pair<std::string, std::string> found{std::string(header.substr(0, s1)), std::string(rest.substr(0, size))};
    rest.remove_prefix(size + 1);
    return found;
  };
  HeadProbe p;
  if (auto c = next()) p.commit = c->first;
  // Without a commit the two path questions have no tree to look in, so their answers are not
  // read.
  if (!p.commit) return p;
  // Only its presence matters, but the call also moves past the content of rez.json to the answer
  // for .gitattributes.
  p.has_rez_json = next().has_value();
  if (auto g = next()) p.attributes = std::move(g->second);
  return p;
}

}  // namespace

std::string_view skip_name(AdoptSkip s) {
  switch (s) {
    case AdoptSkip::NotV2: return "NotV2";
    case AdoptSkip::ForeignRepo: return "ForeignRepo";
    case AdoptSkip::GitFile: return "GitFile";
  }
  // Reached only by a value outside the enum, since the switch handles each enumerator.
  return "NotV2";
}

// The program path is quoted for the shell because it may hold blanks; mode and device are not, so
// callers must pass plain words. With /opt/rez-merge, record and 1a2b3c4d the result is
// '/opt/rez-merge' record --device 1a2b3c4d %O %A %B %P, where git fills in the base, ours and
// theirs files and the path.
std::string driver_command(const fs::path& program, std::string_view mode, std::string_view device) {
  return text::single_quote(text::lossy_utf8(program.string())) + " " + std::string(mode) + " --device " +
         std::string(device) + " %O %A %B %P";
}

// The order has a use: keys of one section stand next to each other, so append_local_config writes
// one header for them. Both driver commands carry the device id, so a changed device or program
// path makes them differ from the stored values and adopt rewrites them.
std::vector<std::pair<std::string, std::string>> desired_config(const std::string& project,
                                                                const SyncIdentity& identity,
                                                                const fs::path& program) {
  return {
      {"rez.kind", "data"},
      {"rez.project", project},
      {"rez.device", identity.device},
      {"merge.rez-record.name", "REZ record (Markdown with front matter)"},
      {"merge.rez-record.driver", driver_command(program, "record", identity.device)},
      {"merge.rez-json.name", "REZ JSON"},
      {"merge.rez-json.driver", driver_command(program, "json", identity.device)},
      {"merge.renames", "false"},
      {"diff.renames", "false"},
      {"core.autocrlf", "false"},
      {"core.safecrlf", "false"},
      {"core.quotepath", "false"},
      {"core.longpaths", "true"},
      {"core.precomposeunicode", "true"},
      {"commit.gpgsign", "false"},
      {"tag.gpgsign", "false"},
      {"gc.autoDetach", "false"},
      {"user.name", author_name(identity.person, identity.device)},
      {"user.email", author_email(identity.device)},
  };
}

// With -z each entry is the key, a newline and the value, ended by a NUL, so values may themselves
// hold newlines and only the first one separates. A key that stands several times keeps its last
// value, the one git itself uses for a single-valued setting.
std::map<std::string, std::string> local_config(const GitCall& repo) {
  std::map<std::string, std::string> map;
  auto out = git::exec(repo, {"config", "--local", "-z", "--list"});
  if (!out || out->code != 0) return map;
  const std::string& s = out->stdout_bytes;
  std::size_t start = 0;
  while (start < s.size()) {
    auto end = s.find('\0', start);
    if (end == std::string::npos) end = s.size();
    const std::string piece = text::lossy_utf8(std::string_view(s).substr(start, end - start));
    start = end + 1;
    const auto nl = piece.find('\n');
    // A key written without an equals sign has no newline in the listing; it is passed over and so
    // counts as absent.
    if (piece.empty() || nl == std::string::npos) continue;
    map[text::ascii_lower(piece.substr(0, nl))] = piece.substr(nl + 1);
  }
  return map;
}

// The folder test comes first, so a .git file is refused without starting git. A failed git call
// also gives false.
bool is_data_repo(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder / ".git", ec)) return false;
  auto kind = git::exec_text(GitCall(folder), {"config", "--local", "--get", "rez.kind"});
  return kind && *kind == "data";
}

// A REZ_MERGE_DRIVER that names no regular file is passed over, and the search goes on beside the
// program.
std::optional<fs::path> find_merge_driver() {
  if (auto given = env::given("REZ_MERGE_DRIVER"); given && regular_file(*given)) return fs::path(*given);
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  fs::path dir = self.parent_path();
  // Two rounds: a program at /opt/rez/bin/rez looks in /opt/rez/bin and then /opt/rez. The break
  // stops at the filesystem root, whose parent is itself.
  for (int i = 0; i < 2; ++i) {
    if (regular_file(dir / "rez-merge")) return dir / "rez-merge";
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

// A skipped folder is a successful result with skipped set; errors are for git, lock and write
// failures. Steps completed before an error are not undone, and a later run picks up from what it
// finds on disk.
Result<Adoption, GitError> adopt(const fs::path& folder, const std::string& project, const SyncIdentity& identity,
                                 const fs::path& driver, const runner::ProvenanceLookup& attribution) {
  if (auto v = git::version(); !v) return std::unexpected(v.error());
  Adoption a;
  a.project = project;
  // The device id goes unquoted into the driver's shell command.
  if (!is_device_id(identity.device))
    return std::unexpected(adopt_error("the device id \"" + identity.device +
                                       "\" is not 8 lower-case hexadecimal digits: REZ will not put it into the merge "
                                       "driver's command"));
  if (!regular_file(folder / "rez.json")) {
    a.skipped = AdoptSkip::NotV2;
    return a;
  }
  GitCall call(folder);
  call.set_identity(author_name(identity.person, identity.device), author_email(identity.device));
  std::error_code ec;
  // Looks at the .git entry itself without following a link, and before the lock is taken, so a
  // folder with a .git file is left without waiting.
  const auto git_status = fs::symlink_status(folder / ".git", ec);
  if (!ec && git_status.type() == fs::file_type::regular) {
    a.skipped = AdoptSkip::GitFile;
    return a;
  }
  // Taken before the first change to the repository. Whether .git exists is asked only afterwards,
  // so a repository made by another run during the wait is seen and not initialised again.
  auto lock = synclock::acquire(folder, std::chrono::seconds(10));
  if (std::holds_alternative<synclock::Busy>(lock))
    return std::unexpected(adopt_error("another sync is at work in " + folder.string() + " (waited 10 s)"));
  if (const auto* f = std::get_if<synclock::Failed>(&lock))
    return std::unexpected(adopt_error("could not take the project's sync lock in " + folder.string() + ": " + f->error));

  std::error_code exists_ec;
  // A link whose target is gone still counts as present, so init is not run over it.
  const bool has_git = fs::exists(fs::symlink_status(folder / ".git", exists_ec));
  if (!has_git) {
    if (auto r = git::exec_checked(call, {"init", "-q", "--initial-branch=main"}); !r) return std::unexpected(r.error());
    a.initialised = true;
  }
  // Read once: it answers whether this is a data repository and which settings are there.
  const auto current = local_config(call);
  const auto kind = current.find("rez.kind");
  const bool data = fs::is_directory(folder / ".git", exists_ec) && kind != current.end() && kind->second == "data";
  // Three states: unset for a repository already marked as data, which is asked further down; an
  // empty string when there is no commit; otherwise the commit id.
  std::optional<std::string> head;  // HEAD's commit, once known
  if (has_git && !data) {
    // A history is ours when its HEAD holds rez.json and attributes naming both drivers.
    auto probe = head_probe(call);
    if (!probe) return std::unexpected(probe.error());
    // A repository without any commit has no history to protect and is taken over without the
    // ownership test.
    if (probe->commit) {
      const bool ours = probe->has_rez_json && probe->attributes &&
                        probe->attributes->find("merge=rez-record") != std::string::npos &&
                        probe->attributes->find("merge=rez-json") != std::string::npos;
      if (!ours) {
        a.skipped = AdoptSkip::ForeignRepo;
        return a;
      }
    }
    head = probe->commit.value_or("");
  } else if (!has_git) {
    head = "";  // freshly made: nothing committed
  }
  // Comes after the ownership test, so a foreign repository keeps its own files, and before the
  // first commit, so the ignore rules already hold when files are added.
  if (auto w = store::layout::ensure_git_files(folder); !w)
    return std::unexpected(adopt_error("could not write .gitignore and .gitattributes in " + folder.string() + ": " +
                                       w.error().text()));
  if (!head) {
    if (auto id = git::exec(call, {"rev-parse", "-q", "--verify", "HEAD^{commit}"}); id && id->code == 0)
      head = git::first_line(*id);
    else
      head = "";
  }
  const bool has_commit = !head->empty();
  if (has_commit) {
    a.commit = *head;
  } else {
    std::string branch;
    // Only an unborn branch is moved to main, which loses nothing because it holds no commits; an
    // existing history stays on its branch. When HEAD is not a symbolic reference the name stays
    // empty and HEAD is left alone.
    if (auto b = git::exec_text(call, {"symbolic-ref", "-q", "HEAD"})) branch = *b;
    if (!branch.empty() && branch != "refs/heads/main")
      if (auto r = git::exec_checked(call, {"symbolic-ref", "HEAD", "refs/heads/main"}); !r)
        return std::unexpected(r.error());
  }
  // Settings the config lacks are added in one write of the file; one that
  // is there with another value (perhaps several times) goes through git,
  // which replaces it wherever it stands. A config git could not list
  // (empty: init always writes core settings) is left to git as well.
  std::vector<std::pair<std::string, std::string>> missing, through_git;
  for (auto& [key, value] : desired_config(project, identity, driver)) {
    // The map's keys are lower-cased, so gc.autoDetach has to be looked up as gc.autodetach or it
    // would seem absent on each run.
    const auto it = current.find(text::ascii_lower(key));
    if (it != current.end() && it->second == value) continue;
    const bool appendable = it == current.end() && !current.empty() && value.find('\0') == std::string::npos;
    (appendable ? missing : through_git).emplace_back(std::move(key), std::move(value));
  }
  // If the single write fails, its settings go to the front of the git list and are set one by
  // one, so the outcome is the same but slower. Each setting is counted once on either path.
  if (!missing.empty()) {
    if (append_local_config(folder / ".git", missing))
      a.config_written += missing.size();
    else
      through_git.insert(through_git.begin(), missing.begin(), missing.end());
  }
  for (const auto& [key, value] : through_git) {
    if (auto r = git::exec_checked(call, {"config", "--local", "--replace-all", key, value}); !r)
      return std::unexpected(r.error());
    ++a.config_written;
  }
  // An existing history gets no new commit, so head stays unset and only commit is filled in.
  if (has_commit) return a;

  SyncIdentity who = identity;
  who.project = project;
  // Reads the clock anew at each call, so stamps taken at different moments can differ.
  auto stamps = [&] { return wall_stamp(identity.device); };
  auto ids = runner::commit_changes(call, who, attribution, "adopt", stamps);
  if (!ids) return std::unexpected(ids.error());
  if (!ids->empty()) {
    a.head = ids->front();
    a.commit = *a.head;
    return a;
  }
  // Reached when commit_changes made no commit. The repository still needs a first one, so what
  // there is gets staged and --allow-empty lets the commit succeed even with nothing staged. The
  // message goes in through standard input, and hooks and signing are switched off so that neither
  // can stop it.
  if (auto r = git::exec_checked(call, {"add", "-A"}); !r) return std::unexpected(r.error());
  const std::string message = runner::commit_message(0, {}, Provenance::person(), who, stamps(), "adopt");
  if (auto r = git::exec_checked(call, {"commit", "-q", "--allow-empty", "--no-verify", "--no-gpg-sign", "-F", "-"},
                                 message);
      !r)
    return std::unexpected(r.error());
  // The quiet commit does not print its id, so it is read back from HEAD.
  auto made = git::exec_text(call, {"rev-parse", "HEAD"});
  if (!made) return std::unexpected(made.error());
  a.head = *made;
  a.commit = *a.head;
  return a;
}

std::vector<std::pair<std::string, Result<Adoption, GitError>>> adopt_all(const fs::path& root,
                                                                          const std::vector<std::string>& projects,
                                                                          const SyncIdentity& identity,
                                                                          const fs::path& driver, unsigned workers) {
  // At least one thread, and no more than there are projects or than 16: 8 workers for 3 projects
  // give 3 threads, 40 workers for 100 projects give 16.
  const std::size_t n = workers == 0 ? 1 : std::min<std::size_t>({workers, std::max<std::size_t>(projects.size(), 1), 16});
  std::vector<std::optional<Result<Adoption, GitError>>> results(projects.size());
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  {
    // The threads join when this block ends, so the results are complete before they are read
    // below.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < n; ++t)
      threads.emplace_back([&] {
        while (true) {
          // Each index is handed out exactly once, so each slot is filled by one thread and holds
          // a value when it is dereferenced at the end. An error in one project is stored like any
          // result and does not stop the others.
          const std::size_t i = next.fetch_add(1);
          if (i >= projects.size()) return;
          auto r = adopt(root / projects[i], projects[i], identity, driver);
          // Only storing the result is done under the mutex; the adoption itself runs outside it,
          // or the threads would work one after another.
          std::lock_guard lock(mu);
          results[i].emplace(std::move(r));
        }
      });
  }
  std::vector<std::pair<std::string, Result<Adoption, GitError>>> out;
  for (std::size_t i = 0; i < projects.size(); ++i) out.emplace_back(projects[i], std::move(*results[i]));
  return out;
}

}  // namespace rez::sync::repo
