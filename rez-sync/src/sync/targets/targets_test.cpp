// The target list in a real machine database, folder targets in real
// folders, and the rezdev commands over them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/write.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "base/testing/testing.hpp"
#include "sync/folder/folder.hpp"
#include "sync/targets/targets.hpp"

namespace rez::sync::targets {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Each test that uses this gets its own directory and database. `t` is declared before `db`
// because the database is opened inside that directory, and members go in reverse order: the
// database is released before the directory.
struct Root {
  testing::TempDir t;
  store::store_db::DbPtr db = *store::machine::open_at_root(t.path());
  Result<TargetConfig, std::string> add(const std::string& body) {
    auto in = json::read<TargetInput>(body);
    EXPECT_TRUE(in) << body;
    return add_target(*db, "aaaaaaaa", *in);
  }
};

TEST(TargetInputRecord, Cases) {
  testing::RecordCases cases;
  cases.add<TargetInput>("TargetInput");
  EXPECT_GE(cases.run("rez-sync/src/sync/targets/testdata/records.txt"), 18);
}

// Refused requests come first and must leave the list empty; then one folder and one git target
// are stored, and clashes, default layouts, `seen` and an unreadable setting are tried against
// them.
TEST(Targets, AddChecksAndStores) {
  Root r;
  const std::string usb = (r.t / "usb").string();
  struct Case {
    std::string body, refusal;
  } refusals[] = {
      {"{\"kind\":\"folder\",\"name\":\" \\t\\u0001 \\u0085 \",\"location\":\"/x\"}",
       "give the target a name you will recognise, such as \"USB stick\" or \"My VM\""},
      {R"({"kind":"folder","name":")" + std::string(61, 'n') + R"(","location":"/x"})",
       "the name is longer than 60 characters"},
      {R"({"kind":"folder","name":"USB"})", "name the folder (a USB stick, a shared drive)"},
      {R"({"kind":"folder","name":"USB","location":"usb"})",
       "give the folder's full path, starting with / (or the drive letter on Windows)"},
      {R"({"kind":"git","name":"Here","location":")" + r.t.path().string() + R"("})",
       "that is a folder on this machine: add it as a folder target"},
      {R"({"kind":"git","name":"S","location":"https://tok@h/x"})",
       "a user or token in the address is not allowed: give REZ the credential, not the address"},
      {R"({"kind":"git","name":"S","location":"box:$HOME/x"})",
       "the folder on the other machine has a character REZ will not put in a command (a quote, backslash, $ or backtick)"},
      {R"({"kind":"git","name":"S","location":"box:x","ssh":{"hostKeys":"ask"}})", ""},
      // null does not give the default policy.
      {R"({"kind":"git","name":"S","location":"box:x","ssh":{"hostKeys":null}})", ""},
      {R"({"kind":"cloud","name":"C","location":"x"})",
       "cloud is not a kind of target Rez has yet: folder or git (the Rez OS hub and Cloudflare come next)"},
      {R"({"kind":"folder","name":"USB","location":")" + usb + R"("})",
       "the folder " + usb + " is not there: is the drive plugged in? (make the folder first, or ask REZ to make it)"},
  };
  for (const auto& c : refusals) {
    if (c.refusal.empty()) {  // the request itself does not read
      EXPECT_FALSE(json::read<TargetInput>(c.body)) << c.body;
      continue;
    }
    auto got = r.add(c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error(), c.refusal);
  }
  // The last refusal above passes the name and clash checks and fails only in preparing the
  // folder, so this also shows that the record is not stored before the folder is ready.
  EXPECT_TRUE(load_sync_targets(*r.db).empty());

  auto usb_target = r.add(R"({"kind":"folder","name":" U\u0007S\u009fB ","location":" )" + usb +
                          R"( ","create":true,"ssh":{"port":22},"layout":"plain"})");
  ASSERT_TRUE(usb_target) << usb_target.error();
  EXPECT_EQ(usb_target->name, "USB");
  EXPECT_EQ(usb_target->location, usb);
  EXPECT_TRUE(usb_target->id.starts_with("tgt_"));
  EXPECT_EQ(usb_target->id.size(), 14u);
  EXPECT_FALSE(usb_target->ssh || usb_target->layout);  // a folder has no ssh settings or layout
  EXPECT_TRUE(usb_target->enabled && usb_target->autoPull);
  // Opened under another name and device, the folder still gives the same marker: it belongs to
  // the folder, not to the target record.
  EXPECT_EQ(usb_target->marker, folder::open(usb, "x", "y")->marker_id());
  // Whole seconds in UTC: 10 characters of date, "T", 8 of time and "Z".
  EXPECT_EQ(usb_target->createdAt.size(), 20u);

  // The first differs in kind and place, so only the name in another case can refuse it; the
  // second has a free name and the same place with two slashes added.
  for (const auto& [body, refusal] : std::vector<std::pair<std::string, std::string>>{
           {R"({"kind":"git","name":"usb","location":"host:x"})", "there is a target called usb already: pick another name"},
           {R"({"kind":"folder","name":"Other","location":")" + usb + R"(//"})", "that place is already a target"}}) {
    auto got = r.add(body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), refusal);
  }
  // The path with an "x" added names no folder, so it passes as a git address; the existing folder
  // itself would be refused.
  auto git = r.add(R"({"kind":"git","name":"Server","location":")" + usb + R"(x","enabled":false})");
  ASSERT_TRUE(git) << git.error();
  const auto list = load_sync_targets(*r.db);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, usb_target->id);
  EXPECT_FALSE(list[1].enabled);
  EXPECT_EQ(find_target(*r.db, git->id)->name, "Server");
  EXPECT_FALSE(find_target(*r.db, "tgt_0000000000"));
  // A git target without a layout: this system's folders, or a plain
  // repository on a web server.
  EXPECT_EQ(git->layout, "rez-folder");
  auto web = r.add(R"({"kind":"git","name":"Web","location":"https://git.example/x.git"})");
  ASSERT_TRUE(web) << web.error();
  EXPECT_EQ(web->layout, "plain");
  ASSERT_TRUE(remove(*r.db, web->id));

  ASSERT_TRUE(mark_seen(*r.db, git->id, "q"));
  ASSERT_TRUE(mark_seen(*r.db, git->id, "p"));
  ASSERT_TRUE(mark_seen(*r.db, git->id, "q"));
  EXPECT_EQ(find_target(*r.db, git->id)->seen, (std::vector<std::string>{"p", "q"}));
  // A setting that does not read is an empty list.
  ASSERT_TRUE(store::store_db::put_setting(*r.db, "sync.targets", "{nope"));
  EXPECT_TRUE(load_sync_targets(*r.db).empty());
}

