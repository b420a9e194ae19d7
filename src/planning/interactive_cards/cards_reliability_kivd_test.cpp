// Interactive cards under many clients and a kill: sixteen shows of one
// card give one card and one linked question, eight waits wake on one
// answer, a wait whose caller left counts for nothing, and after a kill in
// the middle of writes every collection still reads whole.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;

namespace {

// Puts one running program under parallel shows, parallel waits, a dropped connection and a kill,
// in that order, in a single test on one project. The steps share state: the card made by the
// parallel shows is the one the waits watch, and it must be answered before the next step.
// Requests go through send_cards_reliability, while records_of reads the stored collections with
// rezdev, even when no program is running. This lets the test compare what the kill left behind
// with what the restarted program lists.
const std::string C_cards_reliability = "/api/projects/p1/interactive/cards";
const std::string kChoice_cards_reliability = R"({"kind":"choice","props":{"prompt":"Which?","options":["A","B"]}})";

// Calls with the default tab count as one asker, which is what makes the parallel shows below
// duplicates of each other.
kf::Fields asker_cards_reliability(const std::string& tab = "t1") {
  return {{"x-rez-token", kf::kToken}, {"x-rez-client", "cli"}, {"x-rez-agent", "a1"}, {"x-rez-tab", tab}};
}
const kf::Fields kPerson_cards_reliability = {{"x-rez-token", kf::kToken}, {"x-rez-client", "ui"}};

kf::Answer send_cards_reliability(std::uint16_t port, const kf::Fields& h, const std::string& method, const std::string& target,
                const std::string& body = "") {
  auto a = kf::request(port, method, target, "127.0.0.1", h, body);
  return a ? *a : kf::Answer{};
}

// Output that does not parse fails the test and gives an empty array, so callers can still loop
// over the result.
json::Value records_of(const kf::Home& home, const std::string& collection) {
  auto ran = rez::testing::rezdev("records list " + home.root().string() + " p1 " + collection);
  EXPECT_EQ(ran.code, 0) << ran.err;
  auto v = json::parse(ran.out);
  EXPECT_TRUE(v && v->is_array()) << ran.out;
  return v ? *v : json::Value(json::Array{});
}

// A wait whose caller sends the request and leaves without reading.
void wait_and_leave(std::uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Sent as tab t9, the asker of the card it waits on. With another tab the poll would not be the
  // asker's, and the test would say nothing about a caller that left.
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-rez-token: " + kf::kToken +
                          "\r\nx-rez-client: cli\r\nx-rez-agent: a1\r\nx-rez-tab: t9\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // Leaves the program time to read the request and begin the wait before the connection closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::close(fd);
}

TEST(CardsReliability, ManyShowsManyWaitsOneAnswerAndAKill) {
  REZ_NEED_REZDEV();
  kf::Home home;
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(), "--port",
                                         "0"};
  {
    kf::Child k(home, args, {{"MACHINE_TOKEN", kf::kToken}});
    auto info = kf::wait_info(home.data());
    ASSERT_TRUE(info);
    const std::uint16_t port = kf::port_of(*info);
    ASSERT_TRUE(kf::wait_healthy(port));
    ASSERT_EQ(send_cards_reliability(port, kPerson_cards_reliability, "POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);

    // Sixteen shows of one card by one asker at once.
    std::vector<std::thread> shows;
    std::atomic<int> fresh{0}, ok{0};
    std::mutex ids_mu;
    std::set<std::string> ids;
    for (int i = 0; i < 16; ++i)
      shows.emplace_back([&] {
        auto a = send_cards_reliability(port, asker_cards_reliability(), "POST", C_cards_reliability, kChoice_cards_reliability);
        // A failed show leaves the thread without counting, so it is noticed later as ok falling
        // short of 16.
        if (a.status != 200) return;
        ++ok;
        const json::Value v = a.json();
        if (kf::member(v, "reused") == json::Value(false)) ++fresh;
        std::lock_guard lk(ids_mu);
        ids.insert(kf::str(kf::member(v, "card"), "id"));
      });
    for (auto& t : shows) t.join();
    EXPECT_EQ(ok.load(), 16);
    // One show makes the card and the other fifteen must be told that theirs was reused, all with
    // the same id.
    EXPECT_EQ(fresh.load(), 1);
    EXPECT_EQ(ids, std::set<std::string>{"ic_001"});
    auto card = send_cards_reliability(port, asker_cards_reliability(), "GET", C_cards_reliability + "/ic_001");
    const std::string qid = kf::str(kf::member(card.json(), "card"), "questionId");
    ASSERT_FALSE(qid.empty()) << card.body;
    // Parallel shows may leave more than one question for the card. The one the card names must be
    // open, and any other must have been dismissed as a second item, so the person sees one
    // question.
    int linked = 0;
    const json::Value asked = records_of(home, "ask_questions");
    for (const auto& r : asked.as_array()) {
      const json::Value& f = kf::member(r, "fields");
      if (kf::str(f, "source") != "card:ic_001") continue;
      if (kf::str(f, "id") == qid) {
        ++linked;
        EXPECT_EQ(kf::str(f, "status"), "open");
      } else {
        EXPECT_EQ(kf::str(f, "status"), "dismissed");
        EXPECT_EQ(kf::str(kf::member(f, "delivery"), "detail"), "a second item for the same card");
      }
    }
    EXPECT_EQ(linked, 1);

    // Eight waits, one answer: every wait wakes within its time.
    std::vector<std::thread> waits;
    std::atomic<int> woke{0};
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i)
      waits.emplace_back([&] {
        auto a = send_cards_reliability(port, asker_cards_reliability(), "GET", C_cards_reliability + "/ic_001/wait?s=5");
        if (a.status == 200 && kf::member(a.json(), "timedOut") == json::Value(false)) ++woke;
      });
    // Lets all eight polls arrive before the answer is given.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto answered = send_cards_reliability(port, kPerson_cards_reliability, "POST", C_cards_reliability + "/ic_001/respond", R"({"response":{"optionIds":["o2"]}})");
    ASSERT_EQ(answered.status, 200u) << answered.body;
    for (auto& t : waits) t.join();
    EXPECT_EQ(woke.load(), 8);
    // Measured from before the polls began, with the half-second pause included. A poll that ran
    // out its s=5 would push the total past this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(kf::str(kf::member(kf::member(answered.json(), "card"), "delivery"), "state"), "tool");

    // A wait whose caller left before the answer counts for nothing.
    auto other = send_cards_reliability(port, asker_cards_reliability("t9"), "POST", C_cards_reliability, kChoice_cards_reliability);
    ASSERT_EQ(other.status, 200u) << other.body;
    const std::string oid = kf::str(kf::member(other.json(), "card"), "id");
    wait_and_leave(port, C_cards_reliability + "/" + oid + "/wait?s=30");
    // Time for the program to notice the closed connection. The wait was for 30 seconds, so after
    // about 1.7 seconds it would still be counted if only its own timeout could end it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto late = send_cards_reliability(port, kPerson_cards_reliability, "POST", C_cards_reliability + "/" + oid + "/respond", R"({"response":{"optionIds":["o1"]}})");
    ASSERT_EQ(late.status, 200u) << late.body;
    EXPECT_NE(kf::str(kf::member(kf::member(late.json(), "card"), "delivery"), "state"), "tool") << late.body;

    // Writers of new cards and their questions, killed in the middle.
    std::atomic<bool> go{true};
    std::atomic<int> written{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w)
      writers.emplace_back([&, w] {
        for (int i = 0; go && i < 6; ++i) {
          // A different tab for each write, such as w2-4, forces a new card and question each time
          // instead of reuse. That is up to 48 in all.
          auto a = send_cards_reliability(port, asker_cards_reliability("w" + std::to_string(w) + "-" + std::to_string(i)), "POST", C_cards_reliability, kChoice_cards_reliability);
          if (a.status != 200) return;
          ++written;
        }
      });
    while (written.load() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Sent while writers may still have requests open; their failed replies end their loops. The
    // program is reaped before go is cleared and the threads are joined.
    k.signal(SIGKILL);
    EXPECT_EQ(k.wait(), 128 + SIGKILL);
    go = false;
    for (auto& t : writers) t.join();
  }

  // Every collection reads whole after the restart.
  const auto cards = records_of(home, "interactive_cards");
  const auto questions = records_of(home, "ask_questions");
  // At least ic_001 and the card of t9, both stored well before the kill, and a question for each.
  EXPECT_GE(cards.as_array().size(), 2u);
  EXPECT_GE(questions.as_array().size(), 2u);
  kf::Child again(home, args, {{"MACHINE_TOKEN", kf::kToken}});
  std::optional<json::Value> info;
  for (int i = 0; i < 2000; ++i) {
    info = kf::wait_info(home.data());
    // The info of the killed process may still be in the data directory, so the loop goes on until
    // the pid is that of the new one.
    if (info && info->find("pid") && info->find("pid")->as_uint() == static_cast<std::uint64_t>(again.pid())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(info);
  const std::uint16_t port = kf::port_of(*info);
  ASSERT_TRUE(kf::wait_healthy(port));
  auto listed = send_cards_reliability(port, asker_cards_reliability(), "GET", C_cards_reliability + "?status=all&limit=500");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  // The restarted program must list as many cards as were stored, including any whose reply the
  // kill cut off.
  EXPECT_EQ(kf::member(listed.json(), "cards").as_array().size(), cards.as_array().size());
  // A card shown again after the restart gets a number never given before.
  auto next = send_cards_reliability(port, asker_cards_reliability("after"), "POST", C_cards_reliability, kChoice_cards_reliability);
  ASSERT_EQ(next.status, 200u) << next.body;
  const std::string nid = kf::str(kf::member(next.json(), "card"), "id");
  // Checked against the stored records, so a counter that started again from the beginning would
  // be caught.
  for (const auto& r : cards.as_array()) EXPECT_NE(kf::str(r, "id"), nid);
  kf::settle();
  again.signal(SIGINT);
  // Unlike the kill, an interrupt is expected to end in an orderly exit with code 0.
  EXPECT_EQ(again.wait(), 0) << again.err();
}

}  // namespace
