/*
 * Turns a JSON document holding a "store" of page, shape, binding and asset records into a scene
 * of drawable elements. build_scene makes a Converter, whose constructor sorts the records into
 * members and whose run does the rest in a fixed order. Parent chains give positions and pages,
 * positions give bounds, and bounds give a side-by-side page layout. Only then are elements
 * emitted in stacking order, with arrows last because they attach to elements already in the list.
 * Shapes that cannot be expressed are tallied by type rather than failing the conversion.
 */
#include "ui/canvas_scene/convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <unordered_map>

#include "base/text/text.hpp"

namespace rez::canvas_scene {

namespace {

// Limit on how many parent links are followed upwards. It makes the walks in place and z_order
// finish even when parent ids form a loop.
constexpr int kMaxParents = 64;

struct PageRecord {
  std::string index = "a1";
  std::string id;
  std::string name = "Page";
};

// Where a shape sits once its parent chain is resolved: x and y are the sum of its own and its
// ancestors' offsets, before any page shift. page is the id at which the chain ended, frame is the
// nearest enclosing frame, and groups run from innermost to outermost.
struct Placement {
  std::string page;
  std::optional<std::string> frame;
  double x = 0, y = 0;
  std::vector<std::string> groups;
};

// A frame drawn around a whole page. Its id is the raw page id, which frame_of returns as well, so
// the two must stay the same string.
struct PageFrame {
  std::string id, name;
  Rect rect;
};

enum class Outline { Rectangle, Ellipse, Diamond };

// One attached end of an arrow. target already includes the page shift, and anchor is the point
// aimed at inside it. A precise end keeps its anchor as the arrow tip, while any other end is
// moved to the outline by snap.
struct EndBinding {
  std::string element;
  Rect target;
  Point anchor;
  bool precise = false;
  Outline outline = Outline::Rectangle;
};

double num_or_convert(const json::Value& v, std::string_view key, double fallback) {
  return number_at(v, key).value_or(fallback);
}

std::string str_or_convert(const json::Value& v, std::string_view key, std::string_view fallback) {
  const std::string* s = string_at(v, key);
  return s ? *s : std::string(fallback);
}

ShapeRecord read_shape_convert(const json::Value& r) {
  ShapeRecord s;
  s.id = str_or_convert(r, "id", "");
  s.type = str_or_convert(r, "type", "");
  s.parent_id = str_or_convert(r, "parentId", "");
  s.index = str_or_convert(r, "index", "a0");
  s.props_at = r.find("props");
  s.x = num_or_convert(r, "x", 0);
  s.y = num_or_convert(r, "y", 0);
  s.rotation = num_or_convert(r, "rotation", 0);
  s.opacity = num_or_convert(r, "opacity", 1);
  // A value that is not a boolean leaves the record's own default in place.
  if (const json::Value* l = r.find("isLocked"); l && l->is_bool()) s.locked = l->as_bool();
  return s;
}

bool is_blank_convert(std::string_view t) { return text::trim(t).empty(); }

// Reduces a geo name to the three outlines the scene can draw. The result picks the element type
// and also the edge that arrows stop at, so both stay in step. A "hexagon" becomes a diamond, and
// an unknown name becomes a rectangle.
Outline outline_of_geo(std::string_view geo) {
  if (geo == "ellipse" || geo == "oval" || geo == "cloud") return Outline::Ellipse;
  if (geo == "diamond" || geo == "rhombus" || geo == "rhombus-2" || geo == "hexagon" || geo == "octagon" ||
      geo == "triangle" || geo == "pentagon" || geo == "star")
    return Outline::Diamond;
  return Outline::Rectangle;
}

std::string_view element_type_of(Outline o) {
  return o == Outline::Ellipse ? "ellipse" : o == Outline::Diamond ? "diamond" : "rectangle";
}

json::Value point_array(const std::vector<json::Value>& pts) { return json::Value(json::Array(pts)); }

// Extents of a point list: (minX, minY, maxX, maxY).
Rect extents_convert(const std::vector<Point>& pts) {
  // Reads pts[0], so the list must not be empty. The Rect returned holds the low corner plus width
  // and height: (-20, 0) and (30, 10) give {-20, 0, 50, 10}.
  double minx = pts[0].x, miny = pts[0].y, maxx = minx, maxy = miny;
  for (const auto& p : pts) {
    minx = std::min(minx, p.x);
    miny = std::min(miny, p.y);
    maxx = std::max(maxx, p.x);
    maxy = std::max(maxy, p.y);
  }
  return {minx, miny, maxx - minx, maxy - miny};
}

json::Value rounded(int type) { return json::Value(json::Object{{"type", json::Value(type)}}); }

json::Value one_key(std::string_view key, json::Value v) {
  json::Object o;
  o.push_back(std::string(key), std::move(v));
  return json::Value(std::move(o));
}

// Holds the state of a single conversion. Shape records, bindings_ and assets_ keep pointers into
// the document, so it has to outlive this object. run moves the results out of the members and is
// therefore meant to be called once.
class Converter {
 public:
  Converter(const json::Value& doc, std::int64_t ts) : ts_(ts) {
    list_.updated = ts;
    read_store(doc);
  }

