/*
 * Runs build_scene end to end on small boards written as JSON text and checks the scene it
 * returns. A test assembles page, shape, binding and asset records with the helpers, parses them
 * into one store, converts that with a chosen timestamp, then looks elements up by id. Values are
 * compared as doubles where only the number matters, and as written JSON where null, absence or
 * member order matters too. Tests share no state, so each builds its own board.
 */
#include "ui/canvas_scene/convert.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"

namespace rez::canvas_scene {
namespace {

// A board from its records: each a JSON object text; keys are made up.
json::Value board_of(std::initializer_list<std::string_view> records) {
  // Keys come out as k0, k1 and so on in argument order, so no two records collide and the store
  // lists them in the order the test gave them.
  std::string text = R"({"store":{)";
  int n = 0;
  for (auto r : records) {
    if (n) text += ",";
    text += "\"k" + std::to_string(n++) + "\":" + std::string(r);
  }
  text += "}}";
  // Text that does not parse is reported with the text itself and becomes a default value, so the
  // empty optional is not dereferenced and the test goes on to fail on its own expectations.
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// The id, index and name are pasted in without escaping, so they must not contain quotes or
// backslashes.
std::string page_rec(std::string_view id, std::string_view index, std::string_view name) {
  return R"({"typeName":"page","id":")" + std::string(id) + R"(","index":")" + std::string(index) +
         R"(","name":")" + std::string(name) + "\"}";
}

// The extra text is spliced in after the props object, so it has to begin with its own comma, as
// in ,"index":"a1". Props must be a complete JSON object, and neither argument is escaped or
// checked here.
std::string shape_rec(std::string_view id, std::string_view type, std::string_view parent, double x, double y,
                      std::string_view props, std::string_view extra = "") {
  // The %g format keeps six significant digits, which is enough for the small coordinates used
  // here; a value needing more would reach the board rounded.
  char buf[64];
  std::snprintf(buf, sizeof buf, R"("x":%g,"y":%g)", x, y);
  return R"({"typeName":"shape","id":")" + std::string(id) + R"(","type":")" + std::string(type) +
         R"(","parentId":")" + std::string(parent) + "\"," + buf + R"(,"props":)" + std::string(props) +
         std::string(extra) + "}";
}

// Returns a reference into the conversion's own scene, so the conversion must be held in a
// variable for as long as the element is used. The search is linear and the first element with the
// id is taken. A missing id adds a test failure and gives a static empty value, which keeps the
// reference valid.
const json::Value& scene_element(const SceneConversion& c, std::string_view id) {
  for (const auto& e : c.scene.find("elements")->as_array())
    if (e.find("id")->as_string() == id) return e;
  static const json::Value none;
  ADD_FAILURE() << "no element " << id;
  return none;
}

double number_of(const json::Value& e, std::string_view key) {
  // Starting from NaN makes an absent or non-numeric member fail an equality or near check, since
  // NaN equals nothing. Starting from 0 would let a missing x pass wherever 0 is expected.
  double d = NAN;
  if (const json::Value* v = e.find(key)) v->get_f64(d);
  return d;
}

// Keeps a member that is missing apart from one that is present and null: the first reads as
// <absent>, the second as null. The customData checks depend on that difference.
std::string written_at(const json::Value& e, std::string_view key) {
  const json::Value* v = e.find(key);
  return v ? json::write(*v) : "<absent>";
}

// The four documents stop the conversion at different depths: a root that is no object, an object
// without a store, a store that is an array, and a store holding a bare number and a record of
// another type. Each still has to give a complete scene under the default name.
TEST(CanvasConvert, NoStoreGivesAnEmptyScene) {
  for (const char* doc : {"3", "{}", R"({"store":[]})", R"({"store":{"a":1,"b":{"typeName":"camera"}}})"}) {
    auto c = build_scene(*json::parse(doc), 5);
    EXPECT_EQ(c.scene.find("elements")->as_array().size(), 0u) << doc;
    EXPECT_EQ(c.scene.find("appState")->find("name")->as_string(), "Page 1");
    // The counters are unsigned, so one comparison of their sum with 0 covers all three.
    EXPECT_EQ(c.shapes + c.elements + c.bound_arrows, 0u);
    EXPECT_TRUE(c.left_out.empty());
  }
}

// One labelled shape gives two elements, the box and its text, while the shape count stays 1. The
// label's id is the box's id with -label added, and the two refer to each other through
// boundElements and containerId.
TEST(CanvasConvert, OneRectangleBoard) {
  const auto c = build_scene(
      board_of({page_rec("page:p", "a1", "Plan"),
                shape_rec("shape:r1", "geo", "page:p", 10, 20, R"({"w":100,"h":50,"geo":"rectangle","text":"Hi"})")}),
      1234);
  EXPECT_EQ(c.shapes, 1u);
  EXPECT_EQ(c.elements, 2u);
  EXPECT_EQ(c.scene.find("appState")->find("name")->as_string(), "Plan");
  const auto& r = scene_element(c, "r1");
  EXPECT_EQ(written_at(r, "type"), "\"rectangle\"");
  EXPECT_EQ(written_at(r, "roundness"), R"({"type":3})");
  EXPECT_EQ(written_at(r, "customData"), "<absent>");
  EXPECT_EQ(written_at(r, "boundElements"), R"([{"id":"r1-label","type":"text"}])");
  // This key comes from the element's place in the finished list, not from the shape record, which
  // has no index here.
  EXPECT_EQ(written_at(r, "index"), "\"a0\"");
  EXPECT_EQ(number_of(r, "updated"), 1234);
  const auto& l = scene_element(c, "r1-label");
  EXPECT_EQ(written_at(l, "containerId"), "\"r1\"");
  EXPECT_EQ(written_at(l, "verticalAlign"), "\"middle\"");
  EXPECT_EQ(written_at(l, "textAlign"), "\"center\"");
  // The label is centred from its measured size. At the default font size of 20, one line is 20 *
  // 1.25 = 25 high, and two characters are 2 * 20 * 0.55 = 22 wide. That puts y at 20 + 12.5 =
  // 32.5 and x at 10 + 39 = 49.
  EXPECT_DOUBLE_EQ(number_of(l, "y"), 20 + (50 - 25) / 2.0);
  EXPECT_DOUBLE_EQ(number_of(l, "width"), 22);
  EXPECT_DOUBLE_EQ(number_of(l, "x"), 10 + (100 - 22) / 2.0);
}

// Covers how a geo word selects an element type, how fill and colour select the background, and
// how notes differ from geo shapes. A word with no exact counterpart, such as trapezoid or star,
// keeps its original under rezGeo; oval maps straight to ellipse and needs no such record.
TEST(CanvasConvert, GeoWordsFillsAndNotes) {
  struct Case {
    const char* props;
    const char* type;
    const char* custom;
    const char* roundness;
    const char* background;
    const char* fill;
  };
  // The fill word decides whether colour reaches the background: semi and pattern use the paler
  // half of the colour pair, pattern also switches to hachure, and none stays transparent although
  // a colour is set. The last two rows leave out geo and size, so they also check that the default
  // shape is a rectangle.
  const Case cases[] = {
      {R"({"geo":"oval","w":10,"h":10})", "\"ellipse\"", "<absent>", "null", "\"transparent\"", "\"solid\""},
      {R"({"geo":"trapezoid","w":10,"h":10})", "\"rectangle\"", R"({"rezGeo":"trapezoid"})", R"({"type":3})",
       "\"transparent\"", "\"solid\""},
      {R"({"geo":"star","fill":"semi","color":"red"})", "\"diamond\"", R"({"rezGeo":"star"})", "null", "\"#ffc9c9\"",
       "\"solid\""},
      {R"({"fill":"pattern","color":"blue"})", "\"rectangle\"", "<absent>", R"({"type":3})", "\"#a5d8ff\"",
       "\"hachure\""},
      {R"({"fill":"none","color":"blue"})", "\"rectangle\"", "<absent>", R"({"type":3})", "\"transparent\"",
       "\"solid\""},
  };
  for (const auto& k : cases) {
    // The board has no page record for page:p, so this also shows that a shape is converted when
    // its page is unknown.
    const auto c = build_scene(board_of({shape_rec("shape:g", "geo", "page:p", 0, 0, k.props)}), 0);
    const auto& e = scene_element(c, "g");
    EXPECT_EQ(written_at(e, "type"), k.type) << k.props;
    EXPECT_EQ(written_at(e, "customData"), k.custom) << k.props;
    EXPECT_EQ(written_at(e, "roundness"), k.roundness) << k.props;
    EXPECT_EQ(written_at(e, "backgroundColor"), k.background) << k.props;
    EXPECT_EQ(written_at(e, "fillStyle"), k.fill) << k.props;
  }

  // Notes put their colour in the background and leave the outline transparent. An explicit black
  // becomes the yellow #ffec99, whereas a note without a colour gets #e9ecef. The label's colour
  // is labelColor when given, as in n3, and otherwise the note's own colour, as in n2.
  const auto notes = build_scene(
      board_of({shape_rec("shape:n1", "note", "page:p", 0, 0, R"({"color":"black","text":"a"})"),
                shape_rec("shape:n2", "note", "page:p", 0, 0, R"({"color":"red","text":"b"})"),
                shape_rec("shape:n3", "note", "page:p", 0, 0, R"({"color":"red","text":"c","labelColor":"blue"})"),
                shape_rec("shape:n4", "note", "page:p", 0, 0, R"({"scale":2,"growY":10})")}),
      0);
  EXPECT_EQ(written_at(scene_element(notes, "n1"), "backgroundColor"), "\"#ffec99\"");
  EXPECT_EQ(written_at(scene_element(notes, "n1"), "strokeColor"), "\"transparent\"");
  EXPECT_EQ(written_at(scene_element(notes, "n1"), "customData"), R"({"rezKind":"note"})");
  EXPECT_EQ(written_at(scene_element(notes, "n2"), "backgroundColor"), "\"#ffc9c9\"");
  EXPECT_EQ(written_at(scene_element(notes, "n2-label"), "strokeColor"), "\"#e03131\"");
  EXPECT_EQ(written_at(scene_element(notes, "n3-label"), "strokeColor"), "\"#1971c2\"");
  EXPECT_EQ(written_at(scene_element(notes, "n4"), "backgroundColor"), "\"#e9ecef\"");
  // A note is 200 units square before scaling. Scale 2 gives a width of 400, and growY is added
  // after scaling, so the height is 200 * 2 + 10 = 410 rather than 420.
  EXPECT_EQ(number_of(scene_element(notes, "n4"), "width"), 400);
  EXPECT_EQ(number_of(scene_element(notes, "n4"), "height"), 410);
}

// Puts one shape of nearly every remaining kind on a single board, including several that give no
// element, so that the counters and the left_out map can be checked together at the end.
TEST(CanvasConvert, TextsLinesDrawingsImagesAndLeftOut) {
  const std::string src = "data:image/png;base64,AAAA";
  const auto c = build_scene(
      board_of({R"({"typeName":"asset","id":"asset:1","props":{"src":")" + src + R"("}})",
                R"({"typeName":"asset","id":"asset:2","props":{"src":"http://x/a.png"}})",
                R"({"typeName":"asset","id":"asset:3","props":{"src":"data:image/svg+xml,<svg/>"}})",
                shape_rec("shape:t", "text", "page:p", 5, 5,
                          R"({"text":"aaaa bbbb cccc","autoSize":false,"w":100,"font":"mono","textAlign":"end"})"),
                shape_rec("shape:blank", "text", "page:p", 0, 0, R"({"text":"   "})"),
                shape_rec("shape:l", "line", "page:p", 100, 100,
                          R"({"points":{"b":{"index":"a2","x":10,"y":-5},"a":{"index":"a1","x":0,"y":0}}})"),
                shape_rec("shape:l1", "line", "page:p", 0, 0, R"({"points":{"a":{"x":1,"y":1}}})"),
                shape_rec("shape:d", "draw", "page:p", 0, 0, R"({})"),
                shape_rec("shape:h", "highlight", "page:p", 10, 10,
                          R"({"segments":[{"points":[{"x":1,"y":1},{"x":4,"y":5}]}]})"),
                shape_rec("shape:i1", "image", "page:p", 0, 0, R"({"assetId":"asset:1","w":10,"h":10})"),
                shape_rec("shape:i2", "image", "page:p", 0, 0, R"({"assetId":"asset:1","w":10,"h":10})"),
                shape_rec("shape:i3", "image", "page:p", 0, 0, R"({"assetId":"asset:2"})"),
                shape_rec("shape:i4", "image", "page:p", 0, 0, R"({"assetId":"asset:3"})"),
                shape_rec("shape:b", "bookmark", "page:p", 0, 0, R"({"w":120,"h":40,"url":"https://e.x/"})"),
                shape_rec("shape:grp", "group", "page:p", 0, 0, R"({})"),
                shape_rec("shape:w", "widget", "page:p", 0, 0, R"({})")}),
      99);
  const auto& t = scene_element(c, "t");
  // Fixed-width text is wrapped to its box. At font size 20 a character counts as 11 units, so 100
  // units hold 9 characters: "aaaa bbbb" fits exactly and "cccc" moves to a second line. Two lines
  // of 25 give the height of 50, and the unwrapped text survives in originalText.
  EXPECT_EQ(written_at(t, "text"), "\"aaaa bbbb\\ncccc\"");
  EXPECT_EQ(written_at(t, "originalText"), "\"aaaa bbbb cccc\"");
  EXPECT_EQ(written_at(t, "autoResize"), "false");
  EXPECT_EQ(written_at(t, "fontFamily"), "8");
  EXPECT_EQ(written_at(t, "textAlign"), "\"right\"");
  EXPECT_EQ(number_of(t, "height"), 50);
  EXPECT_EQ(number_of(t, "width"), 100);

  const auto& l = scene_element(c, "l");
  // The points are ordered by their index, not by their place in the object: b is stored first,
  // but its a2 sorts after a1. The size is the extent of the points, so a y of -5 gives a height
  // of 5.
  EXPECT_EQ(written_at(l, "points"), "[[0.0,0.0],[10.0,-5.0]]");
  EXPECT_EQ(number_of(l, "x"), 100);
  EXPECT_EQ(number_of(l, "y"), 100);
  EXPECT_EQ(number_of(l, "width"), 10);
  EXPECT_EQ(number_of(l, "height"), 5);
  EXPECT_EQ(written_at(l, "polygon"), "false");

  const auto& h = scene_element(c, "h");
  EXPECT_EQ(written_at(h, "type"), "\"freedraw\"");
  // A stroke is stored relative to its first point. The shape sits at (10,10) and its first point
  // is (1,1), so the element starts at x 11 and the second point (4,5) becomes (3,4).
  EXPECT_EQ(written_at(h, "points"), "[[0.0,0.0],[3.0,4.0]]");
  EXPECT_EQ(written_at(h, "opacity"), "40");
  EXPECT_EQ(written_at(h, "strokeWidth"), "4");
  EXPECT_EQ(number_of(h, "x"), 11);

  char hex[16];
  // The file id is the letter f and eight hex digits of the source's hash with the top bit
  // cleared. It depends on the source alone, so two shapes showing the same asset share one file
  // entry.
  std::snprintf(hex, sizeof hex, "f%08x", fnv1a32(src) & 0x7fffffffu);
  EXPECT_EQ(scene_element(c, "i1").find("fileId")->as_string(), hex);
  EXPECT_EQ(scene_element(c, "i2").find("fileId")->as_string(), hex);
  const auto& files = c.scene.find("files")->as_object();
  // Four image shapes give two files: i1 and i2 share the first asset, i4 brings the svg, and i3
  // points at an http source, which is not embedded and is counted as left out.
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(files.find(hex)->find("mimeType")->as_string(), "image/png");
  EXPECT_EQ(files.find(hex)->find("created")->as_int(), 99);
  EXPECT_EQ(written_at(scene_element(c, "i4"), "scale"), "[1,1]");
  // The svg entry is found by its mime type because its hashed key is not computed here. Its data
  // URL has no base64 marker, so that form has to be accepted as well.
  bool svg = false;
  for (const auto& [k, v] : files) svg |= v.find("mimeType")->as_string() == "image/svg+xml";
  EXPECT_TRUE(svg);

  const auto& b = scene_element(c, "b");
  // A bookmark is raised to a minimum of 300 by 80, so the given 120 by 40 is replaced in both
  // directions.
  EXPECT_EQ(number_of(b, "width"), 300);
  EXPECT_EQ(number_of(b, "height"), 80);
  EXPECT_EQ(written_at(b, "link"), "\"https://e.x/\"");
  EXPECT_EQ(written_at(b, "customData"), R"({"rezKind":"bookmark"})");
  EXPECT_EQ(written_at(scene_element(c, "b-label"), "textAlign"), "\"left\"");
  EXPECT_EQ(number_of(scene_element(c, "b-label"), "fontSize"), 16);

  // A stroke without points, a line with a single point, an image that is not embedded and an
  // unknown type are reported. The group and the blank text also give no element, but they are not
  // counted as losses.
  EXPECT_EQ(c.left_out, (std::map<std::string, std::uint64_t>{{"draw", 1}, {"image", 1}, {"line", 1}, {"widget", 1}}));
  // The count takes in every shape record on the board, including the group, the blank text and
  // the four left out.
  EXPECT_EQ(c.shapes, 13u);
  EXPECT_EQ(c.elements, c.scene.find("elements")->as_array().size());
}

// Pages are given out of order to show that their index, not store order, decides the layout. The
// first page keeps its coordinates and gets no frame. Each later page gets a frame that starts 200
// to the right of the previous page, with a margin of 40 around its content.
TEST(CanvasConvert, PagesLayOutSideBySideWithFrames) {
  const auto c = build_scene(
      board_of({page_rec("page:b", "a2", "Second"), page_rec("page:a", "a1", "First"),
                page_rec("page:c", "a3", "Third"),
                shape_rec("shape:r", "geo", "page:a", 0, 0, R"({"w":100,"h":100})"),
                shape_rec("shape:f", "frame", "page:c", 50, 60, R"({"w":200,"h":100,"name":"Box"})"),
                shape_rec("shape:in", "geo", "shape:f", 10, 10, R"({"w":20,"h":20})")}),
      0);
  EXPECT_EQ(c.scene.find("appState")->find("name")->as_string(), "First");
  const auto& second = scene_element(c, "page:b");
  // The first page's content ends at x 100, so this frame starts at 100 + 200 = 300. The page is
  // empty and is treated as 400 by 300; a margin of 40 on each side makes 480 by 380 and puts the
  // top at -40. Its right edge is 300 + 480 = 780.
  EXPECT_EQ(number_of(second, "x"), 300);
  EXPECT_EQ(number_of(second, "y"), -40);
  EXPECT_EQ(number_of(second, "width"), 480);
  EXPECT_EQ(number_of(second, "height"), 380);
  EXPECT_EQ(written_at(second, "customData"), R"({"rezPage":true})");
  EXPECT_EQ(written_at(second, "strokeColor"), "\"#bbb\"");
  EXPECT_EQ(written_at(second, "name"), "\"Second\"");
  // Page frames come before the shapes in the list, which places them beneath the content they
  // hold.
  EXPECT_EQ(written_at(c.scene.find("elements")->as_array()[0], "id"), "\"page:b\"");

  // Third page: content spans (50,60)-(250,160); previous right 780.
  const auto& third = scene_element(c, "page:c");
  // The frame starts at 780 + 200 = 980, and its content 40 further in. Only x is moved to lay
  // pages out: the box keeps its y of 60, so the frame's top is 60 - 40 = 20.
  EXPECT_EQ(number_of(third, "x"), 980);
  EXPECT_EQ(number_of(third, "y"), 20);
  const auto& f = scene_element(c, "f");
  // A board frame on a framed page would be a frame inside a frame, so it becomes a dashed
  // rectangle marked with tldrawFrame, and its name becomes a label. The box and its child both
  // belong to the page's frame instead.
  EXPECT_EQ(written_at(f, "type"), "\"rectangle\"");
  EXPECT_EQ(written_at(f, "strokeStyle"), "\"dashed\"");
  EXPECT_EQ(written_at(f, "customData"), R"({"tldrawFrame":true})");
  EXPECT_EQ(number_of(f, "x"), 780 + 240);
  EXPECT_EQ(number_of(f, "y"), 60);
  EXPECT_EQ(written_at(f, "frameId"), "\"page:c\"");
  EXPECT_EQ(written_at(scene_element(c, "f-label"), "verticalAlign"), "\"top\"");
  EXPECT_EQ(written_at(scene_element(c, "f-label"), "frameId"), "\"page:c\"");
  EXPECT_EQ(written_at(scene_element(c, "in"), "frameId"), "\"page:c\"");
  EXPECT_EQ(number_of(scene_element(c, "in"), "x"), 780 + 240 + 10);
  EXPECT_EQ(written_at(scene_element(c, "r"), "frameId"), "null");
}

// Covers parent chains: a group inside a frame, two shapes that are each other's parent, and
// rotated shapes. With only one page there is no page frame, so the board's frame stays a real
// frame.
TEST(CanvasConvert, FramesGroupsLoopsAndRotation) {
  const auto c = build_scene(
      board_of({page_rec("page:p", "a1", "Only"),
                shape_rec("shape:f", "frame", "page:p", 100, 100, R"({"w":300,"h":300,"name":"Area"})"),
                shape_rec("shape:g", "group", "shape:f", 5, 5, R"({})"),
                shape_rec("shape:m", "geo", "shape:g", 1, 1, R"({"w":10,"h":10})"),
                shape_rec("shape:loop1", "geo", "shape:loop2", 1, 0, R"({"w":10,"h":10})"),
                shape_rec("shape:loop2", "frame", "shape:loop1", 1, 0, R"({"w":10,"h":10})"),
                shape_rec("shape:rot", "geo", "page:p", 0, 0, R"({"w":10,"h":20})", R"(,"rotation":1e-10)"),
                shape_rec("shape:rot2", "geo", "page:p", 0, 0, R"({"w":10,"h":20})", R"(,"rotation":1.5707963267948966)")}),
      0);
  const auto& f = scene_element(c, "f");
  EXPECT_EQ(written_at(f, "type"), "\"frame\"");
  EXPECT_EQ(written_at(f, "name"), "\"Area\"");
  const auto& m = scene_element(c, "m");
  EXPECT_EQ(written_at(m, "frameId"), "\"f\"");
  EXPECT_EQ(written_at(m, "groupIds"), R"(["g"])");
  // Positions are summed up the parent chain: 1 in the group, 5 in the frame and 100 on the page
  // give 106. The group has no element of its own and survives only in groupIds.
  EXPECT_EQ(number_of(m, "x"), 106);
  // 64 parents without reaching a page: sums stand, no frame offset, page "".
  const auto& loop = scene_element(c, "loop1");
  // The walk up the parents is cut off after 64 steps, so a cycle ends: the shape's own x of 1
  // plus 64 parents at 1 each gives 65.
  EXPECT_EQ(number_of(loop, "x"), 65);
  // A rotation as small as 1e-10 counts as none, so x stays exactly 0 instead of picking up
  // rounding noise.
  EXPECT_EQ(number_of(scene_element(c, "rot"), "x"), 0);
  // The board turns a shape about its top-left corner, the scene about its centre. A quarter turn
  // moves the centre of this 10 by 20 box from (5,10) to (-10,5); taking off half the size gives
  // the unrotated corner (-15,-5).
  EXPECT_NEAR(number_of(scene_element(c, "rot2"), "x"), -15, 1e-9);
  EXPECT_NEAR(number_of(scene_element(c, "rot2"), "y"), -5, 1e-9);
  EXPECT_FALSE(c.left_out.contains("group"));
}

// The page's position is compared first, then the indexes along the chain of ancestors, then store
// order for ties. Hence on2 comes before on10 although its own index a9 is higher, and x comes
// before y at equal a5.
TEST(CanvasConvert, ZOrderFollowsPagesAncestorsThenStoreOrder) {
  std::vector<std::string> recs;
  std::vector<std::string_view> views;
  // Eleven pages are needed so that positions 2 and 10 both occur: comparing them as text would
  // put 10 before 2. Their indexes run from aA to aK.
  for (int i = 0; i < 11; ++i) recs.push_back(page_rec("page:" + std::to_string(i), "a" + std::string(1, 'A' + i), "P"));
  recs.push_back(shape_rec("shape:on10", "geo", "page:10", 0, 0, R"({"w":1,"h":1})", R"(,"index":"a1")"));
  recs.push_back(shape_rec("shape:on2", "geo", "page:2", 0, 0, R"({"w":1,"h":1})", R"(,"index":"a9")"));
  recs.push_back(shape_rec("shape:x", "geo", "page:0", 0, 0, R"({"w":1,"h":1})", R"(,"index":"a5")"));
  recs.push_back(shape_rec("shape:y", "geo", "page:0", 0, 0, R"({"w":1,"h":1})", R"(,"index":"a5")"));
  // The child's low index a0 counts only below its parent's a5, so it stays above low at a1. It
  // also lands after y, because its longer chain sorts behind both entries that stop at a5.
  recs.push_back(shape_rec("shape:kid", "geo", "shape:x", 0, 0, R"({"w":1,"h":1})", R"(,"index":"a0")"));
  recs.push_back(shape_rec("shape:low", "geo", "page:0", 0, 0, R"({"w":1,"h":1})", R"(,"index":"a1")"));
  std::string text = R"({"store":{)";
  for (std::size_t i = 0; i < recs.size(); ++i) text += (i ? "," : "") + ("\"r" + std::to_string(i) + "\":" + recs[i]);
  text += "}}";
  const auto c = build_scene(*json::parse(text), 0);
  std::vector<std::string> ids;
  for (const auto& e : c.scene.find("elements")->as_array()) {
    const std::string& id = e.find("id")->as_string();
    // The later pages' frames are in the list as well and are dropped here, leaving just the
    // shapes to compare.
    if (!id.starts_with("page:")) ids.push_back(id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"low", "x", "y", "kid", "on2", "on10"}));
}

// Each case binds the arrow's end to a different target and checks where the end lands. The stored
// end at x 100 is deliberately far from the expected places, so a binding that is ignored shows up
// at once.
TEST(CanvasConvert, ArrowsBindToTheirTargets) {
  struct Case {
    const char* name;
    std::string target;  // the bound target's record
    const char* binding_props;
    double end_x, end_y;
  };
  // The first three targets are centred on (225,0) with their left edge or tip at x 200, and the
  // gap of 4 puts the end at 196. The precise one uses its anchor as it is, without the gap: 10 +
  // 0.25 * 100 = 35 and 10 + 0.75 * 40 = 40.
  const Case cases[] = {
      {"box", shape_rec("shape:t", "geo", "page:p", 200, -25, R"({"w":50,"h":50})"), R"({"terminal":"end"})", 196, 0},
      {"oval", shape_rec("shape:t", "geo", "page:p", 200, -25, R"({"w":50,"h":50,"geo":"oval"})"),
       R"({"terminal":"end"})", 196, 0},
      {"diamond", shape_rec("shape:t", "geo", "page:p", 200, -25, R"({"w":50,"h":50,"geo":"rhombus"})"),
       R"({"terminal":"end"})", 196, 0},
      {"precise", shape_rec("shape:t", "geo", "page:p", 10, 10, R"({"w":100,"h":40})"),
       R"({"terminal":"end","isPrecise":true,"normalizedAnchor":{"x":0.25,"y":0.75}})", 35, 40},
  };
  for (const auto& k : cases) {
    const auto c = build_scene(
        board_of({page_rec("page:p", "a1", "P"), k.target,
                  shape_rec("shape:a", "arrow", "page:p", 0, 0,
                            R"({"start":{"x":0,"y":0},"end":{"x":100,"y":0},"arrowheadEnd":"pipe","text":"go"})",
                            R"(,"index":"a0")"),
                  R"({"typeName":"binding","type":"arrow","fromId":"shape:a","toId":"shape:t","props":)" +
                      std::string(k.binding_props) + "}"}),
        0);
    const auto& a = scene_element(c, "a");
    const auto& pts = a.find("points")->as_array();
    ASSERT_EQ(pts.size(), 2u) << k.name;
    double px = 0, py = 0;
    pts[1].as_array()[0].get_f64(px);
    pts[1].as_array()[1].get_f64(py);
    // Points are relative to the element, so the absolute end is the element's position plus its
    // last point.
    EXPECT_NEAR(number_of(a, "x") + px, k.end_x, 1e-9) << k.name;
    EXPECT_NEAR(number_of(a, "y") + py, k.end_y, 1e-9) << k.name;
    EXPECT_EQ(written_at(a, "endBinding"), R"({"elementId":"t","focus":0,"gap":4.0})") << k.name;
    EXPECT_EQ(written_at(a, "startBinding"), "null");
    EXPECT_EQ(written_at(a, "endArrowhead"), "\"bar\"");
    EXPECT_EQ(written_at(a, "startArrowhead"), "null");
    EXPECT_EQ(c.bound_arrows, 1u);
    const std::string bound = written_at(scene_element(c, "t"), "boundElements");
    // Looks for the entry within the list instead of comparing the whole list, so other bound
    // elements on the target would not matter.
    EXPECT_NE(bound.find(R"({"id":"a","type":"arrow"})"), std::string::npos) << k.name;
    EXPECT_EQ(written_at(scene_element(c, "a-label"), "containerId"), "\"a\"");
    EXPECT_EQ(number_of(scene_element(c, "a-label"), "fontSize"), 16);
    if (std::string_view(k.name) == "precise")
      EXPECT_EQ(written_at(a, "customData"), R"({"rezAnchors":{"end":{"x":0.25,"y":0.75}}})");
    else
      EXPECT_EQ(written_at(a, "customData"), "<absent>");
    // Arrows come after every other element, its label right after it.
    const auto& all = c.scene.find("elements")->as_array();
    // The arrow's index a0 would place it low in the z-order, so this also shows that arrows are
    // put last whatever their index is.
    EXPECT_EQ(all[all.size() - 2].find("id")->as_string(), "a") << k.name;
  }
  // The oval's end is on the ray toward the start, 4 units out.
  const auto oval = build_scene(
      board_of({shape_rec("shape:t", "geo", "page:p", 200, -50, R"({"w":50,"h":100,"geo":"oval"})"),
                shape_rec("shape:a", "arrow", "page:p", 0, 0, R"({"start":{"x":0,"y":0},"end":{"x":100,"y":0}})"),
                R"({"typeName":"binding","type":"arrow","fromId":"shape:a","toId":"shape:t","props":{"terminal":"end"}})"}),
      0);
  EXPECT_NEAR(number_of(scene_element(oval, "a"), "width"), 196, 1e-9);
}

// Covers the cases around plain end bindings: two bound ends, an end inside its own target,
// targets that give no element, repeated bindings and bends.
TEST(CanvasConvert, ArrowEndsBendsAndSkippedBindings) {
  auto arrow_board = [](std::string_view arrow_props, std::vector<std::string> more) {
    // The arrow is stored before its targets and bindings, so the conversion may not rely on
    // having met the target first.
    std::vector<std::string> recs{shape_rec("shape:a", "arrow", "page:p", 0, 0, arrow_props, R"(,"index":"b0")")};
    recs.insert(recs.end(), more.begin(), more.end());
    std::string text = R"({"store":{)";
    for (std::size_t i = 0; i < recs.size(); ++i) text += (i ? "," : "") + ("\"r" + std::to_string(i) + "\":" + recs[i]);
    return *json::parse(text + "}}");
  };
  auto bind = [](const char* to, const char* props) {
    return R"({"typeName":"binding","type":"arrow","fromId":"shape:a","toId":")" + std::string(to) +
           R"(","props":)" + props + "}";
  };
  const char* straight = R"({"start":{"x":0,"y":0},"end":{"x":400,"y":0}})";
  // Both ends on boxes: each snaps toward the other box's centre.
  auto both = build_scene(arrow_board(straight, {shape_rec("shape:l", "geo", "page:p", -50, -50, R"({"w":100,"h":100})"),
                                                 shape_rec("shape:r", "geo", "page:p", 350, -50, R"({"w":100,"h":100})"),
                                                 bind("shape:l", R"({"terminal":"start"})"),
                                                 bind("shape:r", R"({"terminal":"end"})")}),
                          0);
  // The boxes are centred on x 0 and x 400 and reach 50 to each side. With the gap, the start is
  // at 0 + 50 + 4 = 54 and the end at 400 - 50 - 4 = 346, which leaves a width of 292.
  EXPECT_NEAR(number_of(scene_element(both, "a"), "x"), 54, 1e-9);
  EXPECT_NEAR(number_of(scene_element(both, "a"), "width"), 292, 1e-9);
  // The count is of arrows with a binding, not of bound ends, so two bound ends still give 1.
  EXPECT_EQ(both.bound_arrows, 1u);

  // The other end inside the same box: the bound end stays at the centre.
  auto inside = build_scene(arrow_board(R"({"start":{"x":0,"y":0},"end":{"x":10,"y":0}})",
                                        {shape_rec("shape:b", "geo", "page:p", -50, -50, R"({"w":100,"h":100})"),
                                         bind("shape:b", R"({"terminal":"start"})")}),
                            0);
  EXPECT_NEAR(number_of(scene_element(inside, "a"), "x"), 0, 1e-9);

  // A group and a blank text make no element, so no binding; the later of
  // two bindings of one end wins.
  auto skipped = build_scene(
      arrow_board(straight, {shape_rec("shape:g", "group", "page:p", 0, 0, "{}"),
                             shape_rec("shape:bt", "text", "page:p", 0, 0, R"({"text":" "})"),
                             shape_rec("shape:x1", "geo", "page:p", 500, -10, R"({"w":20,"h":20})"),
                             shape_rec("shape:x2", "geo", "page:p", 600, -10, R"({"w":20,"h":20})"),
                             bind("shape:g", R"({"terminal":"start"})"), bind("shape:bt", R"({"terminal":"start"})"),
                             bind("shape:x1", R"({"terminal":"end"})"), bind("shape:x2", R"({"terminal":"end"})"),
                             R"({"typeName":"binding","type":"other","fromId":"shape:a","toId":"shape:x1"})"}),
      0);
  EXPECT_EQ(written_at(scene_element(skipped, "a"), "startBinding"), "null");
  EXPECT_EQ(written_at(scene_element(skipped, "a"), "endBinding"), R"({"elementId":"x2","focus":0,"gap":4.0})");
  // The binding that lost must leave no trace on its target either, or x1 would list an arrow that
  // does not point back to it.
  EXPECT_EQ(written_at(scene_element(skipped, "x1"), "boundElements"), "[]");

  // A bend of 1 in either direction is treated as straight and keeps two points. A bend of 20 adds
  // a middle point and the roundness that draws the arrow as a curve.
  const std::tuple<const char*, std::size_t, const char*> bends[] = {
      {R"({"start":{"x":0,"y":0},"end":{"x":100,"y":0},"bend":1})", 2, "null"},
      {R"({"start":{"x":0,"y":0},"end":{"x":100,"y":0},"bend":-1})", 2, "null"},
      {R"({"start":{"x":0,"y":0},"end":{"x":100,"y":0},"bend":20})", 3, R"({"type":2})"},
  };
  for (const auto& [props, n, roundness] : bends) {
    auto c = build_scene(arrow_board(props, {}), 0);
    const auto& a = scene_element(c, "a");
    EXPECT_EQ(a.find("points")->as_array().size(), n) << props;
    EXPECT_EQ(written_at(a, "roundness"), roundness) << props;
    EXPECT_EQ(c.bound_arrows, 0u);
  }
  auto bent = build_scene(arrow_board(R"({"start":{"x":0,"y":0},"end":{"x":100,"y":0},"bend":20})", {}), 0);
  // The middle point is the midpoint (50,0) moved by the bend at a right angle to the arrow. For
  // an arrow pointing right, a positive bend gives a negative y, which is upwards on the canvas.
  EXPECT_EQ(written_at(scene_element(bent, "a"), "points"), "[[0.0,0.0],[50.0,-20.0],[100.0,0.0]]");
}

}  // namespace
}  // namespace rez::canvas_scene
