// Which addresses count as this machine: the rule that lets plain http
// through to a peer; bodies handed over piece by piece and stopped exchanges.
#include "service/daemon/http_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/testing/http_stub.hpp"
#include "base/testing/loopback_listener.hpp"
#include "base/testing/time_scale.hpp"

namespace {

TEST(LoopbackUrl, OnlyAddressesOfThisMachine) {
  struct Case {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:8080/x", true},
      {"http://127.1.2.3", true},
      {"http://localhost:3000", true},
      {"http://[::1]:54321/rest", true},
      {"http://[::1]", true},
      {"http://user:pw@127.0.0.1:1/", true},
      {"http://127.example.com/", false},
      {"http://127.0.0.1.nip.io:80/", false},
      {"http://127.0.0.256/", false},
      {"http://127.0.0/", false},
      {"http://[::1].evil.com/", false},
      {"http://localhost.evil.com/", false},
      {"http://10.0.0.5:5432", false},
      {"http://127.0.0.1@evil.com/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rez::daemon::is_loopback_url(c.url), c.loopback) << c.url;
}

}  // namespace

// A body handed over piece by piece, a taker that stops, and a stop flag that
// ends an exchange whose peer says nothing, against a real loopback peer.
TEST(HttpClientPieces, PiecesStopsAndTheStopFlag) {
  rez::testing::HttpStub stub([](const rez::testing::HttpStub::Seen& s) {
    if (s.target == "/slow") std::this_thread::sleep_for(std::chrono::seconds(4));
    return rez::testing::HttpStub::Reply{200, "text/plain", std::string(100000, 'x')};
  });
  auto client = rez::daemon::HttpClient::make(std::chrono::seconds(2), std::chrono::seconds(0), 1024);
  ASSERT_TRUE(client);
  const std::string base = "http://127.0.0.1:" + std::to_string(stub.port());
  std::size_t got = 0;
  rez::daemon::HttpExchange x;
  x.url = base + "/whole";
  x.on_piece = [&](std::string_view piece) {
    got += piece.size();
    return true;
  };
  auto a = client->send(x);
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(got, 100000u) << "no body limit for a taker";
  EXPECT_TRUE(a->body.empty());
  EXPECT_TRUE(a->body_whole);

  x.on_piece = [](std::string_view) { return false; };
  auto stopped = client->send(x);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->body_whole);

  x.url = base + "/slow";
  x.on_piece = nullptr;
  x.stop = std::make_shared<std::atomic<bool>>(false);
  std::thread flag([stop = x.stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop->store(true);
  });
  const auto began = std::chrono::steady_clock::now();
  auto silent = client->send(x);
  flag.join();
  EXPECT_FALSE(silent);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2500));
}

// The ten-second client reaches a real peer and keeps the whole answer.
TEST(HttpClientPieces, TheTenSecondClientFetches) {
  rez::testing::HttpStub stub([](const rez::testing::HttpStub::Seen& s) {
    return rez::testing::HttpStub::Reply{200, "text/plain", "seen " + s.target};
  });
  auto client = rez::daemon::client_10s();
  ASSERT_TRUE(client) << client.error().message;
  rez::daemon::HttpExchange x;
  x.url = "http://127.0.0.1:" + std::to_string(stub.port()) + "/a?b=1";
  auto a = client->send(x);
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "seen /a?b=1");
}

// The head is handed over when it is in, not with the first body byte: a
// peer that sends its head and then holds its body (an event stream with
// nothing to say yet) is seen at once; an answer with no body is seen too.
TEST(HttpClientPieces, TheHeadIsAskedAboutBeforeAnyBodyByte) {
  struct Case {
    const char* head;
    const char* body;
    long status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\ndata:\r\n0\r\n\r\n", 200},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n", "ok", 201},
      {"HTTP/1.1 204 No Content\r\n\r\n", "", 204},
  };
  for (const auto& c : cases) {
    std::atomic<bool> asked{false}, before{false};
    std::thread peer;
    rez::testing::LoopbackListener listener(4, [&](int fd) {
      peer = std::thread([&, fd] {
        char buf[4096];
        (void)::recv(fd, buf, sizeof buf, 0);
        (void)::send(fd, c.head, std::strlen(c.head), MSG_NOSIGNAL);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5 * rez::testing::kTimeScale);
        while (!asked && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        before = asked.load();
        (void)::send(fd, c.body, std::strlen(c.body), MSG_NOSIGNAL);
        ::close(fd);
      });
    });
    auto client = rez::daemon::HttpClient::make(std::chrono::seconds(2), std::chrono::seconds(0), 1024);
    ASSERT_TRUE(client);
    rez::daemon::HttpExchange x;
    x.url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/events";
    long seen = 0;
    x.read_body = [&](long status, const auto&) {
      seen = status;
      asked = true;
      return true;
    };
    auto a = client->send(x);
    if (peer.joinable()) peer.join();
    ASSERT_TRUE(a) << a.error().text;
    EXPECT_TRUE(before.load()) << c.status << ": the head waited for the body";
    EXPECT_EQ(seen, c.status);
    EXPECT_EQ(a->status, c.status);
    EXPECT_TRUE(a->body_whole) << c.status;
  }
}

// With a receive buffer, libcurl's 16 KiB slices come joined again: a long
// body in pieces of up to the buffer's size, while a piece that filled
// whole slices (an event of exactly 16 KiB) still goes on at once, before
// the peer says more; a taker stopping at a gathered piece ends the body.
TEST(HttpClientPieces, AReadComesAsOnePieceAndNothingWaitsForMore) {
  constexpr std::size_t kEvent = 16384, kLong = std::size_t{1} << 20, kBuffer = 256 << 10;
  std::atomic<std::size_t> seen{0};
  std::atomic<bool> before_more{false};
  std::thread peer;
  rez::testing::LoopbackListener listener(4, [&](int fd) {
    if (peer.joinable()) peer.join();
    peer = std::thread([&, fd] {
      char buf[4096];
      (void)::recv(fd, buf, sizeof buf, 0);
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
      (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::string event(kEvent, 'e'), rest(kLong, 'r');
      (void)::send(fd, event.data(), event.size(), MSG_NOSIGNAL);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5 * rez::testing::kTimeScale);
      while (seen.load() < kEvent && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      before_more = seen.load() >= kEvent;
      for (std::size_t at = 0; at < rest.size();) {
        const auto n = ::send(fd, rest.data() + at, rest.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  });
  auto client = rez::daemon::HttpClient::make(std::chrono::seconds(2), std::chrono::seconds(0), 1024);
  ASSERT_TRUE(client);
  rez::daemon::HttpExchange x;
  x.url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/events";
  x.receive_buffer = kBuffer;
  std::size_t largest = 0;
  std::string body;
  x.on_piece = [&](std::string_view piece) {
    largest = std::max(largest, piece.size());
    body.append(piece);
    seen = body.size();
    return true;
  };
  auto a = client->send(x);
  if (peer.joinable()) peer.join();
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_TRUE(a->body_whole);
  EXPECT_TRUE(before_more.load()) << "a 16 KiB event waited for more to come";
  EXPECT_EQ(body, std::string(kEvent, 'e') + std::string(kLong, 'r'));
  EXPECT_GT(largest, std::size_t{16384}) << "the slices were not joined";
  EXPECT_LE(largest, kBuffer);

  x.on_piece = [](std::string_view) { return false; };
  auto stopped = client->send(x);
  if (peer.joinable()) peer.join();
  ASSERT_TRUE(stopped) << stopped.error().text;
  EXPECT_EQ(stopped->status, 200);
  EXPECT_FALSE(stopped->body_whole);
}
