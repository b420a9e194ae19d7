// The agent mail store on real files in a temporary projects root.
#include "seats/mail_store/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace mail = rez::agent_mail;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

// Tests reach one temporary root in two ways: file() and bytes() touch the raw file on disk, while
// load() goes through the store. Comparing the two shows whether what the store reports is what it
// wrote.
struct Root_agent_mail_store {
  rez::testing::TempDir dir;
  fs::path file(const std::string& id = "p1") const { return dir.path() / id / ".rez" / "agent-mail.json"; }
  std::string bytes(const std::string& id = "p1") const { return rez::testing::read_file(file(id)); }
  // A failed load is recorded with EXPECT and then stands in as an empty MailFile, so the test
  // goes on and later checks on its content can fail too. ASSERT cannot be used here because it
  // needs a void function.
  mail::MailFile load(const std::string& id = "p1") const {
    auto f = mail::load(dir.path(), id);
    EXPECT_TRUE(f) << f.error().message;
    return f ? **f : mail::MailFile{};
  }
};

// Asks with no options and hands back the stored message, so a caller can check its id. A refusal
// marks the test failed but does not stop it, and the caller gets an empty message.
mail::Message asked_agent_mail_store(const Root_agent_mail_store& r, const std::string& from, const std::string& q, const std::string& id = "p1") {
  auto m = mail::ask(r.dir.path(), id, from, q, {});
  EXPECT_TRUE(m) << m.error().message;
  return m ? *m : mail::Message{};
}

// A record for a run that is still open. The coordinator matters most here: once the record is
// noted, the worker's questions and reports go to that name instead of to lead.
mail::Worker worker(const std::string& name, const std::string& coordinator) {
  mail::Worker w;
  w.name = name;
  w.coordinator = coordinator;
  w.cwd = "/tmp/" + name;
  w.started_at = "2026-01-01T00:00:00Z";
  w.state = "running";
  return w;
}

}  // namespace

TEST(AgentMailStore, AQuestionIsTrimmedCutAndWrittenWithItsKeysOnly) {
  Root_agent_mail_store r;
  // No worker record exists for w1, so the question falls to lead. The blank option is dropped and
  // " yes " is trimmed, which leaves two of the three.
  auto m = mail::ask(r.dir.path(), "p1", "w1", "  which db?  ", {"", " yes ", "no"});
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->id, "m_001");
  EXPECT_EQ(m->to, "lead");
  EXPECT_EQ(m->body, "which db?");
  EXPECT_EQ(m->options, (std::vector<std::string>{"yes", "no"}));
  const auto v = json::to_value(*m);
  std::vector<std::string> keys;
  // Members that are not set, such as answer or outcome, must be left out of the JSON altogether,
  // so the key list is compared whole and in order.
  for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "from", "to", "body", "at", "status", "options"}));
  // The file: two-space indentation, the three members in order.
  const auto text = r.bytes();
  // rfind with position 0 matches at the start only, so this is a prefix test. It also fixes what
  // "next" means: it holds the last number used, 1 after m_001, and is raised before an id is
  // made.
  EXPECT_EQ(text.rfind("{\n  \"next\": 1,\n  \"workers\": {},\n  \"messages\": [\n    {\n      \"id\": \"m_001\"", 0), 0u)
      << text;

  // Limits count characters: 25,000 "é" keep 20,000; 15 options keep the first 12.
  std::string long_q;
  // Each "é" takes two bytes in UTF-8, so the 20,000 characters kept are the 40,000 bytes checked
  // below. A limit that counted bytes would give 20,000 there.
  for (int i = 0; i < 25000; ++i) long_q += "é";
  std::vector<std::string> opts;
  // Each option is over 300 characters long and is cut to 200 on its own. The number at the front
  // survives the cut, so o11 in the last place shows that the first twelve were kept in order.
  for (int i = 0; i < 15; ++i) opts.push_back("o" + std::to_string(i) + std::string(300, 'x'));
  auto big = mail::ask(r.dir.path(), "p1", "w1", long_q, opts);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), 40000u);
  ASSERT_EQ(big->options.size(), 12u);
  EXPECT_EQ(big->options[11].rfind("o11", 0), 0u);
  EXPECT_EQ(big->options[0].size(), 200u);

  auto empty = mail::ask(r.dir.path(), "p1", "w1", " \n\t ", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "a question needs some text");
  // The id is checked before anything touches the disk: the refused project must not leave a
  // folder behind, as the last check of this test confirms.
  auto bad = mail::ask(r.dir.path(), std::string(70, 'a'), "w1", "q", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "project id must be 1-64 characters, got 70");
  EXPECT_FALSE(fs::exists(r.dir.path() / std::string(70, 'a')));
}

