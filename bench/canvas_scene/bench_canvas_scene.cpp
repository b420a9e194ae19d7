// Whiteboard and mockup work beside their floors, in the same run:
// - a tldraw board of 5,000 shapes (boxes with labels, notes, texts, lines
//   and arrows bound to the boxes, on two pages) converted into a scene and
//   written, against the reading and writing it cannot do without through
//   the project's JSON value: parsing the board text and writing the same
//   scene, made beforehand (aim: at most 3x);
// - a 2,000,000-byte mockup snapshot (HTML with SVG, styles, scripts and
//   comments) sanitised, against one pass of the project's HTML tokenizer
//   alone over it (aim: at most 2x).
#include <cstdio>
#include <string>

#include "aim.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "rounds.hpp"
#include "ui/canvas_scene/convert.hpp"
#include "ui/mdx_convert/html.hpp"
#include "ui/mockup_sanitize/sanitize.hpp"

namespace {

// The shapes come in groups of five: two boxes, a note, a line and an arrow. That gives 1,000
// arrows, and main compares bound_arrows with the literal 1000, so a change here needs that number
// changed too.
constexpr int kShapes = 5000;

// Joins the board's JSON by hand. The opening text leaves the store object open after its two
// pages, each shape is appended with a leading comma, and the last line closes both objects.
std::string board_text() {
  std::string t = R"({"store":{"page:a":{"typeName":"page","id":"page:a","index":"a1","name":"One"},)"
                  R"("page:b":{"typeName":"page","id":"page:b","index":"a2","name":"Two"})";
  for (int i = 0; i < kShapes; ++i) {
    const std::string id = "shape:s" + std::to_string(i);
    const std::string page = i % 2 ? "page:b" : "page:a";
    // A grid of 50 columns, 140 apart across and 120 down: shape 123 lands in column 23 of row 2,
    // at x 3220 and y 240. Boxes of 120 by 80 therefore never overlap.
    const std::string xy = R"("x":)" + std::to_string((i % 50) * 140) + R"(,"y":)" + std::to_string((i / 50) * 120);
    std::string rec;
    switch (i % 5) {
      case 0:
      case 1:
        // Box indexes run from a0 to a8 and repeat, so siblings can tie: s0 and s90 are both a0 on
        // page:a.
        rec = R"({"typeName":"shape","id":")" + id + R"(","type":"geo","parentId":")" + page + R"(","index":"a)" +
              std::to_string(i % 9) + "\"," + xy +
              R"(,"props":{"geo":"rectangle","w":120,"h":80,"color":"blue","fill":"semi","text":"Step )" +
              std::to_string(i) + R"( of the plan"}})";
        break;
      case 2:
        rec = R"({"typeName":"shape","id":")" + id + R"(","type":"note","parentId":")" + page + R"(","index":"a5",)" +
              xy + R"(,"props":{"color":"yellow","text":"a note with a few words to wrap across its lines"}})";
        break;
      case 3:
        rec = R"({"typeName":"shape","id":")" + id + R"(","type":"line","parentId":")" + page + R"(","index":"a6",)" +
              xy + R"(,"props":{"points":{"a":{"index":"a1","x":0,"y":0},"b":{"index":"a2","x":60,"y":30}}}})";
        break;
      default: {
        // Here i % 5 is 4, so i - 4 and i - 3 are the two boxes of the same group, already
        // written. Arrow s4 runs from s0 to s1. Its start box shares its page, since both numbers
        // have the same parity, while its end box is on the other page.
        const std::string from = "shape:s" + std::to_string(i - 4), to = "shape:s" + std::to_string(i - 3);
        // One string carries three store records: the arrow, then its two bindings, keyed b4s and
        // b4e for arrow 4. Only the first key is left to the append below.
        rec = R"({"typeName":"shape","id":")" + id + R"(","type":"arrow","parentId":")" + page +
              R"(","index":"a7",)" + xy + R"(,"props":{"start":{"x":0,"y":0},"end":{"x":100,"y":40},"bend":10}},)" +
              R"("b)" + std::to_string(i) + R"(s":{"typeName":"binding","type":"arrow","fromId":")" + id +
              R"(","toId":")" + from + R"(","props":{"terminal":"start"}},)" + R"("b)" + std::to_string(i) +
              R"(e":{"typeName":"binding","type":"arrow","fromId":")" + id + R"(","toId":")" + to +
              R"(","props":{"terminal":"end","isPrecise":true,"normalizedAnchor":{"x":0.2,"y":0.5}}})";
        // The continue goes on to the next shape. Reaching the shared append after the switch
        // would write these records a second time.
        t += ",\"" + id + "\":" + rec;
        continue;
      }
    }
    t += ",\"" + id + "\":" + rec;
  }
  return t + "}}";
}

