#include "base/env/env.hpp"
#include "service/keychain/keychain.hpp"
#include "service/keychain/secret_service_testing.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <thread>

#include "base/clock/clock.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/need.hpp"
#include "service/logs/logs.hpp"

namespace rez::keychain {
namespace {

using namespace std::chrono_literals;

// An in-memory store whose calls can be slowed or made to hang, with a
// settable look verdict and daemon identity.
class FakePlatform : public Platform {
 public:
  std::optional<std::string> identity() override {
    std::lock_guard lk(mu_);
    return identity_;
  }
  Result<std::optional<std::string>, PlatformFailure> read(const EntryKey& k) override {
    enter(k);
    std::lock_guard lk(mu_);
    if (auto it = fail_.find(k.account); it != fail_.end()) return std::unexpected(it->second);
    auto it = store_.find(k);
    if (it == store_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  Result<void, PlatformFailure> write(const EntryKey& k, const std::string& v) override {
    enter(k);
    std::lock_guard lk(mu_);
    store_[k] = v;
    return {};
  }
  Result<void, PlatformFailure> remove(const EntryKey& k) override {
    enter(k);
    std::lock_guard lk(mu_);
    store_.erase(k);
    return {};
  }
  LookResult look() override {
    looks_++;
    std::lock_guard lk(mu_);
    return LookResult{verdict_, identity_};
  }

  void put(const std::string& account, const std::string& v) {
    std::lock_guard lk(mu_);
    store_[EntryKey{"svc", account}] = v;
  }
  void fail(const std::string& account, PlatformFailure f) {
    std::lock_guard lk(mu_);
    fail_[account] = std::move(f);
  }
  void set_verdict(std::uint8_t v) {
    std::lock_guard lk(mu_);
    verdict_ = v;
  }
  void set_delay(std::chrono::milliseconds d) { delay_ = d; }
  // Calls on accounts beginning with "hang" wait until released.
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // The first call on the account waits until released; later ones do not.
  void hang_first(const std::string& account) {
    std::lock_guard lk(mu_);
    hang_first_.insert(account);
  }
  void set_identity(std::string id) {
    std::lock_guard lk(mu_);
    identity_ = std::move(id);
  }
  std::optional<std::string> stored(const std::string& account) {
    std::lock_guard lk(mu_);
    auto it = store_.find(EntryKey{"svc", account});
    if (it == store_.end()) return std::nullopt;
    return it->second;
  }
  int calls() const { return calls_; }
  int looks() const { return looks_; }

 private:
  void enter(const EntryKey& k) {
    calls_++;
    if (delay_.count()) std::this_thread::sleep_for(delay_);
    std::unique_lock lk(mu_);
    const bool once = hang_first_.erase(k.account) > 0;
    lk.unlock();
    if (once || k.account.rfind("hang", 0) == 0) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return released_; });
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<EntryKey, std::string> store_;
  std::map<std::string, PlatformFailure> fail_;
  std::set<std::string> hang_first_;
  std::optional<std::string> identity_ = ":1.7";
  std::uint8_t verdict_ = 3;
  std::atomic<int> calls_{0};
  std::atomic<int> looks_{0};
  std::chrono::milliseconds delay_{0};
};

KeychainConfig quick() {
  KeychainConfig c;
  c.value_ttl = 5s;
  c.missing_ttl = 300ms;
  c.answer_ttl = 100ms;
  c.call_deadline = 300ms;
  c.park_interval = 60s;
  return c;
}

struct KeychainCalls : ::testing::Test {
  std::shared_ptr<FakePlatform> fake = std::make_shared<FakePlatform>();
  std::unique_ptr<Keychain> kc = std::make_unique<Keychain>(fake, quick());
  ~KeychainCalls() override { fake->release(); }