  // Each stage reads what the one before it stored: by_id_ serves place, placements_ serve
  // bounds_of, and both serve layout_pages, which shifts bounds_ before anything is emitted.
  // Reordering these calls would look up missing entries or emit unshifted positions.
  SceneConversion run() {
    // Indexes are compared as plain strings. The id and then the name break ties, so the page
    // order does not depend on the order of records in the store.
    std::sort(pages_.begin(), pages_.end(), [](const PageRecord& a, const PageRecord& b) {
      if (a.index != b.index) return a.index < b.index;
      if (a.id != b.id) return a.id < b.id;
      return a.name < b.name;
    });
    // When two shapes share an id, the later one wins here, and its bounds win in bounds_ as well.
    for (std::size_t i = 0; i < shapes_.size(); ++i) by_id_[shapes_[i].id] = i;
    placements_.reserve(shapes_.size());
    for (const auto& s : shapes_) placements_.push_back(place(s));
    for (std::size_t i = 0; i < shapes_.size(); ++i) bounds_[shapes_[i].id] = bounds_of(shapes_[i], placements_[i]);
    layout_pages();
    // Page frames go in ahead of all shapes. The rezPage mark tells them apart from frames that
    // were shapes in the document, which are emitted without it.
    for (const auto& f : frames_) {
      json::Object e = base_element(list_, f.id, "frame", f.rect, nullptr);
      e.push_back("name", json::Value(f.name));
      set_base(e, Base::StrokeColor, json::Value("#bbb"));
      e.push_back("customData", one_key("rezPage", json::Value(true)));
      list_.push(json::Value(std::move(e)));
    }
    // A shape yields at most two elements, itself and its label, hence the factor of two.
    list_.elements.reserve(frames_.size() + shapes_.size() * 2);
    list_.positions.reserve(frames_.size() + shapes_.size() * 2);
    std::vector<std::size_t> order = z_order();
    std::vector<std::size_t> arrows;
    for (std::size_t i : order) {
      // Arrows are held back until all other shapes are in the list, because emit_arrow only binds
      // to a target whose element already has a position there. They keep their relative order but
      // end up after everything else.
      if (shapes_[i].type == "arrow") {
        arrows.push_back(i);
        continue;
      }
      const std::size_t before = list_.elements.size();
      emit_shape(i);
      // Groups, blank texts and left-out shapes add nothing, so there is no element to assign a
      // frame or groups to.
      if (list_.elements.size() != before) place_in_frame(i);
    }
    for (std::size_t i : arrows) emit_arrow(i);
    // Runs after the last push, when the order of the elements is final.
    list_.assign_index_keys();

    SceneConversion out;
    out.shapes = shapes_.size();
    // The count has to be taken before the elements are moved into the scene below.
    out.elements = list_.elements.size();
    out.bound_arrows = bound_arrows_;
    out.left_out = std::move(left_out_);
    out.scene = empty_scene();
    json::Object& scene = out.scene.as_object();
    // The first page gets no frame from layout_pages, so its name is kept as the name of the
    // scene.
    scene.find("appState")->as_object().set("name", json::Value(pages_.empty() ? "Page 1" : pages_.front().name));
    scene.set("elements", json::Value(std::move(list_.elements)));
    scene.set("files", json::Value(std::move(files_)));
    return out;
  }

 private:
  // Sorts the store's records by typeName. A document without a "store" object leaves all members
  // empty, which run turns into an empty scene, and records that are not objects or lack a
  // typeName are passed over.
  void read_store(const json::Value& doc) {
    const json::Value* store = doc.is_object() ? doc.find("store") : nullptr;
    const json::Object* records = store ? store->get_object() : nullptr;
    if (!records) return;
    for (const auto& [key, r] : *records) {
      if (!r.is_object()) continue;
      const std::string* tn = string_at(r, "typeName");
      if (!tn) continue;
      if (*tn == "shape") {
        shapes_.push_back(read_shape_convert(r));
      } else if (*tn == "page") {
        pages_.push_back(PageRecord{str_or_convert(r, "index", "a1"), str_or_convert(r, "id", ""),
                                    str_or_convert(r, "name", "Page")});
      } else if (*tn == "binding") {
        // Only bindings of type "arrow" that name a fromId are kept, grouped under that id so
        // emit_arrow can find them by the arrow's own id.
        const std::string* type = string_at(r, "type");
        if (type && *type == "arrow")
          if (const std::string* from = string_at(r, "fromId")) bindings_[*from].push_back(&r);
      } else if (*tn == "asset") {
        if (const std::string* id = string_at(r, "id")) assets_[*id] = &r;
      }
    }
  }

  const ShapeRecord* shape_named(const std::string& id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &shapes_[it->second];
  }

  // Climbs from parent to parent, adding each ancestor's offset, until an id names no shape; that
  // last id is taken as the page. A shape at (5, 5) in a frame at (100, 50) on page P gives x 105,
  // y 55, page P. by_id_ must be filled first.
  Placement place(const ShapeRecord& s) const {
    Placement p;
    p.x = s.x;
    p.y = s.y;
    std::string parent = s.parent_id;
    int steps = 0;
    for (const ShapeRecord* up = shape_named(parent); up; up = shape_named(parent)) {
      // One more ancestor than the limit means a loop or an extreme depth. The page is left empty,
      // since the id reached is a shape and not a page.
      if (steps == kMaxParents) {
        parent.clear();
        break;
      }
      p.x += up->x;
      p.y += up->y;
      // The climb starts at the shape, so the first frame met is the innermost one and later ones
      // are ignored.
      if (up->type == "frame" && !p.frame) p.frame = element_id(up->id);
      if (up->type == "group") p.groups.push_back(element_id(up->id));
      parent = up->parent_id;
      ++steps;
    }
    p.page = std::move(parent);
    return p;
  }

