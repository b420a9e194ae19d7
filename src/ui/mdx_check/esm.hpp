#pragma once
// The import and export lines of an MDX document (its `mdxjsEsm` blocks):
// only imports of the contract's components from the allowed sources, of
// story modules as a namespace, and of Storybook's blocks REZ draws; no
// export. Read with a tokenizer and parser of their own, not a general
// ECMAScript parser.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/mdx_check/problem.hpp"

namespace rez::mdx_check {

struct EsmStatement {
  std::size_t first_line = 0;  // within the block, from 0
  std::vector<std::string_view> lines;
  std::string text() const;  // the lines joined with "\n"
};

struct ImportToken {
  enum class Kind : std::uint8_t { Word, Quoted, Punct };
  Kind kind = Kind::Word;
  std::string text;  // a quoted text without its quotes; the punctuation character
  bool operator==(const ImportToken&) const = default;
};

struct NamedImport {
  std::string imported;
  std::string local;
  bool operator==(const NamedImport&) const = default;
};

struct ImportStatement {
  std::string source;
  bool default_import = false;
  bool namespace_import = false;
  std::optional<std::string> namespace_name;
  std::vector<NamedImport> names;
  bool operator==(const ImportStatement&) const = default;
};

// "import" or "export" followed directly by a space or a tab.
bool starts_statement(std::string_view line);
std::vector<EsmStatement> split_statements(std::string_view block);
// None for a character or construct the tokenizer does not take.
std::optional<std::vector<ImportToken>> tokenize_import(std::string_view statement);
std::optional<ImportStatement> parse_import(const std::vector<ImportToken>& tokens);

// The problems of one block, in statement order; (line, col) is the place
// of the block's first non-blank character.
std::vector<Problem> check_esm(std::string_view block, std::pair<std::uint64_t, std::uint64_t> at,
                               const std::vector<std::string>& imports,
                               const std::vector<std::string>& importable);

}  // namespace rez::mdx_check