TEST(AgentMailStore, IdsArePaddedAndNeverReused) {
  struct Case {
    std::uint64_t n;
    const char* id;
  } cases[] = {{1, "m_001"}, {7, "m_007"}, {42, "m_042"}, {999, "m_999"}, {1000, "m_1000"}, {123456, "m_123456"}};
  // Three digits are a minimum width and not a limit, so 999 is followed by m_1000. Ids therefore
  // do not sort as text once they pass that point.
  for (const auto& c : cases) EXPECT_EQ(mail::message_id(c.n), c.id);
}

TEST(AgentMailStore, RetentionDropsSettledMailFirstAndKeepsWhatStillWaits) {
  Root_agent_mail_store r;
  const auto root = r.dir.path();
  // A full file: another agent's question (m_001), an unknown sender's
  // report (m_002), 100 questions from each of f0-f3, 98 unread notes.
  {
    mail::MailFile seeded;
    // Raising next before use gives the first message m_001 and leaves next at the last number
    // given out, the same rule the store follows. After 500 calls next is 500.
    auto add = [&](const std::string& kind, const std::string& from, const std::string& body) {
      mail::Message m;
      m.id = mail::message_id(++seeded.next);
      m.kind = kind;
      m.from = from;
      m.to = "lead";
      m.body = body;
      m.at = "2026-01-01T00:00:00Z";
      m.status = "pending";
      if (kind == "worker_done") m.outcome = "failed";
      seeded.messages.push_back(std::move(m));
    };
    add("question", "w9", "may I delete the production database?");
    add("worker_done", "w8", "the build broke");
    // With 100 questions a sender the ids run f0 m_003-m_102, f1 m_103-m_202, f2 m_203-m_302 and
    // f3 m_303-m_402. The notes that fill the file up to 500 are then m_403-m_500, and the checks
    // below rely on these ranges.
    for (int s = 0; s < 4; ++s)
      for (std::size_t i = 0; i < mail::kSenderWaiting; ++i) add("question", "f" + std::to_string(s), "q");
    while (seeded.messages.size() < 500) add("terminal", "system", "a terminal ended");
    // The file is written directly, so neither the sender bound nor pruning has run on it before
    // the first store call below.
    rez::testing::write_file(r.file("p2"), json::write(json::to_value(seeded)));
  }
  auto note = [&] { ASSERT_TRUE(mail::post(root, "p2", "system", "lead", "terminal", "a terminal ended")); };
  auto has = [](const mail::MailFile& f, const std::string& id) {
    return std::any_of(f.messages.begin(), f.messages.end(), [&](const mail::Message& m) { return m.id == id; });
  };

  // Each sender's bound: the flooding sender is refused, nothing is added.
  auto over = mail::ask(root, "p2", "f0", "one more", {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message,
            "f0 has 100 messages waiting (unanswered questions and unread reports); at most 100 wait per sender: "
            "read the answers before asking more");
  // Questions and reports share one count for each sender, so f0's 100 open questions block its
  // report as well.
  EXPECT_FALSE(mail::report(root, "p2", "f0", "succeeded", "done", {}, std::nullopt));
  // next is still 500, so the two refusals used up no id.
  EXPECT_EQ(r.load("p2").next, 500u);

  // Past 500 the oldest unread note goes, never a question or the report.
  note();  // m_501
  // The 501st message puts the file one over, and nothing in it is settled yet. The oldest unread
  // note, m_403, goes although the 402 older messages stay, because all of those wait.
  auto f = r.load("p2");
  ASSERT_EQ(f.messages.size(), 500u);
  EXPECT_EQ(f.messages[0].id, "m_001");
  EXPECT_EQ(f.messages[1].id, "m_002");
  EXPECT_FALSE(has(f, "m_403"));
  EXPECT_TRUE(has(f, "m_404"));

  // An answered question is settled: it goes before any note.
  ASSERT_TRUE(mail::answer(root, "p2", "m_103", "lead", "no", false));
  ASSERT_TRUE(mail::answer(root, "p2", "m_104", "lead", "no", false));
  note();  // m_502
  // Two questions are settled but the file is only one over, so just the older one, m_103, is
  // dropped. Pruning stops as soon as the size is back to 500.
  f = r.load("p2");
  ASSERT_EQ(f.messages.size(), 500u);
  EXPECT_FALSE(has(f, "m_103"));
  EXPECT_TRUE(has(f, "m_104"));
  EXPECT_TRUE(has(f, "m_404"));

  // When only waiting messages are left, the file holds them all: 100 do
  // not wait, 101 new questions make 501 that do.
  for (int i = 0; i < 101; ++i) asked_agent_mail_store(r, i < 100 ? "f4" : "f5", "q", "p2");
  // Before the loop 400 messages waited, beside the answered m_104 and 99 notes. The first 100
  // questions push out those 100, and the last one finds nothing to drop. It comes from f5 because
  // f4 has by then reached its own bound of 100.
  f = r.load("p2");
  EXPECT_EQ(f.messages.size(), 501u);
  EXPECT_EQ(f.messages[0].id, "m_001");
  EXPECT_EQ(f.messages[1].id, "m_002");
  EXPECT_EQ(f.messages.back().id, "m_603");
  for (const auto& m : f.messages) EXPECT_TRUE(mail::waiting(m)) << m.id;
}

TEST(AgentMailStore, PruneInMemory) {
  // The delivered set holds positions from zero while ids start at one, so position 250 is m_251.
  // No kind is set, so none of these messages counts as a question or a report that waits.
  auto file_of = [](std::size_t n, std::set<std::size_t> delivered) {
    mail::MailFile f;
    for (std::size_t i = 0; i < n; ++i) {
      mail::Message m;
      m.id = mail::message_id(i + 1);
      m.status = delivered.count(i) ? "delivered" : "pending";
      f.messages.push_back(m);
    }
    return f;
  };
  // The third row is three over: the delivered m_011 and m_021 go first, then the oldest pending
  // one, m_001, which leaves m_002 in front. In the second row one delivered message goes ahead of
  // 250 older pending ones.
  struct Case {
    std::size_t n;
    std::set<std::size_t> delivered;
    std::string first, gone;
  } cases[] = {
      {501, {}, "m_002", "m_001"},
      {501, {250}, "m_001", "m_251"},
      {503, {10, 20}, "m_002", "m_011"},
      {500, {}, "m_001", ""},
  };
  for (const auto& c : cases) {
    auto f = file_of(c.n, c.delivered);
    mail::prune(f);
    ASSERT_EQ(f.messages.size(), std::min<std::size_t>(c.n, 500));
    EXPECT_EQ(f.messages.front().id, c.first);
    for (const auto& m : f.messages) EXPECT_NE(m.id, c.gone);
  }

  // By kind, one letter a message: q an open question (Q read by its
  // recipient), a an answered one, r a report (R read), n a note (N read).
  // Read notes follow the pattern up to 503 messages; the ids of the three
  // that prune drops.
  auto typed = [](std::string_view pattern) {
    mail::MailFile f;
    // 503 messages are three over the limit, so prune has to pick three victims for each pattern.
    for (std::size_t i = 0; i < 503; ++i) {
      const char c = i < pattern.size() ? pattern[i] : 'N';
      mail::Message m;
      m.id = mail::message_id(i + 1);
      m.kind = c == 'r' || c == 'R' ? "worker_done" : c == 'n' || c == 'N' ? "terminal" : "question";
      // An answered question counts as delivered too. What sets it apart from Q, which was read
      // but still waits, is the answer alone.
      m.status = c == 'q' || c == 'r' || c == 'n' ? "pending" : "delivered";
      if (c == 'a') m.answer = "yes";
      f.messages.push_back(m);
    }
    return f;
  };
  struct Typed {
    std::string pattern;
    std::vector<std::string> gone;
  } by_kind[] = {
      {"qQr", {"m_004", "m_005", "m_006"}},       // nothing waiting goes: read notes instead
      {"qnaR", {"m_003", "m_004", "m_005"}},      // read first (answered, read report), then the oldest read note
      {"qQrRa", {"m_004", "m_005", "m_006"}},     // read report and answer, then a read note
      {"nnnnq", {"m_006", "m_007", "m_008"}},     // read notes go before unread ones
  };
  for (const auto& c : by_kind) {
    auto f = typed(c.pattern);
    const auto before = f.messages.size();
    mail::prune(f);
    std::vector<std::string> gone;
    // k walks the pruned file beside the original ids. This works because prune keeps the order:
    // an id that does not match at k was dropped. For "qnaR", m_001 and m_002 match, m_003 to
    // m_005 do not, and m_006 matches again.
    std::size_t k = 0;
    for (std::size_t i = 0; i < before; ++i) {
      const auto id = mail::message_id(i + 1);
      if (k < f.messages.size() && f.messages[k].id == id)
        ++k;
      else
        gone.push_back(id);
    }
    EXPECT_EQ(gone, c.gone) << c.pattern;
  }
}

TEST(AgentMailStore, AReportIsFiledOncePerRun) {
  Root_agent_mail_store r;
  // The record must exist before the report: it supplies the recipient, coord, and it is what
  // later marks the run as reported.
  ASSERT_TRUE(mail::note_worker(r.dir.path(), "p1", worker("w5", "coord")));
  auto bad = mail::report(r.dir.path(), "p1", "w5", "done", "x", {}, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "outcome 'done' is not one of: succeeded, failed — a failure is stated, never left to the prose");
  auto empty = mail::report(r.dir.path(), "p1", "w5", "failed", "  ", {}, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "a report needs a summary — what you did, what you found, what is left");

  // Summary and file names are trimmed, blank names are dropped, and a report path of spaces alone
  // counts as none.
  auto first = mail::report(r.dir.path(), "p1", "w5", "succeeded", " built it ", {"a.c", "", "  b.c "}, " ");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->already);
  EXPECT_EQ(first->message.to, "coord");
  EXPECT_EQ(first->message.body, "built it");
  EXPECT_EQ(first->message.files, (std::vector<std::string>{"a.c", "b.c"}));
  EXPECT_FALSE(first->message.report_path);
  auto f = r.load();
  // Filing the report also closes the run in the same save: the worker takes the outcome as its
  // state and the message's own time as its finish.
  EXPECT_EQ(f.workers.at("w5").state, "succeeded");
  EXPECT_EQ(f.workers.at("w5").finished_at, first->message.at);

  // The count is taken just before the repeated report, so the difference below belongs to that
  // one call.
  const auto signals = mail::changed().count();
  // The second call names another outcome and another text, yet it gets the first message back
  // unchanged. A caller learns from already that its own words were not filed.
  auto again = mail::report(r.dir.path(), "p1", "w5", "failed", "other", {}, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->already);
  EXPECT_EQ(again->message, first->message);
  EXPECT_EQ(r.load().messages.size(), 1u);
  EXPECT_EQ(mail::changed().count(), signals + 1);  // saved and signalled all the same

  // A new start of the same name opens a new run.
  ASSERT_TRUE(mail::note_worker(r.dir.path(), "p1", worker("w5", "coord")));
  // Noting w5 again put its record back to running, so this report is filed as a new message and
  // not answered with the old one.
  auto next = mail::report(r.dir.path(), "p1", "w5", "failed", "broke", {}, std::nullopt);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->already);
  // A worker with no record is always added and changes no record.
  for (int i = 0; i < 2; ++i) {
    auto free = mail::report(r.dir.path(), "p1", "w9", "succeeded", "did", {}, std::nullopt);
    ASSERT_TRUE(free);
    EXPECT_FALSE(free->already);
    EXPECT_EQ(free->message.to, "lead");
  }
  // Four messages: one for each of w5's two runs, and two from w9, which has no record that could
  // mark it as having reported.
  EXPECT_EQ(r.load().messages.size(), 4u);
  EXPECT_EQ(r.load().workers.count("w9"), 0u);
}