  // Gives the box before the page shift. Boxes of arrows and lines come from their points, notes
  // from a 200-unit square, texts from measuring, and the rest from w and h. A note with scale 1.5
  // and growY 20 is 300 by 320.
  static Rect bounds_of(const ShapeRecord& s, const Placement& p) {
    const json::Value& props = s.props();
    if (s.type == "arrow" || s.type == "line") {
      std::vector<Point> pts = shape_points(s);
      // Adding the shape's own origin keeps the list from being empty for extents_convert. It also
      // fixes the low corner at min(0, points), which emit_line and emit_arrow subtract again to
      // recover the origin.
      pts.push_back({0, 0});
      const Rect e = extents_convert(pts);
      return {p.x + e.x, p.y + e.y, e.width, e.height};
    }
    double w = 0, h = 0;
    if (s.type == "note") {
      const double scale = num_or_convert(props, "scale", 1);
      w = 200 * scale;
      h = 200 * scale + num_or_convert(props, "growY", 0);
    } else if (s.type == "text") {
      const double size = font_size(str_or_convert(props, "size", "m"), num_or_convert(props, "scale", 1));
      std::tie(w, h) = measure_text(shape_text(props), size);
      const json::Value* auto_size = props.is_object() ? props.find("autoSize") : nullptr;
      // With autoSize switched off, the stored width replaces the measured one. The height stays
      // that of the unwrapped text, and emit_text measures it again after wrapping.
      if (auto_size && auto_size->is_bool() && !auto_size->as_bool())
        if (auto pw = number_at(props, "w")) w = *pw;
    } else {
      w = num_or_convert(props, "w", 0);
      h = num_or_convert(props, "h", 0) + num_or_convert(props, "growY", 0);
    }
    // The input turns a shape about its top-left corner, while the box returned is the unrotated
    // one around the same centre. The centre is the rotated half-size, and subtracting half the
    // size gives the corner. For 100 by 50 at a quarter turn the centre is (-25, 50) from the
    // origin, so the box starts at (-75, 25).
    const double r = s.rotation;
    if (std::abs(r) > 1e-9)
      return {p.x + (w * std::cos(r)) / 2 - (h * std::sin(r)) / 2 - w / 2,
              p.y + (h * std::cos(r)) / 2 + (w * std::sin(r)) / 2 - h / 2, w, h};
    return {p.x, p.y, w, h};
  }

  // Lays pages out from left to right. The first stays where it is without a frame, and each later
  // one is moved to the right of the previous page and framed. The shift is horizontal only, so
  // pages keep their own y values.
  void layout_pages() {
    double previous_right = 0;
    bool first = true;
    for (const auto& page : pages_) {
      bool any = false;
      double minx = 0, miny = 0, maxx = 0, maxy = 0;
      for (std::size_t i = 0; i < shapes_.size(); ++i) {
        if (placements_[i].page != page.id) continue;
        const Rect& b = bounds_.at(shapes_[i].id);
        if (!any) {
          minx = b.x, miny = b.y, maxx = b.x + b.width, maxy = b.y + b.height;
          any = true;
        } else {
          minx = std::min(minx, b.x), miny = std::min(miny, b.y);
          maxx = std::max(maxx, b.x + b.width), maxy = std::max(maxy, b.y + b.height);
        }
      }
      // An empty page still takes up 400 by 300, so it gets a visible frame and later pages have a
      // right edge to start from.
      if (!any) minx = 0, miny = 0, maxx = 400, maxy = 300;
      if (first) {
        offsets_[page.id] = 0;
        previous_right = maxx;
        first = false;
        continue;
      }
      // The frame starts 200 past the previous right edge, and the content 40 further in, with the
      // same margin on all sides. If the last edge is 500 and the content spans 100 to 300, the
      // offset is 640: content lands at 740 to 940, the frame spans 700 to 980, and the next page
      // continues from 980.
      offsets_[page.id] = previous_right + 240 - minx;
      PageFrame f{page.id, page.name, {previous_right + 200, miny - 40, maxx - minx + 80, maxy - miny + 80}};
      previous_right = f.rect.x + f.rect.width;
      framed_pages_.emplace(page.id, frames_.size());
      frames_.push_back(std::move(f));
    }
    if (pages_.empty()) offsets_[""] = 0;
    // Walks by_id_ rather than shapes_ so that each id is shifted exactly once, even when several
    // shapes share it. Shapes whose page has no offset stay where they are.
    for (const auto& [id, at] : by_id_) {
      auto off = offsets_.find(placements_[at].page);
      if (off != offsets_.end()) bounds_[id].x += off->second;
    }
  }