  // Under a manual clock: makes a call that hangs in the platform on a
  // thread of its own, moves the clock past the call deadline once the call
  // has reached the platform, and gives the call's answer.
  template <class Call>
  auto past_the_deadline(clock::ManualMonotonic& mono, Call call) {
    const int before = fake->calls();
    auto answer = std::async(std::launch::async, call);
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (fake->calls() == before && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    mono.advance(std::chrono::duration_cast<std::chrono::milliseconds>(quick().call_deadline).count());
    return answer.get();
  }
  auto get_hung(clock::ManualMonotonic& mono, std::string account) {
    return past_the_deadline(mono, [this, account] { return kc->get("svc", account); });
  }
};

TEST_F(KeychainCalls, ConcurrentReadersShareOnePlatformCall) {
  fake->put("a", "secret");
  fake->set_delay(100ms);
  auto r1 = std::async(std::launch::async, [&] { return kc->get("svc", "a"); });
  auto r2 = std::async(std::launch::async, [&] { return kc->get("svc", "a"); });
  auto a = r1.get(), b = r2.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(**a, "secret");
  EXPECT_EQ(**b, "secret");
  EXPECT_EQ(fake->calls(), 1);
  // A fresh read asks again; a cached one does not.
  ASSERT_TRUE(kc->get("svc", "a"));
  EXPECT_EQ(fake->calls(), 1);
  ASSERT_TRUE(kc->get_fresh("svc", "a"));
  EXPECT_EQ(fake->calls(), 2);
}

TEST_F(KeychainCalls, WritesReadsDeletesAndTheMissingAnswer) {
  clock::ManualMonotonic mono;
  ASSERT_TRUE(kc->set("svc", "k", "v1"));
  auto r = kc->get("svc", "k");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, "v1");
  ASSERT_TRUE(kc->remove("svc", "k"));
  ASSERT_TRUE(kc->remove("svc", "never-there"));  // a missing entry deletes fine

  const int before = fake->calls();
  auto m = kc->get("svc", "missing");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->has_value());
  ASSERT_TRUE(kc->get("svc", "missing"));  // served from the cache
  EXPECT_EQ(fake->calls(), before + 1);
  mono.advance(350);  // past the (shortened) lifetime of a missing answer
  ASSERT_TRUE(kc->get("svc", "missing"));
  EXPECT_EQ(fake->calls(), before + 2);
}

TEST_F(KeychainCalls, OversizedSecretFailsBeforeTheStore) {
  const std::string fits(1280, 'x');
  const std::string over(1281, 'x');
  EXPECT_TRUE(kc->set("svc", "big", fits));
  const int calls = fake->calls();
  auto r = kc->set("svc", "big", over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Failed);
  EXPECT_EQ(fake->calls(), calls);
  // Characters beyond the basic plane count as two units.
  std::string astral;
  for (int i = 0; i < 641; ++i) astral += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(check_write_limits(EntryKey{"svc", "a"}, astral).has_value());
}

TEST_F(KeychainCalls, HungCallTimesOutThenIsParkedForTheNextCaller) {
  clock::ManualMonotonic mono;
  fake->put("b", "bee");
  auto hung = get_hung(mono, "hang-1");
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind, ErrorKind::NotAnswering);
  EXPECT_EQ(error_text(hung.error()),
            "The system keyring is not answering right now. REZ keeps asking it, which can take a while; if this "
            "stays, log out of your desktop session and back in.");
  // The stuck call is looked at; verdict 3 parks it and this call goes ahead.
  auto next = kc->get("svc", "b");
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, "bee");
  EXPECT_EQ(kc->parked_count(), 1u);
  EXPECT_GE(fake->looks(), 1);
  fake->release();
  for (int i = 0; i < 100 && kc->parked_count() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(kc->parked_count(), 0u);
}

TEST_F(KeychainCalls, StuckCallWithAnsweringDaemonIsLocked) {
  clock::ManualMonotonic mono;
  fake->set_verdict(1);
  ASSERT_FALSE(get_hung(mono, "hang-1"));
  auto r = kc->get("svc", "other");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Locked);
  EXPECT_EQ(kc->parked_count(), 0u);
}

TEST_F(KeychainCalls, FourParkedAndAFifthStuckRefuseWithOneWarning) {
  clock::ManualMonotonic mono;
  for (int i = 0; i < 5; ++i) {
    auto r = get_hung(mono, "hang-" + std::to_string(i));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::NotAnswering);
  }
  EXPECT_EQ(kc->parked_count(), 4u);
  const int calls = fake->calls();
  for (int i = 0; i < 2; ++i) {
    auto r = kc->get("svc", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::NotAnswering);
  }
  EXPECT_EQ(fake->calls(), calls);  // no new call was started
  int warnings = 0;
  for (const auto& e : logs::ring_snapshot())
    if (e.scope == "keychain" &&
        e.message == "4 calls are parked on the system keyring: the next is given up on within 1 min, callers hear "
                     "\"not answering\" until then")
      ++warnings;
  EXPECT_EQ(warnings, 1);
}

