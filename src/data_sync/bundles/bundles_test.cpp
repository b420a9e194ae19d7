// The bundle jobs on real machines in temporary folders: each a projects
// root with its store and device key, real git, bundles made by the engine
// on one machine and taken in on another.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "data_sync/bundles/follow.hpp"
#include "data_sync/bundles/import.hpp"
#include "data_sync/bundles/trust.hpp"
#include "store/handle/handle.hpp"
#include "store/machine/machine.hpp"
#include "sync/bundle/create.hpp"
#include "sync/bundle/signature.hpp"
#include "sync/device_key/device_key.hpp"
#include "sync/keys/keys.hpp"
#include "sync/repo/adopt.hpp"

namespace rez::bundles {
namespace {

namespace fs = std::filesystem;
namespace machine = store::store_db;

// The parentheses make 2>&1 cover a whole `cd … && git …` chain, so the failure message includes
// what git wrote to stderr. A failing command is reported but does not stop the test, and the
// returned first line may then be an error text.
std::string run_ok(const std::string& cmd) {
  auto r = testing::run_shell("(" + cmd + ") 2>&1");
  EXPECT_EQ(r.code, 0) << cmd << "\n" << r.out;
  return r.out.substr(0, r.out.find('\n'));
}

// Field names in their stored order, so a comparison also fails when fields are merely reordered.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  if (v.is_object())
    for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

// One machine: a projects root with its store, its device key in its own
// configuration folder and its person.
struct Host {
  fs::path root, config;
  keys::KeyPair key = keys::generate();
  // Must stay declared after `key`: members are initialised in declaration order, and the id is
  // computed from the public key.
  std::string device = keys::device_id(key.public_key);
  std::string person;

