// Bundles made, read from outside with git, tar, zstd, sha256sum and
// minisign, unpacked within their limits and checked member by member.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <variant>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "store/digest/digest.hpp"
#include "sync/bundle/archive.hpp"
#include "sync/bundle/check.hpp"
#include "sync/bundle/create.hpp"
#include "sync/bundle/format.hpp"
#include "sync/bundle/signature.hpp"
#include "sync/synclock/synclock.hpp"

namespace bundle = rez::bundle;
namespace keys = rez::keys;
namespace fs = std::filesystem;
using rez::testing::run_shell;

namespace {

keys::KeyPair device_a() {
  keys::Seed s{};
  auto b = *keys::from_base64("nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A", false);
  std::copy(b.begin(), b.end(), s.begin());
  return keys::from_seed(s);
}

// The whole line in a subshell, so the input redirection run_shell adds
// goes to it rather than to a pipeline's last program.
std::string sh(const std::string& cmd) {
  auto r = run_shell("(" + cmd + ")");
  EXPECT_EQ(r.code, 0) << cmd << "\n" << r.err;
  return r.out;
}

// A data repository with one commit on main.
void make_repo(const fs::path& dir, const std::string& file = "rez.json", const std::string& text = "{}\n") {
  fs::create_directories(dir);
  rez::testing::write_file(dir / file, text);
  sh("cd " + dir.string() +
     " && git init -q -b main . && git config rez.kind data && git add -A && "
     "git -c user.name=A -c user.email=a@x commit -q -m first");
}

std::string head_of(const fs::path& dir) {
  auto h = sh("git -C " + dir.string() + " rev-parse main");
  return h.substr(0, h.find('\n'));
}

bundle::BundleRequest request_bundle(const fs::path& out, std::vector<bundle::ProjectSpec> projects) {
  bundle::BundleRequest r;
  r.projects = std::move(projects);
  r.chain = "ch_0123456789ab";
  r.out = out;
  r.key = device_a();
  r.name = "Ann's REZ (21fe31df)";
  r.version = "0.5.4";
  r.seq = 1;
  r.guard = true;
  return r;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(BundleFormat, NamesIdsAndVersions) {
  EXPECT_EQ(bundle::file_name(12345, true), "12345-full.duzozir");
  EXPECT_EQ(bundle::file_name(7, false), "0007-incr.duzozir");
  rez::testing::TempDir d;
  for (const char* n : {"0002-incr.duzozir", "0001-full.duzozir", "001-full.duzozir", "0001-Full.duzozir",
                        "0001-full.duzozir.part", "0001-fullx.duzozir", "00000000000000000000001-full.duzozir",
                        "99999999999999999999999-incr.duzozir"})
    rez::testing::write_file(d / n, "");
  std::vector<std::pair<std::uint64_t, std::string>> got;
  for (const auto& [seq, p] : bundle::list_bundles(d.path())) got.emplace_back(seq, p.filename().string());
  EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::string>>{{0, "99999999999999999999999-incr.duzozir"},
                                                                     {1, "00000000000000000000001-full.duzozir"},
                                                                     {1, "0001-full.duzozir"},
                                                                     {2, "0002-incr.duzozir"}}));
  EXPECT_TRUE(bundle::list_bundles(d / "missing").empty());
  EXPECT_TRUE(rez::testing::matches(bundle::new_id("b"), "^b_[0-9a-f]{12}$"));
  using V = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
  EXPECT_EQ(bundle::read_version(" v0.5.4-beta "), V(0, 5, 4));
  EXPECT_EQ(bundle::read_version("1.2"), V(1, 2, 0));
  EXPECT_EQ(bundle::read_version("x.3+9"), V(0, 3, 9));
  EXPECT_EQ(bundle::utc_millis(1797543052123), "2026-12-17T21:30:52.123Z");
  EXPECT_FALSE(bundle::is_safe_id(std::string(65, 'a')));
  EXPECT_TRUE(bundle::is_safe_id("ch_0123-ab"));
}

