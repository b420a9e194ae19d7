// Machines as projects roots, each with its own machine database and device
// key: bundles made on one are taken in on another, with trust, chains,
// updates of existing projects and signed acknowledgements.
#include "sync/bundle/import.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "store/machine/machine.hpp"
#include "sync/bundle/create.hpp"
#include "sync/bundle/format.hpp"
#include "sync/bundle/signature.hpp"
#include "sync/integrate/store_hooks.hpp"
#include "sync/local/local.hpp"
#include "sync/repo/adopt.hpp"

namespace bundle = rez::bundle;
namespace keys = rez::keys;
namespace machine = rez::store::store_db;
namespace fs = std::filesystem;

namespace {

std::string sh_import(const std::string& cmd) {
  auto r = rez::testing::run_shell("(" + cmd + ")");
  EXPECT_EQ(r.code, 0) << cmd << "\n" << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

// One machine: a projects root, its machine database and its device key.
struct Machine_import {
  fs::path root;
  keys::KeyPair key = keys::generate();
  machine::DbPtr db;
  std::string device;
  explicit Machine_import(fs::path r) : root(std::move(r)) {
    fs::create_directories(root);
    db = std::move(*rez::store::machine::open_at_root(root));
    device = keys::device_id(key.public_key);
  }
  rez::sync::SyncIdentity identity() const { return {device, "Ann", ""}; }
  void adopt(const std::string& id) {
    rez::testing::write_file(root / id / "rez.json", R"({"format":2,"id":")" + id + "\"}\n");
    rez::testing::write_file(root / id / "tasks/t1.md", "---\nid: t1\ntitle: one\n---\n");
    auto a = rez::sync::repo::adopt(root / id, id, identity(), rez::testing::bin_dir() / "rez-merge");
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_FALSE(a->skipped);
  }
  bundle::ImportRequest request() {
    bundle::ImportRequest r;
    r.root = root;
    r.identity = identity();
    r.merge_tool = rez::testing::bin_dir() / "rez-merge";
    r.store = db.get();
    r.key = key;
    r.version = "0.5.4";
    r.clock = rez::sync::data_sync::store_clock(device);
    r.project_hooks = [this](const std::string& id) { return rez::sync::integrate::folder_lock_hooks(root / id); };
    r.work = root / ".rez";
    return r;
  }
  std::string head(const std::string& id) const { return sh_import("git -C " + (root / id).string() + " rev-parse HEAD"); }
};

bundle::BundleRequest make(const Machine_import& m, const fs::path& out, std::vector<bundle::ProjectSpec> projects,
                           std::uint64_t seq) {
  bundle::BundleRequest r;
  r.projects = std::move(projects);
  r.chain = "ch_0123456789ab";
  r.out = out;
  r.key = m.key;
  r.name = "Ann's REZ (" + m.device + ")";
  r.version = "0.5.4";
  r.seq = seq;
  return r;
}

std::vector<std::string> import_folders(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root / ".rez", ec))
    if (e.path().filename().string().starts_with("import-")) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