  // The same key pair goes to two places, its seed to the key file and its id and public text to
  // the store, so that both describe one machine. The root folder has to exist before db() opens
  // the store in it.
  Host(const fs::path& home, std::string who) : root(home / "root"), config(home / "config"), person(std::move(who)) {
    fs::create_directories(root);
    EXPECT_TRUE(device_key::write_file(config / "rez-platform" / "device.key", key.seed));
    machine::StoreDb& store = db();
    EXPECT_TRUE(store::machine::set_device_identity(store, device, keys::public_text(key.public_key)));
    EXPECT_TRUE(machine::put_setting(store, "sync.person", person));
  }
  // Rows written through this handle are seen by the jobs run on the same root, which lets tests
  // plant settings and trust rows directly.
  machine::StoreDb& db() const { return *(*store::open_cached(root))->machine_db; }
  // The jobs run as this machine: its key is the one the import reads.
  SyncService service(bool on = true) const {
    // This changes the environment of the whole process, so the last call wins: after c.service()
    // the configuration folder is C's until b.service() runs again. Call it right before the job
    // it is meant for, and not while threads are running.
    env::set_process("XDG_CONFIG_HOME", config.string());
    return SyncService{root, on, nullptr};
  }
  void project(const std::string& id) {
    testing::write_file(root / id / "rez.json", R"({"format":2,"id":")" + id + "\"}\n");
    testing::write_file(root / id / "tasks/t1.md", "---\nid: t1\ntitle: one\n---\n");
    // The files are written first so that adopt finds a project there; only afterwards is there a
    // repository for head() and commit() to work on.
    auto a = sync::repo::adopt(root / id, id, {device, person, ""}, testing::bin_dir() / "rez-merge");
    ASSERT_TRUE(a) << a.error().text();
  }
  void commit(const std::string& id, const std::string& task) {
    testing::write_file(root / id / "tasks" / (task + ".md"), "---\nid: " + task + "\n---\n");
    // The author is given on the command line, so the commit does not depend on the git settings
    // of the machine running the tests. Paths and task ids go into the shell unquoted and must
    // hold no spaces.
    run_ok("cd " + (root / id).string() + " && git add -A && git -c user.name=A -c user.email=a@x commit -q -m " + task);
  }
  std::string head(const std::string& id) const { return run_ok("git -C " + (root / id).string() + " rev-parse HEAD"); }
  // Name the bundles are signed with, for example "Ann's REZ (<device id>)". The expected refusals
  // are built from it, so its wording must match in both.
  std::string label() const { return person + "'s REZ (" + device + ")"; }
  std::string fingerprint() const { return bundle::key_fingerprint(key.public_key); }
  // One bundle of the project from `from` (the whole history when none).
  void bundle(const fs::path& out, const std::string& id, std::optional<std::string> from, std::uint64_t seq,
              const std::string& chain = "ch_0123456789ab") const {
    // The method shares its name with the namespace; before `::` the language looks up only
    // namespaces and types, so `bundle::` still reaches the engine.
    bundle::BundleRequest r;
    r.projects = {{id, root / id, std::move(from)}};
    // Chain and number come from the caller and are not counted here. The default chain makes
    // successive calls one chain, and a test can leave a gap simply by skipping a number.
    r.chain = chain;
    r.out = out;
    r.key = key;
    r.name = label();
    r.version = program_version();
    r.seq = seq;
    auto made = bundle::create(r);
    ASSERT_TRUE(made) << made.error().text();
  }
};

// Starting point of each test: A has p1 and its full bundle 1 in `usb`; B has no project and
// trusts nobody. `t` is declared first because the hosts and `usb` are built inside it, and it is
// destroyed last.
struct BundleJobs : ::testing::Test {
  testing::TempDir t;
  Host a{t / "a", "Ann"}, b{t / "b", "Bo"};
  fs::path usb = t / "usb";
  void SetUp() override {
    // Set before any project is made or bundle taken in, so that git work started from this
    // process can find the driver built with the tests.
    env::set_process("REZ_MERGE_DRIVER", (testing::bin_dir() / "rez-merge").string());
    fs::create_directories(usb);
    a.project("p1");
    a.bundle(usb / "0001-full.duzozir", "p1", std::nullopt, 1);
  }
  // A commits a task in p1 and writes the bundle of it after B's head.
  void next(std::uint64_t seq, const std::string& task) {
    // Read before the commit because it becomes the start of the bundle; read afterwards it would
    // equal the new head and leave nothing to carry. The bundle therefore fits B only when B
    // already holds this commit.
    const std::string before = a.head("p1");
    a.commit("p1", task);
    a.bundle(usb / bundle_name(seq, false), "p1", before, seq);
  }
  static std::string bundle_name(std::uint64_t seq, bool full) {
    std::string n = std::to_string(seq);
    // Pads to four digits: 2 gives "0002-incr.duzozir" and 12 gives "0012-…". For 12345 the min
    // makes the padding 4 - 4 = 0; without it the unsigned subtraction 4 - 5 would wrap to a huge
    // count.
    return std::string(4 - std::min<std::size_t>(4, n.size()), '0') + n + (full ? "-full" : "-incr") + ".duzozir";
  }
  // Imports as B. The defaults are an import without trust, which succeeds only when the signer
  // already has a row in B's list.
  JobResult<BundleImport> take(const fs::path& path, bool trust = false, std::optional<std::string> fp = {}) {
    return import_job(b.service(), path.string(), trust, fp);
  }
};

// ---------------------------------------------------------------- import

TEST_F(BundleJobs, ImportRefusalsComeBeforeAnythingIsTouched) {
  struct Case {
    const char* what;
    bool on;
    std::string path;
    std::uint16_t status;
    std::string error;
  };
  const std::string missing = (t / "none.duzozir").string();
  for (const Case& c : std::vector<Case>{
           {"sync off", false, (usb / "0001-full.duzozir").string(), 409, "sync is off: switch it on first (Settings → Sync)"},
           {"relative", true, "usb/0001-full.duzozir", 400,
            "usb/0001-full.duzozir is not a bundle there: give the full path of a .duzozir file or folder"},
           {"nothing there", true, missing, 400,
            missing + " is not a bundle there: give the full path of a .duzozir file or folder"},
       }) {
    SCOPED_TRACE(c.what);
    // Each case asks for trust with A's correct fingerprint, so a job that stored trust before
    // checking the switch and the path would leave a row for the check after the loop to find.
    auto r = import_job(b.service(c.on), c.path, true, a.fingerprint());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().sentence, c.error);
    EXPECT_TRUE(r.error().extra.is_null());
  }
  EXPECT_FALSE(fs::exists(b.root / "p1"));
  EXPECT_TRUE(machine::list_trust(b.db())->empty());
}

