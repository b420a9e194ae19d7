// The export job over real git repositories, a real machine database and
// the engine's own writer: the refusals in their order, where a bundle goes
// (one file or the next numbered one), full and incremental with what the
// folder got last and what receivers acknowledged, the guard's hits without
// their values, the key zeroed on every way out, and exports into one
// folder at once taking consecutive numbers without losing state.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "data_sync/bundles/export_job.hpp"
#include "data_sync/selection/selection.hpp"
#include "store/handle/handle.hpp"
#include "store/machine/machine.hpp"
#include "sync/bundle/create.hpp"
#include "sync/bundle/format.hpp"
#include "sync/bundle/signature.hpp"

namespace rez::bundles {
namespace {

namespace fs = std::filesystem;

std::string sh(const std::string& cmd) {
  auto r = testing::run_shell("(" + cmd + ")");
  EXPECT_EQ(r.code, 0) << cmd << "\n" << r.err;
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

keys::KeyPair fixed_key() {
  keys::Seed s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return keys::from_seed(s);
}

bool zero(const keys::Seed& s) {
  return std::all_of(s.begin(), s.end(), [](std::uint8_t b) { return b == 0; });
}

// A projects root with data repositories and a service over it whose
// checkpoint commits whatever is in the folder.
struct Machine {
  testing::TempDir dir;
  fs::path root = dir / "root";
  fs::path out = dir / "out";
  std::mutex m;
  std::vector<keys::Seed> dropped;
  std::atomic<int> checkpoints{0};
  std::mutex checkpoint_turn;
  std::string checkpoint_error;
  std::string key_error;
  ExportService service;

  Machine() {
    fs::create_directories(root);
    fs::create_directories(out);
    service.root = root;
    service.enabled = true;
    service.version = "0.5.4";
    service.checkpoint = [this](const std::string& project, const std::string& reason) -> Status {
      ++checkpoints;
      if (!checkpoint_error.empty()) return fail(checkpoint_error);
      EXPECT_EQ(reason, "export");
      // One checkpoint at a time, as the service's own take the project's turn.
      std::lock_guard one(checkpoint_turn);
      const fs::path repo = root / project;
      auto r = testing::run_shell("cd '" + repo.string() +
                                  "' && git add -A && (git diff --cached --quiet || git -c user.name=A -c "
                                  "user.email=a@x commit -q -m checkpoint)");
      if (r.code != 0) return fail("checkpoint: " + r.out + r.err);
      return {};
    };
    service.person = [] { return Result<std::string>("Ann"); };
    service.load_key = [this](keys::KeyPair& into) -> Status {
      if (!key_error.empty()) return fail(key_error);
      into = fixed_key();
      return {};
    };
    service.key_dropped = [this](const keys::KeyPair& k) {
      std::lock_guard lk(m);
      dropped.push_back(k.seed);
    };
  }
  void project(const std::string& id, const std::string& file = "notes.md", const std::string& text = "one\n") {
    const fs::path p = root / id;
    testing::write_file(p / "rez.json", "{\"id\":\"" + id + "\"}\n");
    testing::write_file(p / ".gitignore", "/.local/\n");  // as a data repository's own
    testing::write_file(p / file, text);
    sh("cd '" + p.string() +
       "' && git init -q -b main . && git config rez.kind data && git add -A && "
       "git -c user.name=A -c user.email=a@x commit -q -m first");
  }
  std::string head(const std::string& id) { return sh("git -C '" + (root / id).string() + "' rev-parse main"); }
  void write(const std::string& id, const std::string& text) { testing::write_file(root / id / "notes.md", text); }
  store::store_db::StoreDb& db() { return *(*store::open_cached(root))->machine_db; }
  void select(std::vector<std::string> excluded, std::vector<std::string> private_) {
    ASSERT_TRUE(data_sync::write_selection(db(), {std::move(excluded), std::move(private_)}));
  }
  JobResult<BundleExport> run(const std::string& to, std::vector<std::string> projects = {},
                              const std::string& kind = "auto", bool folder = false) {
    return export_job(service, to, projects, kind, folder);
  }
  std::optional<ExportState> state(const std::string& to) {
    auto text = store::store_db::get_setting(db(), export_key(fs::path(to)));
    if (!text || !*text) return std::nullopt;
    auto s = json::read<ExportState>(**text);
    EXPECT_TRUE(s);
    return s ? std::optional<ExportState>(*s) : std::nullopt;
  }
  std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> n;
    for (const auto& e : fs::directory_iterator(folder)) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  }
};

std::string answer_text(const JobResult<BundleExport>& r) {
  if (r) return json::to_json(*r);
  return std::to_string(r.error().status) + " " + r.error().sentence;
}

TEST(BundleExportJob, RefusalsInTheirOrderAndTheKeyZeroedOnEveryWay) {
  Machine m;
  m.project("p1");
  m.project("p2");
  m.project("both");
  m.select({"p2", "both"}, {"both"});
  const std::string parentless = (m.dir / "no/such/x").string();
  struct Case {
    std::string to;
    std::vector<std::string> projects;
    std::string kind;
    bool off = false;
    std::string key_error, checkpoint_error;
    unsigned status;
    std::string sentence;
    bool key_loaded;
  } cases[] = {
      {m.out.string(), {}, "auto", true, "", "", 409,
       "sync is off: switch it on first (Settings → Sync), since a project is a git repo only then", false},
      {"usb", {}, "auto", false, "", "", 400,
       "give the full path of the file or folder to write (starting with /, or the drive letter on Windows)", false},
      {"C:\\usb", {}, "auto", false, "", "", 400,
       "give the full path of the file or folder to write (starting with /, or the drive letter on Windows)", false},
      // A project both excluded and private is refused as private; the first failing id decides.
      {m.out.string(), {"p1", "both", "nope"}, "auto", false, "", "", 409,
       "both is private: it never leaves this machine, in a bundle either", false},
      {m.out.string(), {"nope", "both"}, "auto", false, "", "", 404, "no project nope", false},
      {m.out.string(), {"p1"}, "auto", false, "gone", "", 500, "this machine's key could not be read: gone", true},
      {m.out.string(), {"p1"}, "auto", false, "", "index.lock is held", 500, "index.lock is held", true},
      {parentless, {}, "auto", false, "", "", 409,
       (m.dir / "no/such").string() +
           " is not there: is the drive plugged in? (REZ makes only the last folder of a path, not the ones above it)",
       true},
      {(m.dir / "fresh").string(), {}, "incremental", false, "", "", 409,
       "there is no earlier bundle in this folder to start from: make a full one first", true},
      {(m.dir / "one.duzozir").string(), {}, "incremental", false, "", "", 409,
       "there is no earlier bundle in this folder to start from: make a full one first", true},
  };
  for (const auto& c : cases) {
    m.service.enabled = !c.off;
    m.key_error = c.key_error;
    m.checkpoint_error = c.checkpoint_error;
    m.dropped.clear();
    auto r = m.run(c.to, c.projects, c.kind);
    ASSERT_FALSE(r) << c.to << ": " << answer_text(r);
    EXPECT_EQ(r.error().status, c.status) << c.sentence;
    EXPECT_EQ(r.error().sentence, c.sentence);
    EXPECT_TRUE(r.error().extra.is_null());
    if (c.key_loaded) EXPECT_FALSE(m.dropped.empty()) << c.sentence;
    for (const auto& seed : m.dropped) EXPECT_TRUE(zero(seed)) << c.sentence;
  }
  EXPECT_FALSE(fs::exists(m.dir / "no"));
  EXPECT_TRUE(fs::is_directory(m.dir / "fresh")) << "the folder made stays";
  EXPECT_FALSE(fs::exists(m.dir / "one.duzozir"));
  EXPECT_FALSE(m.state((m.dir / "fresh").string()));

  // With every project left out or private there is nothing to choose.
  m.service.enabled = true;
  m.key_error.clear();
  m.checkpoint_error.clear();
  m.select({"p1", "p2"}, {"both"});
  auto nothing = m.run(m.out.string());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(answer_text(nothing), "409 there is no project to put in a bundle (all are private or left out of sync)");

  // The first export of a folder, with the key dropped zeroed too.
  m.dropped.clear();
  ASSERT_TRUE(m.run(m.out.string(), {"p1"}));
  ASSERT_EQ(m.dropped.size(), 2u) << "the job's key and the request's copy";
  for (const auto& seed : m.dropped) EXPECT_TRUE(zero(seed));
}

TEST(BundleExportJob, AFolderGetsFullThenIncrementalThenANewChain) {
  Machine m;
  m.project("p1");
  m.project("p2");
  m.project("left");
  m.project("secret");
  m.select({"left"}, {"secret"});
  const std::string to = m.out.string();

  auto first = m.run(to, {}, "auto");
  ASSERT_TRUE(first) << answer_text(first);
  const json::Value v = json::to_value(*first);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "bundleId", "seq", "chain", "kind", "bytes", "projects"}));
  EXPECT_EQ(first->path, (m.out / "0001-full.duzozir").string());
  EXPECT_EQ(first->kind, "full");
  EXPECT_EQ(first->seq, 1u);
  EXPECT_TRUE(testing::matches(first->chain, "^ch_[0-9a-f]{12}$"));
  EXPECT_EQ(first->bytes, fs::file_size(first->path));
  ASSERT_EQ(first->projects.size(), 2u) << "neither the left-out nor the private project";
  EXPECT_FALSE(first->projects.at("p1").from);
  EXPECT_EQ(first->projects.at("p1").to, m.head("p1"));
  EXPECT_EQ(m.checkpoints.load(), 2);
  auto st = m.state(to);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (ExportState{first->chain, 1, {{"p1", m.head("p1")}, {"p2", m.head("p2")}}}));

  // The checkpoint takes what was written; only p1 changed.
  const std::string p1_before = m.head("p1");
  m.write("p1", "two\n");
  auto second = m.run(to, {}, "auto");
  ASSERT_TRUE(second) << answer_text(second);
  EXPECT_EQ(second->path, (m.out / "0002-incr.duzozir").string());
  EXPECT_EQ(second->kind, "incr");
  EXPECT_EQ(second->seq, 2u);
  EXPECT_EQ(second->chain, first->chain);
  ASSERT_EQ(second->projects.size(), 1u);
  EXPECT_EQ(second->projects.at("p1").from, p1_before);
  EXPECT_EQ(second->projects.at("p1").to, m.head("p1"));
  EXPECT_EQ(*m.state(to), (ExportState{first->chain, 2, {{"p1", m.head("p1")}, {"p2", m.head("p2")}}}));

  // Nothing new: refused, and the state stays.
  auto same = m.run(to, {}, "Full");
  EXPECT_EQ(answer_text(same), "409 nothing new since the last bundle") << "Full is not a word: auto";
  EXPECT_EQ(m.state(to)->seq, 2u);

  // A named excluded project goes in; a full export starts a new chain and numbering goes on.
  auto third = m.run(to, {"left"}, "full");
  ASSERT_TRUE(third) << answer_text(third);
  EXPECT_EQ(third->path, (m.out / "0003-full.duzozir").string());
  EXPECT_EQ(third->seq, 1u);
  EXPECT_NE(third->chain, first->chain);
  EXPECT_EQ(*m.state(to), (ExportState{third->chain, 1, {{"left", m.head("left")}}}));

  // The bundles deleted, the state kept: the next incremental is number 1
  // and goes on from what the folder got last.
  for (const auto& n : m.names(m.out)) fs::remove(m.out / n);
  const std::string left_before = m.head("left");
  m.write("left", "more\n");
  auto again = m.run(to, {"left"}, "incr");
  ASSERT_TRUE(again) << answer_text(again);
  EXPECT_EQ(again->path, (m.out / "0001-incr.duzozir").string());
  EXPECT_EQ(again->seq, 2u);
  EXPECT_EQ(again->chain, third->chain);
  EXPECT_EQ(again->projects.at("left").from, left_before);

  // The engine's own refusals: a commit the repository lost.
  ASSERT_TRUE(store::store_db::put_setting(
      m.db(), export_key(fs::path(to)),
      json::to_json(ExportState{third->chain, 5, {{"p2", std::string(40, 'e')}}})));
  auto lost = m.run(to, {"p2"}, "incremental");
  EXPECT_EQ(answer_text(lost), "409 p2: this machine does not have commit " + std::string(40, 'e') +
                                   ", so an incremental bundle from it cannot be made");
}