TEST(BundleImport, TrustChainsUpdatesAndAcknowledgements) {
  rez::testing::TempDir t;
  Machine_import a(t / "ra"), b(t / "rb"), c(t / "rc");
  a.adopt("alpha");
  a.adopt("beta");
  const fs::path first = t / "out/0001-full.duzozir";
  auto made = bundle::create(make(a, first, {{"beta", a.root / "beta", std::nullopt}, {"alpha", a.root / "alpha", std::nullopt}}, 1));
  ASSERT_TRUE(made) << made.error().text();
  const std::string fingerprint = bundle::key_fingerprint(a.key.public_key);
  const std::string untrusted = "this bundle is signed by Ann's REZ (" + a.device + ") (" + a.device + ", key " +
                                fingerprint + "), which this machine does not trust yet";

  // Not trusted; trust without the fingerprint shown; a fingerprint that differs.
  auto req = b.request();
  auto refused = bundle::import(first, req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), untrusted);
  req.trust = true;
  for (const std::optional<std::string>& fp : {std::optional<std::string>{}, std::optional<std::string>("00000000-0")}) {
    req.expect_fingerprint = fp;
    auto r = bundle::import(first, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), untrusted);
    EXPECT_FALSE(*machine::get_trust(*b.db, a.device)) << "nothing is remembered";
  }
  EXPECT_FALSE(fs::exists(b.root / "alpha"));

  req.expect_fingerprint = fingerprint;
  // An import killed while it wrote its acknowledgement left a staging
  // file behind: it does not stand in the way of this one's.
  rez::testing::write_file(t / "out" / (bundle::ack_file_name(made->bundle_id, b.device) + ".tmp"), "{");
  auto taken = bundle::import(first, req);
  ASSERT_TRUE(taken) << taken.error().text();
  ASSERT_EQ(taken->projects.size(), 2u);
  EXPECT_EQ(taken->projects[0].project, "alpha");
  EXPECT_EQ(taken->projects[0].action, "created");
  EXPECT_EQ(taken->projects[0].head, a.head("alpha"));
  EXPECT_TRUE(rez::sync::repo::is_data_repo(b.root / "alpha"));
  EXPECT_EQ(sh_import("git -C " + (b.root / "alpha").string() + " remote"), "") << "no origin is left";
  auto row = *machine::get_trust(*b.db, a.device);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->first, keys::public_text(a.key.public_key));
  EXPECT_EQ(row->second, std::optional<std::string>("source"));
  ASSERT_TRUE(taken->ack);
  EXPECT_EQ(taken->ack->filename().string(), bundle::ack_file_name(made->bundle_id, b.device));
  auto ack = bundle::read_ack(*taken->ack);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->heads.at("alpha"), a.head("alpha"));
  EXPECT_TRUE(import_folders(b.root).empty());

  // Again: everything up to date.
  req.trust = false;
  auto again = bundle::import(first, req);
  ASSERT_TRUE(again) << again.error().text();
  for (const auto& p : again->projects) EXPECT_EQ(p.action, "up-to-date") << p.project;

  // A's acknowledgements list B's only once A trusts B under the same key.
  auto a_trusts = [&](const std::string& device) -> std::optional<std::string> {
    auto r = machine::get_trust(*a.db, device);
    if (!r || !*r) return std::nullopt;
    return (*r)->first;
  };
  EXPECT_TRUE(bundle::list_acks(t / "out", a.device, a_trusts).empty());
  ASSERT_TRUE(machine::put_trust(*a.db, b.device, keys::public_text(b.key.public_key), "source"));
  EXPECT_EQ(bundle::list_acks(t / "out", a.device, a_trusts).size(), 1u);

  // A commits in alpha; bundle 2 carries only what B does not have.
  rez::testing::write_file(a.root / "alpha/tasks/t2.md", "---\nid: t2\ntitle: two\n---\n");
  sh_import("cd " + (a.root / "alpha").string() + " && git add -A && git -c user.name=A -c user.email=a@x commit -q -m two");
  const fs::path second = t / "out/0002-incr.duzozir";
  auto incr = bundle::create(make(a, second, {{"alpha", a.root / "alpha", ack->heads.at("alpha")}}, 2));
  ASSERT_TRUE(incr) << incr.error().text();
  EXPECT_EQ(incr->kind, "incremental");
  auto forward = bundle::import(second, req);
  ASSERT_TRUE(forward) << forward.error().text();
  EXPECT_EQ(forward->projects[0].action, "fast-forward");
  EXPECT_EQ(b.head("alpha"), a.head("alpha"));
  EXPECT_EQ(rez::testing::read_file(b.root / "alpha/tasks/t2.md"), "---\nid: t2\ntitle: two\n---\n");

  // Machine C has bundle 1 only: bundle 3 of the chain does not follow on.
  auto creq = c.request();
  creq.trust = true;
  creq.expect_fingerprint = fingerprint;
  ASSERT_TRUE(bundle::import(first, creq));
  rez::testing::write_file(a.root / "alpha/tasks/t3.md", "---\nid: t3\n---\n");
  sh_import("cd " + (a.root / "alpha").string() + " && git add -A && git -c user.name=A -c user.email=a@x commit -q -m three");
  auto third = bundle::create(make(a, t / "out/0003-incr.duzozir", {{"alpha", a.root / "alpha", a.head("alpha")}}, 3));
  ASSERT_FALSE(third);  // nothing new since that head
  rez::testing::write_file(a.root / "alpha/tasks/t4.md", "---\nid: t4\n---\n");
  const std::string before = a.head("alpha");
  sh_import("cd " + (a.root / "alpha").string() + " && git add -A && git -c user.name=A -c user.email=a@x commit -q -m four");
  third = bundle::create(make(a, t / "out/0003-incr.duzozir", {{"alpha", a.root / "alpha", before}}, 3));
  ASSERT_TRUE(third) << third.error().text();
  const std::string c_head = c.head("alpha");
  auto gap = bundle::import(t / "out/0003-incr.duzozir", creq);
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().text(),
            "this is bundle 3 of chain ch_0123456789ab but the last one imported here is 1: import bundle 2 first, or "
            "ask for a full bundle");
  EXPECT_EQ(c.head("alpha"), c_head);
}

