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
#include <vector>

#include "base/clock/clock.hpp"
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

// One emulator with its scanner and string filter, as the grid runs them.
struct Pipeline {
  Sink sink;
  rez::vt::Terminal term{20, 6, 30, &sink};
  rez::osc::OutputScanner scanner;
  std::uint64_t body_len = 0;
  bool in_string = false, after_escape = false;
  std::vector<rez::osc::OutputEvent> events;

  void feed(std::string_view chunk) {
    rez::osc::scan(scanner, chunk);
    auto filtered = rez::grid::filter_strings(chunk, body_len, in_string, after_escape);
    term.feed(filtered ? std::string_view(*filtered) : chunk);
    term.end_synchronized_update();
    for (auto& e : rez::osc::take_events(scanner)) events.push_back(std::move(e));
  }
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A fixed clock, so that the events of both pipelines carry the same times.
  static const bool fixed_clock = (rez::clock::set_source([] { return std::int64_t(1000); }), true);
  (void)fixed_clock;
  Pipeline whole, bytes;
  rez::vt::Terminal& term = whole.term;
  Sink& sink = whole.sink;
  std::size_t i = 0;
  while (i < size) {
    if (i + 3 < size && data[i] == 0xFE && data[i + 1] == 0xFE) {
      whole.term.resize(2 + data[i + 2] % 120, 2 + data[i + 3] % 60);
      bytes.term.resize(2 + data[i + 2] % 120, 2 + data[i + 3] % 60);
      i += 4;
      read_all(whole.term);
      continue;
    }
    std::size_t len = std::min<std::size_t>(size - i, 1 + data[i] % 64);
    std::string_view chunk(reinterpret_cast<const char*>(data + i), len);
    whole.feed(chunk);
    for (std::size_t k = 0; k < len; ++k) bytes.feed(chunk.substr(k, 1));
    i += len;
  }
  read_all(term);
  // Output split anywhere gives the same state.
  if (rez::snapshot::render_ansi(whole.term, whole.sink.title, 100).bytes !=
          rez::snapshot::render_ansi(bytes.term, bytes.sink.title, 100).bytes ||
      whole.sink.replies != bytes.sink.replies || !(whole.events == bytes.events))
    __builtin_trap();
  std::string repaint = rez::snapshot::render_ansi(term, sink.title, 100).bytes;
  Sink sink2;
  rez::vt::Terminal fresh(term.cols(), term.rows(), 30, &sink2);
  fresh.feed(repaint);
  read_all(fresh);
  return 0;
}
