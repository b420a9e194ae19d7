/*
 * Builds YAML documents as trees and turns them into text. Callers put nodes together with the
 * factories and add, then render walks the tree from a top map: map_at hands its entries to
 * entry_at, which calls map_at or seq_at one level deeper for nested values. Keys and texts pass
 * through scalar for quoting, apart from the key "on".
 */
#include "pipeline/yaml_out/tree.hpp"

#include "pipeline/yaml_out/yaml_out.hpp"

namespace rez::yaml_out {

Node Node::str(std::string s) {
  Node n;
  n.kind = Kind::text;
  n.text = std::move(s);
  return n;
}

Node Node::boolean(bool b) {
  Node n;
  n.kind = Kind::flag;
  n.flag = b;
  return n;
}

Node Node::block(std::vector<std::string> lines) {
  Node n;
  n.kind = Kind::block;
  n.lines = std::move(lines);
  return n;
}

Node Node::seq(std::vector<Node> items) {
  Node n;
  n.kind = Kind::seq;
  n.items = std::move(items);
  return n;
}

Node Node::map(std::vector<std::pair<std::string, Node>> entries) {
  Node n;
  n.kind = Kind::map;
  n.entries = std::move(entries);
  return n;
}

// Does not look for the key first, so adding one twice writes it twice, and find sees the earlier.
Node& Node::add(std::string key, Node value) {
  if (kind == Kind::map) entries.emplace_back(std::move(key), std::move(value));
  return *this;
}

Node& Node::add_second(std::string key, Node value) {
  if (kind != Kind::map) return *this;
  // begin() + 1 needs at least one entry; in an empty map the new entry becomes the first.
  const auto at = entries.empty() ? entries.end() : entries.begin() + 1;
  entries.insert(at, {std::move(key), std::move(value)});
  return *this;
}

// The pointer goes into entries, so a later add may invalidate it.
Node* Node::find(std::string_view key) {
  for (auto& [k, v] : entries)
    if (k == key) return &v;
  return nullptr;
}

const Node* Node::find(std::string_view key) const {
  for (const auto& [k, v] : entries)
    if (k == key) return &v;
  return nullptr;
}

namespace {

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void block_lines(std::string& out, const std::vector<std::string>& lines, int level) {
  for (const std::string& entry : lines) {
    std::size_t start = 0;
    while (true) {
      const std::size_t nl = entry.find('\n', start);
      // The entry "a\nb" gives a at start 0 and b at start 2; without a further break the count
      // npos takes the rest.
      const std::string_view line = std::string_view(entry).substr(start, nl == std::string::npos ? nl : nl - start);
      // An empty line gets no indentation, which YAML allows inside a literal block.
      if (!line.empty()) indent(out, level);
      out += line;
      out += '\n';
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
}

void map_at(std::string& out, const Node& map, int level);
void seq_at(std::string& out, const Node& seq, int level);

void entry_at(std::string& out, std::string_view key, const Node& v, int level) {
  indent(out, level);
  // scalar would quote this key, as "on" is a word YAML may read as true; the workflow files want
  // it bare.
  out += key == "on" ? std::string(key) : scalar(key);
  out += ':';
  switch (v.kind) {
    case Node::Kind::flag:
      out += v.flag ? " true\n" : " false\n";
      break;
    case Node::Kind::block:
      out += " |\n";
      block_lines(out, v.lines, level + 1);
      break;
    case Node::Kind::text:
      out += ' ';
      out += scalar(v.text);
      out += '\n';
      break;
    case Node::Kind::seq:
      // A key with nothing behind it would read as null, not as an empty list; the same goes for
      // the empty map below.
      if (v.items.empty()) {
        out += " []\n";
      } else {
        out += '\n';
        seq_at(out, v, level + 1);
      }
      break;
    case Node::Kind::map:
      if (v.entries.empty()) {
        out += " {}\n";
      } else {
        out += '\n';
        map_at(out, v, level + 1);
      }
      break;
  }
}

void map_at(std::string& out, const Node& map, int level) {
  for (const auto& [k, v] : map.entries) entry_at(out, k, v, level);
}

void seq_at(std::string& out, const Node& seq, int level) {
  for (const Node& item : seq.items) {
    switch (item.kind) {
      case Node::Kind::flag:
        indent(out, level);
        out += item.flag ? "- true\n" : "- false\n";
        break;
      case Node::Kind::block:
        indent(out, level);
        out += "- |\n";
        block_lines(out, item.lines, level + 1);
        break;
      case Node::Kind::text:
        indent(out, level);
        out += "- " + scalar(item.text) + "\n";
        break;
      case Node::Kind::seq:
        indent(out, level);
        out += "- \"[nested list]\"\n";
        break;
      case Node::Kind::map:
        if (item.entries.empty()) {
          indent(out, level);
          out += "- {}\n";
        } else {
          // The keys line up two columns right of the dash: the first one
          // takes the dash in place of its indentation.
          std::string entries;
          map_at(entries, item, level + 1);
          indent(out, level);
          out += "- ";
          // At level 1 the entries' text opens with 4 blanks. Those are left out behind the dash's
          // own 2 blanks and "- ", so the first key starts in the same column as the ones after
          // it.
          out.append(entries, static_cast<std::size_t>(level + 1) * 2, std::string::npos);
        }
        break;
    }
  }
}

}  // namespace

std::string render(const Node& top) {
  std::string out;
  if (top.kind == Node::Kind::map) map_at(out, top, 0);
  return out;
}

}  // namespace rez::yaml_out
