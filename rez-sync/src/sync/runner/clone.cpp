/*
 * Brings a project from a sync target onto this machine in two stages. clone_project asks the
 * target for the address, the head and the transport, then clones into a staging folder under
 * .rez; adopt_clone checks what arrived, renames it into place, makes it a data repository and
 * sets the tracking ref. Failures travel as a CloneError whose kind says which of its fields holds
 * the reason. When adopt_clone fails, clone_project clears the staging folder.
 */
#include "sync/runner/clone.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "store/digest/digest.hpp"
#include "store/text/names.hpp"
#include "sync/path_rules/path_rules.hpp"
#include "sync/repo/adopt.hpp"
#include "sync/runner/turn.hpp"

namespace rez::sync::runner {

namespace fs = std::filesystem;

namespace {

std::unexpected<CloneError> refused(std::string sentence) {
  CloneError e;
  e.kind = CloneError::Kind::Refused;
  e.sentence = std::move(sentence);
  return std::unexpected(std::move(e));
}
std::unexpected<CloneError> git_err(git::GitError g) {
  CloneError e;
  e.kind = CloneError::Kind::Git;
  e.git = std::move(g);
  return std::unexpected(std::move(e));
}
std::unexpected<CloneError> target_err(SyncError t) {
  CloneError e;
  e.kind = CloneError::Kind::Target;
  e.target = std::move(t);
  return std::unexpected(std::move(e));
}

// Takes the clone's result as it came, so that a failed clone and a failed check leave by the same
// path and the caller needs one cleanup. Returns the commit that HEAD names once the project is
// adopted.
Result<std::string, CloneError> adopt_clone(const Result<git::GitOutput, git::GitError>& cloned, const fs::path& staging,
                                            const fs::path& folder, const std::string& project,
                                            const std::string& target_name, const std::string& target_id,
                                            const SyncIdentity& identity) {
  if (!cloned) return git_err(cloned.error());
  std::ifstream in(staging / "rez.json", std::ios::binary);
  if (!in) return refused(project + " on " + target_name + " is not a REZ project (it has no rez.json)");
  std::ostringstream text;
  text << in.rdbuf();
  std::optional<std::string> found;
  if (auto v = json::parse(text.str()))
    if (const auto* id = v->find("id"); id && id->is_string()) found = id->as_string();
  // The id inside must equal the name asked for, since that name becomes the folder and is what
  // adopt is given. A rez.json that does not parse, or has no string id, is refused as well and is
  // reported as "".
  if (!found || *found != project)
    return refused("the project in " + project + ".git says it is " +
                   (found ? json::write(json::Value(*found)) : std::string("\"\"")) +
                   ": refusing to put it under another name");
  const git::GitCall here(staging);
  // Looked for while the clone is still in staging, so content that sync refuses does not reach
  // the project folder.
  auto foreign = integrate::foreign_paths(here, "HEAD");
  if (!foreign) return git_err(foreign.error());
  if (!foreign->empty())
    return refused(project + " on " + target_name + " holds " + std::to_string(foreign->size()) +
                   " thing(s) REZ does not take from another machine (links, machine files or a nested repo; the "
                   "first is " +
                   foreign->front() + "): it was not brought in");
  (void)git::exec(here, {"remote", "remove", "origin"});
  std::error_code ec;
  // Staging and folder both lie under projects_root, so a rename is enough and the project appears
  // in one step. Past this point a failure leaves the folder there, because the caller removes
  // only the staging path.
  fs::rename(staging, folder, ec);
  if (ec) return refused("could not move the project into place: " + ec.message());
  const auto driver = repo::find_merge_driver();
  // If no merge driver is found, the bare name rez-merge is handed on instead.
  auto adopted = repo::adopt(folder, project, identity, driver.value_or("rez-merge"));
  if (!adopted) return git_err(adopted.error());
  if (adopted->skipped)
    return refused(project + " could not be made a data repo here: " + std::string(repo::skip_name(*adopted->skipped)));
  const git::GitCall call(folder);
  auto head = git::exec_text(call, {"rev-parse", "HEAD"});
  if (!head) return git_err(head.error());
  // Records the cloned commit as the last known main of this target. The ref is built from
  // target_id, the caller's id for the target, while target_name serves only for messages.
  if (auto r = git::exec_checked(call, {"update-ref", tracking_ref(target_id), *head}); !r) return git_err(r.error());
  return *head;
}

}  // namespace

std::string CloneError::text() const {
  switch (kind) {
    case Kind::Git: return git.text();
    case Kind::Target: return target.text();
    case Kind::Refused: return sentence;
  }
  return sentence;
}

// The "pull-" prefix is one that repo::sweep_staging looks for, so a folder left by a killed
// process can be swept once it is over an hour old. Process id and time keep parallel clones
// apart. Two calls give different paths, so a caller must keep the one it got.
fs::path staging_folder(const fs::path& projects_root, const std::string& project) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::string stamp = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  return projects_root / ".rez" /
         ("pull-" + project + "-" + std::to_string(::getpid()) + "-" + store::digest::sha256_hex(stamp).substr(0, 6));
}

Result<std::string, CloneError> clone_project(SyncTarget& target, const std::string& target_id,
                                              const fs::path& projects_root, const std::string& project,
                                              const SyncIdentity& identity) {
  // Comes first because project becomes part of paths below: "x/y" is refused before a folder is
  // built from it or the target is asked.
  if (!store::is_valid_slug(project)) return refused(project + " is not a project id");
  const fs::path folder = projects_root / project;
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link under that name counts as an
  // existing project.
  if (fs::exists(fs::symlink_status(folder, ec))) return refused("this machine already has a project called " + project);
  const std::string name = target.describe().name;
  auto address = target.repo_location(project, false);
  if (!address) return target_err(address.error());
  if (!*address) return refused(name + " has no project called " + project);
  auto main = target.head(project, false);
  if (!main) return target_err(main.error());
  // The repository can exist with no commit on main yet, which gets its own message, apart from
  // the unknown project above.
  if (!*main) return refused(project + " on " + name + " is empty: the machine that made it has not synced it yet");
  auto env = target.git_transport(project, false, std::chrono::seconds(180));
  if (!env) return target_err(env.error());
  const fs::path root = projects_root / ".rez";
  fs::create_directories(root, ec);
  if (ec) return refused("could not make " + root.string() + ": " + ec.message());
  const fs::path staging = staging_folder(projects_root, project);
  fs::remove_all(staging, ec);
  // git works from root, which is why the clone's destination below can be given as the bare
  // staging folder name.
  git::GitCall net(root);
  net.timeout = std::chrono::seconds(180);
  net.fsck = true;
  net.with_credential_env(env->secret);
  for (const auto& [k, v] : env->plain) net.add_env(k, v);
  std::vector<std::string> clone{"clone", "-q", "--no-tags", "--branch", "main"};
  if (!env->upload_pack.empty()) clone.push_back("--upload-pack=" + env->upload_pack);
  // The "--" ends the options, so an address starting with a hyphen is not read as one.
  clone.insert(clone.end(), {"--", **address, staging.filename().string()});
  auto cloned = git::exec_checked(net, clone);
  auto r = adopt_clone(cloned, staging, folder, project, name, target_id, identity);
  // Also covers a clone that stopped halfway. After a successful rename the staging path no longer
  // exists and there is nothing to remove.
  if (!r) fs::remove_all(staging, ec);
  return r;
}

}  // namespace rez::sync::runner
