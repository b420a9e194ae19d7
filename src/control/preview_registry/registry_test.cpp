// The previews registry: address recognition, the bounded log, claims,
// the process table and the listing of a project's application previews.
#include "control/preview_registry/registry.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "service/runtime/runtime.hpp"

namespace rez::preview {
namespace {

// The table pairs accepted forms with near misses: another host, a missing or non-numeric port,
// another scheme, and a line cut off right after the colon.
TEST(PreviewUrl, LoopbackAddressesWithAPortOnly) {
  struct Case {
    const char* line;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"  Local:   http://localhost:5173/", "http://localhost:5173/"},
      {"ready (see http://localhost:5173).", "http://localhost:5173"},
      {"serving on https://127.0.0.1:8443/app, go", "https://127.0.0.1:8443/app"},
      {"at \"http://localhost:3000\"", "http://localhost:3000"},
      {"<http://localhost:3000>;", "http://localhost:3000"},
      {"http://0.0.0.0:5173/", std::nullopt},
      {"http://example.com:80/", std::nullopt},
      {"http://localhost/ no port", std::nullopt},
      {"http://localhost:x", std::nullopt},
      {"ftp://localhost:21", std::nullopt},
      {"httpx http://10.0.0.1:1 then http://localhost:9000/x", "http://localhost:9000/x"},
      {"http", std::nullopt},
      {"http://localhost:", std::nullopt},
  };
  // The line is streamed into the failure message, since the loop would otherwise not show which
  // case failed.
  for (const auto& c : cases) EXPECT_EQ(find_url(c.line), c.url) << c.line;
}

TEST(PreviewLog, KeepsTheTailFromALineStart) {
  std::string log;
  bool cut = false;
  append_log(log, cut, "one");
  EXPECT_EQ(log, "one\n");
  EXPECT_FALSE(cut);
  const std::string line(99, 'x');  // 100 bytes with its newline
  // Each line is 100 bytes with its newline and starts with the last digit of its number. The 700
  // lines come to 70000 bytes, enough to pass the limit several times.
  for (int i = 0; i < 700; ++i) append_log(log, cut, std::to_string(i % 10) + line.substr(1));
  EXPECT_TRUE(cut);
  EXPECT_LE(log.size(), kLogLimit);
  // The first trim happens at 4 + 656 * 100 = 65604 bytes and drops "one" together with the first
  // long line, leaving 65500. Every later append reaches 65600 and is cut back to 65500 again.
  EXPECT_GT(log.size(), kLogLimit - 100);
  EXPECT_EQ(log.size() % 100, 0u) << "only whole lines";
  EXPECT_EQ(log.back(), '\n');
  // The last line is number 699, so its first character is 9; the newest output has survived the
  // trimming.
  EXPECT_EQ(log.substr(log.size() - 100, 1), "9");
  // A line longer than the limit keeps its tail, cut at a character.
  std::string big;
  bool big_cut = false;
  std::string huge;
  for (int i = 0; i < 40000; ++i) huge += "\xC3\xA9";  // é, two bytes each
  huge += "end";
  // The line takes 80004 bytes with its newline, and that newline is the only one. Moving on to
  // the next line start would leave nothing, so the tail of the line itself is kept.
  append_log(big, big_cut, huge);
  EXPECT_TRUE(big_cut);
  EXPECT_LE(big.size(), kLogLimit);
  EXPECT_TRUE(big.ends_with("end\n"));
  EXPECT_NE(static_cast<unsigned char>(big[0]) & 0xC0, 0x80) << "starts at a character";
}

// Follows one key through a whole life: claim, output, answering, a recorded process, exit and a
// second claim. The steps build on each other, so their order matters.
TEST(PreviewRegistry, ClaimsOutputAndAnswering) {
  Registry reg;
  const auto k = key("p1", std::nullopt);
  EXPECT_EQ(k, "p1");
  EXPECT_EQ(key("p1", std::string("web")), "p1#web");

  auto first = reg.reserve(k, new_state("p1", {"srv"}, std::nullopt, "/d"));
  ASSERT_TRUE(first.claimed);
  EXPECT_EQ(first.state.phase, Phase::Starting);
  // In the first 46 bytes "log" comes right after "phase", which shows that url, pid and exitCode
  // were left out. The comparison stops there because startedAt, further on, differs from run to
  // run.
  EXPECT_EQ(json::to_json(first.state).substr(0, 46), R"({"projectId":"p1","phase":"starting","log":"",)")
      << "no url, pid or exit code while they are not known";
  EXPECT_FALSE(reg.mark_answering(k)) << "no url yet";

  reg.push_output(k, "no address here http://0.0.0.0:1");
  reg.push_output(k, "ready on http://localhost:4000/");
  reg.push_output(k, "and http://localhost:5000");
  auto now = reg.lookup(k);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->url, "http://localhost:4000/") << "the first address stays";