TEST_F(KeychainCalls, OneParkedCallIsWrittenOffPerInterval) {
  auto cfg = quick();
  cfg.park_interval = 2s;
  kc = std::make_unique<Keychain>(fake, cfg);
  clock::ManualMonotonic mono;
  fake->put("x", "ex");
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(get_hung(mono, "hang-" + std::to_string(i)));
  ASSERT_EQ(kc->parked_count(), 4u);
  auto refused = kc->get("svc", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::NotAnswering);
  // The first call was parked at 0.3 s and it is 1.5 s now: move past its interval.
  mono.advance(1200);
  auto r = kc->get("svc", "x");
  ASSERT_TRUE(r && *r) << (r ? "none" : error_text(r.error()));
  EXPECT_EQ(**r, "ex");
  EXPECT_EQ(kc->parked_count(), 4u);  // one written off, the stuck one parked
}

TEST_F(KeychainCalls, AnEntryWithTwoUnansweredPromptsIsNotAskedAgain) {
  auto cfg = quick();
  cfg.park_interval = 300ms;
  kc = std::make_unique<Keychain>(fake, cfg);
  clock::ManualMonotonic mono;
  fake->put("x", "ex");
  for (int round = 0; round < 2; ++round) {
    auto h = get_hung(mono, "hang-e");  // passes the gate, then hangs
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind, ErrorKind::NotAnswering) << round;
    ASSERT_TRUE(kc->get("svc", "x"));        // parks it
    mono.advance(350);                       // its prompt counts as old now
  }
  auto r = kc->get("svc", "hang-e");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Locked);
  int warnings = 0;
  for (const auto& e : logs::ring_snapshot())
    if (e.scope == "keychain" && e.message.rfind("the system keyring's prompts for svc / hang-e are unanswered", 0) == 0)
      ++warnings;
  EXPECT_EQ(warnings, 1);
}

TEST_F(KeychainCalls, FailuresAreRememberedBriefly) {
  clock::ManualMonotonic mono;
  fake->fail("bad", PlatformFailure{PlatformFailure::Kind::BadData, "not text"});
  auto r = kc->get("svc", "bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (KeychainError{ErrorKind::Malformed, "not text"}));
  const int calls = fake->calls();
  ASSERT_FALSE(kc->get_fresh("svc", "bad"));  // remembered even for a fresh read
  EXPECT_EQ(fake->calls(), calls);
  mono.advance(150);
  ASSERT_FALSE(kc->get_fresh("svc", "bad"));
  EXPECT_EQ(fake->calls(), calls + 1);
}

TEST_F(KeychainCalls, AGivenUpWriteLandingLateDoesNotOverwriteALaterOne) {
  auto cfg = quick();
  cfg.park_interval = 300ms;
  kc = std::make_unique<Keychain>(fake, cfg);
  clock::ManualMonotonic mono;
  fake->hang_first("k");
  auto old = past_the_deadline(mono, [this] { return kc->set("svc", "k", "old"); });
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().kind, ErrorKind::NotAnswering);
  ASSERT_TRUE(kc->get("svc", "x"));  // parks the stuck write
  EXPECT_EQ(kc->parked_count(), 1u);
  // While the parked write may wait on a prompt, its entry is not asked again.
  auto refused = kc->set("svc", "k", "new");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Locked);
  mono.advance(350);  // past the (shortened) prompt interval
  ASSERT_TRUE(kc->set("svc", "k", "new"));
  fake->release();  // "old" lands now, after "new"
  for (int i = 0; i < 200 && fake->calls() < 4; ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 200 && kc->slot_busy(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fake->calls(), 4);  // x, the old write, the new one, and the new value put back
  EXPECT_EQ(fake->stored("k"), "new");
  auto r = kc->get("svc", "k");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, "new");
}

