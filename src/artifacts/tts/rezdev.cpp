// rezdev tts key ENGINE VOICE SPEED TEXT
//   key: the clip key of one request (the speed as given, unclamped).
#include <cstdio>
#include <cstdlib>

#include "artifacts/tts/tts.hpp"
#include "rezdev/rezdev.hpp"

namespace {

int run_tts(const rezdev::Args& args) {
  const std::string usage = "usage: rezdev tts key ENGINE VOICE SPEED TEXT";
  if (args.size() != 5 || args[0] != "key") return rezdev::fail(usage);
  char* end = nullptr;
  const float speed = std::strtof(args[3].c_str(), &end);
  if (args[3].empty() || *end != '\0') return rezdev::fail("SPEED must be a number, got '" + args[3] + "'");
  std::printf("%s\n", rez::tts::cache_key(args[1], args[2], speed, args[4]).c_str());
  return 0;
}

const rezdev::Family family_tts("tts", "key ENGINE VOICE SPEED TEXT", &run_tts);

}  // namespace