TEST(Targets, UpdateRemoveAndSeenLists) {
  Root r;
  const std::string usb = (r.t / "usb").string(), other = (r.t / "other").string();
  auto a = r.add(R"({"kind":"folder","name":"USB","location":")" + usb + R"(","create":true})");
  auto b = r.add(R"({"kind":"git","name":"Server","location":"box:x"})");
  ASSERT_TRUE(a && b);
  // A place that differs only in ASCII case is the same place.
  auto upper = r.add(R"({"kind":"folder","name":"Up","location":")" + r.t.path().string() + R"(/USB"})");
  // The request has no `create` and the upper-case folder need not exist: the clash is found
  // before the folder is looked at, so the answer is about the place.
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error(), "that place is already a target");

  auto change = [&](const std::string& id, const std::string& body) {
    auto in = json::read<TargetInput>(body);
    EXPECT_TRUE(in) << body;
    return update(*r.db, id, *in);
  };
  struct Refusal {
    std::string id, body, sentence;
  } refusals[] = {
      {"tgt_0000000000", R"({"name":"x"})", "no target tgt_0000000000"},
      {b->id, R"({"name":"usb"})", "there is a target called usb already: pick another name"},
      {a->id, R"({"name":" "})", "give the target a name you will recognise, such as \"USB stick\" or \"My VM\""},
  };
  // The raw text is kept, not the loaded list, so any rewriting that alters the setting would
  // show.
  const std::string stored = *store::store_db::get_setting(*r.db, "sync.targets").value();
  for (const auto& c : refusals) {
    auto got = change(c.id, c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error(), c.sentence);
  }
  EXPECT_EQ(*store::store_db::get_setting(*r.db, "sync.targets").value(), stored);  // nothing changed

  // Fields left out stay; a target's kind and place never change, and a
  // folder takes no layout or ssh settings.
  auto renamed = change(a->id, R"({"name":"Stick","enabled":false,"kind":"git","location":")" + other +
                                   R"(","create":true,"layout":"plain","ssh":{"port":22}})");
  // The request also names another kind and place and asks for a folder to be made; the checks
  // below show that only the name and `enabled` were taken.
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->kind, "folder");
  EXPECT_EQ(renamed->location, usb);
  EXPECT_EQ(renamed->marker, a->marker);
  EXPECT_FALSE(renamed->layout || renamed->ssh);
  // `create` is not acted on: the place in the request was not made.
  EXPECT_FALSE(fs::exists(other));
  EXPECT_FALSE(renamed->enabled);
  EXPECT_TRUE(renamed->autoPull);
  EXPECT_EQ(renamed->createdAt, a->createdAt);
  EXPECT_EQ(find_target(*r.db, a->id)->name, "Stick");
  // A git target takes both; its own name in another case is no clash.
  auto git = change(b->id, R"({"name":"server","layout":"plain","ssh":{"port":2222,"hostKeys":"strict"}})");
  // "server" matches the stored "Server" without regard to case, but that is the target's own
  // record, which the clash test skips by id.
  ASSERT_TRUE(git) << git.error();
  EXPECT_EQ(git->layout, "plain");
  ASSERT_TRUE(git->ssh);
  EXPECT_EQ(git->ssh->port, 2222);
  EXPECT_EQ(git->ssh->hostKeys, gitremote::HostKeys::Strict);
  EXPECT_EQ(find_target(*r.db, b->id)->layout, "plain");

  // seen: names added once, sorted; nothing new stores nothing.
  ASSERT_TRUE(mark_seen(*r.db, b->id, std::vector<std::string>{"q", "p", "q"}));
  EXPECT_EQ(find_target(*r.db, b->id)->seen, (std::vector<std::string>{"p", "q"}));
  // A space after the array still reads as the same JSON, but a fresh write would not put it
  // there. If it survives the next call, the setting was not rewritten.
  ASSERT_TRUE(store::store_db::put_setting(*r.db, "sync.targets",
                                           *store::store_db::get_setting(*r.db, "sync.targets").value() + " "));
  ASSERT_TRUE(mark_seen(*r.db, b->id, std::vector<std::string>{"p"}));
  EXPECT_TRUE(store::store_db::get_setting(*r.db, "sync.targets").value()->ends_with(" "));  // not rewritten

  auto gone = remove(*r.db, a->id);
  ASSERT_TRUE(gone && *gone);
  // Removing an id that is gone succeeds and answers false; it is not an error.
  auto again = remove(*r.db, a->id);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  ASSERT_EQ(load_sync_targets(*r.db).size(), 1u);
  EXPECT_EQ(load_sync_targets(*r.db)[0].id, b->id);
}

