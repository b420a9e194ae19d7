/*
 * Drives the machine manager against a fake backend in temporary directories and checks what it
 * answers, what it records and what survives a reopen. An operation is handed a sink, and the test
 * blocks on the outcome before it looks at the machine. The state sits in files of one directory:
 * the journal for the records, the settings file for the limits and the backend's own file for the
 * instances. Opening a second manager there therefore plays a service restart, and the recovery
 * tests change these files between two opens. Opening replays the journal; settling it against the
 * backend waits for ensure_recovery().
 */
#include "local/machines/manager.hpp"
#include "local/machines/journal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::machines {
namespace {

// Turns the manager's callback into something a test can block on. It serves one operation: a
// promise takes one value, and its future can be fetched once, so a second get() throws.
struct Waiter {
  // Shared because the sink keeps its own hold on the promise: an outcome that arrives after the
  // Waiter has left scope still has a live promise to set.
  std::shared_ptr<std::promise<Outcome>> p = std::make_shared<std::promise<Outcome>>();
  OutcomeSink sink() {
    return [p = p](Outcome o) { p->set_value(std::move(o)); };
  }
  Outcome get() { return p->get_future().get(); }
};

// Splits on newlines, so a last line without one is still returned as an entry.
std::vector<std::string> journal_lines(const std::filesystem::path& f) {
  std::ifstream in(f);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Keeps the backend's file beside the journal, so a second call with the same directory finds both
// the records and the instances of the first. The fake calls have no delay, and the memory probe
// answers a fixed number of MiB, 1048576 unless the test sets its own.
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
  // The sink hears how the work ended, while the return value of create() tells whether it was
  // accepted; that is why the record below is still Creating.
  Waiter made;
  auto rec = m->create(kOwner, CreateRequest{.project = "p1"}, made.sink());
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(is_machine_id(rec->id));
  EXPECT_EQ(rec->state, State::Creating);
  // An id is "mch_" and 12 hex digits, so substr(4) is the same 12-character tail that
  // instance_name() puts after the project.
  EXPECT_EQ(rec->name, "rez-p1-" + rec->id.substr(4));
  EXPECT_EQ(made.get().kind, Outcome::Kind::Done);
  EXPECT_EQ(m->find(rec->id)->state, State::Stopped);
  // allows() would also let a stopped machine restore or delete a snapshot, but this machine has
  // none yet and the list leaves both out.
  EXPECT_EQ(next_operations(*m->find(rec->id)),
            (std::vector<std::string>{"start", "snapshot", "clone", "edit", "delete"}));

  ExecRequest echo{{"echo", "hi"}, std::nullopt, 60};
  // exec takes no sink: its result comes back from the call itself. Op::Exec needs Running, so the
  // stopped machine is refused with its state in the sentence.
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
  // A command that cannot be found is still a completed exec: the call has a value, and the
  // failure shows as the shell's usual exit code 127.
  EXPECT_EQ(missing->second.exitCode, 127);

  Waiter snapped;
  ASSERT_TRUE(m->snapshot(kOwner, rec->id, "s1", snapped.sink()).has_value());
  snapped.get();
  ASSERT_EQ(m->find(rec->id)->snapshots.size(), 1u);
  // The machine was running when the snapshot was taken and has to be running again afterwards,
  // not left in Snapshotting or Stopped.
  EXPECT_EQ(m->find(rec->id)->state, State::Running);

  Waiter gone;
  ASSERT_TRUE(m->remove(kOwner, rec->id, gone.sink()).has_value());
  gone.get();
  // Deleting keeps the record: find() still returns it, now in a final state with no operation
  // left to offer.
  EXPECT_EQ(m->find(rec->id)->state, State::Deleted);
  EXPECT_TRUE(next_operations(*m->find(rec->id)).empty());

  // Every change is one line, in order; the records rebuild from them.
  const auto lines = journal_lines(tmp.path() / "journal.jsonl");
  // Four changes were waited for (create, start, snapshot, remove), and eight lines make two for
  // each. The check is a lower bound, so additional events do not break it.
  ASSERT_GE(lines.size(), 8u);
  EXPECT_NE(lines[0].find("\"type\":\"machine.created\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"type\":\"machine.state\""), std::string::npos);
  const auto last_version = m->find(rec->id)->version;
  // Recovery is not run on this second manager, so the equal state, version and sequence number
  // come from replaying the journal alone.
  auto again = open_fake(tmp.path());
  ASSERT_TRUE(again->find(rec->id).has_value());
  EXPECT_EQ(again->find(rec->id)->state, State::Deleted);
  EXPECT_EQ(again->find(rec->id)->version, last_version);
  EXPECT_EQ(again->last_seq(), m->last_seq());
}

TEST(MachinesManager, TheGateHoldsStartsAndNewMachinesToTheSettings) {
  testing::TempDir tmp;
  // Free memory is pinned at 8192 MiB, which lets the floor be tested by changing the settings
  // alone.
  auto m = open_fake(tmp.path(), 8192);
  // maxRunning is set below perProject.running, so that the second start meets maxRunning first
  // and the refusal names a predictable limit.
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
  // Both machines of project "p" are stopped at this point, so perProject.machines counts machines
  // that exist, not those that run.
  auto over = m->create(kOwner, CreateRequest{.project = "p"}, third.sink());
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, "resource_gate");
  EXPECT_EQ(over.error().details.find("limit")->as_string(), "perProject.machines");