  // Builds a key per shape from its page position, its ancestors' indexes from the outside in, and
  // its own index, then sorts by key. A frame "a2" with a child "a1" gives [000000, a2] and
  // [000000, a2, a1]: the parent is a prefix, so it comes first, and the child still precedes a
  // sibling "a3" of the frame.
  std::vector<std::size_t> z_order() const {
    std::unordered_map<std::string, std::size_t> page_pos;
    // Counting down lets the earliest position win when pages share an id.
    for (std::size_t i = pages_.size(); i-- > 0;) page_pos[pages_[i].id] = i;
    std::vector<std::vector<std::string>> keys(shapes_.size());
    for (std::size_t i = 0; i < shapes_.size(); ++i) {
      auto& k = keys[i];
      auto pp = page_pos.find(placements_[i].page);
      char buf[32];
      // Zero padding makes string order equal to number order, so page 10 follows page 2, as long
      // as there are no more than a million pages. Shapes without a known page are sorted with the
      // first one.
      std::snprintf(buf, sizeof buf, "%06zu", pp == page_pos.end() ? std::size_t{0} : pp->second);
      std::vector<std::string> ancestors;
      std::string parent = shapes_[i].parent_id;
      for (const ShapeRecord* up = shape_named(parent); up && ancestors.size() < kMaxParents;
           up = shape_named(parent)) {
        ancestors.push_back(up->index);
        parent = up->parent_id;
      }
      k.reserve(ancestors.size() + 2);
      k.emplace_back(buf);
      // The ancestors were gathered from the inside out, so they are inserted in reverse.
      k.insert(k.end(), ancestors.rbegin(), ancestors.rend());
      k.push_back(shapes_[i].index);
    }
    std::vector<std::size_t> order(shapes_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // A stable sort keeps shapes with identical keys in store order.
    std::stable_sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) {
      return std::lexicographical_compare(keys[a].begin(), keys[a].end(), keys[b].begin(), keys[b].end());
    });
    return order;
  }

  bool page_framed(const std::string& page) const { return framed_pages_.contains(page); }

  // An element has a single frame id, so on a framed page the page's frame takes precedence over
  // the shape's own. This pairs with emit_shape, which draws frames on such pages as plain
  // rectangles.
  json::Value frame_of(std::size_t i) const {
    const Placement& p = placements_[i];
    if (!frames_.empty() && page_framed(p.page)) return json::Value(p.page);
    if (p.frame) return json::Value(*p.frame);
    return json::Value(nullptr);
  }

  json::Value groups_of(std::size_t i) const {
    json::Array a;
    for (const auto& g : placements_[i].groups) a.push_back(json::Value(g));
    return json::Value(std::move(a));
  }

  // Applies frame and groups to the shape's element and to its label, which is found by the
  // "-label" suffix that add_label uses. Either may be absent and is then skipped.
  void place_in_frame(std::size_t i) {
    const std::string id = element_id(shapes_[i].id);
    for (const std::string& eid : {id, id + "-label"}) {
      json::Object* e = list_.find(eid);
      if (!e) continue;
      set_base(*e, Base::FrameId, frame_of(i));
      set_base(*e, Base::GroupIds, groups_of(i));
    }
  }

  void count_left_out(const std::string& type) { ++left_out_[type]; }

  // Adds a text element placed inside the rectangle c and ties it to the container. Callers push
  // the container first. Blank text adds nothing, so callers need not check for it.
  void add_label(std::string_view container, std::string_view text, Rect c, const json::Value& props,
                 std::string_view default_colour) {
    if (is_blank_convert(text)) return;
    const double size = font_size(str_or_convert(props, "size", "m"), num_or_convert(props, "scale", 1));
    const std::int64_t family = str_or_convert(props, "font", "") == "mono" ? 8 : 6;
    // Leaves 5 units on either side, but never wraps to less than one font size, which also covers
    // containers narrower than 10.
    const double max_width = std::max(c.width - 10, size);
    const std::string wrapped = wrap_text(text, size, max_width);
    const auto [mw, mh] = measure_text(wrapped, size);
    const std::string valign = str_or_convert(props, "verticalAlign", "");
    std::string_view vword = "middle";
    double y = c.y + (c.height - mh) / 2;
    if (valign == "start") {
      vword = "top";
      y = c.y + 5;
    } else if (valign == "end") {
      vword = "bottom";
      y = c.y + c.height - mh - 5;
    }
    // The text box is centred horizontally whatever the alignment: in a container 200 wide, text
    // measuring 120 starts 40 in. Alignment only reaches the element as a property.
    const double width = std::min(mw, max_width);
    const Rect r{c.x + (c.width - width) / 2, y, width, mh};
    const std::string id = std::string(container) + "-label";
    json::Object e = text_element(list_, id, wrapped, r, size, family,
                                  text_align(str_or_convert(props, "align", "middle")), vword, container, true);
    // Keeps the text as it was before line breaks were inserted by wrapping.
    e.set("originalText", json::Value(text));
    if (props.is_object() && props.find("labelColor")) {
      // A labelColor that is present but not a string still goes through colour_pair, under a
      // placeholder name. default_colour applies only when the key is absent.
      const std::string* lc = string_at(props, "labelColor");
      set_base(e, Base::StrokeColor, json::Value(colour_pair(lc ? std::string_view(*lc) : std::string_view("\x01")).stroke));
    } else {
      set_base(e, Base::StrokeColor, json::Value(default_colour));
    }
    list_.push(json::Value(std::move(e)));
    list_.bind(container, "text", id);
  }

  static void link_from_url(json::Object& e, const json::Value& props) {
    const std::string* url = string_at(props, "url");
    if (url && !url->empty()) set_base(e, Base::Link, json::Value(*url));
  }

