// Protocol Buffers definitions: the package, services with their methods,
// messages (nested ones included) and the imported files.
#include <re2/re2.h>

#include "app_scan/parsers/internal.hpp"
#include "base/text/text.hpp"

namespace rez::parsers {

namespace {

// Turns Protocol Buffers text into items for services, messages and rpc methods, with an edge from
// each listed service to its methods. Declarations are matched line by line on masked text, so
// words in comments and strings do not count. Each declaration pushes a block with the brace depth
// of its body; the top block prefixes nested names and owns the rpc lines, and once the depth
// falls below its level its item receives the closing line. Imports need a second pass over the
// raw lines, because masking blanks their quoted paths.
struct ProtobufBlock {
  bool added = false;
  std::size_t item_index = 0;
  std::string name;
  std::string id;
  bool service = false;
  long level = 0;
  bool brace_seen = false;
};

}  // namespace

ParsedFile read_protobuf(std::string_view path, std::string_view text) {
  auto lines = split_lines(text);
  static const MaskOptions opts = [] {
    MaskOptions m;
    m.blanked_quotes = {U'"', U'\''};
    m.slash_comments = true;
    m.block_comments = true;
    return m;
  }();
  auto masked = mask_comments_and_strings(lines, opts);
  std::string folder = before_last_slash(path);
  auto b = new_builder("schema", "protobuf");
  long depth = 0;
  std::vector<ProtobufBlock> stack;
  std::size_t services = 0, methods = 0, messages = 0;
  bool have_package = false;
  for (std::size_t i = 0; i < masked.size(); ++i) {
    const std::string& line = masked[i];
    std::size_t no = i + 1;
    if (!have_package)
      if (auto m = search(patterns::proto_package(), line)) {
        b.file.declared_name = clip(m->group(1), 120);
        have_package = true;
      }
    if (auto m = search(patterns::proto_message_service(), line)) {
      bool service = m->group(1) == "service";
      std::string name(m->group(2));
      // A message B inside message A is named A.B, since the parent's name is already the full
      // one.
      std::string id = stack.empty() || stack.back().service ? name : stack.back().name + "." + name;
      std::string desc = service ? "gRPC service " + clip(name, 100) + "." : "Protobuf message " + clip(id, 100) + ".";
      if (service) ++services;
      else ++messages;
      ProtobufBlock blk;
      blk.item_index = b.file.items.size();
      auto got = add_item(b, service ? "service" : "schema", id, id, Lines{no, no}, desc, {"protobuf"});
      blk.added = got.has_value();
      blk.name = service ? name : id;
      blk.id = got.value_or("");
      blk.service = service;
      // The depth does not yet include this line's braces: a message at depth 0 has its body at
      // level 1.
      blk.level = depth + 1;
      blk.brace_seen = line.find('{') != std::string::npos;
      stack.push_back(std::move(blk));
    } else if (!stack.empty() && stack.back().service) {
      auto full = search(patterns::proto_rpc(), line);
      std::optional<Match> bare;
      // An rpc split over several lines still gives an endpoint, with its name but no types.
      if (!full) bare = search(patterns::proto_rpc_name(), line);
      if (full || bare) {
        const Match& m = full ? *full : *bare;
        std::string method(m.group(1));
        std::string id = stack.back().name + "." + method;
        std::string desc = full ? "gRPC method " + method + "(" + std::string(m.group(2)) + clip(m.group(3), 80) +
                                      ") returns (" + std::string(m.group(4)) + clip(m.group(5), 80) + ")."
                                : "gRPC method " + method + ".";
        ++methods;
        auto got = add_item(b, "endpoint", id, id, Lines{no, no}, desc, {"rpc"});
        // The edge uses the ids add_item returned, which can differ from the names when one
        // repeats.
        if (got && stack.back().added) add_edge(b, stack.back().id, *got, "contains");
      }
    }
    for (char c : line) {
      if (c == '{') ++depth;
      else if (c == '}') --depth;
    }
    while (!stack.empty()) {
      ProtobufBlock& top = stack.back();
      // Before its brace is seen a block must stay, or a header with the brace on the next line
      // would close at once. "message A {}" opens and closes on one line and is popped here.
      if (top.brace_seen && depth < top.level) {
        if (top.added && top.item_index < b.file.items.size() && b.file.items[top.item_index].lines)
          b.file.items[top.item_index].lines->second = no;
        stack.pop_back();
        continue;
      }
      if (!top.brace_seen && depth >= top.level) top.brace_seen = true;
      break;
    }
  }
  for (const auto& raw : lines) {
    // Raw lines still hold comments, so an import that is commented out with // is skipped.
    if (text::trim_start(raw).substr(0, 2) == "//") continue;
    if (auto m = search(patterns::proto_import(), raw)) {
      // The import is recorded twice, relative to this file's folder and to the root.
      add_reference(b, folder, m->group(1));
      add_reference(b, "", m->group(1));
    }
  }
  std::string summary = "Protobuf file with " + counted(services, "service", "services") + ", " +
                        counted(methods, "method", "methods") + " and " + counted(messages, "message", "messages") + ".";
  return finish(std::move(b), std::move(summary));
}

}  // namespace rez::parsers
