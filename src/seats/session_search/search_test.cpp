// The transcript search over transcripts the test writes into a private
// home's Claude Code folder, through the real control plane in this process.
#include "seats/session_search/search.hpp"

#include <gtest/gtest.h>
#include "base/json/record.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "seats/claude_sessions/antigravity.hpp"
#include "seats/claude_sessions/claude_sessions.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"

namespace {

namespace sea = rez::session_search;
namespace json = rez::json;
namespace fs = std::filesystem;
using rez::control_plane::InProcess;

TEST(SessionSearch, Snippets) {
  struct Case {
    std::string text, q, snippet;
  } cases[] = {
      {"  fix   the\nparser  crash ", "parser", "fix the parser crash"},
      {"nothing matches here", "zz", "nothing matches here"},
      {std::string(100, 'a') + " the parser " + std::string(300, 'b'), "PARSER!",
       "…the parser…"},
  };
  for (const auto& c : cases) EXPECT_EQ(sea::snippet(c.text, c.q), c.snippet) << c.text.substr(0, 30);
  const std::string words = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "word" + std::to_string(i) + " ";
    return s;
  }();
  const std::string s = sea::snippet(words, "word30");
  EXPECT_TRUE(s.starts_with("…")) << s;
  EXPECT_TRUE(s.ends_with("…")) << s;
  EXPECT_NE(s.find("word30"), std::string::npos);
}

TEST(SessionSearch, BudgetPendingHitsProjectsAndRefusals) {
  InProcess plane;
  ASSERT_EQ(plane.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  const fs::path folder = rez::claude_sessions::projects_dir() / "-r-p1-repo";
  const std::string cwd = (plane.root() / "p1" / "repo").string();
  rez::testing::write_file(
      folder / "11111111-1111-1111-1111-111111111111.jsonl",
      R"({"type":"user","sessionId":"11111111-1111-1111-1111-111111111111","cwd":")" + cwd +
          R"(","timestamp":"2026-01-05T10:00:00.000Z","message":{"role":"user","content":"fix the parser crash"}})"
          "\n"
          R"({"type":"assistant","message":{"content":[{"type":"text","text":"Looking at it."},{"type":"tool_use","name":"Grep"}]}})"
          "\n"
          R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"parser.cpp parser"}]}})"
          "\n");
  rez::testing::write_file(
      folder / "22222222-2222-2222-2222-222222222222.jsonl",
      R"({"type":"user","sessionId":"22222222-2222-2222-2222-222222222222","cwd":"/elsewhere","message":{"role":"user","content":"write the docs"}})"
      "\n");
  // An Antigravity conversation is listed, but its file is protobuf: never read for the search.
  rez::testing::write_file(rez::antigravity_sessions::cli_dir() / "conversations/g1.pb",
                           R"({"type":"user","message":{"role":"user","content":"parser in protobuf"}})" "\n");
  rez::claude_sessions::forget_listing();
  sea::forget_cache();

  auto first = plane.call("GET", "/api/agent-sessions/search?q=parser&budgetMs=0").json();
  EXPECT_EQ(json::write(*first.find("hits")), "[]");
  EXPECT_EQ(json::write(*first.find("indexed")->find("pending")), "2");
  EXPECT_EQ(first.find("hint")->as_string(),
            "2 older session(s) are not indexed yet — the first search reads transcripts as fast as its time budget "
            "allows. Search again to carry on.");
  auto again = plane.call("GET", "/api/agent-sessions/search?q=parser").json();
  const auto& hits = again.find("hits")->as_array();
  ASSERT_EQ(hits.size(), 1u) << json::write(again);
  EXPECT_EQ(hits[0].find("sessionId")->as_string(), "11111111-1111-1111-1111-111111111111");
  EXPECT_EQ(json::write(*hits[0].find("projectId")), R"("p1")");
  EXPECT_EQ(json::write(*hits[0].find("matches")), "1") << "the tool result is not searched";
  EXPECT_EQ(json::write(hits[0].find("snippets")->as_array().at(0)),
            R"({"role":"user","at":"2026-01-05T10:00:00.000Z","text":"fix the parser crash"})");
  EXPECT_TRUE(again.find("hint")->is_null());
  EXPECT_EQ(json::write(*again.find("indexed")->find("sessions")), "2");
  // The project filter, the assistant's text, and the cache file kept.
  EXPECT_EQ(plane.call("GET", "/api/agent-sessions/search?q=docs&projectId=p1").json().find("hits")->as_array().size(),
            0u);
  EXPECT_EQ(plane.call("GET", "/api/agent-sessions/search?q=docs").json().find("hits")->as_array().size(), 1u);
  EXPECT_TRUE(fs::exists(sea::cache_file()));
  auto refused = plane.call("GET", "/api/agent-sessions/search?q=a");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, R"({"error":"search for at least one word of two letters or more"})");
  EXPECT_EQ(plane.call("GET", "/api/agent-sessions/search?q=parser&limit=x").status, 400u);
}

