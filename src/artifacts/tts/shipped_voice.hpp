// For tests: the offline voice shipped in the programs' tools folder, made
// the speech home's voice (its interpreter the real Python, linked), so a
// test runs the real synth script and espeak-ng.
#pragma once

#include <filesystem>
#include <string>

#include "base/result/result.hpp"
#include "base/testing/testing.hpp"

namespace rez::tts::testing {

// The synth script's path once the speech home under `home` runs it, or
// why it cannot be.
inline Result<std::filesystem::path> use_shipped_voice(const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists("/usr/bin/espeak-ng", ec)) return fail("espeak-ng is missing: run scripts/setup");
  const fs::path script = rez::testing::bin_dir() / "tools/tts/synth.py";
  if (!fs::exists(script, ec)) return fail("no synth script at " + script.string());
  fs::create_directories(home / "bin", ec);
  fs::remove(home / "bin/python", ec);
  fs::create_symlink("/usr/bin/python3", home / "bin/python", ec);
  if (ec) return fail("link the speech home's python: " + ec.message());
  return script;
}

}  // namespace rez::tts::testing