  // Emits one shape other than an arrow, using its shifted bounds. Frame and groups are not set
  // here; run calls place_in_frame afterwards.
  void emit_shape(std::size_t i) {
    const ShapeRecord& s = shapes_[i];
    const json::Value& props = s.props();
    const std::string id = element_id(s.id);
    const Rect b = bounds_.at(s.id);
    const std::string colour = str_or_convert(props, "color", "black");
    const ColourPair pair = colour_pair(colour);
    if (s.type == "geo") {
      const std::string geo = str_or_convert(props, "geo", "rectangle");
      const std::string_view type = element_type_of(outline_of_geo(geo));
      json::Object e = base_element(list_, id, type, b, &s);
      const std::string fill = str_or_convert(props, "fill", "none");
      if (fill != "none") {
        set_base(e, Base::BackgroundColor, json::Value(pair.background));
        set_base(e, Base::FillStyle, json::Value(fill == "pattern" ? "hachure" : "solid"));
      }
      // Keeps the geo name where the drawn outline alone would lose it: a "star" is drawn as a
      // diamond and marked "star". Ellipses and plain rectangles carry no mark.
      if (type != "ellipse" && geo != "rectangle") e.push_back("customData", one_key("rezGeo", json::Value(geo)));
      if (type == "rectangle") set_base(e, Base::Roundness, rounded(3));
      link_from_url(e, props);
      list_.push(json::Value(std::move(e)));
      add_label(id, shape_text(props), b, props, pair.stroke);
    } else if (s.type == "note") {
      json::Object e = base_element(list_, id, "rectangle", b, &s);
      e.push_back("customData", one_key("rezKind", json::Value("note")));
      // Only a note that names "black" outright gets this yellow. A note without a colour takes
      // the black pair's background instead.
      const std::string* c = string_at(props, "color");
      set_base(e, Base::BackgroundColor, json::Value(c && *c == "black" ? std::string_view("#ffec99") : pair.background));
      set_base(e, Base::StrokeColor, json::Value("transparent"));
      set_base(e, Base::Roundness, rounded(3));
      link_from_url(e, props);
      list_.push(json::Value(std::move(e)));
      add_label(id, shape_text(props), b, props, pair.stroke);
    } else if (s.type == "text") {
      emit_text(s, id, b, pair);
    } else if (s.type == "line") {
      emit_line(s, id, b);
    } else if (s.type == "draw" || s.type == "highlight") {
      emit_draw(s, id, b);
    } else if (s.type == "image") {
      emit_image(s, id, b);
    } else if (s.type == "bookmark" || s.type == "embed") {
      const std::string url = str_or_convert(props, "url", "");
      // Enlarges small cards to at least 300 by 80 so the address used as the label has room.
      const Rect r{b.x, b.y, std::max(b.width, 300.0), std::max(b.height, 80.0)};
      json::Object e = base_element(list_, id, "rectangle", r, &s);
      set_base(e, Base::Roundness, rounded(3));
      e.push_back("customData", one_key("rezKind", json::Value("bookmark")));
      if (!url.empty()) set_base(e, Base::Link, json::Value(url));
      list_.push(json::Value(std::move(e)));
      add_label(id, url, r, json::Value(json::Object{{"size", json::Value("s")}, {"align", json::Value("start")}}),
                pair.stroke);
    } else if (s.type == "frame") {
      const std::string name = str_or_convert(props, "name", "");
      // A real frame is used only if the page has none of its own. Otherwise the elements inside
      // belong to the page's frame, and this one becomes a dashed rectangle with its name as a
      // label at the top.
      if (!page_framed(placements_[i].page)) {
        json::Object e = base_element(list_, id, "frame", b, &s);
        e.push_back("name", json::Value(name));
        set_base(e, Base::StrokeColor, json::Value("#bbb"));
        list_.push(json::Value(std::move(e)));
      } else {
        json::Object e = base_element(list_, id, "rectangle", b, &s);
        set_base(e, Base::StrokeColor, json::Value("#868e96"));
        set_base(e, Base::StrokeStyle, json::Value("dashed"));
        e.push_back("customData", one_key("tldrawFrame", json::Value(true)));
        list_.push(json::Value(std::move(e)));
        add_label(id, name,
                  b,
                  json::Value(json::Object{{"size", json::Value("s")},
                                           {"align", json::Value("start")},
                                           {"verticalAlign", json::Value("start")}}),
                  "#868e96");
      }
    } else if (s.type != "group") {
      // Groups are not counted as left out, since they survive as group ids on their members.
      count_left_out(s.type);
    }
  }

  void emit_text(const ShapeRecord& s, const std::string& id, Rect b, ColourPair pair) {
    const json::Value& props = s.props();
    const std::string text = shape_text(props);
    if (is_blank_convert(text)) return;
    const double size = font_size(str_or_convert(props, "size", "m"), num_or_convert(props, "scale", 1));
    const json::Value* auto_size = props.is_object() ? props.find("autoSize") : nullptr;
    // Only an explicit false makes the width fixed; a missing or non-boolean autoSize leaves the
    // text unwrapped.
    const bool fixed = auto_size && auto_size->is_bool() && !auto_size->as_bool();
    const std::string shown = fixed ? wrap_text(text, size, std::max(b.width, size)) : text;
    // Wrapping can add lines, so the height is measured on the text actually shown and not taken
    // from the bounds.
    const double height = measure_text(shown, size).second;
    const std::int64_t family = str_or_convert(props, "font", "") == "mono" ? 8 : 6;
    json::Object e = text_element(list_, id, shown, {b.x, b.y, b.width, height}, size, family,
                                  text_align(str_or_convert(props, "textAlign", "start")), "top", std::nullopt,
                                  !fixed);
    e.set("originalText", json::Value(text));
    // text_element is not given the shape record, so colour, angle and lock have to be set here.
    set_base(e, Base::StrokeColor, json::Value(pair.stroke));
    set_base(e, Base::Angle, json::Value(s.rotation));
    set_base(e, Base::Locked, json::Value(s.locked));
    list_.push(json::Value(std::move(e)));
  }

