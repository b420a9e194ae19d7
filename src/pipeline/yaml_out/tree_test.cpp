// The tree's text: the layout of each kind inside a mapping and a list.
#include "pipeline/yaml_out/tree.hpp"

#include <gtest/gtest.h>

namespace rez::yaml_out {
namespace {

TEST(YamlTree, EachKindInAMapAndAList) {
  Node doc = Node::map({{"on", Node::map({{"push", Node::map()}})},
                        {"yes", Node::boolean(true)},
                        {"run", Node::block({"set -e", "", "a\nb"})},
                        {"empty", Node::seq({})},
                        {"list", Node::seq({Node::str("0"), Node::boolean(false), Node::map(),
                                            Node::map({{"name", Node::str("x")}, {"with", Node::map({{"k", Node::str("v")}})}}),
                                            Node::seq({Node::str("deep")}), Node::block({"l"})})}});
  // Lands between "on" and "yes", right behind the first entry; '$' and the braces force the
  // quotes.
  doc.add_second("second", Node::str("${{ x }}"));
  // The key "on" stays bare while "yes" is quoted. The block's empty entry becomes a line without
  // blanks, and "a\nb" becomes two indented lines. Empty lists and maps come out as [] and {} on
  // the line of their key or dash.
  EXPECT_EQ(render(doc),
            "on:\n  push: {}\n"
            "second: \"${{ x }}\"\n"
            "\"yes\": true\n"
            "run: |\n  set -e\n\n  a\n  b\n"
            "empty: []\n"
            "list:\n  - \"0\"\n  - false\n  - {}\n  - name: x\n    with:\n      k: v\n  - \"[nested list]\"\n  - |\n    l\n");
  ASSERT_NE(doc.find("run"), nullptr);
  EXPECT_EQ(doc.find("none"), nullptr);
}

}  // namespace
}  // namespace rez::yaml_out