// A read given up on and parked still teaches the value when it ends, so
// the next read makes no second call; one that ends after a later write of
// its entry leaves the written value in place.
TEST_F(KeychainCalls, AParkedReadThatEndsLateStillTeachesItsValue) {
  auto cfg = quick();
  cfg.park_interval = 300ms;
  kc = std::make_unique<Keychain>(fake, cfg);
  clock::ManualMonotonic mono;
  const auto settle = [&] {
    for (int i = 0; i < 200 && kc->parked_count() != 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(kc->parked_count(), 0u);
  };

  fake->put("k", "kept");
  fake->hang_first("k");
  ASSERT_FALSE(get_hung(mono, "k"));
  ASSERT_TRUE(kc->get("svc", "x"));  // parks the stuck read
  ASSERT_EQ(kc->parked_count(), 1u);
  fake->release();
  settle();
  const int calls = fake->calls();
  auto r = kc->get("svc", "k");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, "kept");
  EXPECT_EQ(fake->calls(), calls);

  fake = std::make_shared<FakePlatform>();  // the first one hangs no more
  kc = std::make_unique<Keychain>(fake, cfg);
  fake->put("w", "before");
  fake->hang_first("w");
  ASSERT_FALSE(get_hung(mono, "w"));
  ASSERT_TRUE(kc->get("svc", "x2"));  // parks it
  mono.advance(350);                  // past the (shortened) prompt interval
  ASSERT_TRUE(kc->set("svc", "w", "written"));
  fake->put("w", "seen late");  // what the late read will find
  fake->release();
  settle();
  auto w = kc->get("svc", "w");
  ASSERT_TRUE(w && *w);
  EXPECT_EQ(**w, "written");
}

TEST_F(KeychainCalls, AReplacedDaemonForgetsParkedCalls) {
  clock::ManualMonotonic mono;
  fake->put("b", "bee");
  ASSERT_FALSE(get_hung(mono, "hang-1"));
  ASSERT_TRUE(kc->get("svc", "b"));
  EXPECT_EQ(kc->parked_count(), 1u);
  fake->set_identity(":1.99");
  ASSERT_TRUE(kc->get_fresh("svc", "b"));
  EXPECT_EQ(kc->parked_count(), 0u);
}

TEST(KeychainGlobal, ThePlatformIsChosenOnceBeforeFirstUse) {
  ASSERT_TRUE(use_platform(memory_platform()));
  ASSERT_TRUE(set("app.mossgate.rez", "session", "tok"));
  auto r = get_fresh("app.mossgate.rez", "session");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, "tok");
  ASSERT_TRUE(remove("app.mossgate.rez", "session"));
  EXPECT_FALSE(get_fresh("app.mossgate.rez", "session")->has_value());
  EXPECT_TRUE(is_answering_now());
  EXPECT_FALSE(use_platform(memory_platform()));
}

