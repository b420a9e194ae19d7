/*
 * Builds one signed bundle out of several git repos. Worker threads run each project's git work
 * into a hidden staging folder beside the output, filling one result slot per project. The calling
 * thread then writes the manifest from those results, the checksum list over the manifest and git
 * bundles, and the signature over that list; each step needs the bytes of the one before, so the
 * order is fixed. Failures come back as CreateError values, and a scope guard clears the staging
 * on an early return. The final rename puts a packed file or the staged folder itself at the
 * output path.
 */
#include "sync/bundle/create.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <variant>
#include <atomic>
#include <set>
#include <thread>
#include <cerrno>
#include <cstring>

#include "base/filesys/leftovers.hpp"
#include "base/filesys/replace.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "store/text/names.hpp"
#include "sync/bundle/archive.hpp"
#include "sync/bundle/format.hpp"
#include "sync/bundle/signature.hpp"
#include "sync/git/git.hpp"
#include "sync/guard/allow.hpp"
#include "sync/objects/objects.hpp"
#include "sync/repo/adopt.hpp"
#include "sync/synclock/synclock.hpp"

namespace rez::bundle {

namespace fs = std::filesystem;
using filesys::os_error;
using CreateKind = CreateError::Kind;
namespace git = sync::git;

namespace {

// Sets only the kind and the message. A Secrets refusal also needs its findings, so one_project
// builds that one by hand.
std::unexpected<CreateError> refuse_create(CreateKind k, std::string message) {
  CreateError e;
  e.kind = k;
  e.message = std::move(message);
  return std::unexpected(std::move(e));
}

std::unexpected<CreateError> create_git_failed(const git::GitError& e) { return refuse_create(CreateKind::Git, e.text()); }

Status write_whole(const fs::path& file, std::string_view bytes) {
  // Staged under a name of this process's own, so what a killed writer left
  // staged never stands in the way of the next.
  if (auto r = filesys::replace(filesys::staging_sibling(file), file, bytes); !r)
    return fail(std::string(std::strerror(r.error().error)));
  return {};
}

// Removes the staging folder and the part file unless disarmed.
struct Cleanup {
  // `part` stays empty until an archive is started, and for folder output throughout.
  fs::path staging, part;
  bool armed = true;
  // Uses the error_code overloads, so a failed removal does not throw out of a destructor. After a
  // packed export it is still armed, which is how the staging folder goes on success too.
  ~Cleanup() {
    if (!armed) return;
    std::error_code ec;
    fs::remove_all(staging, ec);
    if (!part.empty()) fs::remove(part, ec);
  }
};

// Cuts to `n` Unicode characters, not bytes, so no character is split. The lead byte gives the
// length: "é" starts with 0xC3, which is below 0xE0, so it counts once and `i` moves by 2.
std::string cut_scalars(const std::string& s, std::size_t n) {
  std::size_t count = 0, i = 0;
  for (; i < s.size() && count < n; ++count) {
    const auto c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  // A lead byte at the very end can carry `i` past the string, hence the min.
  return s.substr(0, std::min(i, s.size()));
}

// How long a project's bundling waits for a sync of it to finish.
constexpr std::chrono::seconds kLockWait{30};

std::uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// One project's part of the bundle: its git bundle staged, its entry; none
// when it has nothing new since `from`.
Result<std::optional<sync::records::ProjectEntry>, CreateError> one_project(const BundleRequest& req,
                                                                            const ProjectSpec& p,
                                                                            const fs::path& staging) {
  // The id becomes the member name "repos/<id>.bundle", so it is checked before a path is built
  // from it.
  if (!store::is_valid_slug(p.id)) return refuse_create(CreateKind::Project, p.id + " is not a project id");
  if (!sync::repo::is_data_repo(p.repo)) return refuse_create(CreateKind::Project, p.id + " is not a data repo yet: switch sync on first");
  // Nothing commits on main from reading its head to the git bundle's end,
  // so the bundle ends at the commit its manifest names.
  auto lock = sync::synclock::acquire(p.repo, kLockWait);
  // Busy means the 30 s wait ran out. When neither case holds, `lock` keeps the lock until this
  // function returns.
  if (std::holds_alternative<sync::synclock::Busy>(lock))
    return refuse_create(CreateKind::Io, p.id + " is busy syncing: export again in a moment");
  if (const auto* f = std::get_if<sync::synclock::Failed>(&lock)) return refuse_create(CreateKind::Io, f->error);
  const git::GitCall repo(p.repo);
  auto head = sync::objects::commit_id(repo, "main");
  if (!head) return create_git_failed(head.error());
  if (p.from) {
    if (!sync::objects::commit_id(repo, *p.from))
      return refuse_create(CreateKind::Project, p.id + ": this machine does not have commit " + *p.from +
                                       ", so an incremental bundle from it cannot be made");
    // An empty optional is a success with nothing to send; create() skips it, unlike an error,
    // which ends the export.
    if (*p.from == *head) return std::optional<sync::records::ProjectEntry>{};
  }
  if (req.guard) {
    // Lets the guard scan run git on this repo: it gets the standard output, or the git error
    // unchanged.
    auto run = [&](const std::vector<std::string>& args) -> std::expected<std::string, git::GitError> {
      auto out = git::exec_checked(repo, args);
      if (!out) return std::unexpected(out.error());
      return std::move(out->stdout_bytes);
    };
    std::vector<std::string> exclude;
    if (p.from) exclude.push_back(*p.from);
    auto hits = guard::scan_unpushed(run, exclude, *head, guard::load_allow(p.repo));
    if (!hits) return create_git_failed(hits.error());
    // Findings are attached only when there is at least one, which CreateError::text() relies on
    // when it takes the first.
    if (!hits->empty()) {
      CreateError e;
      e.kind = CreateKind::Secrets;
      e.findings = std::move(*hits);
      return std::unexpected(std::move(e));
    }
  }
  // Counts the commits reachable from the head but not from `from`. With a history A to E and
  // `from` at C, the count is 2 (D and E).
  std::vector<std::string> count_args{"rev-list", "--count", *head};
  if (p.from) count_args.insert(count_args.end(), {"--not", *p.from});
  auto counted = git::exec_text(repo, count_args);
  if (!counted) return create_git_failed(counted.error());
  std::uint64_t commits = 0;
  // std::stoull throws on text that is not a number, so other output leaves the count at 0.
  if (!counted->empty() && std::all_of(counted->begin(), counted->end(), [](char c) { return c >= '0' && c <= '9'; }))
    commits = std::stoull(*counted);
  const fs::path member = staging / "repos" / (p.id + ".bundle");
  // The path is made absolute so that it does not depend on the folder git runs in. The branch
  // name is given, not the commit id, because a git bundle has to record a ref.
  std::vector<std::string> bundle_args{"bundle", "create", text::lossy_utf8(fs::absolute(member).string()), "main"};
  // "^commit" leaves out that commit and its ancestors; git records it as a prerequisite the
  // receiving repo must already have.
  if (p.from) bundle_args.push_back("^" + *p.from);
  if (auto made = git::exec_checked(repo, bundle_args); !made) return create_git_failed(made.error());
  // The size is read after git has finished the file. The unpack holds the member to this size.
  return std::optional<sync::records::ProjectEntry>{sync::records::ProjectEntry{p.from, *head, commits, 0, size_or_zero(member)}};
}

}  // namespace

std::string CreateError::text() const {
  if (kind == CreateKind::Secrets) {
    const auto& first = findings.front();
    return std::to_string(findings.size()) + " thing(s) that look like a secret would go into the bundle (first: " +
           first.path + ":" + std::to_string(first.line) +
           "); redact them or leave the file out in Settings → Sync, then export again";
  }
  return message;
}

// Indexed by the enum's value, so the names must stay in the order of CreateError::Kind: Nothing
// is 3 and gives "Nothing".
std::string_view kind_name(CreateError::Kind k) {
  static constexpr std::string_view names[] = {"Git", "Io", "Secrets", "Nothing", "Project", "Request"};
  return names[static_cast<int>(k)];
}


// The request checks come before the staging folder is made, so a request refused by them leaves
// the disk untouched.
Result<CreatedBundle, CreateError> create(const BundleRequest& req) {
  if (req.projects.empty()) return refuse_create(CreateKind::Nothing, "no project to put in the bundle");
  // The check on the other side refuses any other chain id.
  if (!is_safe_id(req.chain))
    return refuse_create(CreateKind::Request, "the bundle needs a chain id of 1 to 64 letters, digits, \"_\" and \"-\"");
  // One project with a `from` makes the whole bundle incremental, even when the others carry their
  // full history or that project turns out to have nothing new.
  const bool incremental = std::any_of(req.projects.begin(), req.projects.end(), [](const auto& p) { return p.from.has_value(); });
  std::string out_name = req.out.filename().string();
  if (out_name.empty() || !text::valid_utf8(out_name)) out_name = "bundle";
  const fs::path parent = req.out.parent_path().empty() ? fs::path(".") : req.out.parent_path();
  Cleanup clean;
  // For "out/0007-incr.duzozir" and process 4242 this is "out/.0007-incr.duzozir.writing-4242".
  // Being in the same folder keeps the later rename on one file system.
  clean.staging = parent / ("." + out_name + ".writing-" + std::to_string(::getpid()));
  std::error_code ec;
  // An earlier process with the same id may have left files here. Its error is overwritten by the
  // next call, whose result decides.
  fs::remove_all(clean.staging, ec);
  fs::create_directories(clean.staging / "repos", ec);
  if (ec) {
    clean.armed = false;  // nothing of ours is there
    return refuse_create(CreateKind::Io, os_error(ec));
  }

  // Each project's git work (checks, head, guard scan, count, git bundle)
  // runs on up to four threads; the results are taken in the request's
  // order, so the first failing project is the one reported.
  std::vector<std::optional<Result<std::optional<sync::records::ProjectEntry>, CreateError>>> done(req.projects.size());
  // Each index is handed out once, so the threads write different slots of `done` and need no
  // lock.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next++) < req.projects.size();) done[i] = one_project(req, req.projects[i], clean.staging);
  };
  {
    std::vector<std::jthread> threads;
    std::set<std::string> ids;
    for (const auto& p : req.projects) ids.insert(p.id);
    // A project named twice writes one member twice: then one at a time.
    const std::size_t n = ids.size() == req.projects.size() ? std::min<std::size_t>(4, req.projects.size()) : 1;
    // Starts at 1 because the calling thread works too: six projects give n = 4, three new threads
    // and this one. The jthreads join at the end of the block, before `done` is read.
    for (std::size_t t = 1; t < n; ++t) threads.emplace_back(work);
    work();
  }
  std::map<std::string, sync::records::ProjectEntry> entries;
  std::vector<std::string> scope;
  for (std::size_t i = 0; i < req.projects.size(); ++i) {
    // The slot is filled even when an earlier project failed, since the workers run through all
    // indexes.
    auto& r = *done[i];
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) continue;  // nothing new
    entries[req.projects[i].id] = std::move(**r);
    scope.push_back(req.projects[i].id);
  }
  if (entries.empty()) return refuse_create(CreateKind::Nothing, "nothing new since the last bundle");

