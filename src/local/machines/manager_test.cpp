#include "local/machines/manager.hpp"
#include "local/machines/journal.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"

namespace rez::machines {
namespace {

struct Waiter {
  std::shared_ptr<std::promise<Outcome>> p = std::make_shared<std::promise<Outcome>>();
  OutcomeSink sink() {
    return [p = p](Outcome o) { p->set_value(std::move(o)); };
  }
  Outcome get() { return p->get_future().get(); }
};

std::vector<std::string> journal_lines(const std::filesystem::path& f) {
  std::ifstream in(f);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::shared_ptr<MachineManager> open_fake(const std::filesystem::path& dir, std::optional<std::uint64_t> free = 1u << 20) {
  auto m = MachineManager::open(dir, {fake_backend(dir / "fake-backend.json", std::chrono::milliseconds(0))},
                                [free] { return free; });
  EXPECT_TRUE(m.has_value());
  return *m;
}

const MachineCaller kOwner{};

TEST(MachinesManager, AMachineGoesThroughItsLifeInOneJournal) {
  testing::TempDir tmp;
  auto m = open_fake(tmp.path());
  m->ensure_recovery();
  Waiter made;
  auto rec = m->create(kOwner, CreateRequest{.project = "p1"}, made.sink());
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(is_machine_id(rec->id));
  EXPECT_EQ(rec->state, State::Creating);
  EXPECT_EQ(rec->name, "rez-p1-" + rec->id.substr(4));
  EXPECT_EQ(made.get().kind, Outcome::Kind::Done);
  EXPECT_EQ(m->find(rec->id)->state, State::Stopped);
  EXPECT_EQ(next_operations(*m->find(rec->id)),
            (std::vector<std::string>{"start", "snapshot", "clone", "edit", "delete"}));

  ExecRequest echo{{"echo", "hi"}, std::nullopt, 60};
  auto stopped_exec = m->exec(kOwner, rec->id, echo);
  ASSERT_FALSE(stopped_exec.has_value());
  EXPECT_EQ(stopped_exec.error().code, "wrong_state");
  EXPECT_EQ(stopped_exec.error().message, "machine " + rec->id + " is stopped; it cannot exec now");

  Waiter started;
  ASSERT_TRUE(m->start(kOwner, rec->id, started.sink()).has_value());
  started.get();
  EXPECT_EQ(m->find(rec->id)->state, State::Running);
  auto ran = m->exec(kOwner, rec->id, echo);
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->second.stdout_text, "hi\n");
  auto missing = m->exec(kOwner, rec->id, ExecRequest{{"ls"}, std::nullopt, 60});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->second.exitCode, 127);

  Waiter snapped;
  ASSERT_TRUE(m->snapshot(kOwner, rec->id, "s1", snapped.sink()).has_value());
  snapped.get();
  ASSERT_EQ(m->find(rec->id)->snapshots.size(), 1u);
  EXPECT_EQ(m->find(rec->id)->state, State::Running);

  Waiter gone;
  ASSERT_TRUE(m->remove(kOwner, rec->id, gone.sink()).has_value());
  gone.get();
  EXPECT_EQ(m->find(rec->id)->state, State::Deleted);
  EXPECT_TRUE(next_operations(*m->find(rec->id)).empty());

  // Every change is one line, in order; the records rebuild from them.
  const auto lines = journal_lines(tmp.path() / "journal.jsonl");
  ASSERT_GE(lines.size(), 8u);
  EXPECT_NE(lines[0].find("\"type\":\"machine.created\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"type\":\"machine.state\""), std::string::npos);
  const auto last_version = m->find(rec->id)->version;
  auto again = open_fake(tmp.path());
  ASSERT_TRUE(again->find(rec->id).has_value());
  EXPECT_EQ(again->find(rec->id)->state, State::Deleted);
  EXPECT_EQ(again->find(rec->id)->version, last_version);
  EXPECT_EQ(again->last_seq(), m->last_seq());
}

TEST(MachinesManager, TheGateHoldsStartsAndNewMachinesToTheSettings) {
  testing::TempDir tmp;
  auto m = open_fake(tmp.path(), 8192);
  auto put = m->put_settings(json::parse(R"({"maxRunning":1,"minFreeMiB":2048,"perProject":{"machines":2,"running":2}})").value());
  ASSERT_TRUE(put.has_value());
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    Waiter w;
    auto r = m->create(kOwner, CreateRequest{.project = "p"}, w.sink());
    ASSERT_TRUE(r.has_value());
    w.get();
    ids.push_back(r->id);
  }
  Waiter third;
  auto over = m->create(kOwner, CreateRequest{.project = "p"}, third.sink());
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, "resource_gate");
  EXPECT_EQ(over.error().details.find("limit")->as_string(), "perProject.machines");

  Waiter first;
  ASSERT_TRUE(m->start(kOwner, ids[0], first.sink()).has_value());
  first.get();
  Waiter second;
  auto refused = m->start(kOwner, ids[1], second.sink());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 409);
  EXPECT_EQ(refused.error().details.find("limit")->as_string(), "maxRunning");
  EXPECT_EQ(refused.error().message,
            "1 machine runs on this computer and maxRunning is 1: stop one first, or raise maxRunning in the machine "
            "settings");
  EXPECT_EQ(m->find(ids[1])->state, State::Stopped);

  // The memory floor: 8192 free, 2048 asked, floor 7000.
  ASSERT_TRUE(m->put_settings(json::parse(R"({"maxRunning":4,"minFreeMiB":7000})").value()).has_value());
  auto floor = m->start(kOwner, ids[1], second.sink());
  ASSERT_FALSE(floor.has_value());
  EXPECT_EQ(floor.error().details.find("limit")->as_string(), "minFreeMiB");

  // Bad settings are refused with their sentence and leave the file as it was.
  auto bad = m->put_settings(json::parse(R"({"defaults":{"cpus":9,"memoryMiB":2048,"diskGiB":20,"processes":2048}})").value());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "defaults are above perMachine in cpus");
  EXPECT_EQ(open_fake(tmp.path())->settings().minFreeMiB, 7000u);
}