TEST(AgentMailStore, AnswerChecksRunInOrder) {
  Root_agent_mail_store r;
  // Only w2 gets a record, so its question goes to coord while w1's goes to lead. The strict rows
  // below need that difference.
  ASSERT_TRUE(mail::note_worker(r.dir.path(), "p1", worker("w2", "coord")));
  asked_agent_mail_store(r, "w1", "to lead");                                          // m_001
  asked_agent_mail_store(r, "w2", "to coord");                                         // m_002
  ASSERT_TRUE(mail::post(r.dir.path(), "p1", "system", "lead", "seat_event", "died"));  // m_003
  // The rows run in order on one file and lean on each other: the sixth answers m_001, which is
  // why the seventh is refused. The rows before it must leave m_001 open.
  struct Case {
    std::string mid, answerer, text;
    bool strict;
    std::string error;  // empty: answered
  } cases[] = {
      {"m_001", "lead", "  ", false, "an answer needs some text"},
      {"m_404", "lead", "x", false, "no question 'm_404' in this project's agent mail"},
      {"m_003", "lead", "x", false, "no question 'm_003' in this project's agent mail"},
      {"m_002", "gboss", "x", true, "question m_002 was put to coord, not to gboss: only its coordinator answers it"},
      {"m_001", "w1", "x", false, "w1 asked question m_001; someone else has to answer it"},
      {"m_001", "lead", " postgres ", false, ""},
      {"m_001", "lead", "again", false, "question m_001 was already answered by lead"},
      {"m_002", "coord", "yes", true, ""},
  };
  for (const auto& c : cases) {
    auto a = mail::answer(r.dir.path(), "p1", c.mid, c.answerer, c.text, c.strict);
    if (c.error.empty()) {
      ASSERT_TRUE(a) << c.mid << ": " << a.error().message;
      // Answering marks a question delivered even though no inbox was ever taken in this test.
      EXPECT_EQ(a->status, "delivered");
      EXPECT_EQ(a->answered_by, c.answerer);
      EXPECT_TRUE(a->answered_at);
    } else {
      ASSERT_FALSE(a) << c.mid;
      EXPECT_EQ(a.error().message, c.error);
    }
  }
  // The text was trimmed, and the refused second answer did not replace it.
  EXPECT_EQ(r.load().messages[0].answer, "postgres");
}