  Waiter first;
  ASSERT_TRUE(m->start(kOwner, ids[0], first.sink()).has_value());
  first.get();
  Waiter second;
  // A refused start leaves the sink unused, which is why the same Waiter can be passed again below
  // and why nothing waits on it.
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
  // maxRunning was raised to 4 first, as it would otherwise refuse before memory is looked at.
  // Starting would leave 8192 - 2048 = 6144 MiB, below the floor of 7000; under the earlier floor
  // of 2048 the first machine passed.
  auto floor = m->start(kOwner, ids[1], second.sink());
  ASSERT_FALSE(floor.has_value());
  EXPECT_EQ(floor.error().details.find("limit")->as_string(), "minFreeMiB");

  // Bad settings are refused with their sentence and leave the file as it was.
  auto bad = m->put_settings(json::parse(R"({"defaults":{"cpus":9,"memoryMiB":2048,"diskGiB":20,"processes":2048}})").value());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "defaults are above perMachine in cpus");
  // Read through a fresh manager, so the value comes from disk: 7000 is what the last accepted
  // change wrote, and the refused one left no trace.
  EXPECT_EQ(open_fake(tmp.path())->settings().minFreeMiB, 7000u);
}

TEST(MachinesManager, RecoverySettlesWhatAStoppedServiceLeftBusy) {
  testing::TempDir tmp;
  std::string creating_id;
  {
    // The inner scope ends this manager before the directory is opened again, as a stopped service
    // would.
    auto m = open_fake(tmp.path());
    Waiter w;
    auto kept = m->create(kOwner, CreateRequest{}, w.sink());
    w.get();
    // A record left "creating" by a service that died before the backend
    // made the instance, and a line cut short by the kill.
    Machine left = *m->find(kept->id);
    // The fake backend holds no instance under this new name, so recovery finds nothing that could
    // complete the create.
    left.id = "mch_00000000abcd";
    left.name = "rez-none-00000000abcd";
    left.state = State::Creating;
    // The sequence number continues from the manager's last one, so the handwritten line follows
    // on in the journal.
    Event e{m->last_seq() + 1, "2027-01-01T00:00:00Z", left.id, std::nullopt, "machine.created", "owner",
            std::nullopt, State::Creating, std::nullopt, left};
    std::ofstream out(tmp.path() / "journal.jsonl", std::ios::app);
    // The second piece has neither a closing brace nor a newline. Replay has to drop it, and the
    // next append must not be glued to it, or that event would be lost as well.
    out << json::to_json(e) << "\n" << R"({"seq":99,"at":"2027-)";
    creating_id = left.id;
  }
  auto m = open_fake(tmp.path());
  // Opening only replays: the machine stays Creating until ensure_recovery() settles it.
  EXPECT_EQ(m->find(creating_id)->state, State::Creating);
  m->ensure_recovery();
  EXPECT_EQ(m->find(creating_id)->state, State::Failed);
  EXPECT_NE(m->find(creating_id)->error.value_or("").find("being made"), std::string::npos);
  // The next event starts on a line of its own: the journal reads whole.
  auto again = open_fake(tmp.path());
  EXPECT_EQ(again->find(creating_id)->state, State::Failed);
  // Equal numbers show that the event recovery appended after the torn line was read back.
  EXPECT_EQ(again->last_seq(), m->last_seq());
}