// A full bundle of two projects, read from outside: zstd and tar list the
// members in order as plain 0644 files of time 0, sha256sum and minisign
// accept the checksums and their signature, and git accepts each bundle.
TEST(BundleCreate, AFullBundleOthersCanRead) {
  rez::testing::TempDir d;
  make_repo(d / "ra/alpha");
  make_repo(d / "ra/beta");
  auto made = bundle::create(request_bundle(d / "out/0001-full.duzozir",
                                     {{"beta", d / "ra/beta", std::nullopt}, {"alpha", d / "ra/alpha", std::nullopt}}));
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->kind, "full");
  EXPECT_EQ(made->projects.at("alpha").to, head_of(d / "ra/alpha"));
  EXPECT_EQ(made->projects.at("alpha").commits, 1u);
  EXPECT_EQ(names_in(d / "out"), std::vector<std::string>{"0001-full.duzozir"}) << "nothing else is left there";
  EXPECT_EQ(made->bytes, fs::file_size(d / "out/0001-full.duzozir"));

  const std::string listing = sh("zstd -dc " + (d / "out/0001-full.duzozir").string() + " | TZ=UTC tar -tvf -");
  std::vector<std::string> names;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(line.starts_with("-rw-r--r-- 0/0")) << line;
    EXPECT_NE(line.find("1970-01-01 00:00"), std::string::npos) << line;
    names.push_back(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "SHA256SUMS", "SHA256SUMS.sig", "repos/alpha.bundle",
                                             "repos/beta.bundle"}))
      << "the signed heads come first";
  fs::create_directories(d / "x");
  sh("cd " + (d / "x").string() + " && zstd -dc ../out/0001-full.duzozir | tar -xf - && sha256sum -c SHA256SUMS");
  sh("cd " + (d / "x").string() + " && minisign -Vm SHA256SUMS -x SHA256SUMS.sig -P " +
     bundle::minisign_public_key(device_a().public_key));
  sh("git bundle verify -q " + (d / "x/repos/alpha.bundle").string() + " 2>&1 || git -C " + (d / "ra/alpha").string() +
     " bundle verify " + (d / "x/repos/alpha.bundle").string());
  auto manifest = rez::json::parse(rez::testing::read_file(d / "x/manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(rez::json::write(*manifest->find("scope")), R"({"projects":["beta","alpha"],"workspace":false})");
  EXPECT_EQ(rez::json::write(*manifest->find("requires")), R"({"rez":">=0.5.4","layout":2})");
  EXPECT_NE(sh("head -1 " + (d / "x/SHA256SUMS.sig").string()).find("REZ device 21fe31df"), std::string::npos);

  // Our own reader takes it in and the check passes.
  auto opened = bundle::open(d / "out/0001-full.duzozir", d / "work", "0.5.4");
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->checked.signer.fingerprint, "21fe31df-a154a261-626bf854-046fd227");
  EXPECT_EQ(opened->checked.manifest.bundle_id, made->bundle_id);
  const fs::path where = opened->unpacked.path();
  EXPECT_EQ(rez::testing::read_file(where / "repos/alpha.bundle"), rez::testing::read_file(d / "x/repos/alpha.bundle"));
  { auto gone = std::move(*opened); }
  EXPECT_FALSE(fs::exists(where)) << "the unpack folder goes with its value";
}