TEST(AgentMailStore, InboxHandsOverFiftyAtATimeAndRedeliversNewestFirst) {
  Root_agent_mail_store r;
  // Every tenth question, from i = 0 to 60, comes from w3, which makes 7 from w3 and 63 from w2.
  // Both stay below the bound of 100 waiting for each sender.
  for (int i = 0; i < 70; ++i) asked_agent_mail_store(r, i % 10 == 0 ? "w3" : "w2", "q");
  ASSERT_TRUE(mail::report(r.dir.path(), "p1", "w2", "succeeded", "done", {}, std::nullopt));  // m_071
  mail::Selection lead{.recipient = "lead"};
  // Taking the inbox marks what it hands over, so each call goes on where the last one stopped: 50
  // of the 71 messages, then 21, then none.
  auto first = mail::take_inbox(r.dir.path(), "p1", lead);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 50u);
  EXPECT_EQ(first->front().id, "m_001");
  EXPECT_EQ(first->back().id, "m_050");
  for (const auto& m : *first) EXPECT_EQ(m.status, "delivered");
  auto second = mail::take_inbox(r.dir.path(), "p1", lead);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 21u);
  EXPECT_EQ(second->back().id, "m_071");
  EXPECT_TRUE(mail::take_inbox(r.dir.path(), "p1", lead)->empty());

  // Redelivery: the newest 50 delivered reports and open questions, in file order.
  ASSERT_TRUE(mail::answer(r.dir.path(), "p1", "m_070", "lead", "y", false));
  // select_inbox works on a loaded copy and returns positions in its messages, not the messages
  // themselves. It marks nothing, so the selections below can all run on the same f.
  auto f = r.load();
  auto again = mail::select_inbox({.recipient = "lead", .redeliver = true}, f);
  // With m_070 answered, 70 of the 71 delivered messages qualify. The newest 50 are m_071 and
  // m_069 down to m_021, given back in file order.
  ASSERT_EQ(again.size(), 50u);
  EXPECT_EQ(f.messages[again.front()].id, "m_021");
  EXPECT_EQ(f.messages[again.back()].id, "m_071");
  for (auto i : again) EXPECT_NE(f.messages[i].id, "m_070");  // answered: not redelivered

  // Filters by kind and sender; 60 pending with redeliver give the oldest 50 only.
  EXPECT_EQ(mail::select_inbox({.recipient = "lead", .types = {"worker_done"}, .redeliver = true}, f).size(), 1u);
  EXPECT_EQ(mail::select_inbox({.recipient = "lead", .from = "w3", .redeliver = true}, f).size(), 7u);
  // w2 sent most of this mail but none of it is addressed to w2: the recipient is matched, not the
  // sender.
  EXPECT_TRUE(mail::select_inbox({.recipient = "w2"}, f).empty());
  for (int i = 0; i < 60; ++i) asked_agent_mail_store(r, "w4", "q");
  f = r.load();
  // New mail comes first and fills all 50 places, so no delivered message is repeated in this
  // batch.
  auto mixed = mail::select_inbox({.recipient = "lead", .redeliver = true}, f);
  ASSERT_EQ(mixed.size(), 50u);
  for (auto i : mixed) EXPECT_EQ(f.messages[i].status, "pending");
}