TEST(BundleExportJob, FilesFoldersAndSpellingsOfTheTarget) {
  Machine m;
  m.project("p1");
  struct Case {
    std::string to;
    std::string written;  // relative to the temp folder
    bool state;
  } cases[] = {
      {"one.duzozir", "one.duzozir", false},
      {"two.duzozir//", "two.duzozir", false},
      {"CAPS.DUZOZIR", "CAPS.DUZOZIR/0001-full.duzozir", true},
      {"made.duzozir", "made.duzozir/0001-full.duzozir", true},  // an existing folder
      {"usb/", "usb/0001-full.duzozir", true},
      {"usb", "usb/0002-full.duzozir", true},  // another spelling: its own state, the numbering goes on
  };
  fs::create_directories(m.dir / "made.duzozir");
  for (const auto& c : cases) {
    const std::string to = (m.dir / c.to).string();
    auto r = m.run(to);
    ASSERT_TRUE(r) << c.to << ": " << answer_text(r);
    EXPECT_EQ(r->path, (m.dir / c.written).string()) << c.to;
    EXPECT_TRUE(fs::is_regular_file(m.dir / c.written)) << c.to;
    EXPECT_EQ(r->kind, "full") << c.to;
    EXPECT_EQ(r->seq, 1u) << c.to;
    EXPECT_EQ(m.state(to).has_value(), c.state) << c.to;
  }
  EXPECT_NE(export_key(fs::path(m.dir / "usb/")), export_key(fs::path(m.dir / "usb")));
  EXPECT_NE(m.state((m.dir / "usb/").string())->chain, m.state((m.dir / "usb").string())->chain);

  // The engine's folder shape of one bundle, asked for by the flag.
  auto shaped = m.run((m.dir / "shape.duzozir").string(), {}, "auto", true);
  ASSERT_TRUE(shaped) << answer_text(shaped);
  EXPECT_TRUE(fs::is_regular_file(m.dir / "shape.duzozir/manifest.json"));

  // Where a folder cannot be made.
  testing::write_file(m.dir / "afile", "x");
  auto blocked = m.run((m.dir / "afile").string());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().status, 500);
  EXPECT_TRUE(blocked.error().sentence.starts_with("could not make " + (m.dir / "afile").string() + ": "))
      << blocked.error().sentence;
}

