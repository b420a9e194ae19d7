// rezdev memory slug TEXT
//   The id a note of this title is stored under.
// rezdev memory parse ID < note file text
//   The note the file of that id reads as, or the parse error.
#include <cstdio>

#include "memory/memory/store.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

int run_memory(const rezdev::Args& args) {
  if (args.size() == 2 && args[0] == "slug") {
    std::printf("%s\n", rez::json::write(rez::json::Value(rez::memory::slugify(args[1]))).c_str());
    return 0;
  }
  if (args.size() == 2 && args[0] == "parse") {
    auto note = rez::memory::parse_note(args[1], rezdev::read_stdin());
    if (!note) return rezdev::fail(note.error().message);
    std::printf("%s\n", rez::json::to_json_pretty(*note).c_str());
    return 0;
  }
  return rezdev::fail("usage: memory slug TEXT | memory parse ID < file");
}

const rezdev::Family family_memory("memory", "slug TEXT | parse ID < file", &run_memory);

}  // namespace