TEST(MachinesManager, TheFakeDelayAndTheNoBackendAnswer) {
  // 300 ms is the fallback: it is used when no text is given and when the text is negative or
  // carries a unit. A leading plus sign is accepted.
  EXPECT_EQ(fake_delay(std::nullopt).count(), 300);
  EXPECT_EQ(fake_delay("+200").count(), 200);
  EXPECT_EQ(fake_delay("-5").count(), 300);
  EXPECT_EQ(fake_delay("2s").count(), 300);
  testing::TempDir tmp;
  // With an empty backend list the manager still opens; it is the create that is refused, at once,
  // so the sink is not waited on.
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
  // The create is accepted although the backend will be too slow; the timeout arrives later
  // through the sink.
  auto made = (*m)->create(MachineCaller{}, CreateRequest{}, w.sink());
  ASSERT_TRUE(made.has_value());
  // Kept in a variable because get() works once and three of its fields are checked.
  const Outcome out = w.get();
  EXPECT_EQ(out.kind, Outcome::Kind::Failed);
  EXPECT_EQ(out.code, "timeout");
  // The limit is told in whole seconds, so the 200 ms given above reads as 0 s.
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
  // A key outside a form is refused with every key the form has; a check
  // names every field that breaks it.
  const std::string top = "expected one of `maxRunning`, `minFreeMiB`, `perProject`, `perMachine`, `defaults`, "
                          "`agentNetwork`, `backend`";
  // An empty error means that the exact wording is left open and just the "the settings: " prefix
  // is checked.
  struct Bad {
    const char* change;
    std::string error;
  } bad[] = {
      {R"({"egress":"allow"})", "the settings: unknown field `egress`, " + top},
      {R"({"maxRuning":3,"maxRunning":3})", "the settings: unknown field `maxRuning`, " + top},
      {R"({"perProject":{"more":2}})", "the settings: unknown field `more`, expected `machines` or `running`"},
      {R"({"perMachine":{"gpus":1}})",
       "the settings: unknown field `gpus`, expected one of `cpus`, `memoryMiB`, `diskGiB`, `processes`"},
      {R"({"defaults":{"memoryMiB":9000,"diskGiB":65}})", "defaults are above perMachine in memoryMiB, diskGiB"},
      {R"({"perMachine":{"memoryMiB":127},"defaults":{"memoryMiB":100}})",
       "perMachine must allow at least 1 CPU, 128 MiB, 1 GiB of disk and 16 processes"},
      {R"({"agentNetwork":{"egress":"open"}})", ""},
      {R"({"maxRunning":2.5})", ""},
      {R"({"maxRunning":4294967296})", ""},
  };
  // The last two changes fail on the number itself: 2.5 is not whole, and 4294967296 is 2^32, one
  // more than 32 unsigned bits hold. In the 127 MiB case the default is lowered to 100 as well, so
  // that it stays under perMachine and the minimum is the rule that is broken.
  for (const auto& b : bad) {
    SCOPED_TRACE(b.change);
    auto r = m->put_settings(json::parse(b.change).value());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 400u);
    // rfind with position 0 looks at the start of the text alone, which makes it a prefix test.
    if (!b.error.empty()) EXPECT_EQ(r.error().message, b.error);
    else EXPECT_EQ(r.error().message.rfind("the settings: ", 0), 0u) << r.error().message;
  }
  // One of the refused changes held a valid maxRunning of 3 beside a misspelt key. The value is
  // still 2, so a refused change is not applied in part.
  EXPECT_EQ(m->settings().maxRunning, 2u);
  // Nested keys are laid over the current ones; a network's extra key is
  // skipped, its allow list replaced whole.
  auto laid = m->put_settings(json::parse(R"({"perProject":{"running":1},"agentNetwork":{"allow":["a:1"],"x":1}})").value());
  ASSERT_TRUE(laid.has_value()) << laid.error().message;
  // Not part of the change, which named just perProject.running, so the earlier 4 has to survive.
  EXPECT_EQ(laid->perProject.machines, 4u);
  EXPECT_EQ(laid->perProject.running, 1u);
  EXPECT_EQ(laid->agentNetwork.allow, std::vector<std::string>{"a:1"});
  EXPECT_EQ(m->put_settings(json::parse("[1]").value()).error().message, "the settings are a JSON object");
  // A file holding a key outside the form is ignored as a whole.
  testing::write_file(tmp.path() / "settings.json",
                      R"({"maxRunning":7,"minFreeMiB":1,"perProject":{"machines":4,"running":2},)"
                      R"("perMachine":{"cpus":4,"memoryMiB":8192,"diskGiB":64,"processes":4096},)"
                      R"("defaults":{"cpus":2,"memoryMiB":2048,"diskGiB":20,"processes":2048},)"
                      R"("agentNetwork":{"egress":"deny","allow":[]},"egress":"allow"})");
  // The file's maxRunning of 7 is valid by itself, but the stray top-level egress key discards the
  // file, and the value falls back to 2.
  EXPECT_EQ(open_fake(tmp.path())->settings().maxRunning, 2u);
}

}  // namespace
}  // namespace rez::machines