TEST(BundleExportJob, AcknowledgementsChooseWhereEachProjectStarts) {
  Machine m;
  m.project("p1");
  m.project("p2");
  const std::string to = m.out.string();
  auto first = m.run(to);
  ASSERT_TRUE(first);
  const std::string p1_a = m.head("p1"), p2_a = m.head("p2");
  m.write("p1", "b\n");
  m.write("p2", "b\n");
  auto second = m.run(to);
  ASSERT_TRUE(second);
  const std::string p1_b = m.head("p1"), p2_b = m.head("p2");
  m.write("p1", "c\n");
  m.write("p2", "c\n");

  // The receiver has taken bundle 1 only (p1 at its first commit), an
  // older acknowledgement of p2 names a commit this machine never had, and
  // an acknowledgement of another chain or another key does not count.
  auto ack = [&](std::uint64_t seq, const std::string& chain, std::map<std::string, std::string> heads,
                 const keys::KeyPair& key) {
    sync::records::Ack a;
    a.bundle_id = "b_" + std::to_string(seq) + chain.substr(0, 4);
    a.chain = chain;
    a.seq = seq;
    a.heads = std::move(heads);
    a.at = "2027-01-01T00:00:0" + std::to_string(seq) + ".000Z";
    bundle::sign_ack(key, a);
    testing::write_file(m.out / bundle::ack_file_name(a.bundle_id, a.importer), json::to_json(a));
  };
  ack(1, first->chain, {{"p1", p1_a}, {"p2", std::string(40, 'e')}}, fixed_key());
  ack(9, "ch_000000000000", {{"p1", std::string(40, 'd')}}, fixed_key());
  ack(8, first->chain, {{"p1", p2_a}}, keys::generate());  // a device not trusted here

  auto third = m.run(to);
  ASSERT_TRUE(third) << answer_text(third);
  EXPECT_EQ(third->path, (m.out / "0003-incr.duzozir").string());
  EXPECT_EQ(third->seq, 3u);
  EXPECT_EQ(third->projects.at("p1").from, p1_a) << "the receiver's acknowledgement";
  EXPECT_EQ(third->projects.at("p2").from, p2_b) << "an acknowledged commit this machine lacks: what the folder got last";
  EXPECT_EQ(third->projects.at("p1").commits, 2u);
  EXPECT_EQ(third->projects.at("p2").commits, 1u);
  (void)p2_a;
  (void)p1_b;
}

