// Writes the character-width table of the terminal emulator from the ICU on
// this machine: 0 for characters that join the previous cell (combining
// marks, format characters, Hangul medial and final jamo), 2 for East Asian
// wide and full-width characters, 1 for the rest. Output: a C++ source with a
// two-level table (blocks of 256 code points, identical blocks shared).
#include <unicode/uchar.h>

#include <cstdio>
#include <map>
#include <vector>

static int width_of(UChar32 c) {
  if (c == 0x00AD) return 1;  // soft hyphen is shown
  if (c >= 0x1160 && c <= 0x11FF) return 0;
  if (c == 0x200B) return 0;
  int gc = u_charType(c);
  if (gc == U_NON_SPACING_MARK || gc == U_ENCLOSING_MARK || gc == U_FORMAT_CHAR) return 0;
  int eaw = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
  if (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH) return 2;
  return 1;
}

int main(int argc, char** argv) {
  FILE* out = argc > 1 ? std::fopen(argv[1], "w") : stdout;
  if (!out) return 1;
  std::vector<std::vector<unsigned char>> blocks;
  std::map<std::vector<unsigned char>, int> seen;
  std::vector<int> index;
  for (UChar32 base = 0; base < 0x110000; base += 256) {
    std::vector<unsigned char> b(256);
    for (int i = 0; i < 256; ++i) b[i] = static_cast<unsigned char>(width_of(base + i));
    auto it = seen.find(b);
    if (it == seen.end()) {
      it = seen.emplace(b, static_cast<int>(blocks.size())).first;
      blocks.push_back(b);
    }
    index.push_back(it->second);
  }
  std::fprintf(out, "// Generated from ICU %s by rez-term/tools/gen_width.cpp. Do not edit.\n", U_ICU_VERSION);
  std::fprintf(out, "#include <cstdint>\nnamespace rez::vt::width_table {\n");
  std::fprintf(out, "extern const std::uint16_t kIndex[%zu] = {", index.size());
  for (std::size_t i = 0; i < index.size(); ++i) std::fprintf(out, "%s%d", i == 0 ? "\n" : (i % 32 ? "," : ",\n"), index[i]);
  std::fprintf(out, "};\nextern const std::uint8_t kBlocks[%zu] = {", blocks.size() * 256);
  bool first = true;
  for (auto& b : blocks)
    for (int i = 0; i < 256; ++i) {
      std::fprintf(out, "%s%d", first ? "\n" : (i % 64 ? "," : ",\n"), b[i]);
      first = false;
    }
  std::fprintf(out, "};\n}  // namespace rez::vt::width_table\n");
  if (out != stdout) std::fclose(out);
  return 0;
}