namespace rez::machines {
namespace {

// After a restart the records follow what the backend holds: a state it
// reports differently is adopted, a vanished instance is missing (or
// deleted, when it was being deleted), an instance with the service's
// label and no record is taken in (keeping the id its label names when that
// id is free), and a busy machine whose backend is not here is noted once.
TEST(MachinesManager, RecoveryFollowsWhatTheBackendHolds) {
  testing::TempDir tmp;
  std::string ran, gone, dropping;
  {
    auto m = open_fake(tmp.path());
    // Waits for the outcome before returning the id, so each machine is Stopped and known to the
    // backend when the next step begins.
    auto make = [&] {
      Waiter w;
      auto r = m->create(kOwner, CreateRequest{}, w.sink());
      EXPECT_EQ(w.get().kind, Outcome::Kind::Done);
      return r->id;
    };
    ran = make();
    gone = make();
    dropping = make();
    // A machine on a backend this computer no longer has, left starting.
    Machine away = *m->find(ran);
    away.id = "mch_0000000000aa";
    away.name = "rez-none-0000000000aa";
    // No backend of this name is passed to open_fake(), so recovery has nobody to ask about the
    // machine.
    away.backend = "elsewhere";
    away.state = State::Starting;
    Event e{m->last_seq() + 1, "2027-01-01T00:00:00Z", away.id, std::nullopt, "machine.state", "owner",
            State::Stopped, State::Starting, std::nullopt, away};
    // The temporary stream closes at the end of the statement, which flushes this line before the
    // next one is appended.
    std::ofstream(tmp.path() / "journal.jsonl", std::ios::app) << json::to_json(e) << "\n";
    Machine del = *m->find(dropping);
    del.state = State::Deleting;
    // Plus 2, because the manager does not see lines written straight to its file: last_seq() is
    // the same as before, and plus 1 is already used above.
    Event d{m->last_seq() + 2, "2027-01-01T00:00:01Z", del.id, std::nullopt, "machine.state", "owner",
            State::Stopped, State::Deleting, std::nullopt, del};
    std::ofstream(tmp.path() / "journal.jsonl", std::ios::app) << json::to_json(d) << "\n";
  }
  // The backend's side changed while the service was away.
  const auto state_file = tmp.path() / "fake-backend.json";
  auto st = json::parse(testing::read_file(state_file)).value();
  json::Object& held = st.as_object().find("instances")->as_object();
  const std::string ran_name = open_fake(tmp.path())->find(ran)->name;
  // The backend's file spells its states with a capital, unlike the journal's "running".
  held.find(ran_name)->as_object().find("instance")->as_object().set("state", "Running");
  held.erase(open_fake(tmp.path())->find(gone)->name);
  held.erase(open_fake(tmp.path())->find(dropping)->name);
  auto copy_as = [&](const std::string& name, json::Object labels) {
    // Copied by value before set() adds an entry to the same object, so the copy does not depend
    // on where the original is stored. The original was just marked Running, hence the explicit
    // Stopped below.
    json::Value e = *held.find(ran_name);
    json::Object& inst = e.as_object().find("instance")->as_object();
    inst.set("name", name);
    inst.set("state", "Stopped");
    inst.set("labels", json::Value(std::move(labels)));
    held.set(name, std::move(e));
  };
  copy_as("kept-id", {{"user.rez.managed-by", "kivd"}, {"user.rez.machine", "mch_abcdefabcdef"},
                      {"user.rez.project", "p7"}, {"team", "web"}});
  // This label names the id of a machine that already has a record, so the instance has to be
  // taken in under a new id.
  copy_as("taken-id", {{"user.rez.managed-by", "kivd"}, {"user.rez.machine", ran}});
  copy_as("not-ours", {{"team", "web"}});
  testing::write_file(state_file, json::write(st));

  auto m = open_fake(tmp.path());
  m->ensure_recovery();
  struct Want {
    std::string id;
    State state;
    std::string type;
    std::string error;
  } want[] = {
      {ran, State::Running, "machine.adopted", ""},
      {gone, State::Missing, "machine.missing", "the fake backend no longer has instance " + m->find(gone)->name},
      {dropping, State::Deleted, "machine.deleted", ""},
      {"mch_0000000000aa", State::Starting, "machine.edited",
       "the elsewhere backend is not on this computer, so what became of it is not known"},
  };
  // Checks the newest event of each machine as well as its record, so the reason for the change is
  // tested along with the state.
  for (const auto& w : want) {
    SCOPED_TRACE(w.id);
    const auto r = m->find(w.id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, w.state);
    EXPECT_EQ(r->error.value_or(""), w.error);
    const auto last = m->last_events(w.id, 1);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].type, w.type);
    EXPECT_EQ(last[0].actor, "recovered");
  }
  EXPECT_EQ(*m->last_events(ran, 1)[0].data->find("reason"),
            json::Value("the fake backend reports it running (it was stopped when kivd stopped)"));
  // Taken in: the free id of its label kept, a taken one replaced; the
  // service's own labels left out; an instance without them left alone.
  const auto kept = m->find("mch_abcdefabcdef");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, "kept-id");
  EXPECT_EQ(kept->project, std::optional<std::string>("p7"));
  EXPECT_EQ(kept->createdBy, "recovered");
  EXPECT_EQ(kept->lifetime, Lifetime::Keep);
  EXPECT_EQ(kept->state, State::Stopped);
  EXPECT_EQ(kept->labels, (std::map<std::string, std::string>{{"team", "web"}}));
  EXPECT_EQ(*m->last_events(kept->id, 1)[0].data->find("reason"),
            json::Value("the fake backend has instance kept-id with REZ's label and no record"));
  std::vector<std::string> taken_in;
  for (const auto& r : m->records())
    if (r.createdBy == "recovered") taken_in.push_back(r.name);
  // Sorted so that the comparison does not depend on the order in which records() lists them.
  std::sort(taken_in.begin(), taken_in.end());
  EXPECT_EQ(taken_in, (std::vector<std::string>{"kept-id", "taken-id"}));
  for (const auto& r : m->records())
    if (r.name == "taken-id") EXPECT_NE(r.id, ran);

  // A second service changes nothing more: every record agrees already.
  const auto seq = m->last_seq();
  // The machine on the absent backend is still Starting here, so an unchanged sequence number also
  // proves that its note is not written again.
  auto again = open_fake(tmp.path());
  again->ensure_recovery();
  EXPECT_EQ(again->last_seq(), seq);
}

}  // namespace
}  // namespace rez::machines