  void emit_line(const ShapeRecord& s, const std::string& id, Rect b) {
    const std::vector<Point> pts = shape_points(s);
    if (pts.size() < 2) return count_left_out(s.type);
    double minx = 0, miny = 0;
    for (const auto& p : pts) minx = std::min(minx, p.x), miny = std::min(miny, p.y);
    // Undoes the low corner that bounds_of added, giving the shape's origin with the page shift
    // included. For an origin at 100 and points at x -20 and 30, b.x is 80 and minx is -20, so the
    // shift is 100 and the first point lies at 80.
    const Point shift{b.x - minx, b.y - miny};
    const Point at{shift.x + pts[0].x, shift.y + pts[0].y};
    const Rect e = extents_convert(pts);
    json::Object el = base_element(list_, id, "line", {at.x, at.y, e.width, e.height}, &s, 8);
    std::vector<json::Value> out;
    out.reserve(pts.size());
    for (const auto& p : pts) out.push_back(line_point(p, shift, at));
    el.push_back("points", point_array(out));
    el.push_back("lastCommittedPoint", json::Value(nullptr));
    el.push_back("startBinding", json::Value(nullptr));
    el.push_back("endBinding", json::Value(nullptr));
    el.push_back("startArrowhead", json::Value(nullptr));
    el.push_back("endArrowhead", json::Value(nullptr));
    el.push_back("polygon", json::Value(false));
    list_.push(json::Value(std::move(el)));
  }

  // Emits a freehand stroke positioned at its first point, with the others converted relative to
  // that point. Its size comes from the points, because bounds_of takes the box of such shapes
  // from props. Fewer than two points counts as left out.
  void emit_draw(const ShapeRecord& s, const std::string& id, Rect b) {
    const json::Value* segs = s.props().is_object() ? s.props().find("segments") : nullptr;
    const std::vector<Point> pts = segs ? draw_points(*segs) : std::vector<Point>{};
    if (pts.size() < 2) return count_left_out(s.type);
    const Rect e = extents_convert(pts);
    json::Object el = base_element(list_, id, "freedraw", {b.x + pts[0].x, b.y + pts[0].y, e.width, e.height}, &s);
    std::vector<json::Value> out;
    out.reserve(pts.size());
    for (const auto& p : pts) out.push_back(path_point(p, pts[0]));
    el.push_back("points", point_array(out));
    el.push_back("pressures", json::Value(json::Array{}));
    el.push_back("simulatePressure", json::Value(true));
    el.push_back("lastCommittedPoint", json::Value(nullptr));
    // A highlight is the same stroke made wide and translucent.
    if (s.type == "highlight") {
      set_base(el, Base::Opacity, json::Value(40));
      set_base(el, Base::StrokeWidth, json::Value(4));
    }
    list_.push(json::Value(std::move(el)));
  }

  void emit_image(const ShapeRecord& s, const std::string& id, Rect b) {
    const std::string* asset_id = string_at(s.props(), "assetId");
    auto asset = asset_id ? assets_.find(*asset_id) : assets_.end();
    const json::Value* aprops = asset != assets_.end() ? asset->second->find("props") : nullptr;
    const std::string* src = aprops ? string_at(*aprops, "src") : nullptr;
    // Only images embedded as data URLs can be carried over; a missing asset or any other kind of
    // source is counted as left out.
    if (!src || text::char_count(*src) < 5 || !src->starts_with("data:")) return count_left_out("image");
    char hex[16];
    // The id is derived from the content, so images with the same source share one entry in
    // files_.
    std::snprintf(hex, sizeof hex, "%08x", fnv1a32(*src) & 0x7fffffffu);
    const std::string file_id = std::string("f") + hex;
    const std::string_view rest = std::string_view(*src).substr(5);
    // Takes what lies between "data:" and the first ";" or ",". From "data:image/png;base64,AAAA"
    // this gives "image/png"; without either separator the whole remainder is used.
    const std::string_view mime = rest.substr(0, rest.find_first_of(";,"));
    files_.set(file_id, json::Value(json::Object{{"id", json::Value(file_id)},
                                                 {"mimeType", json::Value(mime)},
                                                 {"dataURL", json::Value(*src)},
                                                 {"created", json::Value(static_cast<long long>(ts_))}}));
    json::Object el = base_element(list_, id, "image", b, &s);
    el.push_back("fileId", json::Value(file_id));
    el.push_back("status", json::Value("saved"));
    el.push_back("scale", json::Value(json::Array{json::Value(1), json::Value(1)}));
    el.push_back("crop", json::Value(nullptr));
    list_.push(json::Value(std::move(el)));
  }

  static Point centre_of(Rect r) { return {r.x + r.width / 2, r.y + r.height / 2}; }