TEST_F(BundleJobs, AnUntrustedSignerIsShownThenTrustedByItsFingerprint) {
  const fs::path first = usb / "0001-full.duzozir";
  const std::string untrusted = "this bundle is signed by " + a.label() + " (" + a.device + ", key " +
                                a.fingerprint() + "), which this machine does not trust yet";
  // Not trusted; trusted with a fingerprint that is not the signer's.
  for (bool trust : {false, true}) {
    // A wrong fingerprint gets the very same answer as no trust at all, so the person is shown the
    // real signer again and nothing is stored.
    auto r = take(first, trust, trust ? std::optional<std::string>("0badf00d-0badf00d-0badf00d-0badf00d")
                                      : std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 409);
    EXPECT_EQ(r.error().sentence, untrusted);
    const json::Value extra(r.error().extra);
    EXPECT_EQ(json::write(extra),
              json::write(json::Value(json::Object{
                  {"untrusted", true},
                  {"signer", json::Value(json::Object{{"device", a.device},
                                                      {"name", a.label()},
                                                      {"publicKey", keys::public_text(a.key.public_key)},
                                                      {"fingerprint", a.fingerprint()}})},
                  {"inside", json::Value(json::Object{{"projects", json::Value(json::Array{"p1"})}})}})));
  }
  // Checked before the good import, because that import adds the row itself and would hide one
  // left by the wrong fingerprint.
  EXPECT_TRUE(trust_list(b.service()).trusted.empty());

  auto taken = take(first, true, a.fingerprint());
  ASSERT_TRUE(taken) << taken.error().sentence;
  const json::Value v = json::to_value(*taken);
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"bundleId", "seq", "chain", "kind", "signer", "projects", "ack"}));
  EXPECT_EQ(taken->kind, "full");
  EXPECT_EQ(taken->seq, 1u);
  EXPECT_EQ(taken->chain, "ch_0123456789ab");
  ASSERT_EQ(taken->projects.size(), 1u);
  EXPECT_EQ(json::write(json::to_value(taken->projects[0])),
            json::write(json::Value(json::Object{{"project", "p1"}, {"action", "created"}, {"head", a.head("p1")},
                                                 {"conflicts", std::uint64_t{0}}})));
  EXPECT_TRUE(fs::is_regular_file(taken->ack));
  // The acknowledgement is written beside the bundle, so an import also changes the folder the
  // bundle came from.
  EXPECT_EQ(fs::path(taken->ack).parent_path(), usb);
  EXPECT_EQ(b.head("p1"), a.head("p1"));

  // The source is listed with the name its bundle gave.
  const TrustList list = trust_list(b.service());
  ASSERT_EQ(list.trusted.size(), 1u);
  EXPECT_EQ(json::write(json::to_value(list.trusted[0])),
            json::write(json::Value(json::Object{{"peer", a.device},
                                                 {"name", a.label()},
                                                 {"publicKey", keys::public_text(a.key.public_key)},
                                                 {"fingerprint", a.fingerprint()},
                                                 {"role", "source"}})));

  // Again, without trust now: nothing changes.
  auto again = take(first);
  ASSERT_TRUE(again) << again.error().sentence;
  EXPECT_EQ(again->projects[0].action, "up-to-date");

  // The next bundles follow on: "incr", fast-forward.
  next(2, "t2");
  auto second = take(usb / "0002-incr.duzozir");
  ASSERT_TRUE(second) << second.error().sentence;
  EXPECT_EQ(second->kind, "incr");
  EXPECT_EQ(second->projects[0].action, "fast-forward");
  EXPECT_TRUE(fs::is_regular_file(b.root / "p1/tasks/t2.md"));
}

