/*
 * Sets up the fake agent for a test and reads back what it did, through plain files in the folders
 * the test passes in. Options go in as one JSON file; starts come back as one JSON value a line,
 * and input as one chunk a line. Nothing is cached, so each call reads the files anew, which is
 * what lets wait_start poll.
 */
#include "seats/seats/fake_agent.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

#ifndef REZ_SEATS_TESTDATA
#error "REZ_SEATS_TESTDATA names the folder of the fake agent in the source tree"
#endif

namespace rez::fake_agent {

namespace fs = std::filesystem;

fs::path testdata() { return rez::testing::source_dir() / REZ_SEATS_TESTDATA; }

fs::path install(const fs::path& dir) {
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  const fs::path script = testdata() / "fake-agent";
  for (const char* name : {"claude", "codex"}) {
    // An old link is removed first because create_symlink throws on an existing path; the error
    // code lets a missing one pass.
    std::error_code ec;
    fs::remove(bin / name, ec);
    fs::create_symlink(script, bin / name);
  }
  return bin;
}

std::string path_with(const fs::path& bin) {
  const auto p = env::raw("PATH");
  return bin.string() + ":" + (p ? *p : "/usr/bin:/bin");
}

namespace {
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}
}  // namespace

std::vector<json::Value> starts(const fs::path& home) {
  std::vector<json::Value> out;
  // A line that does not parse is skipped, such as one read while it is still being written.
  for (const auto& l : lines_of(home / "fake-agent.log"))
    if (auto v = json::parse(l)) out.push_back(std::move(*v));
  return out;
}

json::Value settings_of(const json::Value& start) {
  const json::Value* argv = start.find("argv");
  if (!argv || !argv->is_array()) return json::Value(nullptr);
  const auto& a = argv->as_array();
  std::vector<std::string> given;
  // Stopping one short of the end means a final "--settings" without a value is not counted.
  for (std::size_t i = 0; i + 1 < a.size(); ++i)
    if (a[i].is_string() && a[i].as_string() == "--settings" && a[i + 1].is_string()) given.push_back(a[i + 1].as_string());
  if (given.size() != 1) return json::Value(nullptr);
  const std::string text = given[0].starts_with("{") ? given[0] : rez::testing::read_file(given[0]);
  return json::parse(text).value_or(json::Value(nullptr));
}

json::Value wait_start(const fs::path& home, const std::string& name, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto all = starts(home);
    // Searched from the newest, so a restarted agent yields its latest start.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      const auto* env = it->find("env");
      const auto* agent = env && env->is_object() ? env->find("REZ_AGENT") : nullptr;
      if (agent && agent->is_string() && agent->as_string() == name) return *it;
    }
    // The deadline is checked after a read, so even a zero limit looks once.
    if (std::chrono::steady_clock::now() >= until) return json::Value(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

std::vector<Chunk> bytes(const fs::path& home, const std::string& name) {
  std::vector<Chunk> out;
  for (const auto& l : lines_of(home / ("fake-" + name + ".bytes"))) {
    std::istringstream in(l);
    Chunk c;
    in >> c.at_ms >> c.hex;
    out.push_back(std::move(c));
  }
  return out;
}

std::string hex(const std::vector<Chunk>& chunks) {
  std::string out;
  for (const auto& c : chunks) out += c.hex;
  return out;
}

std::string hex_of(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  // Unsigned, so bytes from 0x80 up do not index below the table; 0x1b gives "1b".
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

void set_options(const fs::path& home, const json::Value& options) {
  // Written aside, closed by the inner scope and then renamed, so a reader never sees half the
  // options.
  const fs::path tmp = home / "fake-agent.json.tmp";
  {
    std::ofstream out(tmp);
    out << json::write(options);
  }
  fs::rename(tmp, home / "fake-agent.json");
}

}  // namespace rez::fake_agent