TEST(AgentMailStore, TwoReadersOfOneInboxNeverShareAMessage) {
  Root_agent_mail_store r;
  for (int i = 0; i < 40; ++i) asked_agent_mail_store(r, "w2", "q");
  // Each thread appends to its own vector, so the test needs no lock. The vectors are read only
  // after both threads are joined.
  std::vector<std::string> got[2];
  std::vector<std::thread> readers;
  for (int k = 0; k < 2; ++k)
    readers.emplace_back([&, k] {
      // One take can hold up to 50, so a single call may empty the inbox of 40. The other calls
      // then get empty lists, which are successes and not errors.
      for (int i = 0; i < 20; ++i) {
        auto t = mail::take_inbox(r.dir.path(), "p1", {.recipient = "lead", .types = {}, .from = {}, .redeliver = false});
        ASSERT_TRUE(t);
        for (const auto& m : *t) got[k].push_back(m.id);
      }
    });
  for (auto& t : readers) t.join();
  std::set<std::string> all(got[0].begin(), got[0].end());
  all.insert(got[1].begin(), got[1].end());
  // The two checks work as a pair: 40 distinct ids show that no message was lost, and 40 in total
  // show that none was handed out twice.
  EXPECT_EQ(all.size(), 40u);
  EXPECT_EQ(got[0].size() + got[1].size(), 40u);
}