TEST_F(BundleJobs, TheEnginesRefusalsKeepTheirStatuses) {
  // B's state for the first two blocks: A is trusted and bundle 1 is the last one taken. The later
  // blocks use hosts of their own.
  ASSERT_TRUE(take(usb / "0001-full.duzozir", true, a.fingerprint()));
  next(2, "t2");
  // Bundle 4 of the chain after bundle 1: a gap.
  next(4, "t4");
  fs::remove(usb / "0002-incr.duzozir");
  {
    auto r = take(usb / "0004-incr.duzozir");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 409);
    EXPECT_EQ(r.error().sentence, "this is bundle 4 of chain ch_0123456789ab but the last one imported here is 1: import "
                               "bundle 2 first, or ask for a full bundle");
  }
  // A damaged copy: one byte changed in the middle.
  {
    const fs::path broken = t / "broken.duzozir";
    fs::copy_file(usb / "0001-full.duzozir", broken);
    std::fstream f(broken, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(0, std::ios::end);
    const auto size = static_cast<std::streamoff>(f.tellg());
    f.seekp(size / 2);
    char c = 0;
    // A file stream has one position for reading and writing. Reading the byte moves it on by one,
    // so it has to be set back before the write, and the standard asks for a seek between a read
    // and a write anyway.
    f.seekg(size / 2);
    f.read(&c, 1);
    f.seekp(size / 2);
    // XOR with a value other than zero changes whatever byte is there, so the copy is sure to
    // differ from the original.
    c = static_cast<char>(c ^ 0x5a);
    f.write(&c, 1);
    // Closing flushes the changed byte to disk before the import opens the file.
    f.close();
    auto r = take(broken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 422) << r.error().sentence;
  }
  // A's device trusted here under another key.
  {
    Host c(t / "c", "Cy");
    // Written straight to the store because trust_add_job derives the peer id from the key and so
    // could not pair A's id with a foreign key.
    ASSERT_TRUE(machine::put_trust(c.db(), a.device, keys::public_text(keys::generate().public_key), "source"));
    auto r = import_job(c.service(), (usb / "0001-full.duzozir").string(), false, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 422);
    EXPECT_TRUE(r.error().sentence.starts_with("device " + a.device + " is trusted here with a different key"))
        << r.error().sentence;
  }
  // An incremental bundle for a project this machine does not have.
  {
    Host c(t / "c2", "Cy");
    // With A trusted the signer check passes, so the refusal that remains is the one about the
    // missing project.
    ASSERT_TRUE(trust_add_job(c.service(), keys::public_text(a.key.public_key), "Ann"));
    auto r = import_job(c.service(), (usb / "0004-incr.duzozir").string(), false, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 409);
    EXPECT_EQ(r.error().sentence,
              "p1: this machine does not have the project and the bundle carries only what changed: ask for a full bundle");
  }
}

