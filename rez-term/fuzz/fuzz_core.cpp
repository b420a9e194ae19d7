// libFuzzer target: random output bytes and random resizes into the
// emulator, the output scanner and the string filter, with every reader
// (rows, repaint, transcript, summary) asked along the way. The repaint is
// fed into a fresh emulator as well.
//
// Input layout: a stream of records. A record starting with 0xFE 0xFE takes
// two more bytes as a new size; any other record is a chunk of output whose
// length comes from its first byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "term/grid/filter.hpp"
#include "term/osc/scanner.hpp"
#include "term/snapshot/snapshot.hpp"
#include "term/vt/rowtext.hpp"
#include "term/vt/terminal.hpp"

namespace {

struct Sink : rez::vt::Listener {
  std::string title;
  std::string replies;
  void title_set(std::string_view t) override { title.assign(t); }
  void title_reset() override { title.clear(); }
  void write_back(std::string_view b) override {
    if (replies.size() + b.size() <= 65536) replies.append(b);
  }
};

void read_all(const rez::vt::Terminal& t) {
  const rez::vt::Screen& s = t.active();
  for (int y = 0; y < s.rows(); ++y) {
    auto r = rez::vt::row_text_mapped(s.line(y), std::uint16_t(s.cols()));
    if (r.columns.size() > r.text.size()) __builtin_trap();
  }
  const rez::vt::Screen& m = t.main_screen();
  for (std::size_t k = 1; k <= m.history() && k < 8; ++k) (void)rez::vt::row_text(m.line(-long(k)), std::uint16_t(m.cols()));
  (void)rez::snapshot::grid_info(t, std::nullopt);
  (void)rez::snapshot::transcript(t, 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Sink sink;
  rez::vt::Terminal term(20, 6, 30, &sink);
  rez::osc::OutputScanner scanner;
  std::uint64_t body_len = 0;
  bool in_string = false, after_escape = false;
  std::size_t i = 0;
  while (i < size) {
    if (i + 3 < size && data[i] == 0xFE && data[i + 1] == 0xFE) {
      term.resize(2 + data[i + 2] % 120, 2 + data[i + 3] % 60);
      i += 4;
      read_all(term);
      continue;
    }
    std::size_t len = std::min<std::size_t>(size - i, 1 + data[i] % 64);
    std::string_view chunk(reinterpret_cast<const char*>(data + i), len);
    rez::osc::scan(scanner, chunk);
    auto filtered = rez::grid::filter_strings(chunk, body_len, in_string, after_escape);
    term.feed(filtered ? std::string_view(*filtered) : chunk);
    term.end_synchronized_update();
    (void)rez::osc::take_events(scanner);
    i += len;
  }
  read_all(term);
  std::string repaint = rez::snapshot::render_ansi(term, sink.title, 100).bytes;
  Sink sink2;
  rez::vt::Terminal fresh(term.cols(), term.rows(), 30, &sink2);
  fresh.feed(repaint);
  read_all(fresh);
  return 0;
}