TEST(AgentMailStore, AFileThatDoesNotParseIsNeverWrittenOver) {
  Root_agent_mail_store r;
  rez::testing::write_file(r.file(), "{\n");
  const auto before = r.bytes();
  const std::string want = r.file().string() + " does not parse (";
  // Only the path at the front and the advice at the end are compared. The parser's own wording
  // between the brackets is left open.
  auto check = [&](const rez::Error& e) {
    EXPECT_EQ(e.message.rfind(want, 0), 0u) << e.message;
    EXPECT_NE(e.message.find(") — fix or move the file; it is not overwritten"), std::string::npos) << e.message;
  };
  // Reading and writing operations alike have to load the file first, so each one must stop at the
  // same error before it saves anything.
  check(mail::load(r.dir.path(), "p1").error());
  check(mail::ask(r.dir.path(), "p1", "w1", "q", {}).error());
  check(mail::answer(r.dir.path(), "p1", "m_001", "lead", "a", false).error());
  check(mail::report(r.dir.path(), "p1", "w1", "failed", "s", {}, std::nullopt).error());
  check(mail::note_worker(r.dir.path(), "p1", worker("w1", "lead")).error());
  check(mail::take_inbox(r.dir.path(), "p1", {.recipient = "lead"}).error());
  check(mail::hand_to_lead(r.dir.path(), "p1", "coord").error());
  EXPECT_EQ(r.bytes(), before);
  // A record missing a required member does not parse either.
  rez::testing::write_file(r.file(), R"({"workers":{"w1":{"name":"w1","coordinator":"c","cwd":"/","state":"running"}}})");
  // The error names the member as it is spelled in the JSON, startedAt, not as the C++ field. The
  // text also lacks next and messages, which are not required, as the empty object below shows.
  auto missing = mail::load(r.dir.path(), "p1");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing field `startedAt`"), std::string::npos) << missing.error().message;
  // An empty object is an empty file.
  rez::testing::write_file(r.file(), "{}");
  EXPECT_EQ(r.load(), mail::MailFile{});
}