TEST(BundleCreate, NothingNewSecretsAndIncrementalKinds) {
  rez::testing::TempDir d;
  make_repo(d / "ra/alpha");
  make_repo(d / "ra/beta");
  const std::string alpha = head_of(d / "ra/alpha");
  auto none = bundle::create(request_bundle(d / "out/0002-incr.duzozir", {{"alpha", d / "ra/alpha", alpha}}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "nothing new since the last bundle");
  EXPECT_TRUE(!fs::exists(d / "out") || names_in(d / "out").empty());

  // alpha skipped as unchanged still makes the kind incremental; beta has no from.
  auto mixed = bundle::create(request_bundle(d / "out/0002-incr.duzozir",
                                      {{"alpha", d / "ra/alpha", alpha}, {"beta", d / "ra/beta", std::nullopt}}));
  ASSERT_TRUE(mixed) << mixed.error().text();
  EXPECT_EQ(mixed->kind, "incremental");
  EXPECT_EQ(mixed->projects.size(), 1u);
  EXPECT_FALSE(mixed->projects.at("beta").from);

  struct Case {
    std::vector<bundle::ProjectSpec> projects;
    std::string error;
  } cases[] = {
      {{}, "no project to put in the bundle"},
      {{{"Bad Name", d / "ra/alpha", std::nullopt}}, "Bad Name is not a project id"},
      {{{"plain", d / "ra", std::nullopt}}, "plain is not a data repo yet: switch sync on first"},
      {{{"alpha", d / "ra/alpha", std::string(40, 'e')}},
       "alpha: this machine does not have commit " + std::string(40, 'e') +
           ", so an incremental bundle from it cannot be made"},
  };
  for (const auto& c : cases) {
    auto r = bundle::create(request_bundle(d / "out2/b.duzozir", c.projects));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }

  make_repo(d / "ra/keyed", "notes/key.md", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU=\n");
  auto secret = bundle::create(request_bundle(d / "out3/b.duzozir", {{"keyed", d / "ra/keyed", std::nullopt}}));
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().text(),
            "1 thing(s) that look like a secret would go into the bundle (first: notes/key.md:1); redact them or leave "
            "the file out in Settings → Sync, then export again");
  EXPECT_TRUE(names_in(d / "out3").empty()) << "no staging folder or part file is left";
}

// A sync holding the project while the bundle is made: creation waits for
// it, and the git bundle ends at the commit the manifest names, the one the
// sync made before letting go.
TEST(BundleCreate, WaitsForTheProjectsSyncAndCarriesWhatItNames) {
  rez::testing::TempDir d;
  make_repo(d / "ra/alpha", ".gitignore", "/.local/\n");
  auto held = rez::sync::synclock::acquire(d / "ra/alpha", std::chrono::seconds(1));
  ASSERT_TRUE(std::holds_alternative<rez::sync::synclock::SyncLock>(held));
  std::jthread sync([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rez::testing::write_file(d / "ra/alpha/later.md", "later\n");
    sh("cd " + (d / "ra/alpha").string() + " && git add -A && git -c user.name=A -c user.email=a@x commit -q -m later");
    auto gone = std::move(std::get<rez::sync::synclock::SyncLock>(held));
  });
  auto made = bundle::create(request_bundle(d / "out/0001-full.duzozir", {{"alpha", d / "ra/alpha", std::nullopt}}));
  sync.join();
  ASSERT_TRUE(made) << made.error().text();
  const std::string later = head_of(d / "ra/alpha");
  EXPECT_EQ(made->projects.at("alpha").to, later);
  EXPECT_EQ(made->projects.at("alpha").commits, 2u);
  fs::create_directories(d / "x");
  const std::string heads = sh("cd " + (d / "x").string() + " && zstd -dc ../out/0001-full.duzozir | tar -xf - && "
                               "git bundle list-heads repos/alpha.bundle");
  EXPECT_EQ(heads.substr(0, 40), later);
}

// A folder-shape bundle changed in one place at a time: each change is
// refused with its sentence and leaves no unpack folder behind.
TEST(BundleCheck, ChangedFoldersAndManifestsAreRefused) {
  rez::testing::TempDir d;
  make_repo(d / "ra/alpha");
  auto req = request_bundle(d / "fold", {{"alpha", d / "ra/alpha", std::nullopt}});
  req.folder = true;
  auto made = bundle::create(req);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(names_in(d / "fold"), (std::vector<std::string>{"SHA256SUMS", "SHA256SUMS.sig", "manifest.json", "repos"}));

  auto attempt = [&](const std::function<void(const fs::path&)>& change, const std::string& version = "0.5.4") {
    fs::remove_all(d / "copy");
    fs::copy(d / "fold", d / "copy", fs::copy_options::recursive);
    change(d / "copy");
    auto o = bundle::open(d / "copy", d / "work", version);
    return o ? std::string("ok") : o.error().text();
  };
  auto flip = [](const fs::path& f) {
    std::string bytes = rez::testing::read_file(f);
    bytes[bytes.size() / 2] ^= 1;
    rez::testing::write_file(f, bytes);
  };
  auto edit_manifest = [](const std::string& from, const std::string& to) {
    return [from, to](const fs::path& dir) {
      std::string m = rez::testing::read_file(dir / "manifest.json");
      auto at = m.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      m.replace(at, from.size(), to);
      rez::testing::write_file(dir / "manifest.json", m);
    };
  };
  const std::string id = made->bundle_id;
  struct Case {
    std::function<void(const fs::path&)> change;
    std::string want;
    std::string version = "0.5.4";
  } cases[] = {
      {[](const fs::path&) {}, "ok"},
      {[](const fs::path& c) { rez::testing::write_file(c / ".DS_Store", "x"); }, "ok"},
      {[&](const fs::path& c) { flip(c / "SHA256SUMS"); },
       "the bundle's signature is not good (the signature does not match the contents): nothing was imported"},
      {[&](const fs::path& c) { flip(c / "repos/alpha.bundle"); },
       "repos/alpha.bundle does not match its checksum: the bundle is damaged or was changed, nothing was imported"},
      {edit_manifest("\"duzozir\": 1", "\"duzozir\": 2"),
       "this bundle is format 2 and this REZ reads format 1: update REZ to import it"},
      {edit_manifest(">=0.5.4", ">=0.6"), "this bundle needs REZ 0.6 or newer and this is 0.5.4: update REZ to import it"},
      {edit_manifest(">=0.5.4", ">= 0.5.4"), "manifest.json does not match its checksum: the bundle is damaged or was "
                                             "changed, nothing was imported"},
      {edit_manifest("\"layout\": 2", "\"layout\": 3"),
       "this bundle uses data layout 3, newer than this REZ's 2: update REZ to import it"},
      {edit_manifest("\"device\": \"21fe31df\"", "\"device\": \"00000000\""),
       "the bundle's signature is not good (the signer's device id is not the one its key makes): nothing was imported"},
      {edit_manifest(id, std::string(65, 'b')), "the bundle's id or chain has characters it should not"},
      {[](const fs::path& c) { fs::create_directories(c / "repos/sub/deeper"); },
       "the folder holds deeper, which is not a plain file"},
      {[](const fs::path& c) { fs::create_symlink("/etc/passwd", c / "link"); },
       "the folder holds link, which is not a plain file"},
      {[](const fs::path& c) { fs::remove(c / "SHA256SUMS.sig"); }, "the bundle has no SHA256SUMS.sig"},
      {[](const fs::path&) {}, "this bundle needs REZ 0.5.4 or newer and this is 0.5.3: update REZ to import it",
       "0.5.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(attempt(c.change, c.version), c.want);
  EXPECT_TRUE(names_in(d / "work").empty()) << "every unpack folder is removed";

  // The same members packed by GNU tar (which adds a repos/ entry) and zstd.
  sh("cd " + (d / "fold").string() + " && tar -cf - manifest.json repos SHA256SUMS SHA256SUMS.sig | zstd -q -o " +
     (d / "packed.duzozir").string());
  auto packed = bundle::open(d / "packed.duzozir", d / "work", "0.5.4");
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error().text(), "the archive holds something that is not a plain file (a link or a special file)");
}

TEST(BundleUnpack, ArchiveNamesAndShapesItRefuses) {
  rez::testing::TempDir d;
  rez::testing::write_file(d / "f", "data");
  auto pack = [&](const std::vector<std::string>& names) {
    auto w = bundle::ArchiveWriter::create(d / "a.duzozir");
    EXPECT_TRUE(w);
    for (const auto& n : names) EXPECT_TRUE(w->add(n, d / "f"));
    EXPECT_TRUE(w->finish());
    auto u = bundle::open(d / "a.duzozir", d / "work", "0.5.4");
    return u ? std::string("ok") : u.error().text();
  };
  const std::string bad = "the archive has an entry with a name it should not: ";
  // "ok": the names pass, and the refusal is the manifest's own.
  struct Case {
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {{"manifest.json", "SHA256SUMS", "repos/p.bundle"}, "ok"},
      {{"../x"}, bad + "../x"},
      {{"./x"}, bad + "./x"},
      {{".hidden"}, bad + ".hidden"},
      {{"/x"}, bad + "/x"},
      {{"C:x"}, bad + "C:x"},
      {{"\\x"}, bad + "\\x"},
      {{"a/b/c/d"}, bad + "a/b/c/d"},
      {{"a//b"}, bad + "a//b"},
      {{"repos/" + std::string(120, 'p') + ".bundle"}, "ok"},
      {{"x", "x"}, "the archive has x twice"},
  };
  for (const auto& c : cases) {
    const std::string got = pack(c.names);
    if (c.want == "ok")
      EXPECT_TRUE(got.starts_with("manifest.json cannot be read: ") || got == "the bundle has no manifest.json") << got;
    else
      EXPECT_EQ(got, c.want) << c.names.front();
  }

  rez::testing::write_file(d / "plain.duzozir", "not zstd at all");
  auto plain = bundle::open(d / "plain.duzozir", d / "work", "0.5.4");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), (d / "plain.duzozir").string() + " is not a .duzozir file (it is not zstd data)");
  sh("printf 'junk' | zstd -q -o " + (d / "junk.duzozir").string());
  auto junk = bundle::open(d / "junk.duzozir", d / "work", "0.5.4");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().text().starts_with((d / "junk.duzozir").string() + " is not a .duzozir file: ") ||
              junk.error().text().starts_with("the archive is damaged: "))
      << junk.error().text();
  auto missing = bundle::open(d / "none.duzozir", d / "work", "0.5.4");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("could not open ")) << missing.error().text();
  EXPECT_FALSE(fs::exists(d / "work")) << "a bundle refused at its heads writes nothing";
}

