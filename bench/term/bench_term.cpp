// Feeds the same byte streams (plain ASCII, coloured log output, full-screen
// redraws of a text UI) to this system's terminal grid and to libvterm in
// one run, and the parser alone over ASCII and mixed output. Prints MB/s and
// the ratios; exits 1 when the grid is slower than libvterm on any stream.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "term/grid/grid.hpp"
#include "term/vt/parser.hpp"

#ifdef REZ_HAVE_VTERM
#include <vterm.h>

#include "aim.hpp"
#endif

namespace {

// The grid, libvterm and the redraw stream share this size, so the cursor addresses in tui_redraws
// land inside both screens.
constexpr int kCols = 120, kRows = 40;
// Cuts fall at fixed byte offsets, so an escape sequence or a UTF-8 character can be split between
// two feeds and the terminal has to carry its state across.
constexpr std::size_t kChunk = 8192;

// The fixed seed gives the same bytes in every run. A line stops at the first word that reaches
// its target of 20 to 119 characters, so the longest can pass 120 columns and wrap.
std::string plain_ascii(std::size_t bytes) {
  std::mt19937 rng(1);
  static const char* words[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "compile",
                                "src/main.cpp", "warning:", "done", "0x7ffe", "[info]", "request", "ok"};
  std::string s;
  // The loop tests the size only between lines, so the last line may overshoot; the extra room
  // spares a reallocation.
  s.reserve(bytes + 200);
  while (s.size() < bytes) {
    std::size_t line = 20 + rng() % 100;
    std::size_t start = s.size();
    while (s.size() - start < line) {
      s += words[rng() % 16];
      s += ' ';
    }
    s += "\r\n";
  }
  return s;
}

// Mixes basic, 256-colour and 24-bit colour sequences with multi-byte and double-width characters,
// which plain_ascii never produces.
std::string coloured_log(std::size_t bytes) {
  std::mt19937 rng(2);
  static const char* levels[] = {"\x1b[32mINFO\x1b[0m ", "\x1b[33mWARN\x1b[0m ", "\x1b[1;31mERROR\x1b[0m ",
                                 "\x1b[2mDEBUG\x1b[0m "};
  static const char* texts[] = {"request served in 12ms \u2713", "cache miss for key user:42",
                                "\u4e2d\u6587 message with wide text", "retrying connection \u2026",
                                "\x1b[38;5;75mGET\x1b[39m /api/v1/items?page=3 200",
                                "\x1b[38;2;255;128;0mcompiled\x1b[0m 128 files"};
  std::string s;
  s.reserve(bytes + 200);
  int n = 0;
  while (s.size() < bytes) {
    char ts[64];
    // The time comes from the line count, not a clock, to keep the stream repeatable: n = 3725
    // prints 23:01:02.725.
    std::snprintf(ts, sizeof ts, "\x1b[90m2026-12-18T23:%02d:%02d.%03dZ\x1b[0m ", n / 3600 % 60, n / 60 % 60, n % 1000);
    s += ts;
    s += levels[rng() % 4];
    s += texts[rng() % 6];
    s += "\r\n";
    ++n;
  }
  return s;
}

std::string tui_redraws(std::size_t bytes) {
  std::mt19937 rng(3);
  std::string s = "\x1b[?1049h\x1b[?25l";
  s.reserve(bytes + 20000);
  char buf[64];
  int frame = 0;
  while (s.size() < bytes) {
    s += "\x1b[?2026h\x1b[H\x1b[2J";
    s += "\x1b[1;1H\x1b[7m  top - frame ";
    s += std::to_string(frame++);
    // The title's 14 characters, the frame number and 100 blanks fit in 120 columns for up to six
    // digits, so the bar does not wrap.
    s += std::string(kCols - 20, ' ');
    s += "\x1b[0m";
    // Selects the line-drawing set, in which x is a vertical bar. Each row switches back to ASCII
    // for its text and leaves line drawing on for its right edge and the next row's left one.
    s += "\x1b(0";
    for (int r = 2; r < kRows; ++r) {
      std::snprintf(buf, sizeof buf, "\x1b[%d;1H", r);
      s += buf;
      s += "x\x1b(B";
      std::snprintf(buf, sizeof buf, "\x1b[38;5;%dm%6u \x1b[1muser\x1b[22m %5.1f%% ", int(rng() % 256),
                    unsigned(rng() % 99999), double(rng() % 1000) / 10);
      s += buf;
      s += "\x1b[48;5;236m";
      int bar = int(rng() % 40);
      s += std::string(std::size_t(bar), '|');
      // The background is reset before the erase, so the rest of the row is not cleared in the
      // bar's colour.
      s += "\x1b[49m\x1b[K";
      s += "\x1b(0";
      // Writes in the last column; the next row starts with an absolute cursor move, so no text
      // follows that could wrap.
      std::snprintf(buf, sizeof buf, "\x1b[%d;%dHx", r, kCols);
      s += buf;
    }
    s += "\x1b(B\x1b[?2026l";
  }
  s += "\x1b[?1049l\x1b[?25h";
  return s;
}

// Keeps the fastest of the repetitions, as other load on the machine can only add time.
double seconds(const std::function<void()>& f, int reps) {
  double best = 1e9;
  for (int i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

void feed_grid(const std::string& s) {
  // A new grid for each call, so its creation is timed too, as vterm_new is in feed_vterm. Columns
  // come first here, rows first there.
  rez::grid::TerminalGrid g = rez::grid::TerminalGrid::create(kCols, kRows, 1000);
  for (std::size_t off = 0; off < s.size(); off += kChunk) g.feed(std::string_view(s).substr(off, kChunk));
}

#ifdef REZ_HAVE_VTERM
struct Scrollback {
  std::vector<VTermScreenCell> cells = std::vector<VTermScreenCell>(std::size_t(kCols) * 1000);
  std::size_t next = 0;
};
int push_line(int cols, const VTermScreenCell* cells, void* user) {
  auto* sb = static_cast<Scrollback*>(user);
  // The copy is capped at kCols cells, the width of one slot, so a wider line cannot run into the
  // next.
  std::memcpy(&sb->cells[(sb->next++ % 1000) * kCols], cells, sizeof(VTermScreenCell) * std::size_t(std::min(cols, kCols)));
  return 1;
}
void feed_vterm(const std::string& s) {
  VTerm* vt = vterm_new(kRows, kCols);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  // libvterm keeps the pointer to this table rather than a copy, so it must outlive the screen; sb
  // likewise stays in scope until after vterm_free.
  static VTermScreenCallbacks cbs{};
  cbs.sb_pushline = push_line;
  Scrollback sb;
  vterm_screen_set_callbacks(screen, &cbs, &sb);
  // Without this libvterm would not switch buffers on the alternate-screen sequence that opens the
  // redraw stream.
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
  for (std::size_t off = 0; off < s.size(); off += kChunk)
    vterm_input_write(vt, s.data() + off, std::min(kChunk, s.size() - off));
  vterm_free(vt);
}
#endif

// The parser's cheapest receiver: it only counts, so parse_only measures parsing without any grid
// work.
struct NullHandler {
  std::size_t printed = 0, other = 0;
  void print_ascii(const std::uint8_t*, std::size_t n) { printed += n; }
  void print(char32_t) { ++printed; }
  void execute(std::uint8_t) { ++other; }
  void esc_dispatch(const rez::vt::Intermediates&, std::uint8_t) { ++other; }
  void csi_dispatch(const rez::vt::Params&, const rez::vt::Intermediates&, std::uint8_t) { ++other; }
  void osc_dispatch(std::string_view) { ++other; }
};

std::size_t sink;

void parse_only(const std::string& s) {
  rez::vt::Parser<NullHandler> p;
  NullHandler h;
  // The whole stream goes in as one call, unlike the 8192-byte pieces of the two terminals.
  p.feed(h, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  sink += h.printed + h.other;
}

}  // namespace

int main() {
  const std::size_t size = 16u << 20;
  struct Stream { const char* name; std::string bytes; } streams[] = {
      {"plain ASCII", plain_ascii(size)}, {"coloured log", coloured_log(size)}, {"TUI redraws", tui_redraws(size)}};
  rez::bench::Aims aims;
  std::printf("%-14s %12s %12s %8s\n", "stream", "grid MB/s", "libvterm MB/s", "ratio");
  for (auto& st : streams) {
    // Taken from the real length, since each generator overshoots the size asked for; a megabyte
    // here is 1e6 bytes.
    double mb = double(st.bytes.size()) / 1e6;
    double ours = seconds([&] { feed_grid(st.bytes); }, 3);
#ifdef REZ_HAVE_VTERM
    double theirs = seconds([&] { feed_vterm(st.bytes); }, 3);
    // Time over time, inverted, equals throughput over throughput: 0.2 s for libvterm and 0.1 s
    // for the grid give 2.0, and anything below 1.0 misses the aim.
    double ratio = theirs / ours;
    std::printf("%-14s %12.1f %12.1f %7.2fx\n", st.name, mb / ours, mb / theirs, ratio);
    aims.at_least(std::string("grid / libvterm throughput, ") + st.name, ratio, 1.0);
#else
    std::printf("%-14s %12.1f %12s %8s\n", st.name, mb / ours, "-", "-");
#endif
  }
  // The indexes here and in the print below follow the order of the streams array, so reordering
  // it would mislabel the figures.
  double ascii = seconds([&] { parse_only(streams[0].bytes); }, 5);
  double mixed = seconds([&] { parse_only(streams[1].bytes); }, 5);
  double tui = seconds([&] { parse_only(streams[2].bytes); }, 5);
  std::printf("parser alone: ASCII %.0f MB/s, coloured log %.0f MB/s, TUI %.0f MB/s\n",
              double(streams[0].bytes.size()) / 1e6 / ascii, double(streams[1].bytes.size()) / 1e6 / mixed,
              double(streams[2].bytes.size()) / 1e6 / tui);
  return aims.exit_code();
}