  sync::records::Manifest m;
  m.duzozir = 1;
  m.kind = incremental ? "incremental" : "full";
  m.bundle_id = new_id("b");
  m.seq = req.seq;
  m.chain = req.chain;
  m.created_at = utc_millis(now_ms());
  // The device id is derived from the public key; the name is only a label, cut to 80 characters.
  m.created_by = {keys::device_id(req.key.public_key), cut_scalars(req.name, 80), keys::public_text(req.key.public_key)};
  m.scope = {scope, false};
  m.layout = 2;
  m.projects = entries;
  m.requires_ = {">=" + req.version, 2};
  // The manifest must be on disk before the loop below hashes it.
  if (auto w = write_whole(clean.staging / "manifest.json", json::to_json_pretty(m) + "\n"); !w)
    return refuse_create(CreateKind::Io, w.error().message);

  std::vector<std::string> members{"manifest.json"};
  for (const auto& [id, entry] : entries) members.push_back("repos/" + id + ".bundle");
  std::string sums;
  for (const auto& name : members) {
    auto digest = sha256_file(clean.staging / name);
    if (!digest) return refuse_create(CreateKind::Io, digest.error().message);
    // Digest, two spaces, name: the line layout the sha256sum tool uses. The list covers neither
    // itself nor its signature.
    sums += *digest + "  " + name + "\n";
  }
  if (auto w = write_whole(clean.staging / "SHA256SUMS", sums); !w) return refuse_create(CreateKind::Io, w.error().message);
  const std::string sig = sign_sums(req.key, sums, trusted_comment(m.bundle_id, m.seq, m.created_at));
  if (auto w = write_whole(clean.staging / "SHA256SUMS.sig", sig); !w) return refuse_create(CreateKind::Io, w.error().message);
  // The signed heads go first, so a reader checks them before it writes
  // any git bundle.
  members.insert(members.begin() + 1, {"SHA256SUMS", "SHA256SUMS.sig"});