TEST_F(BundleJobs, ImportingRunsNoHookOrFilterOfTheRepository) {
  // B needs its copy of p1 first: the hooks and the filter setting are planted in that copy's .git
  // folder.
  ASSERT_TRUE(take(usb / "0001-full.duzozir", true, a.fingerprint()));
  // Hooks and a filter planted in B's copy, and a filter the bundle's
  // project asks for: none of them runs while bundles are taken in.
  const fs::path marker = t / "ran";
  const fs::path hooks = b.root / "p1/.git/hooks";
  for (const char* hook : {"post-merge", "post-checkout", "reference-transaction", "pre-commit", "post-commit",
                           "post-rewrite", "pre-merge-commit", "commit-msg"}) {
    testing::write_file(hooks / hook, "#!/bin/sh\necho " + std::string(hook) + " >> '" + marker.string() + "'\n");
    // Git skips hooks that are not executable; without this the test would pass even if hooks were
    // run.
    fs::permissions(hooks / hook, fs::perms::owner_all);
  }
  // A filter runs only when two halves meet: this command in B's configuration and the attribute
  // that A's next bundle brings. The closing `cat` passes the content through, so a filter that
  // did run would show only in the marker.
  run_ok("git -C " + (b.root / "p1").string() + " config filter.planted.smudge 'sh -c \"echo smudge >> " +
     marker.string() + "; cat\"'");
  // Left uncommitted here: the `git add -A` inside next() takes it into the commit of t2, and so
  // into bundle 2.
  testing::write_file(a.root / "p1/.gitattributes", "*.md filter=planted\n");
  next(2, "t2");
  auto taken = take(usb / "0002-incr.duzozir");
  ASSERT_TRUE(taken) << taken.error().sentence;
  EXPECT_EQ(taken->projects[0].action, "fast-forward");
  // Shows that a matching file really was written to the working folder, the moment at which a
  // smudge filter would have run.
  EXPECT_TRUE(fs::is_regular_file(b.root / "p1/tasks/t2.md"));
  EXPECT_FALSE(fs::exists(marker)) << testing::read_file(marker);
}

// ---------------------------------------------------------------- trusted sources

TEST_F(BundleJobs, TrustedSourcesAddListAndRemove) {
  const std::string key = keys::public_text(a.key.public_key);
  const std::string raw(reinterpret_cast<const char*>(a.key.public_key.data()), 32);
  // Among these are keys of 31 and 33 bytes, one off the 32 a key has, and substr(8) cuts off the
  // eight characters of "ed25519:". Even a leading space is refused, so the text is not trimmed or
  // repaired.
  for (const std::string& bad : {std::string("ed25519:"), "ed25519:" + keys::base64(raw.substr(0, 31), true),
                                 "ed25519:" + keys::base64(raw + "x", true), key.substr(8), "ED25519:" + key.substr(8),
                                 key + "!", "ed25519:" + keys::base64(raw, true), " " + key}) {
    SCOPED_TRACE(bad);
    auto r = trust_add_job(b.service(), bad, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().sentence, "that is not a key (it looks like ed25519:… followed by letters and numbers)");
  }
  EXPECT_TRUE(trust_list(b.service()).trusted.empty());

  // Twice: one row, the later name; control characters go, 80 characters stay.
  ASSERT_TRUE(trust_add_job(b.service(), key, "Ann"));
  // Without the three control characters 3 + 100 + 1 = 104 characters remain, the last being one
  // character of two bytes. Cut to 80 this leaves "Ann" and 77 times "n".
  const std::string long_name = "Ann\x01\t\n" + std::string(100, 'n') + "\xc3\xa9";
  auto listed = trust_add_job(b.service(), key, long_name);
  ASSERT_TRUE(listed) << listed.error().sentence;
  ASSERT_EQ(listed->trusted.size(), 1u);
  EXPECT_EQ(listed->trusted[0].peer, a.device);
  EXPECT_EQ(listed->trusted[0].name, "Ann" + std::string(77, 'n'));
  EXPECT_EQ(listed->trusted[0].publicKey, key) << "kept in the spelling a bundle's signer carries";
  EXPECT_EQ(listed->trusted[0].fingerprint, a.fingerprint());
  // Trusted by hand, A's bundle imports without trust.
  ASSERT_TRUE(take(usb / "0001-full.duzozir")) << "trusted by its row";

  // A row whose key text is not a key lists with no fingerprint.
  ASSERT_TRUE(machine::put_trust(b.db(), "00000000", "not a key", "source"));
  const TrustList both = trust_list(b.service());
  ASSERT_EQ(both.trusted.size(), 2u);
  EXPECT_EQ(both.trusted[0].peer, "00000000");
  EXPECT_EQ(both.trusted[0].fingerprint, "");

  // Removing: a row goes once; its name stays remembered.
  for (const auto& [peer, removed] : std::vector<std::pair<std::string, bool>>{
           {a.device, true}, {a.device, false}, {"nobody", false}}) {
    auto r = trust_remove_job(b.service(), peer);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, removed) << peer;
  }
  ASSERT_EQ(trust_list(b.service()).trusted.size(), 1u);
  // Names are kept apart from the trust rows, so A's name is still there although its row was
  // removed above.
  EXPECT_TRUE(trust_names(b.db()).contains(a.device));
}

