#pragma once
// The service's own YAML documents as a tree, and their text: two blanks of
// indentation a level, mappings in the order their entries were added, texts
// plain or quoted by `scalar`.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rez::yaml_out {

struct Node {
  enum class Kind { text, flag, block, seq, map };
  Kind kind = Kind::map;
  std::string text;                                  // text
  bool flag = false;                                 // flag
  std::vector<std::string> lines;                    // block: one line per entry
  std::vector<Node> items;                           // seq
  std::vector<std::pair<std::string, Node>> entries; // map, neither sorted nor deduplicated

  static Node str(std::string s);
  static Node boolean(bool b);
  static Node block(std::vector<std::string> lines);
  static Node seq(std::vector<Node> items);
  static Node map(std::vector<std::pair<std::string, Node>> entries = {});

  // A map's entries: at the end, or behind the first one. Nothing for
  // another kind.
  Node& add(std::string key, Node value);
  Node& add_second(std::string key, Node value);
  // A map's first entry of the key; nothing when there is none.
  Node* find(std::string_view key);
  const Node* find(std::string_view key) const;
};

// The text of a document whose top is a map at level 0; every line ends
// with a newline. A literal block's entry holding line breaks gives one
// line each; a list directly inside a list is written "[nested list]".
std::string render(const Node& top);

}  // namespace rez::yaml_out