TEST(BundleExportJob, TheGuardsHitsComeBackWithoutTheirValues) {
  Machine m;
  m.project("p1");
  const std::string value = "b3BlbnNzaC1rZXktdjEAAAAABG5vbmU=";
  m.project("keyed", "notes/key.md", "-----BEGIN OPENSSH PRIVATE KEY-----\n" + value + "\n");
  auto r = m.run(m.out.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 409);
  EXPECT_EQ(r.error().sentence,
            "1 thing(s) that look like a secret would go into the bundle (first: notes/key.md:1); redact them or "
            "leave the file out in Settings → Sync, then export again");
  const json::Value& blocked = *r.error().extra.as_object().find("blocked");
  ASSERT_EQ(blocked.as_array().size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, _] : blocked.as_array()[0].as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "line", "rule", "label", "excerpt", "commit", "fingerprint"}));
  EXPECT_EQ(json::write(r.error().extra).find(value), std::string::npos);
  EXPECT_TRUE(m.names(m.out).empty());
  EXPECT_FALSE(m.state(m.out.string())) << "no state without a bundle";
  for (const auto& seed : m.dropped) EXPECT_TRUE(zero(seed));
}

// The machine database refuses the folder's state: the bundle still stands
// and the export answers as it would have.
TEST(BundleExportJob, AStateThatCannotBeStoredDoesNotFailTheExport) {
  Machine m;
  m.project("p1");
  (void)m.db();
  const std::string refuse =
      "CREATE TRIGGER no_state BEFORE INSERT ON settings WHEN NEW.key LIKE 'sync.export.%' "
      "BEGIN SELECT RAISE(ABORT, 'read-only here'); END;";
  sh("sqlite3 '" + (m.root / ".rez/rez.sqlite").string() + "' \"" + refuse + "\"");
  auto r = m.run(m.out.string());
  ASSERT_TRUE(r) << answer_text(r);
  EXPECT_EQ(r->path, (m.out / "0001-full.duzozir").string());
  EXPECT_TRUE(fs::is_regular_file(r->path));
  EXPECT_FALSE(m.state(m.out.string()));
}

