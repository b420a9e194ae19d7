// The install plan and the built-in requirements file, and the install
// probe over a venv laid out on disk.
#include "kg/graphify/install.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "kg/graphify/home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace rez::graphify;
using rez::testing::read_file;
using rez::testing::TempDir;
using rez::testing::write_file;

// Walks the lock text as a small state machine: a name line opens a block, and the indented hash
// and comment lines after it belong to last_name until the next name.
TEST(GraphifyLock, FormOfTheBuiltInText) {
  const std::string_view t = install::lock_text();
  // One requirement name is carried over two lines by a continuation, as
  // requirement files allow: 98,630 bytes and 1,289 lines read as pip reads them.
  EXPECT_EQ(t.size(), 98632u);
  // The raw text is two bytes and one line longer than the joined form: the continuation's
  // backslash and line feed go away, 98,632 - 2 = 98,630 and 1,290 - 1 = 1,289.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 1290);
  EXPECT_EQ(t.back(), '\n');
  EXPECT_EQ(t.find('\r'), std::string_view::npos);
  std::istringstream in{std::string(t)};
  std::string line, last_name;
  std::set<std::string> names;
  std::size_t digests = 0, in_block = 0;
  bool graphify_via = false;
  while (std::getline(in, line)) {
    // A name line ending in a bare backslash goes on on the next line.
    for (std::string more; !line.starts_with(" ") && line.ends_with("\\") && !line.ends_with(" \\") &&
                           std::getline(in, more);)
      line = line.substr(0, line.size() - 1) + more;
    if (line.starts_with("    --hash=sha256:")) {
      ++digests, ++in_block;
      // The prefix "    --hash=sha256:" is 18 characters, and a SHA-256 digest is 64 hex digits. A
      // block's last hash line therefore has exactly 82 characters, while earlier ones go on with
      // " \".
      const std::string hex = line.substr(18, 64);
      EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << line;
      EXPECT_TRUE(line.size() == 82 || line.ends_with(" \\")) << line;
    } else if (line.starts_with("    #")) {
      if (last_name == "graphifyy") graphify_via = true;
    } else {
      // A block is checked when the next name arrives, so the first name has nothing to check.
      if (!last_name.empty()) {
        EXPECT_GE(in_block, 2u) << last_name;
      }
      // Without the trailing backslash, the hash lines below would not belong to this requirement.
      ASSERT_TRUE(line.ends_with(" \\")) << line;
      const std::string name = line.substr(0, line.find("=="));
      // Strictly less also rules out a name listed twice. The empty last_name at the start sorts
      // before the first name.
      EXPECT_LT(last_name, name);  // alphabetical
      names.insert(name);
      last_name = name, in_block = 0;
    }
  }
  EXPECT_EQ(names.size(), 65u);
  EXPECT_EQ(digests, 1118u);
  // A comment line under graphifyy would have set the flag, so the lock must have none there.
  EXPECT_FALSE(graphify_via);
  EXPECT_NE(t.find("graphifyy==0.9.100 \\\n"), std::string_view::npos);
  EXPECT_NE(t.find("pywin32==312 ; sys_zevireru == 'win32' \\\n"), std::string_view::npos);
}

