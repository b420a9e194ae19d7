// A log trigger's work on 1,000,000 lines beside the least it can be, in
// one run: the lines split from their bytes, each redacted, shaped,
// fingerprinted and grouped under a threshold, beside splitting the same
// bytes, running the same redaction over each line and hashing it (aim: at
// most 2x). Exits 1 when the aim is missed.
#include <openssl/sha.h>

#include <cstdio>
#include <string>

#include "automations/log_trigger/file_reader.hpp"
#include "automations/log_trigger/groups.hpp"
#include "automations/log_trigger/lines.hpp"
#include "base/json/parse.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace lt = rez::log_trigger;

int main() {
  rez::bench::Aims aims;
  std::string bytes;
  const char* kinds[] = {"ERROR db timeout after %d ms on conn-%06d",
                         "WARN cache miss for key user:%d (%d tries)",
                         "2026-01-02T03:04:05.%03dZ INFO GET /api/items/%d 200",
                         "error: request 550e8400-e29b-41d4-a716-4466554%05d failed token=abc%dxyz",
                         "panic: worker %d stopped at 0x%x"};
  char line[256];
  for (int i = 0; i < 1'000'000; ++i) {
    std::snprintf(line, sizeof line, kinds[i % 5], i % 997, i);
    bytes += line;
    bytes += '\n';
  }
  const lt::Rule rule = *lt::compile(*rez::json::parse(R"({"match":".","threshold":{"count":50,"windowSec":60}})"));
  std::size_t fired = 0, hashed = 0;
  const auto floor = [&] {
    std::string carry;
    lt::LogRead batch;
    lt::log_read::split_lines(carry, bytes, batch);
    unsigned char md[SHA256_DIGEST_LENGTH];
    for (const auto& l : batch.lines) {
      const std::string text = lt::lines::redact_and_cap(l.text);
      SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
      hashed += md[0];
    }
  };
  const auto code = [&] {
    std::string carry;
    lt::LogRead batch;
    lt::log_read::split_lines(carry, bytes, batch);
    lt::Groups groups;
    fired += lt::ingest(groups, rule, batch.lines, 1'800'000'000'000).size();
  };
  const rez::bench::Turns t = rez::bench::turns(3, floor, code);
  std::printf("1,000,000 log lines: split, redacted, shaped, fingerprinted and grouped %.0f ms; split, redacted and "
              "hashed %.0f ms: %.2fx (best %.2fx) [aim <= 2x]; %zu kinds fired\n",
              t.code_median(), t.floor_median(), t.ratio(), t.best_ratio(), fired / 3, hashed % 2);
  aims.at_most("log lines through the trigger against redaction and a hash", t.ratio(), 2.0);
  return aims.exit_code();
}