// Each thread adds targets and marks projects seen on one shared record, so both kinds of change
// interleave. A load and save outside the lock would let one thread write back a list without
// another's change, and the counts at the end would fall short.
TEST(Targets, ChangesAtOnceLoseNoneOfEachOther) {
  Root r;
  auto first = r.add(R"({"kind":"folder","name":"base","location":")" + (r.t / "base").string() + R"(","create":true})");
  ASSERT_TRUE(first) << first.error();
  constexpr int kThreads = 6, kEach = 5;
  std::vector<std::thread> threads;
  // `i` is captured by value because the loop changes it while the threads run; the rest is
  // captured by reference and stays alive until the joins below.
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        // Thread 3's last round gives "t3-4" and the project "pt3-4", so no two requests clash and
        // each count is exact.
        const std::string n = "t" + std::to_string(i) + "-" + std::to_string(j);
        auto added = r.add(R"({"kind":"folder","name":")" + n + R"(","location":")" + (r.t / n).string() +
                           R"(","create":true})");
        EXPECT_TRUE(added) << added.error();
        EXPECT_TRUE(mark_seen(*r.db, first->id, "p" + n));
      }
    });
  for (auto& t : threads) t.join();
  const auto list = load_sync_targets(*r.db);
  // The base target and 6 x 5 added ones: 31.
  EXPECT_EQ(list.size(), 1u + kThreads * kEach);
  auto base = find_target(*r.db, first->id);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(Targets, ConnectRefusesAnotherDrive) {
  Root r;
  const std::string usb = (r.t / "usb").string();
  auto t = r.add(R"({"kind":"folder","name":"USB","location":")" + usb + R"(","create":true})");
  ASSERT_TRUE(t);
  auto target = connect_target(*t, "aaaaaaaa");
  ASSERT_TRUE(target) << target.error().message;
  EXPECT_EQ((*target)->describe().identity, *t->marker);
  // Another stick mounted at the same path.
  fs::remove_all(usb);
  // Deleting the folder and preparing it again gives it a new marker at the same path, while `t`
  // still holds the old one.
  ASSERT_TRUE(folder::prepare(usb, "x", "y", true));
  auto other = connect_target(*t, "aaaaaaaa");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "the sync folder at " + usb +
                                       " is not the one you added as USB: another stick or drive is mounted there. "
                                       "Nothing was sent to it. Add it as a new place if you mean it, or put the "
                                       "right one back");
}