// Eight threads add ten names each to one shared record. An update that read the record and wrote
// it back without excluding the others would lose names, and the final count would fall below 80.
TEST_F(BundleJobs, NamesGivenAtOnceAreAllKept) {
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::string> keys_given;
  for (int i = 0; i < kThreads * kEach; ++i) keys_given.push_back(keys::public_text(keys::generate().public_key));
  // Made once, before the threads start, because service() changes the process environment, which
  // must not happen while other threads may read it.
  const SyncService service = b.service();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Gives each thread its own range: thread 0 has 0 to 9, thread 7 has 70 to 79. Odd numbers
        // go through the trust job and even ones straight to remember_name, so both writers
        // compete.
        const int n = t * kEach + i;
        if (n % 2)
          EXPECT_TRUE(trust_add_job(service, keys_given[n], "source " + std::to_string(n)));
        else
          remember_name(b.db(), "peer" + std::to_string(n), "source " + std::to_string(n));
      }
    });
  for (auto& th : threads) th.join();
  const json::Object names = trust_names(b.db());
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads * kEach));
}

// ---------------------------------------------------------------- followed folders

std::vector<std::string> folders(const FollowList& l) {
  std::vector<std::string> out;
  for (const auto& f : l.follows) out.push_back(f.folder);
  return out;
}

TEST_F(BundleJobs, FollowingAndUnfollowing) {
  testing::write_file(t / "file", "x");
  // A relative path, a file and a path that does not exist all get the same sentence, which quotes
  // the text as it was given.
  for (const std::string& bad : {std::string("usb"), (t / "file").string(), (t / "nowhere").string()}) {
    SCOPED_TRACE(bad);
    auto r = follow_job(b.service(), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().sentence, bad + " is not a folder: give the full path of the folder the bundles arrive in");
  }
  auto first = follow_job(b.service(false), usb.string());
  ASSERT_TRUE(first) << "whether sync is on does not matter";
  EXPECT_EQ(json::write(json::to_value(*first)),
            json::write(json::Value(json::Object{{"follows", json::Value(json::Array{json::Value(json::Object{
                                                     {"folder", usb.string()},
                                                     {"done", std::uint64_t{0}},
                                                     {"status", "not looked at yet"},
                                                     {"checkedAt", ""}})})}})));
  // Trailing and doubled slashes are reduced before comparing, so following a folder again under
  // these spellings adds no second entry.
  for (const std::string& again : {usb.string() + "/", usb.string() + "//", (t.path().string() + "//usb")})
    EXPECT_EQ(folders(*follow_job(b.service(), again)), std::vector<std::string>{usb.string()}) << again;
  fs::create_directories(t / "share");
  EXPECT_EQ(folders(*follow_job(b.service(), (t / "share").string())),
            (std::vector<std::string>{usb.string(), (t / "share").string()}));

  // Another spelling leaves the entry; the exact text removes it.
  EXPECT_EQ(folders(*unfollow_job(b.service(), usb.string() + "/")).size(), 2u);
  EXPECT_EQ(folders(*unfollow_job(b.service(), usb.string())), std::vector<std::string>{(t / "share").string()});
  EXPECT_EQ(folders(follows_of(b.service())), std::vector<std::string>{(t / "share").string()});
  // Unfollowing trims the spaces and tabs around the text but, as the check with the slash shows,
  // does not tidy the path itself. A caller should send back the folder exactly as the list gives
  // it.
  EXPECT_TRUE(folders(*unfollow_job(b.service(), "  " + (t / "share").string() + "\t ")).empty());
}

