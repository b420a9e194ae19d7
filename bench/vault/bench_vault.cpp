// The vault beside its floors, as ratios in one run, over a vault.json of
// 2,000 entries:
// - GET /api/vault through the real control plane in this process, beside
//   reading and parsing the same vault.json with the JSON reader (aim: at
//   most 2);
// - 500 store_entry calls (each loads the file afresh and writes it whole),
//   beside 500 rounds of reading and parsing the same file, then writing the
//   same bytes whole with fsync and rename (aim: at most 1.5);
// - a 2 KiB log line through redact_known_values with 50 known values,
//   beside a copy of the line and one search of each value in it (aim: at
//   most 2).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/control_plane/in_process.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "secrets/vault/local_file.hpp"
#include "service/known_values/known_values.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
namespace vault = rez::vault;

namespace {

constexpr int kEntries = 2000;
constexpr int kStores = 500;
constexpr int kStoreTurns = 5;

bool write_whole(const fs::path& path, const std::string& bytes) {
  const fs::path tmp = path.string() + ".bench-tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool ok = done == bytes.size() && ::fsync(fd) == 0;
  ::close(fd);
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return ok && !ec;
}

}  // namespace

int main() {
  rez::testing::TempDir home;
  rez::env::set_process("XDG_CONFIG_HOME", (home.path() / "config").c_str());
  rez::env::set_process("REZ_KEYCHAIN", "memory");
  rez::bench::Aims aims;

  // One entry stored the ordinary way (the master key made), then 2,000 of
  // its kind written as one file.
  auto first = vault::store_entry("bench", "E0", "value-0", std::nullopt, {"t"});
  if (!aims.holds("the first entry is stored", static_cast<bool>(first))) return aims.exit_code();
  std::vector<vault::VaultEntry> entries;
  for (int i = 0; i < kEntries; ++i) {
    vault::VaultEntry e = *first;
    e.id = vault::new_entry_id();
    e.name = "E" + std::to_string(i);
    e.service = "svc" + std::to_string(i % 40);
    if (i % 3 == 0) e.project = "p" + std::to_string(i % 7);
    entries.push_back(std::move(e));
  }
  if (!aims.holds("the file is written", !vault::save_file(entries))) return aims.exit_code();
  const fs::path file = vault::vault_file();
  auto read_and_parse = [&] {
    const std::string text = rez::bench::read_file(file);
    auto v = rez::json::parse(text);
    return v && v->is_array() ? v->as_array().size() : 0u;
  };
  aims.holds("the file parses with every entry", read_and_parse() == kEntries);

  {
    rez::control_plane::InProcess plane;
    std::size_t listed = 0;
    const auto t = rez::bench::turns(
        9, [&] { (void)read_and_parse(); },
        [&] {
          auto a = plane.call("GET", "/api/vault");
          listed = a.status == 200 ? a.body.size() : 0;
        });
    aims.holds("GET /api/vault answers the entries", listed > 0);
    std::printf("GET /api/vault, %d entries: %.2f ms; read and parse of vault.json: %.2f ms; ratio %.2f\n", kEntries,
                t.code_median(), t.floor_median(), t.ratio());
    aims.at_most("GET /api/vault against reading vault.json", t.ratio(), 2.0);
  }

  {
    int next = 0;
    bool stored = true;
    const int per_turn = kStores / kStoreTurns;
    const auto t = rez::bench::turns(
        kStoreTurns,
        [&] {
          for (int i = 0; i < per_turn; ++i) {
            const std::string text = rez::bench::read_file(file);
            auto v = rez::json::parse(text);
            if (!v || !write_whole(file, text)) stored = false;
          }
        },
        [&] {
          for (int i = 0; i < per_turn; ++i, ++next)
            if (!vault::store_entry("svc" + std::to_string(next % 40), "E" + std::to_string(next), "new-value",
                                    std::nullopt, {"t"}))
              stored = false;
        });
    aims.holds("every store and every floor write succeeds", stored);
    aims.holds("no entry is lost", read_and_parse() >= kEntries);
    std::printf("%d store_entry calls: %.1f ms per %d; read, parse and whole write: %.1f ms; ratio %.2f\n", kStores,
                t.code_median(), per_turn, t.floor_median(), t.ratio());
    aims.at_most("store_entry against reading and writing vault.json", t.ratio(), 1.5);
  }

  {
    std::vector<std::string> values;
    for (int i = 0; i < 50; ++i) {
      values.push_back("sk-known-" + std::to_string(100000 + i * 7919) + "-value");
      rez::known_values::note_known_value(values.back());
    }
    std::string line;
    while (line.size() < 2048) line += "a log line of ordinary words with a number 12345 and a path /tmp/x; ";
    line.resize(2048);
    line.replace(600, values[3].size(), values[3]);
    line.replace(1500, values[41].size(), values[41]);
    constexpr int kLines = 2000;
    std::size_t sink = 0;
    const auto t = rez::bench::turns(
        9,
        [&] {
          for (int n = 0; n < kLines; ++n) {
            std::string copy = line;
            for (const auto& v : values) sink += copy.find(v) != std::string::npos;
          }
        },
        [&] {
          for (int n = 0; n < kLines; ++n) sink += rez::known_values::redact_known_values(line).size();
        });
    aims.holds("the values are redacted",
               rez::known_values::redact_known_values(line).find(values[3]) == std::string::npos);
    std::printf("redact a 2 KiB line, 50 known values: %.3f us; copy and 50 searches: %.3f us; ratio %.2f (%zu)\n",
                t.code_median() * 1000 / kLines, t.floor_median() * 1000 / kLines, t.ratio(), sink % 10);
    aims.at_most("redact_known_values against one search per value", t.ratio(), 2.0);
  }
  return aims.exit_code();
}