TEST(AgentMailStore, AChangeByHandIsSeenAtTheNextRead) {
  Root_agent_mail_store r;
  asked_agent_mail_store(r, "w1", "first");
  // This read comes before the edit on purpose: the store has now seen the old text, and the next
  // load must not give it back.
  EXPECT_EQ(r.load().messages.size(), 1u);
  auto text = r.bytes();
  // Same size, other content: the cache goes by more than the size.
  auto at = text.find("first");
  text.replace(at, 5, "fIrst");
  rez::testing::write_file(r.file(), text);
  EXPECT_EQ(r.load().messages[0].body, "fIrst");
  fs::remove(r.file());
  // A missing file reads as an empty mailbox and not as an error.
  EXPECT_TRUE(r.load().messages.empty());
  // The counter lives in the file, so it is lost along with it. Ids are unique only as long as the
  // file exists.
  EXPECT_EQ(asked_agent_mail_store(r, "w1", "again").id, "m_001");  // a deleted file starts again
}

// Each save writes its own file's text whole, a small file after a big one
// included, and what a read then gives is what was saved.
TEST(AgentMailStore, ASmallSaveAfterABigOneWritesOnlyItsOwnText) {
  Root_agent_mail_store r;
  // Ten messages from each of four senders stay within the sender bound, and the bodies alone come
  // to 120,000 bytes. Text left over from this save would show up in the small one that follows.
  for (int i = 0; i < 40; ++i) asked_agent_mail_store(r, "w" + std::to_string(i % 4), std::string(3000, 'a' + i % 26), "big");
  asked_agent_mail_store(r, "w1", "small", "p1");
  for (const std::string id : {"big", "p1"}) {
    const auto text = r.bytes(id);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text, json::to_json_pretty(r.load(id)) + "\n") << id;
    // The bytes are parsed here without the store and compared with what load gives, so a
    // remembered copy that differs from the disk would be caught.
    auto parsed = json::read<mail::MailFile>(text);
    ASSERT_TRUE(parsed) << id;
    EXPECT_EQ(*parsed, r.load(id)) << id;
  }
  EXPECT_EQ(r.load("big").messages.size(), 40u);
  ASSERT_EQ(r.load("p1").messages.size(), 1u);
  EXPECT_EQ(r.load("p1").messages[0].body, "small");
}

// A change is heard by the listeners of its project and by those of every
// project, never by another project's; a refused change sends nothing.
TEST(AgentMailStore, AChangeSignalsItsOwnProjectsListeners) {
  Root_agent_mail_store r;
  int p1 = 0, p2 = 0, any = 0;
  auto& signal = mail::changed();
  // The second argument ties a listener to one project id. The one subscribed without it hears
  // every project.
  const auto s1 = signal.subscribe([&] { ++p1; }, "p1");
  const auto s2 = signal.subscribe([&] { ++p2; }, "p2");
  const auto sa = signal.subscribe([&] { ++any; });
  asked_agent_mail_store(r, "w1", "one", "p1");
  asked_agent_mail_store(r, "w1", "two", "p1");
  asked_agent_mail_store(r, "w1", "three", "p2");
  // Both calls are refused, one for a blank question and one for an unknown id. If either
  // signalled, p2 and any would be above 1 and 3 below.
  EXPECT_FALSE(mail::ask(r.dir.path(), "p2", "w1", "  ", {}));
  EXPECT_FALSE(mail::answer(r.dir.path(), "p2", "m_404", "lead", "no such question", false));
  EXPECT_EQ(p1, 2);
  EXPECT_EQ(p2, 1);
  EXPECT_EQ(any, 3);
  signal.send();  // a change named by no project reaches everyone
  EXPECT_EQ(p1, 3);
  EXPECT_EQ(p2, 2);
  EXPECT_EQ(any, 4);
  signal.unsubscribe(s1);
  asked_agent_mail_store(r, "w1", "four", "p1");
  EXPECT_EQ(p1, 3);
  EXPECT_EQ(any, 5);
  // The handlers refer to this test's local counters, so they have to be removed before it
  // returns. A later send would otherwise write to variables that no longer exist.
  signal.unsubscribe(s2);
  signal.unsubscribe(sa);
}