  // Finds where the line from the target's centre to the other end leaves the outline, then goes 4
  // units further. e is the distance in units of the outline, so 1/e is the fraction of the way at
  // which it is crossed. For an ellipse 100 wide and a point 200 to the right, e is 4, which gives
  // 50 + 4 = 54 from the centre.
  static Point snap(const EndBinding& b, Point other) {
    const Point c = centre_of(b.target);
    const double rx = b.target.width / 2, ry = b.target.height / 2;
    const double dx = other.x - c.x, dy = other.y - c.y;
    const double d = std::sqrt(dx * dx + dy * dy);
    // Flat targets and coinciding points would divide by zero below, so the centre is used.
    if (rx < 1e-6 || ry < 1e-6 || d < 1e-6) return c;
    if (b.outline == Outline::Rectangle) return rect_edge_point(b.target, c, other);
    const double e = b.outline == Outline::Ellipse ? std::sqrt((dy / ry) * (dy / ry) + (dx / rx) * (dx / rx))
                                                   : std::abs(dy) / ry + std::abs(dx) / rx;
    // The other end lies inside the outline, so there is no crossing between the two points.
    if (1 / e > 1) return c;
    return {c.x + dx * (1 / e + 4 / d), c.y + dy * (1 / e + 4 / d)};
  }

  json::Value binding_entry(const std::optional<EndBinding>& b) const {
    if (!b) return json::Value(nullptr);
    // The gap equals the 4 units that snap leaves for ellipses and diamonds.
    return json::Value(json::Object{
        {"elementId", json::Value(b->element)}, {"focus", json::Value(0)}, {"gap", json::Value(4.0)}});
  }

  // Works out both ends, first from the arrow's own points and then from its bindings, and emits
  // the arrow with an optional label. It sets frame and groups itself, since run does not call
  // place_in_frame for arrows.
  void emit_arrow(std::size_t i) {
    const ShapeRecord& s = shapes_[i];
    const json::Value& props = s.props();
    const std::string id = element_id(s.id);
    const Rect b = bounds_.at(s.id);
    const std::vector<Point> pts = shape_points(s);
    // shape_points gives exactly two points for an arrow. Taking the minimum with 0 matches the
    // origin that bounds_of added, so b.x - minx is the arrow's origin after the page shift.
    const double minx = std::min({0.0, pts[0].x, pts[1].x}), miny = std::min({0.0, pts[0].y, pts[1].y});
    Point ends[2] = {{b.x - minx + pts[0].x, b.y - miny + pts[0].y}, {b.x - minx + pts[1].x, b.y - miny + pts[1].y}};
    std::optional<EndBinding> bound[2];
    static const std::vector<const json::Value*> kNoBindings;
    const auto found = bindings_.find(s.id);
    for (const json::Value* r : found == bindings_.end() ? kNoBindings : found->second) {
      const std::string* to = string_at(*r, "toId");
      if (!to) continue;
      const ShapeRecord* target = shape_named(*to);
      auto tb = bounds_.find(*to);
      if (!target || tb == bounds_.end()) continue;
      const std::string target_element = element_id(target->id);
      // The target may exist as a shape without having an element, as with a group or a left-out
      // shape. The arrow then keeps its free end.
      if (!list_.positions.contains(target_element)) continue;
      const json::Value* bp = r->find("props");
      const json::Value none;
      const json::Value& bprops = bp && bp->is_object() ? *bp : none;
      // Any terminal other than "end" counts as the start. If several bindings name the same end,
      // the last in store order wins.
      const int end = str_or_convert(bprops, "terminal", "") == "end" ? 1 : 0;
      EndBinding eb;
      eb.element = target_element;
      eb.target = tb->second;
      const json::Value* precise = bprops.is_object() ? bprops.find("isPrecise") : nullptr;
      if (precise && precise->is_bool() && precise->as_bool()) {
        const json::Value* na = bprops.find("normalizedAnchor");
        const json::Value anchor = na ? *na : json::Value();
        // The anchor is a fraction of the target's box, with the middle as default. For a box of
        // 200 by 100 at (10, 20), the fractions 0.25 and 0.5 give (60, 70).
        const double nx = number_at(anchor, "x").value_or(0.5), ny = number_at(anchor, "y").value_or(0.5);
        eb.anchor = {eb.target.x + nx * eb.target.width, eb.target.y + ny * eb.target.height};
        eb.precise = true;
      } else {
        eb.anchor = centre_of(eb.target);
      }
      if (target->type == "geo") eb.outline = outline_of_geo(str_or_convert(target->props(), "geo", "rectangle"));
      ends[end] = eb.anchor;
      bound[end] = std::move(eb);
    }
    for (int end = 0; end < 2; ++end) {
      if (!bound[end] || bound[end]->precise) continue;
      const int other = 1 - end;
      // Aims at the other end's anchor and not at its snapped tip, so the result does not depend
      // on which end is handled first.
      const Point o = bound[other] ? bound[other]->anchor : ends[other];
      ends[end] = snap(*bound[end], o);
    }
    const Point start = ends[0], stop = ends[1];
    json::Array points{json::Value(json::Array{json::Value(0.0), json::Value(0.0)})};
    const double bend = num_or_convert(props, "bend", 0);
    // A bend becomes a middle point, pushed off the halfway point at right angles to the arrow.
    // From (0, 0) to (100, 0) with bend 20 it is (50, -20). Bends of 1 or less count as straight,
    // and the lower limit on len avoids dividing by zero when both ends coincide.
    if (std::abs(bend) > 1) {
      const double hx = (stop.x - start.x) / 2, hy = (stop.y - start.y) / 2;
      const double len = std::max(1.0, std::sqrt(hx * hx + hy * hy));
      points.push_back(json::Value(json::Array{json::Value(hx + hy / len * bend), json::Value(hy - hx / len * bend)}));
    }
    points.push_back(json::Value(json::Array{json::Value(stop.x - start.x), json::Value(stop.y - start.y)}));
    const bool bent = points.size() == 3;
    json::Object e = base_element(list_, id, "arrow",
                                  {start.x, start.y, std::abs(stop.x - start.x), std::abs(stop.y - start.y)}, &s, 9);
    e.push_back("points", json::Value(std::move(points)));
    e.push_back("lastCommittedPoint", json::Value(nullptr));
    set_base(e, Base::Roundness, bent ? rounded(2) : json::Value(nullptr));
    e.push_back("startArrowhead", arrowhead(props, "arrowheadStart"));
    e.push_back("endArrowhead", arrowhead(props, "arrowheadEnd"));
    e.push_back("elbowed", json::Value(false));
    e.push_back("startBinding", binding_entry(bound[0]));
    e.push_back("endBinding", binding_entry(bound[1]));
    json::Object anchors;
    for (int end = 0; end < 2; ++end) {
      const auto& eb = bound[end];
      // Saves precise anchors as fractions of the target, which the binding entry itself does not
      // hold. The negated comparisons reject NaN along with sizes of zero or less, before the
      // division.
      if (!eb || !eb->precise || !(eb->target.width > 0) || !(eb->target.height > 0)) continue;
      anchors.push_back(end == 0 ? "start" : "end",
                        json::Value(json::Object{{"x", json::Value((eb->anchor.x - eb->target.x) / eb->target.width)},
                                                 {"y", json::Value((eb->anchor.y - eb->target.y) / eb->target.height)}}));
    }
    if (!anchors.empty()) e.push_back("customData", one_key("rezAnchors", json::Value(std::move(anchors))));
    set_base(e, Base::FrameId, frame_of(i));
    set_base(e, Base::GroupIds, groups_of(i));
    list_.push(json::Value(std::move(e)));
    for (const auto& eb : bound)
      if (eb) list_.bind(eb->element, "arrow", id);
    // Counts arrows rather than ends, so one bound at both ends adds one.
    if (bound[0] || bound[1]) ++bound_arrows_;

    const std::string text = shape_text(props);
    if (is_blank_convert(text)) return;
    // Arrow labels use 80% of the normal font size and are centred, unwrapped, on the midpoint
    // between the two ends.
    const double size = font_size(str_or_convert(props, "size", "m"), num_or_convert(props, "scale", 1)) * 0.8;
    const auto [w, h] = measure_text(text, size);
    const Rect r{start.x + (stop.x - start.x) / 2 - w / 2, start.y + (stop.y - start.y) / 2 - h / 2, w, h};
    const std::int64_t family = str_or_convert(props, "font", "") == "mono" ? 8 : 6;
    const std::string label = id + "-label";
    list_.push(json::Value(text_element(list_, label, text, r, size, family, "center", "middle", id, true)));
    list_.bind(id, "text", label);
  }