// Three exports into one folder at once, each with a project of its own
// that has something new: the numbers follow one another, and the stored
// state holds every project's commit and the last number.
TEST(BundleExportJob, ExportsIntoOneFolderAtOnceTakeTurns) {
  Machine m;
  const std::vector<std::string> ids{"p1", "p2", "p3"};
  for (const auto& id : ids) m.project(id);
  const std::string to = m.out.string();
  for (int round = 0; round < 2; ++round) {
    if (round == 1)
      for (const auto& id : ids) m.write(id, "round two\n");
    std::vector<JobResult<BundleExport>> results(ids.size(), job_failure(0, ""));
    {
      std::vector<std::jthread> threads;
      for (std::size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back([&, i] {
          results[i] = m.run(to, round == 0 ? std::vector<std::string>{} : std::vector<std::string>{ids[i]},
                             round == 0 ? "full" : "incremental");
        });
    }
    std::set<std::uint64_t> seqs;
    std::set<std::string> paths;
    for (const auto& r : results) {
      ASSERT_TRUE(r) << answer_text(r);
      seqs.insert(r->seq);
      paths.insert(fs::path(r->path).filename().string());
    }
    if (round == 0) {
      EXPECT_EQ(paths, (std::set<std::string>{"0001-full.duzozir", "0002-full.duzozir", "0003-full.duzozir"}));
      const auto last = std::find_if(results.begin(), results.end(),
                                     [](const auto& r) { return r->path.ends_with("0003-full.duzozir"); });
      EXPECT_EQ(m.state(to)->chain, (*last)->chain) << "the state is the last one written";
    } else {
      EXPECT_EQ(paths, (std::set<std::string>{"0004-incr.duzozir", "0005-incr.duzozir", "0006-incr.duzozir"}));
      EXPECT_EQ(seqs, (std::set<std::uint64_t>{2, 3, 4}));
      auto st = m.state(to);
      EXPECT_EQ(st->seq, 4u);
      for (const auto& id : ids) EXPECT_EQ(st->last.at(id), m.head(id)) << id;
    }
  }
}

TEST(BundleExportJob, KeysAndPaths) {
  const std::string k = export_key("/media/usb");
  EXPECT_TRUE(testing::matches(k, "^sync\\.export\\.[0-9a-f]{64}$"));
  EXPECT_EQ(k, export_key("/media/usb"));
  EXPECT_NE(k, export_key("/media/USB"));
  EXPECT_NE(k, export_key("/media/usb/"));
  EXPECT_EQ(export_key(""), "sync.export.e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Not UTF-8: read with the replacement character.
  EXPECT_EQ(export_key(std::string("/a\xff")), export_key("/a\xEF\xBF\xBD"));
  struct Case {
    std::string path;
    bool linux_form, windows_form;
  } cases[] = {{"/", true, true},       {"/x/y", true, true},   {"x/y", false, false}, {"", false, false},
               {"C:\\x", false, true},  {"d:/x", false, true},  {"C:x", false, false}, {"1:\\x", false, false},
               {"\\\\srv", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(full_path(c.path, false), c.linux_form) << c.path;
    EXPECT_EQ(full_path(c.path, true), c.windows_form) << c.path;
  }
  Machine m;
  EXPECT_EQ(signer_label(m.service, fixed_key().public_key), "Ann's REZ (" + keys::device_id(fixed_key().public_key) + ")");
  m.service.person = [] { return Result<std::string>(fail("no store")); };
  EXPECT_EQ(signer_person(m.service), "someone");
}

}  // namespace
}  // namespace rez::bundles