// Repeats one card of markup up to an exact byte count, so that the size printed and timed stays
// the same if the card is edited.
std::string snapshot_text() {
  const std::string piece =
      R"S(<div class="card" style="color: red; padding: 4px" onclick="steal()"><h2 id="t">Title &amp; more</h2>)S"
      R"S(<p>Some <b>bold</b> and <i>italic</i> text with a <a href="#t">link</a> and <a href="http://x">one</a>.</p>)S"
      R"S(<svg viewBox="0 0 10 10"><path d="M0 0L10 10" stroke="red"/><circle cx="5" cy="5" r="2"/></svg>)S"
      R"S(<script>alert(1)</script><!-- a comment --><input type="email" disabled><custom-el>kept</custom-el></div>)S"
      "\n";
  std::string t;
  // The loop may pass the target by less than one piece, so this reserve covers the growth without
  // reallocating.
  t.reserve(2000000 + piece.size());
  while (t.size() < 2000000) t += piece;
  // The cut can fall anywhere in a piece, so the text may end inside a tag or an element.
  t.resize(2000000);
  return t;
}

}  // namespace

int main() {
  rez::bench::Aims aims;
  const std::string board = board_text();
  const auto parsed = rez::json::parse(board);
  aims.holds("the board parses", parsed.has_value());
  if (!parsed) return aims.exit_code();
  // This scene serves twice: its counts are checked before anything is timed, and the floor below
  // writes it, so both sides write the scene of the same board.
  const auto first = rez::canvas_scene::build_scene(*parsed, 0);
  aims.holds("every shape becomes elements", first.shapes == kShapes && first.left_out.empty() && first.bound_arrows == 1000);

  // Both timed sides add their output sizes here, and the total is read at the end, which keeps
  // the results in use.
  std::size_t sink = 0;
  // The floor comes first and the measured code second. Both parse the board and write a scene, so
  // only build_scene sets them apart: with a floor of 10 ms, a ratio of 3 leaves it about 20 ms.
  const auto c = rez::bench::turns(
      9,
      [&] {
        auto v = rez::json::parse(board);
        if (v) sink += rez::json::write(first.scene).size();
      },
      [&] {
        auto v = rez::json::parse(board);
        if (v) sink += rez::json::write(rez::canvas_scene::build_scene(*v, 0).scene).size();
      });
  std::printf("converting a %d-shape board (%zu bytes, a %zu-byte scene): median %.1f ms against parsing the board "
              "and writing the scene %.1f ms: %.2fx "
              "(best %.2fx) [aim 3]\n",
              kShapes, board.size(), rez::json::written_size(first.scene), c.code_median(), c.floor_median(), c.ratio(), c.best_ratio());
  aims.at_most("board conversion against JSON read and write", c.ratio(), 3.0);

  const std::string snapshot = snapshot_text();
  // An untimed run, made only to check the output before the speed is measured.
  const std::string clean = rez::mockup_sanitize::sanitize_html(snapshot);
  aims.holds("the snapshot loses its scripts and handlers",
             clean.find("<script") == std::string::npos && clean.find("onclick") == std::string::npos);
  const auto s = rez::bench::turns(
      9, [&] { sink += rez::mdx_convert::html_tokens(snapshot).size(); },
      [&] { sink += rez::mockup_sanitize::sanitize_html(snapshot).size(); });
  std::printf("sanitising a %zu-byte mockup snapshot: median %.1f ms against one tokenizer pass %.1f ms: %.2fx "
              "(best %.2fx) [aim 2]\n",
              snapshot.size(), s.code_median(), s.floor_median(), s.ratio(), s.best_ratio());
  aims.at_most("sanitising against one pass of the HTML tokenizer", s.ratio(), 2.0);
  if (sink == 0) std::printf("(nothing made)\n");
  return aims.exit_code();
}