TEST_F(BundleJobs, TheStoredListReadsByItsRules) {
  machine::StoreDb& db = b.db();
  struct Case {
    const char* stored;
    std::size_t entries;
  };
  // An entry may be an object or a plain array in the order folder, done, status. Missing fields
  // other than the folder get defaults and unknown ones are ignored, but a single bad entry, such
  // as one without a folder or with a negative `done`, empties the whole list.
  for (const Case& c : std::initializer_list<Case>{
           {R"([{"folder":"/x"}])", 1},
           {R"([["/x", 3, "up to date"]])", 1},
           {R"([{"folder":"/x","extra":{"a":[1]}}])", 1},
           {R"([{"folder":"/x"},{"done":1}])", 0},
           {R"([{"folder":"/x","done":-1}])", 0},
           {R"([[]])", 0},
           {R"({"folder":"/x"})", 0},
           {"not json", 0},
       }) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(machine::put_setting(db, "sync.follows", c.stored));
    EXPECT_EQ(follows_load(db).size(), c.entries);
  }
  ASSERT_TRUE(machine::put_setting(db, "sync.follows", R"([["/x", 3]])"));
  // Loading and saving turns the array form into the object form with each field written out, the
  // missing ones as empty text.
  follows_save(db, follows_load(db));
  EXPECT_EQ(**machine::get_setting(db, "sync.follows"), R"([{"folder":"/x","done":3,"status":"","checkedAt":""}])");
}

TEST_F(BundleJobs, ThePassTakesBundlesInOrderAndWaitsAtOneThatFails) {
  ASSERT_TRUE(trust_add_job(b.service(), keys::public_text(a.key.public_key), "Ann"));
  next(2, "t2");
  // Not numbered bundles: ignored.
  fs::copy_file(usb / "0001-full.duzozir", usb / "001-full.duzozir");
  fs::copy_file(usb / "0001-full.duzozir", usb / "0009-part.duzozir");
  fs::copy_file(usb / "0001-full.duzozir", usb / "0009-full.duzozir.tmp");
  ASSERT_TRUE(follow_job(b.service(), usb.string()));

  // With sync off nothing is looked at.
  EXPECT_EQ(follow_pass(b.service(false)), 0u);
  EXPECT_EQ(follows_of(b.service()).follows[0].checkedAt, "");

  // The result counts the bundles taken in this pass: 1 and 2. The entry's `done` holds the last
  // number, so the next pass finds nothing new and returns 0.
  EXPECT_EQ(follow_pass(b.service()), 2u);
  Follow f = follows_of(b.service()).follows[0];
  EXPECT_EQ(f.done, 2u);
  EXPECT_EQ(f.status, "took bundle 2");
  // Twenty characters is the length of a UTC time to the second: ten for the date, a T, eight for
  // the time and the Z.
  EXPECT_EQ(f.checkedAt.size(), 20u) << f.checkedAt;
  EXPECT_EQ(f.checkedAt.back(), 'Z');
  EXPECT_EQ(b.head("p1"), a.head("p1"));
  EXPECT_EQ(follow_pass(b.service()), 0u);
  EXPECT_EQ(follows_of(b.service()).follows[0].status, "up to date");

  // Bundle 3 is damaged: it and bundle 4 wait.
  next(3, "t3");
  const std::string at3 = a.head("p1");
  next(4, "t4");
  // Spoiled only after bundle 4 was made, so 4 itself is intact and stays untaken purely because 3
  // comes before it.
  testing::write_file(usb / "0003-incr.duzozir", "not a bundle");
  const std::string b_head = b.head("p1");
  EXPECT_EQ(follow_pass(b.service()), 0u);
  f = follows_of(b.service()).follows[0];
  // `done` does not pass the failed number, so a repaired bundle 3 would still be next in line.
  EXPECT_EQ(f.done, 2u);
  EXPECT_TRUE(f.status.starts_with("bundle 3: ")) << f.status;
  EXPECT_EQ(b.head("p1"), b_head) << "bundle 4 is not tried";

  // The folder gone (a drive unplugged): said, and `done` stays.
  fs::rename(usb, t / "away");
  EXPECT_EQ(follow_pass(b.service()), 0u);
  f = follows_of(b.service()).follows[0];
  EXPECT_EQ(f.status, "the folder is not there");
  EXPECT_EQ(f.done, 2u);
  fs::rename(t / "away", usb);
  (void)at3;

  // A folder of an untrusted machine.
  Host c(t / "c", "Cy");
  c.project("q1");
  fs::create_directories(t / "cy");
  c.bundle(t / "cy" / "0001-full.duzozir", "q1", std::nullopt, 1, "ch_00000000000c");
  ASSERT_TRUE(follow_job(b.service(), (t / "cy").string()));
  // Zero covers both folders: `usb` is back but still stuck at its damaged bundle 3, and Cy's
  // bundle is refused for its signer. One stuck folder does not keep the other from being looked
  // at.
  EXPECT_EQ(follow_pass(b.service()), 0u);
  const auto list = follows_of(b.service()).follows;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].status,
            "bundle 1 is signed by a source you have not trusted: open Settings → Sync to look at it");
  EXPECT_EQ(list[1].done, 0u);
  EXPECT_FALSE(fs::exists(b.root / "q1")) << "the pass trusts no one";
}