// Nothing is written before the signed heads pass, and then only the git
// bundles they list, each held to the size its manifest entry gives.
TEST(BundleUnpack, OnlySignedMembersOfTheirSignedSizeAreWritten) {
  rez::testing::TempDir d;
  make_repo(d / "ra/alpha");
  auto req = request_bundle(d / "fold", {{"alpha", d / "ra/alpha", std::nullopt}});
  req.folder = true;
  auto made = bundle::create(req);
  ASSERT_TRUE(made) << made.error().text();
  const fs::path f = d / "fold";
  // 64 MiB of zeros that compress to almost nothing.
  rez::testing::write_file(d / "zeros", "");
  fs::resize_file(d / "zeros", 64u << 20);
  rez::testing::write_file(d / "empty-manifest", "{}");
  // A listed member grown by some bytes, with the list signed again: the
  // signature holds, the manifest's size does not.
  fs::create_directories(d / "grown/repos");
  const std::string grown = rez::testing::read_file(f / "repos/alpha.bundle") + std::string(4096, 'x');
  rez::testing::write_file(d / "grown/repos/alpha.bundle", grown);
  const std::string sums = rez::store::digest::sha256_hex(rez::testing::read_file(f / "manifest.json")) +
                           "  manifest.json\n" + rez::store::digest::sha256_hex(grown) + "  repos/alpha.bundle\n";
  rez::testing::write_file(d / "grown/SHA256SUMS", sums);
  rez::testing::write_file(d / "grown/SHA256SUMS.sig", bundle::sign_sums(device_a(), sums, "duzozir test"));

  using Members = std::vector<std::pair<std::string, fs::path>>;
  const Members heads = {{"manifest.json", f / "manifest.json"}, {"SHA256SUMS", f / "SHA256SUMS"},
                         {"SHA256SUMS.sig", f / "SHA256SUMS.sig"}};
  const std::pair<std::string, fs::path> alpha = {"repos/alpha.bundle", f / "repos/alpha.bundle"};
  struct Case {
    std::string what;
    Members members;
    std::string want;
    std::vector<std::string> written;  // under repos/ when it opens
  } cases[] = {
      {"a bomb with no signature", {{"manifest.json", d / "empty-manifest"}, {"repos/p1.bundle", d / "zeros"}},
       "manifest.json cannot be read: ", {}},
      {"the writer's order", {heads[0], heads[1], heads[2], alpha}, "ok", {"alpha.bundle"}},
      {"the earlier order, heads last", {heads[0], alpha, heads[1], heads[2]}, "ok", {"alpha.bundle"}},
      {"an unlisted member beside", {heads[0], heads[1], heads[2], alpha, {"repos/zz.bundle", d / "zeros"}}, "ok",
       {"alpha.bundle"}},
      {"a listed member missing", {heads[0], heads[1], heads[2]},
       "repos/alpha.bundle does not match its checksum: the bundle is damaged or was changed, nothing was imported", {}},
      {"a member longer than its entry",
       {heads[0], {"SHA256SUMS", d / "grown/SHA256SUMS"}, {"SHA256SUMS.sig", d / "grown/SHA256SUMS.sig"},
        {"repos/alpha.bundle", d / "grown/repos/alpha.bundle"}},
       "repos/alpha.bundle does not match its checksum: the bundle is damaged or was changed, nothing was imported", {}},
  };
  for (const auto& c : cases) {
    {
      auto w = bundle::ArchiveWriter::create(d / "a.duzozir");
      ASSERT_TRUE(w);
      for (const auto& [name, file] : c.members) ASSERT_TRUE(w->add(name, file));
      ASSERT_TRUE(w->finish());
    }
    fs::remove_all(d / "work");
    auto checked = bundle::check(d / "a.duzozir", "0.5.4");
    EXPECT_FALSE(fs::exists(d / "work")) << c.what;
    auto opened = checked ? bundle::open(d / "a.duzozir", d / "work", "0.5.4")
                          : rez::Result<bundle::OpenedBundle, bundle::ImportError>(std::unexpected(checked.error()));
    const std::string got = opened ? std::string("ok") : opened.error().text();
    EXPECT_TRUE(got.starts_with(c.want)) << c.what << ": " << got;
    if (opened) EXPECT_EQ(names_in(opened->unpacked.path() / "repos"), c.written) << c.what;
    if (opened) EXPECT_EQ(names_in(opened->unpacked.path()), std::vector<std::string>{"repos"}) << c.what;
  }
  EXPECT_TRUE(names_in(d / "work").empty()) << "every unpack folder is removed";
}