TEST(MachinesManager, RecoverySettlesWhatAStoppedServiceLeftBusy) {
  testing::TempDir tmp;
  std::string creating_id;
  {
    auto m = open_fake(tmp.path());
    Waiter w;
    auto kept = m->create(kOwner, CreateRequest{}, w.sink());
    w.get();
    // A record left "creating" by a service that died before the backend
    // made the instance, and a line cut short by the kill.
    Machine left = *m->find(kept->id);
    left.id = "mch_00000000abcd";
    left.name = "rez-none-00000000abcd";
    left.state = State::Creating;
    Event e{m->last_seq() + 1, "2027-01-01T00:00:00Z", left.id, std::nullopt, "machine.created", "owner",
            std::nullopt, State::Creating, std::nullopt, left};
    std::ofstream out(tmp.path() / "journal.jsonl", std::ios::app);
    out << json::to_json(e) << "\n" << R"({"seq":99,"at":"2027-)";
    creating_id = left.id;
  }
  auto m = open_fake(tmp.path());
  EXPECT_EQ(m->find(creating_id)->state, State::Creating);
  m->ensure_recovery();
  EXPECT_EQ(m->find(creating_id)->state, State::Failed);
  EXPECT_NE(m->find(creating_id)->error.value_or("").find("being made"), std::string::npos);
  // The next event starts on a line of its own: the journal reads whole.
  auto again = open_fake(tmp.path());
  EXPECT_EQ(again->find(creating_id)->state, State::Failed);
  EXPECT_EQ(again->last_seq(), m->last_seq());
}

TEST(MachinesManager, TheFakeDelayAndTheNoBackendAnswer) {
  EXPECT_EQ(fake_delay(std::nullopt).count(), 300);
  EXPECT_EQ(fake_delay("+200").count(), 200);
  EXPECT_EQ(fake_delay("-5").count(), 300);
  EXPECT_EQ(fake_delay("2s").count(), 300);
  testing::TempDir tmp;
  auto m = MachineManager::open(tmp.path(), {}, [] { return std::nullopt; });
  ASSERT_TRUE(m.has_value());
  Waiter w;
  auto r = (*m)->create(kOwner, CreateRequest{}, w.sink());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 503);
  EXPECT_EQ(r.error().code, "no_backend");
}

}  // namespace
}  // namespace rez::machines

namespace rez::machines {
namespace {

TEST(MachinesManager, AHungBackendEndsAsATimeoutAndTheMachineFails) {
  testing::TempDir tmp;
  // Every fake call takes 2 s; the manager waits 200 ms.
  auto m = MachineManager::open(tmp.path(), {fake_backend(tmp.path() / "fake-backend.json", std::chrono::seconds(2))},
                                [] { return std::nullopt; }, std::chrono::milliseconds(200));
  ASSERT_TRUE(m.has_value());
  Waiter w;
  auto made = (*m)->create(MachineCaller{}, CreateRequest{}, w.sink());
  ASSERT_TRUE(made.has_value());
  const Outcome out = w.get();
  EXPECT_EQ(out.kind, Outcome::Kind::Failed);
  EXPECT_EQ(out.code, "timeout");
  EXPECT_EQ(out.message, "create failed: the backend did not finish the create within 0 s");
  EXPECT_EQ((*m)->find(made->id)->state, State::Failed);
}

}  // namespace
}  // namespace rez::machines

namespace rez::machines {
namespace {

TEST(MachinesManager, SettingsRefuseKeysOutsideTheirForm) {
  testing::TempDir tmp;
  auto m = open_fake(tmp.path());
  for (const char* bad : {R"({"egress":"allow"})", R"({"perProject":{"machines":1,"running":1,"more":2}})",
                          R"({"perMachine":{"cpus":4,"memoryMiB":8192,"diskGiB":64,"processes":4096,"gpus":1}})",
                          R"({"maxRunning":2.5})"}) {
    auto r = m->put_settings(json::parse(bad).value());
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message.rfind("the settings: ", 0), 0u) << r.error().message;
  }
  EXPECT_EQ(m->put_settings(json::parse("[1]").value()).error().message, "the settings are a JSON object");
  // A file holding a key outside the form is ignored as a whole.
  testing::write_file(tmp.path() / "settings.json",
                      R"({"maxRunning":7,"minFreeMiB":1,"perProject":{"machines":4,"running":2},)"
                      R"("perMachine":{"cpus":4,"memoryMiB":8192,"diskGiB":64,"processes":4096},)"
                      R"("defaults":{"cpus":2,"memoryMiB":2048,"diskGiB":20,"processes":2048},)"
                      R"("agentNetwork":{"egress":"deny","allow":[]},"egress":"allow"})");
  EXPECT_EQ(open_fake(tmp.path())->settings().maxRunning, 2u);
}

}  // namespace
}  // namespace rez::machines