// The pass works through four bundles while this thread edits the same list. If the pass wrote
// back the list it had read at its start, folders followed in the meantime would vanish and
// unfollowed ones return.
TEST_F(BundleJobs, FollowsMadeWhileAPassRunsAreKept) {
  ASSERT_TRUE(trust_add_job(b.service(), keys::public_text(a.key.public_key), "Ann"));
  for (std::uint64_t n = 2; n <= 4; ++n) next(n, "t" + std::to_string(n));
  ASSERT_TRUE(follow_job(b.service(), usb.string()));
  const SyncService service = b.service();
  // Set by the pass thread and read by the loop below, hence atomic.
  std::atomic<bool> done{false};
  std::thread pass([&] {
    EXPECT_EQ(follow_pass(service), 4u);
    done = true;
  });
  std::vector<std::string> made;
  // Runs for as long as the pass does, but at least five rounds, so that a quick pass still meets
  // some edits. The new folders are empty and add nothing to the pass's count of 4.
  for (int i = 0; !done || i < 5; ++i) {
    const fs::path folder = t / ("f" + std::to_string(i));
    fs::create_directories(folder);
    ASSERT_TRUE(follow_job(service, folder.string()));
    made.push_back(folder.string());
    // Every third round drops the oldest: after f0, f1 and f2 are made, f0 goes. Five rounds leave
    // f1 to f4, and with `usb` the list has 4 + 1 = 5 entries.
    if (i % 3 == 2) {
      ASSERT_TRUE(unfollow_job(service, made.front()));
      made.erase(made.begin());
    }
  }
  // Joined before the list is read, so that the pass's last save is in it.
  pass.join();
  const auto list = follows_of(service).follows;
  ASSERT_EQ(list.size(), made.size() + 1);
  EXPECT_EQ(list[0].folder, usb.string());
  EXPECT_EQ(list[0].done, 4u);
  EXPECT_EQ(list[0].status, "took bundle 4");
  // `usb` was followed first and keeps its place; the others must follow in the order they were
  // made, so the pass may update its own entry but not move it.
  for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(list[i + 1].folder, made[i]);
}

}  // namespace
}  // namespace rez::bundles
