/*
 * Pins down the exact behaviour of the scene builders and conversion helpers, mostly as tables of
 * inputs and wanted results. JSON inputs go through one parsing helper, and many results are
 * compared as written JSON text, so member order and the difference between 2 and 2.0 are part of
 * what is checked. Malformed values run through the cases beside good ones, because the readers
 * are expected to fall back to a default or skip an entry rather than fail. The tests share no
 * state; the ones that build elements make their own list first.
 */
#include "ui/canvas_scene/scene.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"

namespace rez::canvas_scene {
namespace {

json::Value parse_scene_test(std::string_view text) {
  auto v = json::parse(text);
  // A bad literal is reported with its text but does not stop the test, since EXPECT is not fatal;
  // the caller then carries on with a default value.
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Collects the keys in the object's own iteration order, so the tests can check positions as well
// as presence.
std::vector<std::string> member_names(const json::Object& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o) out.push_back(k);
  return out;
}

TEST(CanvasScene, EmptySceneIsTheDocumentAsWritten) {
  // Comparing the written text fixes the order of the keys and the integer form of the numbers,
  // which a comparison field by field would miss.
  EXPECT_EQ(json::write(empty_scene()),
            R"({"type":"excalidraw","version":2,"source":"rez","elements":[],"appState":{"name":"Page 1",)"
            R"("viewBackgroundColor":"#ffffff","gridSize":20,"currentItemRoughness":0,"currentItemFontFamily":6},)"
            R"("files":{}})");
  // A value that is no object, and an elements member that is no list, both read as an empty
  // scene.
  EXPECT_TRUE(scene_elements(json::Value(3)).empty());
  EXPECT_TRUE(scene_elements(parse_scene_test(R"({"elements":{}})")).empty());
  // A span owns nothing, so the size is taken while the parsed temporary still lives; a span kept
  // past this statement would dangle.
  EXPECT_EQ(scene_elements(parse_scene_test(R"({"elements":[1,2]})")).size(), 2u);
}

TEST(CanvasScene, BaseElementFieldsAndSeeds) {
  ElementList list;
  list.updated = 1700;
  json::Object e = base_element(list, "abc", "rectangle", {1, 2, 3, 4}, nullptr);
  // This order has to match the Base enum, because set_base writes by position without looking at
  // the key. A field added or moved in one place only would make it overwrite a neighbour.
  EXPECT_EQ(member_names(e), (std::vector<std::string>{"id", "type", "x", "y", "width", "height", "angle", "strokeColor",
                                                  "backgroundColor", "fillStyle", "strokeWidth", "strokeStyle",
                                                  "roughness", "opacity", "groupIds", "frameId", "roundness", "seed",
                                                  "version", "versionNonce", "isDeleted", "boundElements", "updated",
                                                  "link", "locked"}));
  // The seed is the FNV-1a hash of the id with the top bit cleared, which keeps it within a
  // positive 32-bit integer.
  EXPECT_EQ(e.find("seed")->as_int(), 440920331);
  EXPECT_EQ(e.find("versionNonce")->as_int(), 1827346210);
  // Geometry and style numbers are held as floats, so whole values are written with a trailing .0.
  EXPECT_EQ(json::write(*e.find("x")), "1.0");
  EXPECT_EQ(json::write(*e.find("strokeWidth")), "2.0");
  EXPECT_EQ(json::write(*e.find("opacity")), "100.0");
  EXPECT_EQ(e.find("strokeColor")->as_string(), "#1e1e1e");
  EXPECT_EQ(e.find("updated")->as_int(), 1700);

  json::Object empty = base_element(list, "", "text", {}, nullptr);
  // The hash of no bytes is the FNV offset basis 2166136261; clearing the top bit takes off
  // 2147483648 and leaves 18652613.
  EXPECT_EQ(empty.find("seed")->as_int(), 18652613);
  // The nonce hashes the id with "#n" added, so with an empty id only the suffix is left.
  EXPECT_EQ(empty.find("versionNonce")->as_int(), static_cast<std::int64_t>(fnv1a32("#n") & 0x7fffffff));

  // JSON has no NaN, so such a coordinate is written as null.
  json::Object nan = base_element(list, "n", "rectangle", {std::nan(""), 0, 1, 1}, nullptr);
  EXPECT_EQ(json::write(*nan.find("x")), "null");
}

TEST(CanvasScene, StyleSourceReadsPropsRotationOpacityAndLock) {
  struct Case {
    const char* props;
    double opacity;
    const char* stroke;
    const char* width;
    const char* dash;
    const char* want_opacity;
  };
  // Opacity is scaled to 100 and rounded with halves away from zero: 0.125 gives 12.5 and then 13,
  // while 0.004 gives 0.4 and then 0. Props that are no object, a colour that is no string and the
  // wrongly cased "Blue" all take the default stroke, and the dash word "draw" becomes solid.
  const Case cases[] = {
      {R"("none")", 0.125, "#1e1e1e", "2.0", "solid", "13.0"},
      {R"({"color":"red","size":"xl","dash":"dashed"})", 1, "#e03131", "4.0", "dashed", "100.0"},
      {R"({"color":"Blue","size":"s","dash":"dotted"})", 0.5, "#1e1e1e", "1.0", "dotted", "50.0"},
      {R"({"color":7,"size":"l","dash":"draw"})", 0.004, "#1e1e1e", "2.0", "solid", "0.0"},
  };
  ElementList list;
  for (const auto& c : cases) {
    ShapeRecord s;
    // The shape record only points at its props, so this value has to outlive the base_element
    // call below.
    const json::Value props = parse_scene_test(c.props);
    s.props_at = &props;
    s.rotation = 0.5;
    s.opacity = c.opacity;
    s.locked = true;
    json::Object e = base_element(list, "x", "rectangle", {}, &s);
    EXPECT_EQ(e.find("strokeColor")->as_string(), c.stroke) << c.props;
    EXPECT_EQ(json::write(*e.find("strokeWidth")), c.width) << c.props;
    EXPECT_EQ(e.find("strokeStyle")->as_string(), c.dash) << c.props;
    EXPECT_EQ(json::write(*e.find("opacity")), c.want_opacity) << c.props;
    EXPECT_EQ(e.find("angle")->as_float(), 0.5);
    EXPECT_TRUE(e.find("locked")->as_bool());
  }
}

TEST(CanvasScene, TextElementKeysFollowTheCommonFields) {
  ElementList list;
  json::Object t = text_element(list, "t", "hi", {0, 0, 10, 10}, 20, 6, "left", "top", std::nullopt, true);
  auto keys = member_names(t);
  ASSERT_EQ(keys.size(), 34u);
  // The 25 common fields come first, so a text element's own nine keys start at position 25 and
  // the Base positions hold for it too.
  EXPECT_EQ(std::vector<std::string>(keys.begin() + 25, keys.end()),
            (std::vector<std::string>{"text", "originalText", "fontSize", "fontFamily", "textAlign", "verticalAlign",
                                      "containerId", "autoResize", "lineHeight"}));
  EXPECT_EQ(keys[10], "strokeWidth");
  // A text element carries its stroke width as an integer, unlike the 2.0 of a plain base element,
  // yet at the same position.
  EXPECT_EQ(json::write(*t.find("strokeWidth")), "2");
  EXPECT_TRUE(t.find("containerId")->is_null());
  EXPECT_EQ(json::write(*t.find("lineHeight")), "1.25");
}

TEST(CanvasScene, ElementListIndexesBindsAndOrders) {
  ElementList list;
  list.push(json::Value(base_element(list, "a", "rectangle", {}, nullptr)));
  // A repeated id keeps both elements, but the position map now points at the later one, so the
  // bind below reaches the ellipse and leaves the rectangle's list empty.
  list.push(json::Value(base_element(list, "a", "ellipse", {}, nullptr)));
  json::Object broken = base_element(list, "b", "rectangle", {}, nullptr);
  // With the array replaced by a string, bind has to leave the element as it is; an unknown target
  // is likewise ignored.
  broken.set("boundElements", json::Value("no"));
  list.push(json::Value(std::move(broken)));
  list.bind("a", "text", "a-label");
  list.bind("b", "arrow", "x");
  list.bind("nobody", "arrow", "x");
  EXPECT_TRUE(list.elements[0].find("boundElements")->as_array().empty());
  EXPECT_EQ(json::write(*list.elements[1].find("boundElements")), R"([{"id":"a-label","type":"text"}])");
  EXPECT_EQ(list.elements[2].find("boundElements")->as_string(), "no");

  // An element whose id is no string is still stored, and its position is filed under the empty
  // id.
  list.push(json::Value(json::Object{{"id", json::Value(5)}}));
  EXPECT_EQ(list.positions.at(""), 3u);

  // The letter gives the number of base-62 digits and the digits spell n itself: 62 is 1×62+0,
  // hence b10, and 3844 is 62², hence c100.
  const std::pair<std::size_t, const char*> keys[] = {{0, "a0"}, {61, "az"}, {62, "b10"}, {3843, "bzz"}, {3844, "c100"},
                                                      {238327, "czzz"}};
  for (const auto& [n, want] : keys) EXPECT_EQ(order_index(n), want) << n;
  // Keys must sort as plain strings in element order. The step of 97 samples neighbouring pairs up
  // to 62³, the end of the three-digit keys.
  for (std::size_t n = 1; n < 238328; n += 97) EXPECT_LT(order_index(n - 1), order_index(n));
  list.assign_index_keys();
  EXPECT_EQ(list.elements[3].find("index")->as_string(), "a3");
  EXPECT_EQ(member_names(list.elements[0].as_object()).back(), "index");
}

TEST(CanvasScene, WordHelpers) {
  EXPECT_EQ(element_id("shape:abc"), "abc");
  // Only the first colon separates the prefix, so later ones stay in the id.
  EXPECT_EQ(element_id("shape:a:b"), "a:b");
  EXPECT_EQ(element_id("plain"), "plain");
  EXPECT_EQ(colour_pair("blue").stroke, "#1971c2");
  EXPECT_EQ(colour_pair("blue").background, "#a5d8ff");
  EXPECT_EQ(colour_pair("Blue").stroke, "#1e1e1e");
  EXPECT_EQ(colour_pair("black").background, "#e9ecef");
  // Dividing out the scale shows the base sizes: 54/1.5 is 36 for xl and 40/2 is 20 for xs. The m
  // case shows the rounding, as 0.625×20 is 12.5 and becomes 13.
  const std::tuple<const char*, double, double> sizes[] = {
      {"xl", 1.5, 54}, {"s", 1, 16}, {"xs", 2, 40}, {"l", 1, 28}, {"m", 0.625, 13}};
  for (const auto& [word, scale, want] : sizes) EXPECT_EQ(font_size(word, scale), want) << word;
  for (auto [word, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"start", "left"}, {"start-legacy", "left"}, {"end", "right"}, {"end-legacy", "right"}, {"middle", "center"},
           {"justify", "center"}})
    EXPECT_EQ(text_align(word), want);
}

TEST(CanvasScene, MeasureAndWrap) {
  const std::tuple<const char*, double, double> boxes[] = {
      {"", 12, 25}, {"abcdefghij", 110, 25}, {"ab\n", 22, 50}, {"\xc3\xa9\xc3\xa9", 22, 25}, {"a\nlonger", 66, 50}};
  for (const auto& [text, w, h] : boxes) {
    EXPECT_DOUBLE_EQ(measure_text(text, 20).first, w) << text;
    EXPECT_DOUBLE_EQ(measure_text(text, 20).second, h) << text;
  }

  struct Case {
    const char* text;
    double size, width;
    const char* want;
  };
  // A width of 100 at size 20 holds floor(100/11) = 9 characters, so "aaa bbb" fits and adding "
  // ccc" would make 11. A width of 8 holds none, and each word then takes its own line. Existing
  // newlines and double spaces survive, and size 0 must not upset the division.
  const Case cases[] = {
      {"abcdefghijkl ab", 20, 5 * 11, "abcdefghijkl\nab"},
      {"aaa bbb ccc ddd", 20, 100, "aaa bbb\nccc ddd"},
      {"one two", 20, 8, "one\ntwo"},
      {"a\n\nb\n", 20, 100, "a\n\nb\n"},
      {"a  b", 20, 1000, "a  b"},
      {"x", 0, 10, "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_text(c.text, c.size, c.width), c.want) << c.text;
}

TEST(CanvasScene, RichTextFlattens) {
  const auto doc = parse_scene_test(R"({"type":"doc","content":[
    {"type":"paragraph","content":[{"type":"text","text":"Plan"}]},
    {"type":"bulletList","content":[
      {"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"one"}]}]},
      {"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"two"},{"type":"hardBreak"}]}]}]}]})");
  std::string out;
  rich_text_plain(out, doc);
  // The hard break and the end of its paragraph together leave one newline after "two", not two.
  EXPECT_EQ(out, "Plan\n\u2022 one\n\u2022 two\n");
  // Rich text wins over the plain text member, and the trailing newline is dropped.
  EXPECT_EQ(shape_text(parse_scene_test(R"({"richText":)" + json::write(doc) + R"(,"text":"no"})")),
            "Plan\n\u2022 one\n\u2022 two");
  EXPECT_EQ(shape_text(parse_scene_test(R"({"text":"plain"})")), "plain");
  EXPECT_EQ(shape_text(parse_scene_test(R"({"text":3})")), "");
  EXPECT_EQ(shape_text(json::Value()), "");
}

TEST(CanvasScene, Arrowheads) {
  const auto props = parse_scene_test(
      R"({"arrowheadStart":"pipe","arrowheadEnd":"weird","a":"none","b":"dot","c":"triangle","d":3,"e":"bar"})");
  // "pipe" is renamed to bar, and an unknown word still draws an arrow. The word none, a value
  // that is no string and a missing key all give null, meaning no head.
  const std::pair<const char*, const char*> cases[] = {{"arrowheadStart", "\"bar\""}, {"arrowheadEnd", "\"arrow\""},
                                                       {"a", "null"},           {"b", "\"dot\""},
                                                       {"c", "\"triangle\""},   {"d", "null"},
                                                       {"e", "\"bar\""},        {"missing", "null"}};
  for (const auto& [key, want] : cases) EXPECT_EQ(json::write(arrowhead(props, key)), want) << key;
  EXPECT_TRUE(arrowhead(json::Value("x"), "arrowheadEnd").is_null());
}

TEST(CanvasScene, BorderPoints) {
  struct Case {
    Rect box;
    Point from, toward, want;
  };
  // The ray from (50,25) to (250,25) leaves the box at x = 100 and ends 4 further out, at 104. A
  // target inside the box, or closer than 1e-6, gives the starting point back.
  const Case cases[] = {
      {{0, 0, 100, 50}, {50, 25}, {250, 25}, {104, 25}},
      {{0, 0, 100, 50}, {50, 25}, {50, 225}, {50, 54}},
      {{0, 0, 100, 50}, {50, 25}, {60, 30}, {50, 25}},
      {{0, 0, 100, 50}, {50, 25}, {50, 25.0000001}, {50, 25}},
      {{0, 0, 100, 50}, {50, 25}, {50, -100}, {50, -4}},
      {{200, -25, 50, 50}, {225, 0}, {0, 0}, {196, 0}},
  };
  for (const auto& c : cases) {
    const Point p = border_point(c.box, c.from, c.toward);
    EXPECT_NEAR(p.x, c.want.x, 1e-9);
    EXPECT_NEAR(p.y, c.want.y, 1e-9);
    // Each case starts at the centre of its box, where both functions must agree to the last bit.
    const Point q = rect_edge_point(c.box, c.from, c.toward);
    EXPECT_EQ(p.x, q.x);
    EXPECT_EQ(p.y, q.y);
  }
}

TEST(CanvasScene, PointReaders) {
  const auto kp = line_point(parse_scene_test(R"({"index":"a2","x":1.5,"y":"no"})"));
  EXPECT_EQ(kp.key, "a2");
  EXPECT_EQ(kp.x, 1.5);
  EXPECT_EQ(kp.y, 0);
  EXPECT_EQ(line_point(json::Value(4)).key, "a0");
  EXPECT_EQ(element_anchor(parse_scene_test(R"({"index":5,"x":2})")).key, "a0");
  EXPECT_EQ(element_anchor(parse_scene_test(R"({"index":5,"x":2})")).x, 2);
  // Each coordinate is shift + p − position: 100+10−90 = 20 and 100+5−95 = 10.
  EXPECT_EQ(json::write(line_point(Point{10, 5}, Point{100, 100}, Point{90, 95})), "[20.0,10.0]");
  EXPECT_EQ(json::write(path_point(Point{3, 4}, Point{1, 1})), "[2.0,3.0]");
  EXPECT_EQ(json::write(path_point(Point{std::numeric_limits<double>::infinity(), 4}, Point{1, 1})), "[null,3.0]");

  const auto segs = parse_scene_test(R"([{"points":[{"x":1,"y":2},7,{"y":3}]},{"nope":1},5,{"points":[{"x":9,"y":9}]}])");
  const auto pts = draw_points(segs);
  // The stray 7 inside a points list still counts, as (0,0), which keeps the later points at their
  // places; segments without a points list add nothing.
  ASSERT_EQ(pts.size(), 4u);
  EXPECT_EQ(pts[1].x, 0);
  EXPECT_EQ(pts[2].y, 3);
  EXPECT_EQ(pts[3].x, 9);
  EXPECT_TRUE(draw_points(json::Value("x")).empty());

  EXPECT_TRUE(point_pairs(parse_scene_test(R"([{"id":"a"},{"points":{}}])")).empty());
  EXPECT_EQ(point_pairs(parse_scene_test(R"([{"points":[{"x":1},[2]]},3,{"points":[{"x":4,"y":5}]}])")).size(), 3u);
}

TEST(CanvasScene, ChildRectsOfAGroup) {
  const std::vector<std::string> ids{"a", "b", "c", "d"};
  const std::vector<std::string> parents{"g", "page", "g", "g"};
  // Shape d belongs to the group but has no rectangle here, so it is left out. The result follows
  // the order of the ids, not that of the unordered map.
  const std::unordered_map<std::string, Rect> rects{{"a", {1, 1, 2, 2}}, {"b", {5, 5, 1, 1}}, {"c", {9, 9, 1, 1}}};
  EXPECT_TRUE(parent_is(parents, "g", 0));
  EXPECT_FALSE(parent_is(parents, "g", 1));
  const auto r = child_rects(ids, parents, "g", rects);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].x, 1);
  EXPECT_EQ(r[1].x, 9);
  EXPECT_TRUE(child_rects(ids, parents, "nobody", rects).empty());
}

TEST(CanvasScene, SceneTestAndTexts) {
  EXPECT_TRUE(is_excalidraw_scene(parse_scene_test(R"({"type":"excalidraw","elements":[]})")));
  EXPECT_FALSE(is_excalidraw_scene(parse_scene_test(R"({"type":"excalidraw","elements":{}})")));
  EXPECT_FALSE(is_excalidraw_scene(parse_scene_test(R"({"type":"Excalidraw","elements":[]})")));
  EXPECT_FALSE(is_excalidraw_scene(json::Value("excalidraw")));
  const auto scene = parse_scene_test(R"({"type":"excalidraw","elements":[
    {"type":"frame","name":" Roadmap "},
    {"type":"text","text":"shown","originalText":" original "},
    {"type":"text","text":"gone","isDeleted":true},
    {"type":"text","text":"   "},
    {"type":"frame","name":7},
    "junk",
    {"type":"text","text":"second"}]})");
  // The original text is preferred to the displayed one. Deleted and blank texts and the numeric
  // frame name drop out, and the frame's name comes last although its element comes first.
  EXPECT_EQ(scene_texts(scene), (std::vector<std::string>{"original", "second", "Roadmap"}));
  EXPECT_TRUE(scene_texts(json::Value(1)).empty());
}

}  // namespace
}  // namespace rez::canvas_scene