TEST(SessionSearch, OnlyLinesThatParseGiveMessagesAndRepeatedKeysTakeTheLast) {
  InProcess plane;
  const fs::path folder = rez::claude_sessions::projects_dir() / "-r-lines";
  const std::string line_end = "\n";
  rez::testing::write_file(
      folder / "33333333-3333-3333-3333-333333333333.jsonl",
      R"({"type":"user","sessionId":"33333333-3333-3333-3333-333333333333","timestamp":"t1","message":{"content":"alpha one"}})" +
          line_end +
          R"({"type":"assistant","message":{"content":[{"type":"text","text":"beta"},{"type":"tool_use","name":"x"},{"type":"text","text":" gamma caf\u00e9 "}]}})" +
          line_end +
          // Cut short: passed over whole.
          R"({"type":"assistant","message":{"content":[{"type":"text","text":"delta"}]})" + line_end +
          // The last "type" and "message" count.
          R"({"type":"assistant","timestamp":"t4","message":{"content":"no"},"type":"user","message":{"content":"epsilon"}})" +
          line_end +
          // A bad escape in a member the search does not read: passed over whole.
          R"({"type":"user","junk":"\q","message":{"content":"zeta"}})" + line_end +
          // Bytes that are not UTF-8: passed over whole.
          "{\"type\":\"user\",\"junk\":\"\xC0\xAF\",\"message\":{\"content\":\"theta\"}}" + line_end);
  rez::claude_sessions::forget_listing();
  sea::forget_cache();
  auto hits_of = [&](std::string_view q) {
    auto r = plane.call("GET", "/api/agent-sessions/search?q=" + std::string(q)).json();
    return r.find("hits")->as_array();
  };
  auto beta = hits_of("beta");
  ASSERT_EQ(beta.size(), 1u);
  EXPECT_EQ(json::write(beta[0].find("snippets")->as_array().at(0)),
            R"({"role":"assistant","at":null,"text":"beta gamma café"})");
  auto eps = hits_of("epsilon");
  ASSERT_EQ(eps.size(), 1u);
  EXPECT_EQ(json::write(eps[0].find("snippets")->as_array().at(0)), R"({"role":"user","at":"t4","text":"epsilon"})");
  EXPECT_EQ(hits_of("alpha").size(), 1u);
  EXPECT_TRUE(hits_of("delta").empty());
  EXPECT_TRUE(hits_of("zeta").empty());
  EXPECT_TRUE(hits_of("theta").empty());
  EXPECT_TRUE(hits_of("no").empty());

  // A new process over unchanged transcripts builds its index from
  // search.json and leaves the file as it is; a changed transcript writes it.
  auto inode = [] {
    struct stat st {};
    return ::stat(sea::cache_file().c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto before = inode();
  ASSERT_NE(before, 0u);
  sea::forget_cache();
  EXPECT_EQ(hits_of("beta").size(), 1u);
  EXPECT_EQ(inode(), before);
  {
    std::ofstream more(folder / "33333333-3333-3333-3333-333333333333.jsonl", std::ios::app);
    more << R"({"type":"user","message":{"content":"omega"}})" << '\n';
  }
  rez::claude_sessions::forget_listing();
  sea::forget_cache();
  EXPECT_EQ(hits_of("omega").size(), 1u);
  EXPECT_NE(inode(), before);
}

// The first search of a process takes what the listing read beside its
// summaries; a search whose listing came from its cache file reads the
// transcripts itself. Both give the same replies and the same search.json,
// byte for byte, over transcripts of many kinds of line.
TEST(SessionSearch, WhatTheListingReadSearchesAsTheSearchsOwnReading) {
  InProcess plane;
  const fs::path folder = rez::claude_sessions::projects_dir() / "-r-many";
  for (int n = 0; n < 12; ++n) {
    std::string body;
    const std::string id = "44444444-4444-4444-4444-" + std::to_string(100000000000 + n);
    body += R"({"type":"user","sessionId":")" + id + R"(","cwd":"/w/p)" + std::to_string(n % 3) +
            R"(","timestamp":"2026-01-0)" + std::to_string(1 + n % 9) +
            R"(T00:00:00Z","message":{"content":"fix the parser crash in module )" + std::to_string(n) + R"("}})" "\n";
    // Enough long replies in some sessions to pass the per-session cap.
    const int replies = n % 4 == 0 ? 130 : 6;
    for (int i = 0; i < replies; ++i) {
      body += R"({"type":"assistant","timestamp":"t)" + std::to_string(i) +
              R"(","message":{"content":[{"type":"text","text":"the scheduler queue )" + std::to_string(i) + " " +
              std::string(3990, static_cast<char>('a' + i % 26)) + R"("},{"type":"tool_use","name":"Grep"}]}})" "\n";
      body += R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t)" + std::to_string(i) +
              R"(","content":"parser parser"}]}})" "\n";
      if (i % 3 == 0)
        body += R"({"type":"user","message":{"content":[{"type":"text","text":"caf\u00e9 parser \u2014 again )" +
                std::to_string(i) + R"("}]}})" "\n";
      if (i % 5 == 0) body += R"({"type":"user","isMeta":true,"message":{"content":"parser meta"}})" "\n";
      if (i % 7 == 0) body += R"({"type":"user","junk":"\q","message":{"content":"parser bad"}})" "\n";
    }
    if (n % 5 == 0)
      body += R"({"type":"user","message":{"content":"long )" + std::string(1500000, 'L') + R"( parser"}})" "\n";
    rez::testing::write_file(folder / (id + ".jsonl"), body);
  }
  const std::vector<std::string> queries{"parser", "scheduler%20queue", "caf%C3%A9", "fix%20module", "zzzz"};
  auto run = [&] {
    std::string replies;
    for (const auto& q : queries) {
      auto r = plane.call("GET", "/api/agent-sessions/search?limit=100&budgetMs=60000&q=" + q);
      EXPECT_EQ(r.status, 200u) << r.body;
      auto v = json::parse(r.body);
      EXPECT_TRUE(v);
      if (!v) continue;
      json::Object o;
      for (const auto& [k, x] : v->as_object())
        if (k != "ms") o.push_back(k, x);
      replies += json::write(json::Value(std::move(o))) + "\n";
    }
    return std::make_pair(replies, rez::testing::read_file(sea::cache_file()));
  };
  auto fresh = [&](bool keep_listing_cache) {
    rez::claude_sessions::forget_listing();
    sea::forget_cache();
    std::error_code ec;
    fs::remove(sea::cache_file(), ec);
    if (!keep_listing_cache) fs::remove(rez::claude_sessions::cache_path(), ec);
  };
  fresh(false);
  const auto one_reading = run();
  ASSERT_TRUE(fs::exists(rez::claude_sessions::cache_path()));
  fresh(true);
  const auto own_reading = run();
  EXPECT_EQ(one_reading.first, own_reading.first);
  EXPECT_TRUE(one_reading.second == own_reading.second) << "search.json differs";
  EXPECT_NE(one_reading.first.find("\"truncated\":false"), std::string::npos);
  EXPECT_NE(one_reading.first.find("\"matches\":"), std::string::npos);
  // The file is what the cache holds: a new process reads it back whole.
  sea::forget_cache();
  rez::claude_sessions::forget_listing();
  EXPECT_EQ(run(), own_reading);
}

// A kept message of the session index is a `Msg` in the reader's messages.
TEST(SessionSearchIndex, MessageRecordName) {
  EXPECT_EQ(json::read<sea::SearchSnippet>("5").error().text(), "invalid type: integer `5`, expected struct Msg at line 1 column 1");
}

}  // namespace