  std::uint64_t bytes = 0;
  if (!req.folder) {
    // Set before the writer opens the file, so a failure from here on removes it.
    // "0007-incr.duzozir" becomes "0007-incr.duzozir.part".
    clean.part = req.out;
    clean.part.replace_extension("duzozir.part");
    auto writer = ArchiveWriter::create(clean.part);
    if (!writer) return refuse_create(CreateKind::Io, writer.error().message);
    for (const auto& name : members)
      if (auto a = writer->add(name, clean.staging / name); !a) return refuse_create(CreateKind::Io, a.error().message);
    if (auto f = writer->finish(); !f) return refuse_create(CreateKind::Io, f.error().message);
    fs::rename(clean.part, req.out, ec);
    if (ec) return refuse_create(CreateKind::Io, os_error(ec));
    clean.part.clear();
    filesys::sync_folder(parent);
    bytes = size_or_zero(req.out);
  } else {
    // A rename does not replace a folder that has files in it, so an earlier output is removed
    // first.
    fs::remove_all(req.out, ec);
    fs::rename(clean.staging, req.out, ec);
    if (ec) return refuse_create(CreateKind::Io, os_error(ec));
    // Disarmed only after the rename has worked; when it fails, the staging folder is still
    // cleaned up.
    clean.armed = false;
    // Adds up all members, heads included; for a packed bundle the figure is the archive's own
    // size.
    for (const auto& name : members) bytes += size_or_zero(req.out / name);
  }
  return CreatedBundle{req.out.string(), m.bundle_id, m.chain, m.kind, std::move(entries), m.seq, bytes};
}

}  // namespace rez::bundle