TEST(AgentMailStore, HandToLeadMovesWorkersAndUndeliveredMail) {
  Root_agent_mail_store r;
  ASSERT_TRUE(mail::note_worker(r.dir.path(), "p1", worker("w1", "coord")));
  ASSERT_TRUE(mail::note_worker(r.dir.path(), "p1", worker("w2", "other")));
  asked_agent_mail_store(r, "w1", "a");  // m_001 to coord
  asked_agent_mail_store(r, "w1", "b");  // m_002 to coord
  // This marks m_001 and m_002 delivered to coord. Without it all three messages would still be
  // pending and would move to lead together.
  ASSERT_TRUE(mail::take_inbox(r.dir.path(), "p1", {.recipient = "coord", .from = {}}));
  asked_agent_mail_store(r, "w1", "c");  // m_003 to coord, pending
  ASSERT_TRUE(mail::hand_to_lead(r.dir.path(), "p1", "coord"));
  auto f = r.load();
  EXPECT_EQ(f.workers.at("w1").coordinator, "lead");
  EXPECT_EQ(f.workers.at("w2").coordinator, "other");
  // Mail that coord has already read stays addressed to coord, and only the pending m_003 changes
  // hands. w2 keeps its coordinator, as it never belonged to coord.
  EXPECT_EQ(f.messages[0].to, "coord");
  EXPECT_EQ(f.messages[2].to, "lead");
}

// The four rules that pick messages, case by case: exact texts, the status
// each wants, and what an answer changes for redelivery.
TEST(AgentMailStore, TheRulesThatPickMessages) {
  // An answer ends redelivery for a question but not for a report, as the third and fourth rows
  // show. The status "failed" counts as undelivered but not as new. The name "Lead" matches
  // nothing, since names are compared exactly.
  struct Case {
    const char* kind;
    const char* to;
    const char* from;
    const char* status;
    bool answered;
    bool is_new, redeliverable, undelivered;
  } cases[] = {
      {"question", "lead", "w1", "pending", false, true, false, true},
      {"question", "lead", "w1", "delivered", false, false, true, false},
      {"question", "lead", "w1", "delivered", true, false, false, false},
      {"worker_done", "lead", "w1", "delivered", true, false, true, false},
      {"worker_done", "lead", "w1", "failed", false, false, false, true},
      {"question", "Lead", "w1", "pending", false, false, false, false},
      {"question", "lead", "w2", "pending", false, false, false, true},
      {"seat_event", "lead", "w1", "pending", false, false, false, true},
  };
  mail::Selection sel;
  sel.recipient = "lead";
  sel.types = {"question", "worker_done"};
  sel.from = "w1";
  for (const auto& c : cases) {
    mail::Message m;
    m.kind = c.kind;
    m.to = c.to;
    m.from = c.from;
    m.status = c.status;
    if (c.answered) m.answer = "yes";
    const std::string what = std::string(c.kind) + " " + c.to + " " + c.from + " " + c.status;
    EXPECT_EQ(mail::is_new_for(sel, m), c.is_new) << what;
    EXPECT_EQ(mail::is_redeliverable_for(sel, m), c.redeliverable) << what;
    // This rule takes a recipient and no Selection, so the sender and kind filters do not apply:
    // the w2 and seat_event rows are undelivered without being new.
    EXPECT_EQ(mail::is_undelivered_to("lead", m), c.undelivered) << what;
    EXPECT_TRUE(mail::has_kind(std::nullopt, m));
    EXPECT_EQ(mail::has_kind(std::string("question"), m), m.kind == "question") << what;
  }
  // No kinds wanted: every kind is new mail.
  mail::Selection any;
  any.recipient = "lead";
  mail::Message done;
  done.kind = "worker_done";
  done.to = "lead";
  done.status = "pending";
  EXPECT_TRUE(mail::is_new_for(any, done));
  // Once one kind is named the list becomes a filter, and the same message is no longer new mail.
  any.types = {"question"};
  EXPECT_FALSE(mail::is_new_for(any, done));
}