// Every cut of a valid bundle file ends in a clean refusal or in exactly
// the intact bundle's members.
TEST(BundleUnpack, TruncatedAndFlippedFilesFailCleanly) {
  rez::testing::TempDir d;
  make_repo(d / "ra/alpha");
  auto made = bundle::create(request_bundle(d / "b.duzozir", {{"alpha", d / "ra/alpha", std::nullopt}}));
  ASSERT_TRUE(made) << made.error().text();
  const std::string bytes = rez::testing::read_file(d / "b.duzozir");
  for (std::size_t cut = 0; cut < bytes.size(); cut += std::max<std::size_t>(1, bytes.size() / 40)) {
    rez::testing::write_file(d / "cut.duzozir", bytes.substr(0, cut));
    EXPECT_FALSE(bundle::open(d / "cut.duzozir", d / "work", "0.5.4")) << cut;
    std::string flipped = bytes;
    flipped[cut] ^= 0x40;
    rez::testing::write_file(d / "flip.duzozir", flipped);
    auto f = bundle::open(d / "flip.duzozir", d / "work", "0.5.4");
    if (f) EXPECT_EQ(f->checked.manifest.bundle_id, made->bundle_id) << cut;
  }
  rez::testing::write_file(d / "long.duzozir", bytes + "appended junk");
  {
    auto appended = bundle::open(d / "long.duzozir", d / "work", "0.5.4");
    if (appended) EXPECT_TRUE(appended->checked.manifest.bundle_id == made->bundle_id);
  }
  EXPECT_TRUE(names_in(d / "work").empty());
}