  // The refused claim must hand back the entry already there, so the command is still "srv" and
  // not "other".
  auto again = reg.reserve(k, new_state("p1", {"other"}, std::nullopt, std::nullopt));
  EXPECT_FALSE(again.claimed);
  EXPECT_EQ(again.state.command, std::vector<std::string>{"srv"});

  EXPECT_TRUE(reg.mark_answering(k));
  EXPECT_FALSE(reg.mark_answering(k)) << "once per start";
  now = reg.lookup(k);
  EXPECT_EQ(now->phase, Phase::Running);
  EXPECT_TRUE(now->log.ends_with("preview: http://localhost:4000/ answers\n")) << now->log;

  // A process recorded for a key without an entry can still be stopped.
  auto stop = std::make_shared<runtime::Event>();
  reg.record_process("p9", 4242, stop);
  EXPECT_TRUE(reg.has_process("p9"));
  EXPECT_TRUE(reg.signal_stop("p9"));
  EXPECT_TRUE(stop->is_set());
  // Ending a key that has no entry still clears its process row, after which there is nothing left
  // to signal.
  reg.mark_ended("p9", 0);
  EXPECT_FALSE(reg.has_process("p9"));
  EXPECT_FALSE(reg.signal_stop("p9"));

  reg.record_process(k, 77, std::make_shared<runtime::Event>());
  EXPECT_EQ(reg.lookup(k)->pid, 77u);
  // Only 77 is reported because the row of "p9" is already gone. Stopping does not end the entry;
  // the mark_ended call below does.
  EXPECT_EQ(reg.stop_all(), std::vector<pid_t>{77});
  reg.mark_ended(k, std::nullopt);
  now = reg.lookup(k);
  EXPECT_EQ(now->phase, Phase::Exited);
  EXPECT_FALSE(now->exit_code);
  EXPECT_EQ(json::to_json(*now).find("exitCode"), std::string::npos);

  // The key can be claimed again because its entry has exited. The empty log shows that the
  // earlier run's lines went with the replaced entry.
  auto third = reg.reserve(k, new_state("p1", {"third"}, "http://localhost:1", std::nullopt));
  ASSERT_TRUE(third.claimed);
  EXPECT_EQ(third.state.phase, Phase::Running) << "a given url is running at once";
  EXPECT_EQ(third.state.log, "");
}

TEST(PreviewRegistry, ListsOnlyTheProjectsApplications) {
  Registry reg;
  // "web" is inserted before "api" so that the order checked below comes from sorting. The keys
  // "p1", "p10#x" and "p1x" share the leading characters but lack the prefix "p1#".
  for (const char* k : {"p1", "p1#web", "p1#api", "p10#x", "p1x"})
    (void)reg.reserve(k, new_state("p", {"c"}, std::nullopt, std::nullopt));
  const auto listed = reg.list("p1");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].first, "api");
  EXPECT_EQ(listed[1].first, "web");
  auto rows = other_rows(listed, std::string("web"));
  ASSERT_EQ(rows.size(), 1u);
  // Unlike PreviewState, a row writes its missing url and dir as null.
  EXPECT_EQ(json::to_json(rows[0]), R"({"app":"api","phase":"starting","url":null,"dir":null})");
  EXPECT_EQ(other_rows(listed, std::nullopt).size(), 2u);
}

}  // namespace
}  // namespace rez::preview