TEST(BundleImport, RefusedBundlesChangeNothing) {
  rez::testing::TempDir t;
  Machine_import a(t / "ra"), b(t / "rb");
  a.adopt("alpha");
  auto breq = b.request();
  breq.trust = true;
  breq.expect_fingerprint = bundle::key_fingerprint(a.key.public_key);

  // A folder that exists here but is not a data repo stops the whole import.
  rez::testing::write_file(b.root / "alpha/notes.md", "mine");
  auto first = bundle::create(make(a, t / "out/0001-full.duzozir", {{"alpha", a.root / "alpha", std::nullopt}}, 1));
  ASSERT_TRUE(first) << first.error().text();
  auto stop = bundle::import(t / "out/0001-full.duzozir", breq);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().text(), "alpha exists here as something that is not a REZ data repo: it is not overwritten");
  EXPECT_FALSE(*machine::get_trust(*b.db, a.device)) << "the signer is remembered only once every project can go in";
  EXPECT_EQ(rez::testing::read_file(b.root / "alpha/notes.md"), "mine");
  fs::remove_all(b.root / "alpha");

  // A git bundle changed after it was signed is refused as it is written,
  // after the signer was agreed to: the signer is still not remembered.
  auto folded = make(a, t / "fold", {{"alpha", a.root / "alpha", std::nullopt}}, 1);
  folded.folder = true;
  ASSERT_TRUE(bundle::create(folded));
  std::string bytes = rez::testing::read_file(t / "fold/repos/alpha.bundle");
  bytes.back() ^= 1;
  rez::testing::write_file(t / "fold/repos/alpha.bundle", bytes);
  auto changed = bundle::import(t / "fold", breq);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(),
            "repos/alpha.bundle does not match its checksum: the bundle is damaged or was changed, nothing was imported");
  EXPECT_FALSE(*machine::get_trust(*b.db, a.device));
  EXPECT_FALSE(fs::exists(b.root / "alpha"));

  // An incremental bundle of a project this machine lacks.
  const std::string head = a.head("alpha");
  rez::testing::write_file(a.root / "alpha/tasks/t2.md", "x\n");
  sh_import("cd " + (a.root / "alpha").string() + " && git add -A && git -c user.name=A -c user.email=a@x commit -q -m two");
  auto incr = bundle::create(make(a, t / "out/0002-incr.duzozir", {{"alpha", a.root / "alpha", head}}, 2));
  ASSERT_TRUE(incr) << incr.error().text();
  auto lacks = bundle::import(t / "out/0002-incr.duzozir", breq);
  ASSERT_FALSE(lacks);
  EXPECT_EQ(lacks.error().text(),
            "alpha: this machine does not have the project and the bundle carries only what changed: ask for a full "
            "bundle");

  // A bundle signed by this machine's own key needs no trust.
  Machine_import self(t / "rself");
  self.key = a.key;
  auto own = self.request();
  auto mine = bundle::import(t / "out/0001-full.duzozir", own);
  ASSERT_TRUE(mine) << mine.error().text();
  EXPECT_FALSE(*machine::get_trust(*self.db, a.device));
  EXPECT_TRUE(import_folders(b.root).empty());
  EXPECT_TRUE(import_folders(self.root).empty());
}

// New projects are cloned ahead on several threads, but taken in strictly
// in ascending order: the first refused project (in that order) is the one
// reported, those before it stay imported, none after it appears, and no
// clone is left behind.
TEST(BundleImport, ClonesMadeAheadAreTakenInOrderAndTheFirstRefusalStopsTheRest) {
  rez::testing::TempDir t;
  Machine_import a(t / "ra"), b(t / "rb");
  std::vector<bundle::ProjectSpec> specs;
  for (const std::string id : {"a1", "a2", "a3", "a4", "a5", "a6"}) {
    a.adopt(id);
    specs.push_back({id, a.root / id, std::nullopt});
  }
  // a3 and a5 say they are other projects.
  for (const auto& [id, said] : {std::pair{"a3", "elsewhere"}, std::pair{"a5", "x"}}) {
    rez::testing::write_file(a.root / id / "rez.json", std::string(R"({"format":2,"id":")") + said + "\"}\n");
    sh_import("cd " + (a.root / id).string() + " && git add -A && git -c user.name=A -c user.email=a@x commit -q -m rename");
  }
  auto made = bundle::create(make(a, t / "out/0001-full.duzozir", specs, 1));
  ASSERT_TRUE(made) << made.error().text();
  auto breq = b.request();
  breq.trust = true;
  breq.expect_fingerprint = bundle::key_fingerprint(a.key.public_key);
  auto r = bundle::import(t / "out/0001-full.duzozir", breq);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the project in the bundle says it is elsewhere, not a3: refusing to put it under another name");
  for (const std::string id : {"a1", "a2"}) {
    EXPECT_TRUE(rez::sync::repo::is_data_repo(b.root / id)) << id;
    EXPECT_EQ(b.head(id), a.head(id)) << id;
  }
  for (const std::string id : {"a3", "a4", "a5", "a6"}) EXPECT_FALSE(fs::exists(b.root / id)) << id;
  EXPECT_TRUE(import_folders(b.root).empty());
  EXPECT_TRUE(bundle::load_import_state(*b.db).chains.empty()) << "the chain does not move on a partial import";
  EXPECT_FALSE(fs::exists(t / "out" / bundle::ack_file_name(made->bundle_id, b.device)));
}