// Goes through the rezdev commands, so what passes from step to step is only what the folder and
// the roots' databases hold.
TEST(Targets, Rezdev) {
  testing::TempDir t;
  const std::string usb = (t / "usb").string();
  const std::string body = R"({"kind":"folder","name":"USB","location":")" + usb + R"(","create":true})";
  auto added = testing::rezdev("sync target add " + (t / "ra").string(), body);
  ASSERT_EQ(added.code, 0) << added.err;
  auto v = json::parse(added.out);
  ASSERT_TRUE(v);
  const auto& o = v->as_object();
  EXPECT_TRUE(o.find("id")->as_string().starts_with("tgt_"));
  EXPECT_TRUE(o.find("marker")->as_string().starts_with("fld_"));
  EXPECT_NE(read_file(t / "usb/rez-target.json").find("\"rezTarget\": 1"), std::string::npos);
  // A second root adds the same folder and finds the same marker.
  auto again = testing::rezdev("sync target add " + (t / "rc").string(), body);
  ASSERT_EQ(again.code, 0) << again.err;
  // "ra" and "rc" have separate lists, so the second add is no clash; preparing a folder that is
  // already a sync folder keeps its marker.
  EXPECT_EQ(json::parse(again.out)->as_object().find("marker")->as_string(), o.find("marker")->as_string());
  auto dup = testing::rezdev("sync target add " + (t / "ra").string(), body);
  EXPECT_EQ(dup.code, 1);
  // Name and place both clash here; the name is compared first, so its sentence is the one given.
  EXPECT_EQ(dup.err, "there is a target called USB already: pick another name\n");

  // A lease kept by a process that has ended: another machine waits, this one takes it over.
  auto held = testing::rezdev("sync target lease " + usb + " p --device bbbbbbbb");
  ASSERT_EQ(held.code, 0) << held.err;
  EXPECT_NE(held.out.find("\"by\":\"bbbbbbbb\""), std::string::npos) << held.out;
  auto busy = testing::rezdev("sync target lease " + usb + " p --device cccccccc");
  EXPECT_EQ(busy.code, 1);
  EXPECT_EQ(busy.err, "another machine (bbbbbbbb) is syncing p with " + usb + " right now\n");
  // The lease goes by device id: the same id gets in where another was just refused.
  EXPECT_EQ(testing::rezdev("sync target lease " + usb + " p --device bbbbbbbb").code, 0);

  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // The key must match the content: "abc" is taken under this one and refused below under 64 times
  // "a".
  auto put = testing::rezdev("sync target blob put " + usb + " " + abc, "abc");
  ASSERT_EQ(put.code, 0) << put.err;
  // `present` tells whether the blob was there before the call: false for the first put, true for
  // the same put repeated.
  EXPECT_EQ(put.out, "{\"present\":false}\n");
  EXPECT_EQ(testing::rezdev("sync target blob put " + usb + " " + abc, "abc").out, "{\"present\":true}\n");
  auto wrong = testing::rezdev("sync target blob put " + usb + " " + std::string(64, 'a'), "abc");
  EXPECT_EQ(wrong.code, 1);
  EXPECT_NE(wrong.err.find("the blob is refused"), std::string::npos);
}

}  // namespace
}  // namespace rez::sync::targets