  std::int64_t ts_;
  ElementList list_;
  std::vector<ShapeRecord> shapes_;
  std::vector<PageRecord> pages_;
  // Arrow bindings by their fromId, each list in store order.
  std::unordered_map<std::string, std::vector<const json::Value*>> bindings_;
  std::unordered_map<std::string, const json::Value*> assets_;
  std::unordered_map<std::string, std::size_t> by_id_;
  std::vector<Placement> placements_;
  std::unordered_map<std::string, Rect> bounds_;
  std::unordered_map<std::string, double> offsets_;
  std::unordered_map<std::string, std::size_t> framed_pages_;
  std::vector<PageFrame> frames_;
  json::Object files_;
  std::map<std::string, std::uint64_t> left_out_;
  std::uint64_t bound_arrows_ = 0;
};

}  // namespace

// Returns points relative to the shape's origin. An arrow gives exactly two, with missing ends or
// coordinates read as 0. Any other shape gives the entries of its "points" object, or an empty
// list if there is none, so callers must check the size before indexing.
std::vector<Point> shape_points(const ShapeRecord& shape) {
  const json::Value& props = shape.props();
  auto end_point = [&props](std::string_view key) -> Point {
    const json::Value* v = props.is_object() ? props.find(key) : nullptr;
    if (!v || !v->is_object()) return {};
    return {number_at(*v, "x").value_or(0), number_at(*v, "y").value_or(0)};
  };
  if (shape.type == "arrow") return {end_point("start"), end_point("end")};
  const json::Value* pts = props.is_object() ? props.find("points") : nullptr;
  const json::Object* obj = pts ? pts->get_object() : nullptr;
  if (!obj) return {};
  std::vector<KeyedPoint> keyed;
  keyed.reserve(obj->size());
  for (const auto& [k, v] : *obj) keyed.push_back(line_point(v));
  // The order of entries in the object is not relied on; the key inside each point decides, and
  // equal keys keep their object order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const KeyedPoint& a, const KeyedPoint& b) { return a.key < b.key; });
  std::vector<Point> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back({k.x, k.y});
  return out;
}

// The Converter lives only for this call, so its pointers into document need nothing beyond the
// caller's reference.
SceneConversion build_scene(const json::Value& document, std::int64_t timestamp_ms) {
  return Converter(document, timestamp_ms).run();
}

}  // namespace rez::canvas_scene
