// rez-desktop-entry PROGRAM OUT: writes the deep-link desktop entry for the
// program installed at PROGRAM (the install step's copy of what the program
// writes for itself at start).
#include <cstdio>
#include <fstream>

#include "lib/shell/desktop_entry.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: rez-desktop-entry PROGRAM OUT\n");
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << rez::shell::desktop_entry_text(argv[1]);
  out.close();
  return out ? 0 : 1;
}
