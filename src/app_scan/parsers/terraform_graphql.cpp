// Terraform files (resources and modules linked by the references between
// them) and GraphQL schemas (types, and the root types' fields as
// endpoints), both read line by line over masked text.
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "app_scan/parsers/internal.hpp"
#include "base/text/text.hpp"

namespace rez::parsers {

namespace {

// Both variants treat comments alike and differ in the strings. Labels, sources and references are
// read from the kept text. Braces are counted in the blanked text, where "${var.x}" adds none.
MaskOptions terraform_graphql_tf_mask(bool keep_strings) {
  MaskOptions m;
  if (keep_strings) m.kept_quotes = {U'"'};
  else m.blanked_quotes = {U'"'};
  m.hash_comments = true;
  m.slash_comments = true;
  m.block_comments = true;
  return m;
}

// The line indexes are 0-based and end is inclusive, unlike the 1-based Lines given to add_item.
struct TerraformBlock {
  std::string id;
  std::size_t start, end;
};

}  // namespace

ParsedFile read_terraform(std::string_view path, std::string_view text) {
  auto lines = split_lines(text);
  std::string folder = before_last_slash(path);
  static const MaskOptions keep = terraform_graphql_tf_mask(true), blank = terraform_graphql_tf_mask(false);
  // Masking keeps the line count, so one index addresses the same source line in kept and blanked.
  auto kept = mask_comments_and_strings(lines, keep);
  auto blanked = mask_comments_and_strings(lines, blank);
  auto b = new_builder("resource", "terraform");
  std::size_t resources = 0, modules = 0;
  std::vector<TerraformBlock> blocks;
  // Guards the subtraction for an empty file, where size() - 1 would wrap around.
  std::size_t last = kept.empty() ? 0 : kept.size() - 1;
  for (std::size_t i = 0; i < kept.size();) {
    auto m = search(patterns::tf_block(), kept[i]);
    if (!m) {
      ++i;
      continue;
    }
    // The result is never below i, so moving on to end + 1 makes progress and skips what is nested
    // in the block.
    std::size_t end = block_end_line(blanked, i);
    Lines span{i + 1, std::max(end + 1, i + 1)};
    std::string word(m->group(1)), label(m->group(2));
    if (word == "resource") {
      // A resource header lacking its second label is neither counted nor listed, but its block is
      // still skipped.
      if (m->has(3)) {
        ++resources;
        std::string name(m->group(3));
        std::string id = label + "." + name;
        // The provider is the text before the first underscore: "aws_s3_bucket" gives "aws".
        // Without an underscore, find returns npos and the whole label is used.
        std::string provider = label.substr(0, label.find('_'));
        if (auto got = add_item(b, "resource", id, id, span, "Terraform resource " + label + " \"" + clip(name, 100) + "\".",
                                {label, provider}))
          blocks.push_back({*got, i, end});
      }
    } else {
      ++modules;
      std::string desc = "Terraform module \"" + clip(label, 100) + "\"";
      // Looks from the header line on, so a module written on one line is covered. The first
      // source found ends the search, whether it is local or not.
      for (std::size_t j = i; j <= std::min(end, last); ++j) {
        if (auto s = search(patterns::tf_module_source(), kept[j])) {
          std::string source(s->group(1));
          // A source becomes a file reference if it is a relative path. Other sources leave the
          // description without a "from" part.
          if (source.rfind("./", 0) == 0 || source.rfind("../", 0) == 0) {
            add_reference(b, folder, source);
            desc += " from " + source;
          }
          break;
        }
      }
      desc += ".";
      if (auto got = add_item(b, "resource", "module." + label, "module." + label, span, desc, {"module"}))
        blocks.push_back({*got, i, end});
    }
    i = end + 1;
  }
  // The ids are collected after the block loop so that a block can depend on one declared further
  // down.
  std::set<std::string> ids;
  for (const auto& bl : blocks) ids.insert(bl.id);
  for (const auto& bl : blocks) {
    std::set<std::string> linked;
    for (std::size_t j = bl.start + 1; j <= std::min(bl.end, last) && j < kept.size(); ++j) {
      for (const auto& m : search_all(patterns::tf_reference(), kept[j])) {
        std::string cand = std::string(m.group(1)) + "." + std::string(m.group(2));
        // Drops a block's mention of itself, names that are not blocks of this file, such as
        // "var.region", and repeats. The insert stands last so that linked holds nothing but
        // accepted targets. Two mentions of "module.vpc" in one block give one edge.
        if (cand == bl.id || !ids.count(cand) || !linked.insert(cand).second) continue;
        add_edge(b, bl.id, cand, "depends_on");
      }
    }
  }
  std::string summary = "Terraform file with " + counted(resources, "resource", "resources") + " and " +
                        counted(modules, "module", "modules") + ".";
  return finish(std::move(b), std::move(summary));
}

ParsedFile read_graphql(std::string_view, std::string_view text) {
  // Strings and triple-quoted descriptions are blanked because a brace or parenthesis in prose
  // would spoil the depth counts below.
  static const MaskOptions opts = [] {
    MaskOptions m;
    m.blanked_quotes = {U'"'};
    m.hash_comments = true;
    m.triple_quotes = true;
    return m;
  }();
  auto masked = mask_comments_and_strings(split_lines(text), opts);
  auto b = new_builder("schema", "graphql");
  std::size_t types = 0, queries = 0, mutations = 0, subscriptions = 0;
  for (std::size_t i = 0; i < masked.size();) {
    auto m = search(patterns::graphql_type(), masked[i]);
    if (!m) {
      ++i;
      continue;
    }
    std::string word(m->group(1)), name(m->group(2));
    std::size_t end = block_end_line(masked, i);
    ++types;
    auto id = add_item(b, "schema", name, name, Lines{i + 1, std::max(end + 1, i + 1)},
                       "GraphQL " + word + " " + clip(name, 100) + ".", {word});
    // Root types are recognised by these exact names, and other types get no endpoints. The id is
    // needed as the source of the "contains" edges.
    if (id && (name == "Query" || name == "Mutation" || name == "Subscription")) {
      std::string lower = text::ascii_lower(name);
      long braces = 0, parens = 0;
      for (std::size_t j = i; j <= end && j < masked.size(); ++j) {
        // The depths tested here are those at the start of line j. A field must begin directly
        // inside the type and outside an argument list. If "user(" opens a list, "id: ID" on the
        // next line has parens at 1 and is not taken for a field.
        if (j > i && braces == 1 && parens == 0) {
          if (auto f = search(patterns::graphql_field(), masked[j])) {
            std::string field(f->group(1));
            // The counters go up before add_item, so the summary includes fields for which no item
            // was made.
            if (name == "Query") ++queries;
            else if (name == "Mutation") ++mutations;
            else ++subscriptions;
            std::string fid = name + "." + field;
            if (auto got = add_item(b, "endpoint", fid, fid, Lines{j + 1, j + 1},
                                    "GraphQL " + lower + " field " + clip(field, 100) + ".", {lower}))
              add_edge(b, *id, *got, "contains");
          }
        }
        // Depths are updated after the field test so that they apply from the next line on. The
        // header line passes through here too, and its opening brace sets braces to 1.
        for (char c : masked[j]) {
          if (c == '{') ++braces;
          else if (c == '}') --braces;
          else if (c == '(') ++parens;
          else if (c == ')') --parens;
        }
      }
    }
    i = end + 1;
  }
  std::string summary = "GraphQL schema with " + counted(types, "type", "types") + " (" +
                        counted(queries, "query", "queries") + ", " + counted(mutations, "mutation", "mutations") +
                        " and " + counted(subscriptions, "subscription", "subscriptions") + ").";
  return finish(std::move(b), std::move(summary));
}

}  // namespace rez::parsers