TEST(BundleCli, RezdevCreatesChecksAndLists) {
  rez::testing::TempDir d;
  make_repo(d / "ra/alpha");
  rez::testing::write_file(d / "ka", "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A");
  ::chmod((d / "ka").c_str(), 0600);
  const std::string req = R"({"projects":[{"id":"alpha","repo":")" + (d / "ra/alpha").string() +
                          R"("}],"chain":"ch_0123456789ab","out":")" + (d / "out/0001-full.duzozir").string() +
                          R"(","key":")" + (d / "ka").string() +
                          R"J(","name":"Ann's REZ (21fe31df)","version":"0.5.4","seq":1,"guard":true})J";
  auto made = rez::testing::rezdev("bundle create", req);
  ASSERT_EQ(made.code, 0) << made.err;
  auto v = rez::json::parse(made.out);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->find("kind"), rez::json::Value("full"));
  auto checked = rez::testing::rezdev("bundle check " + (d / "out/0001-full.duzozir").string());
  ASSERT_EQ(checked.code, 0) << checked.err;
  EXPECT_NE(checked.out.find(R"("fingerprint":"21fe31df-a154a261-626bf854-046fd227")"), std::string::npos);
  auto newer = rez::testing::rezdev("bundle check " + (d / "out/0001-full.duzozir").string() + " --version 0.5.3");
  EXPECT_EQ(newer.code, 1);
  EXPECT_EQ(newer.err, "this bundle needs REZ 0.5.4 or newer and this is 0.5.3: update REZ to import it\n");
  // Without a chain the bundle would be one its own check refuses.
  std::string chainless = req;
  chainless.replace(chainless.find("ch_0123456789ab"), 15, "");
  auto refused = rez::testing::rezdev("bundle create", chainless);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "the bundle needs a chain id of 1 to 64 letters, digits, \"_\" and \"-\"\n");
  auto listed = rez::testing::rezdev("bundle list " + (d / "out").string());
  EXPECT_EQ(listed.out, R"([{"seq":1,"path":")" + (d / "out/0001-full.duzozir").string() + "\"}]\n");
}

