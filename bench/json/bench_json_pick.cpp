// Reading a few members of transcript-like JSON lines: json::pick of the
// members a transcript reader needs (and, through the views, the message's
// content parts) beside json::parse of the same lines, in the same run.
// Prints MB/s of each and the ratio pick / parse (lower is better; aim: at
// most 1, the pick costs no more than the parse it saves); exits 1 when it
// is missed.
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/pick.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace {

namespace json = rez::json;

// A mix of prompts, replies with text and a tool call, and tool results,
// about 1 MB, with escapes and multibyte text as transcripts hold them.
std::vector<std::string> lines() {
  std::vector<std::string> out;
  std::size_t size = 0;
  for (int i = 0; size < 1'000'000; ++i) {
    std::string l;
    if (i % 3 == 0)
      l = R"({"parentUuid":"p)" + std::to_string(i) + R"(","type":"user","sessionId":"s1","cwd":"/work/p",)"
          R"("timestamp":"2026-01-01T10:00:00Z","message":{"role":"user","content":"please look at module )" +
          std::to_string(i) + R"( and fix the flaky test \"sched\" — caf\u00e9"}})";
    else if (i % 3 == 1)
      l = R"({"type":"assistant","timestamp":"2026-01-01T10:00:01Z","message":{"model":"m","usage":{"input_tokens":)" +
          std::to_string(i) + R"(,"output_tokens":12},"content":[{"type":"text","text":"I read the scheduler.\n)" +
          std::string(300, 'x') + R"("},{"type":"tool_use","id":"t1","name":"Edit","input":{"path":"/a/b.cpp",)"
          R"("old":")" + std::string(200, 'o') + R"(\n\t","new":")" + std::string(200, 'n') + R"("}}]}})";
    else
      l = R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t)" + std::to_string(i) +
          R"(","content":")" + std::string(600, 'y') + R"(\n"}]}})";
    size += l.size() + 1;
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace

int main() {
  const auto ls = lines();
  std::size_t bytes = 0;
  for (const auto& l : ls) bytes += l.size();
  std::size_t sink = 0;
  const double parse_ms = rez::bench::best_ms([&] {
    for (const auto& l : ls) {
      auto v = json::parse(l);
      if (!v) continue;
      const json::Value* m = v->find("message");
      const json::Value* c = m ? m->find("content") : nullptr;
      if (c && c->is_array()) sink += c->as_array().size();
      if (const json::Value* t = v->find("type"); t && t->is_string()) sink += t->as_string().size();
    }
  }, [] {}, 7);
  static constexpr std::array<std::string_view, 4> keys{"timestamp", "type", "isMeta", "message"};
  static constexpr std::array<std::string_view, 1> content_key{"content"};
  const double pick_ms = rez::bench::best_ms([&] {
    std::array<json::Raw, 4> m;
    std::array<json::Raw, 1> c;
    for (const auto& l : ls) {
      auto ok = json::pick(l, keys, m);
      if (!ok || !*ok) continue;
      if (m[3].pick(content_key, c)) {
        json::Raw e;
        for (auto it = c[0].elements(); it.next(e);) ++sink;
      }
      if (auto t = m[1].string()) sink += t->size();
    }
  }, [] {}, 7);
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("parse: %.2f ms (%.0f MB/s)\npick: %.2f ms (%.0f MB/s)\npick / parse: %.2f (lower is better)\n", parse_ms,
              mb / (parse_ms / 1000), pick_ms, mb / (pick_ms / 1000), pick_ms / parse_ms);
  rez::bench::Aims aims;
  aims.at_most("pick / parse", pick_ms / parse_ms, 1.0);
  aims.holds("the reads saw the members", sink != 0);
  return aims.exit_code();
}
