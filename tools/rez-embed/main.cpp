// rez-embed DIST OUT.cpp OUT.blob: packs the user interface's build output
// into an asset set and writes it as program source plus the blob that
// source assembles in. Each output is written whole (temporary file, then
// rename) and only when its bytes change.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "base/filesys/replace.hpp"
#include "lib/assets/pack.hpp"

namespace {

namespace fs = std::filesystem;

bool same_bytes(const fs::path& p, const std::string& bytes) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str() == bytes;
}

bool write_whole(const fs::path& p, const std::string& bytes) {
  if (same_bytes(p, bytes)) return true;
  rez::filesys::StageOptions o;
  o.flush = false;  // a build output: made again when lost
  return rez::filesys::replace(p.string() + ".tmp", p, bytes, o).has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: rez-embed DIST OUT.cpp OUT.blob\n");
    return 2;
  }
  const fs::path dist = argv[1], source = argv[2];
  std::error_code ec;
  const fs::path blob = fs::absolute(argv[3], ec);
  if (blob.string().find_first_of("\"\\\n") != std::string::npos) {
    std::fprintf(stderr, "rez-embed: the blob path may hold no quote, backslash or line break: %s\n", argv[3]);
    return 1;
  }
  auto packed = rez::assets::pack(dist);
  if (!packed) {
    std::fprintf(stderr, "rez-embed: %s\n", packed.error().c_str());
    return 1;
  }
  if (!write_whole(blob, (*packed)->blob) ||
      !write_whole(source, rez::assets::generate_source(**packed, blob, "rez::assets", "embedded"))) {
    std::fprintf(stderr, "rez-embed: cannot write %s\n", source.c_str());
    return 1;
  }
  return 0;
}