TEST(GraphifyInstall, PlanWritesTheLockOnlyWhenItDiffers) {
  TempDir t;
  // Neither folder exists yet, so plan has to create the parent as well as the home.
  const fs::path h = t / "fresh/home";
  auto p = install::plan(h, true);
  EXPECT_EQ(p.action, "tab");
  EXPECT_FALSE(p.needs_admin);
  EXPECT_FALSE(p.manager.has_value());
  ASSERT_EQ(p.argv.size(), 3u);
  EXPECT_EQ(p.argv[0], "sh");
  EXPECT_EQ(p.argv[1], "-c");
  const fs::path lock = h / "graphify-0.9.100.lock";
  EXPECT_EQ(read_file(lock), install::lock_text());
  const auto first = fs::last_write_time(lock);
  // The pause makes sure that a rewrite would show as a later write time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  install::plan(h, true);
  EXPECT_EQ(fs::last_write_time(lock), first);  // an intact lock is left alone
  std::string changed(install::lock_text());
  // Changes one byte and keeps the length, which a comparison of sizes alone would miss; the
  // "short" text below covers a different length. The choice of letter guarantees a real change.
  changed[100] = changed[100] == 'a' ? 'b' : 'a';
  write_file(lock, changed);
  install::plan(h, true);
  EXPECT_EQ(read_file(lock), install::lock_text());
  write_file(lock, "short");
  install::plan(h, true);
  EXPECT_EQ(read_file(lock), install::lock_text());

  const std::string& script = p.argv[2];
  EXPECT_TRUE(script.starts_with("set -e; mkdir -p '" + h.string() + "'; export UV_CACHE_DIR=")) << script;
  EXPECT_NE(script.find("--require-hashes --no-deps -r '" + lock.string() + "'"), std::string::npos);
  EXPECT_NE(script.find("'uv==0.13.6'"), std::string::npos);
  EXPECT_NE(script.find("venv --python 3.12 --managed-python --clear"), std::string::npos);
  // The message has to be the very last step, after the program has answered --help.
  EXPECT_TRUE(script.ends_with("echo 'Graphify 0.9.100 is installed in " + (h / "venv").string() + "'")) << script;
}

TEST(GraphifyInstall, QuotingKeepsEachPathOneWord) {
  // For sh the quote is closed, an escaped ' is added and the quote is opened again; PowerShell
  // takes a doubled ' instead.
  EXPECT_EQ(install::sh_quote("/a b/it's"), "'/a b/it'\\''s'");
  EXPECT_EQ(install::ps_quote("C:\\it's"), "'C:\\it''s'");
  TempDir t;
  const fs::path h = t / "it's home";
  auto sh = install::plan(h, true);
  EXPECT_NE(sh.argv[2].find("mkdir -p '" + t.path().string() + "/it'\\''s home'"), std::string::npos) << sh.argv[2];
  // the shell reads the quoted home back as one word
  auto run = rez::testing::run_shell("printf %s " + install::sh_quote(h.string()), "");
  // A real shell is the judge here: printf %s would join split words without the space, so a
  // wrongly quoted home could not come back equal.
  EXPECT_EQ(run.out, h.string());
  auto ps = install::plan(h, false);
  // The PowerShell plan has one word more than the sh plan, so its script is at index 3. It can be
  // built and checked on any system, as nothing is run.
  ASSERT_EQ(ps.argv.size(), 4u);
  EXPECT_EQ(ps.argv[0], "powershell");
  EXPECT_EQ(ps.argv[2], "-Command");
  EXPECT_NE(ps.argv[3].find("'" + t.path().string() + "/it''s home'"), std::string::npos);
  EXPECT_TRUE(ps.argv[3].ends_with("Write-Host 'Graphify 0.9.100 is installed'"));
}

TEST(GraphifyInstall, PlanOnADiskThatRefusesIsACopyPlan) {
  TempDir t;
  write_file(t / "file", "x");
  // The parent is a regular file, so the folder cannot be made whatever rights the test runs with.
  auto p = install::plan(t / "file/home", true);
  EXPECT_EQ(p.action, "copy");
  EXPECT_TRUE(p.argv.empty());
  // This must stop the test when it fails, since the next line reads through the optional.
  ASSERT_TRUE(p.reason.has_value());
  EXPECT_TRUE(p.reason->starts_with("the lock file could not be written: ")) << *p.reason;
}

// The cases follow the order of preference in licence_of. In the third, the first "License:" line
// is empty and ends the search, so the MIT line after it is not used.
TEST(GraphifyInstall, LicenceFromMetadata) {
  struct Case {
    const char* metadata;
    std::string licence;
  } cases[] = {
      {"Name: a\nLicense-Expression: Apache-2.0\nLicense: MIT\n\nbody", "Apache-2.0"},
      {"Name: a\nLicense-Expression: UNKNOWN\nLicense: MIT\n", "MIT"},
      {"Name: a\nLicense: \nLicense: MIT\n", "not stated"},
      // Every line is read, the body after the blank line too; a carriage
      // return before the line feed is trimmed away.
      {"Name: a\n\nLicense: MIT\n", "MIT"},
      {"Name: a\r\nLicense: MIT\r\n", "MIT"},
      {"Classifier: License :: OSI Approved :: MIT License\nClassifier: License :: OSI Approved :: Apache Software "
       "License\n",
       "MIT License / Apache Software License"},
      {"", "not stated"},
  };
  for (const auto& c : cases) EXPECT_EQ(install::licence_of(c.metadata), c.licence) << c.metadata;
  // 200 one-byte characters are cut to 60, with no mark to show the cut.
  EXPECT_EQ(install::licence_of("License: " + std::string(200, 'x') + "\n"), std::string(60, 'x'));
}