TEST(KeychainClassify, PlatformFailuresMapOntoTheFiveKinds) {
  using K = PlatformFailure::Kind;
  struct Case {
    PlatformFailure in;
    KeychainError out;
  } cases[] = {
      {{K::NoKeyring, "x"}, {ErrorKind::NoKeyring, ""}},
      {{K::Unreachable, "lookup: no result found"}, {ErrorKind::NoKeyring, ""}},
      {{K::Unreachable, "locked"}, {ErrorKind::Locked, ""}},
      {{K::BadData, "bad utf-8"}, {ErrorKind::Malformed, "bad utf-8"}},
      {{K::Ambiguous, "two"}, {ErrorKind::Malformed, "two"}},
      {{K::Other, "Did not receive a reply: timeout"}, {ErrorKind::NotAnswering, ""}},
      {{K::Other, "boom"}, {ErrorKind::Failed, "boom"}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_error(c.in), c.out) << c.in.text;
}

// The person's sentence of each failure: fixed for the three the system
// names, the platform's own text (an empty one too) for the others.
TEST(KeychainErrors, EachFailureReadsAsItsSentence) {
  struct Case {
    KeychainError e;
    std::string text;
  } cases[] = {
      {{ErrorKind::Locked, "ignored"},
       "The system's credential store is locked, so REZ cannot read what it keeps there. Unlock it and try again."},
      {{ErrorKind::NotAnswering, ""},
       "The system keyring is not answering right now. REZ keeps asking it, which can take a while; if this stays, "
       "log out of your desktop session and back in."},
      {{ErrorKind::NoKeyring, ""},
       "This session has no system keyring to ask: no D-Bus session, no Secret Service on it, or a Secret Service "
       "with no default keyring."},
      {{ErrorKind::Failed, "org.freedesktop.DBus.Error.Failed: boom"}, "org.freedesktop.DBus.Error.Failed: boom"},
      {{ErrorKind::Malformed, "two items"}, "two items"},
      {{ErrorKind::Failed, ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.e), c.text) << static_cast<int>(c.e.kind);
}

// No bus configured, a bus address whose socket is missing, and a socket
// nobody listens on any longer: each is a session without a keyring.
TEST(KeychainSecretService, WithoutASessionBusAReadHasNoKeyring) {
  rez::testing::TempDir runtime;
  rez::env::set_process("XDG_RUNTIME_DIR", runtime.path().c_str());
  const std::string stale = (runtime / "stale-bus").string();
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
  }
  const std::optional<std::string> addresses[] = {
      std::nullopt, "unix:path=" + (runtime / "no-such-bus").string(), "unix:path=" + stale};
  for (const auto& addr : addresses) {
    if (addr) rez::env::set_process("DBUS_SESSION_BUS_ADDRESS", addr->c_str());
    else rez::env::unset_process("DBUS_SESSION_BUS_ADDRESS");
    Keychain kc(secret_service_platform());
    auto r = kc.get("app.mossgate.rez", "session");
    ASSERT_FALSE(r) << addr.value_or("unset");
    EXPECT_EQ(r.error().kind, ErrorKind::NoKeyring) << addr.value_or("unset") << ": " << r.error().text;
    EXPECT_EQ(error_text(r.error()),
              "This session has no system keyring to ask: no D-Bus session, no Secret Service on it, or a Secret "
              "Service with no default keyring.");
    EXPECT_FALSE(kc.is_answering_now());
  }
  rez::env::unset_process("DBUS_SESSION_BUS_ADDRESS");
}

using rez::keychain::testing::SessionBus;

// A real Secret Service (GNOME Keyring) on a private bus, with a fresh login
// keyring unlocked by a password.
TEST(KeychainSecretService, RoundTripThroughARealSecretServiceAndItsLock) {
  REZ_NEED_PROGRAM("gnome-keyring-daemon", "gnome-keyring");
  rez::testing::TempDir dir;
  SessionBus bus(dir.path());
  ASSERT_TRUE(bus.up());
  rez::keychain::testing::GnomeKeyring daemon(dir.path());
  ASSERT_TRUE(daemon.answering());
  const pid_t keyring = daemon.pid();

  Keychain kc(secret_service_platform());
  EXPECT_TRUE(kc.is_answering_now());
  ASSERT_TRUE(kc.set("app.mossgate.rez", "vault-master-key", "k\u00e9y"));
  auto r = kc.get_fresh("app.mossgate.rez", "vault-master-key");
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_EQ(*r, std::optional<std::string>("k\u00e9y"));
  EXPECT_EQ(*kc.get_fresh("app.mossgate.rez", "other"), std::nullopt);
  ASSERT_TRUE(kc.remove("app.mossgate.rez", "vault-master-key"));
  ASSERT_TRUE(kc.remove("app.mossgate.rez", "vault-master-key"));
  EXPECT_EQ(*kc.get_fresh("app.mossgate.rez", "vault-master-key"), std::nullopt);

  // A daemon that stops answering: the caller hears so at its deadline; once
  // the daemon goes on, the late call lands and the next read is answered.
  {
    // The value is stored with the ordinary deadline: on a loaded machine a
    // real daemon's answer can take longer than the short one.
    ASSERT_TRUE(kc.set("app.mossgate.rez", "session", "tok"));
    KeychainConfig short_wait = quick();
    short_wait.call_deadline = 1500ms;
    Keychain quick_kc(secret_service_platform(), short_wait);
    ::kill(keyring, SIGSTOP);
    auto hung = quick_kc.get_fresh("app.mossgate.rez", "session");
    ::kill(keyring, SIGCONT);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().kind, ErrorKind::NotAnswering);
    for (int i = 0; i < 500 && quick_kc.slot_busy(); ++i) std::this_thread::sleep_for(10ms);
    // Past the remembered failure, the next read is answered (a loaded
    // machine may need more than one try within the deadline).
    auto again = hung;
    for (int i = 0; i < 10 && !again; ++i) {
      std::this_thread::sleep_for(150ms);
      again = quick_kc.get_fresh("app.mossgate.rez", "session");
    }
    ASSERT_TRUE(again) << error_text(again.error());
    EXPECT_EQ(*again, std::optional<std::string>("tok"));
  }

  ASSERT_TRUE(rez::keychain::testing::GnomeKeyring::lock_login());
  auto locked = kc.get_fresh("app.mossgate.rez", "session");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind, ErrorKind::Locked);
}

// A real session bus with no Secret Service on it.
TEST(KeychainSecretService, ABusWithoutTheServiceHasNoKeyring) {
  rez::testing::TempDir dir;
  SessionBus bus(dir.path());
  ASSERT_TRUE(bus.up());
  Keychain kc(secret_service_platform());
  auto r = kc.get("app.mossgate.rez", "session");
  EXPECT_FALSE(kc.is_answering_now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NoKeyring) << r.error().text;
}

}  // namespace
}  // namespace rez::keychain