// rezdev bundle create killed at moments spread over its run: the output is
// absent or a whole bundle that passes the check.
TEST(BundleCli, AKilledCreationLeavesNoPartialBundle) {
  rez::testing::TempDir d;
  for (const char* p : {"alpha", "beta", "gamma"}) {
    make_repo(d / "ra" / p);
    for (int i = 0; i < 20; ++i) rez::testing::write_file(d / "ra" / p / ("notes/n" + std::to_string(i) + ".md"), std::string(4000, 'a' + i));
    sh("cd " + (d / "ra" / p).string() + " && git add -A && git -c user.name=A -c user.email=a@x commit -q -m more");
  }
  rez::testing::write_file(d / "ka", "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A");
  ::chmod((d / "ka").c_str(), 0600);
  int whole = 0, absent = 0;
  for (int round = 0; round < 12; ++round) {
    const fs::path out = d / ("out" + std::to_string(round)) / "0001-full.duzozir";
    std::string req = R"({"projects":[)";
    for (const char* p : {"alpha", "beta", "gamma"})
      req += std::string(req.back() == '[' ? "" : ",") + R"({"id":")" + p + R"(","repo":")" + (d / "ra" / p).string() + "\"}";
    req += R"(],"chain":"ch_0123456789ab","out":")" + out.string() + R"(","key":")" + (d / "ka").string() +
           R"(","name":"A","version":"0.5.4","seq":1})";
    rez::testing::write_file(d / "req.json", req);
    const std::string limit = std::to_string(0.005 + 0.02 * round);
    run_shell("(timeout -s KILL " + limit + " '" + (rez::testing::bin_dir() / "rezdev").string() + "' bundle create < " +
              (d / "req.json").string() + ")");
    if (!fs::exists(out)) {
      ++absent;
      continue;
    }
    auto o = bundle::open(out, d / "work", "0.5.4");
    ASSERT_TRUE(o) << round << ": " << o.error().text();
    EXPECT_EQ(o->checked.manifest.projects.size(), 3u);
    ++whole;
  }
  EXPECT_GT(whole + absent, 0);
}