// Lays down the one file install_packages reads for a package; dist is "name-version", the way the
// folder is named on disk.
void put_package(const fs::path& site, const std::string& dist, const std::string& metadata) {
  write_file(site / (dist + ".dist-info") / "METADATA", metadata);
}

// The stages share one home and build on each other: nothing there, a program without its package,
// another version, then the pinned one. Their order cannot be changed freely.
TEST(GraphifyInstall, StatusOfMissingOtherAndPinnedInstalls) {
  TempDir t;
  const fs::path h = t.path();
  auto none = install::status(h);
  // Comparing the whole text pins the key names, their order and the nulls for unset fields, not
  // just the values.
  EXPECT_EQ(rez::json::write(rez::json::to_value(none)),
            "{\"installed\":false,\"version\":null,\"pin\":\"0.9.100\",\"state\":\"missing\",\"root\":\"" + h.string() +
                "\",\"venv\":\"" + (h / "venv").string() + "\",\"bin\":\"" + (h / "venv/bin/graphify").string() +
                "\",\"mcpBin\":null,\"uv\":null,\"python\":null,\"packages\":0,\"label\":\"Graphify\",\"licence\":"
                "\"Apache-2.0\",\"notice\":\"Powered by Graphify, by Graphify Labs, Apache-2.0; not affiliated with "
                "Graphify Labs\",\"page\":\"" +
                std::string(kSourcePage) + "\"}");

  write_file(h / "venv/bin/graphify", "#!/bin/sh\n");
  const fs::path site = h / "venv/lib/python3.12/site-packages";
  // The package is counted, but without graphifyy among the packages the state stays "missing".
  put_package(site, "typing_extensions-4.16.0", "License-Expression: PSF-2.0\n");
  auto no_pkg = install::status(h);
  EXPECT_EQ(no_pkg.state, "missing");
  EXPECT_FALSE(no_pkg.installed);
  EXPECT_EQ(no_pkg.packages, 1u);

  put_package(site, "graphifyy-0.9.99", "License: Apache-2.0\n");
  auto other = install::status(h);
  EXPECT_EQ(other.state, "other");
  EXPECT_TRUE(other.installed);
  EXPECT_EQ(other.version, "0.9.99");
  // Only an install at the pin is recorded, so version 0.9.99 leaves no file behind.
  EXPECT_FALSE(fs::exists(h / "installed.json"));

  fs::remove_all(site / "graphifyy-0.9.99.dist-info");
  // The capital G shows that the name is matched without regard to case, while the record below
  // keeps the spelling found on disk.
  put_package(site, "Graphifyy-0.9.100", "License: Apache-2.0\n");
  write_file(h / "venv/bin/python", "");
  auto ok = install::status(h);
  EXPECT_EQ(ok.state, "ok");
  EXPECT_EQ(ok.python, (h / "venv/bin/python").string());
  auto rec = rez::json::parse(read_file(h / "installed.json")).value();
  EXPECT_EQ(rez::json::write(*rec.find("graphify")), "\"0.9.100\"");
  // Sorting goes by byte value, which puts the capital "G" before "t".
  EXPECT_EQ(rez::json::write(*rec.find("packages")),
            "[{\"name\":\"Graphifyy\",\"version\":\"0.9.100\",\"licence\":\"Apache-2.0\"},{\"name\":\"typing_"
            "extensions\",\"version\":\"4.16.0\",\"licence\":\"PSF-2.0\"}]");
  const std::string kept = read_file(h / "installed.json");
  // The venv now holds a third package, yet the record must not change.
  put_package(site, "numpy-2.5.4", "License: BSD\n");
  install::status(h);
  EXPECT_EQ(read_file(h / "installed.json"), kept);  // a record naming the pin stays
}

}  // namespace
