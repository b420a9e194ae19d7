/*
 * Checks the import and export lines of an MDX document and turns what is not allowed into
 * problems. A block is split into statements, each is rejoined into text, cut into tokens and
 * parsed, and check_esm then judges the result by its source. The tokenizer and the parser report
 * failure as an empty optional without a reason, so every unreadable statement ends in the same
 * message. Statements are judged independently, so one bad line does not hide the next.
 */
#include "ui/mdx_check/esm.hpp"

#include <algorithm>
#include <array>

#include "ui/mdx_check/contract.hpp"
#include "ui/mdx_check/dialect.hpp"
#include "ui/mdx_check/props.hpp"

namespace rez::mdx_check {

namespace {

// The Storybook blocks REZ does not draw.
constexpr std::array<std::string_view, 18> kUndrawnBlocks = {
    "Title",     "Subtitle",      "Description", "Source",    "Markdown", "Unstyled",
    "ColorPalette", "ColorItem",  "IconGallery", "IconItem",  "Typeset",  "Heading",
    "Subheading", "Anchor",       "DocsContainer", "DocsPage", "DocsStory", "Wrapper"};

bool word_start_esm(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_'; }
bool word_char_esm(char c) { return word_start_esm(c) || (c >= '0' && c <= '9'); }

// The blank is required, so neither `importing` nor `import{a}` counts as the keyword.
bool keyword_then_blank(std::string_view s, std::string_view word) {
  return s.size() > word.size() && s.substr(0, word.size()) == word &&
         (s[word.size()] == ' ' || s[word.size()] == '\t');
}

// The parser's cursor over the tokens.
struct ImportCursor {
  // Borrowed, so the token list must outlive the cursor. The methods below advance only on a
  // match, which lets the parser try one form after another without stepping back.
  const std::vector<ImportToken>& t;
  std::size_t i = 0;
  const ImportToken* peek() const { return i < t.size() ? &t[i] : nullptr; }
  bool punct(char c) {
    const ImportToken* k = peek();
    if (!k || k->kind != ImportToken::Kind::Punct || k->text[0] != c) return false;
    ++i;
    return true;
  }
  // `as` and `from` are ordinary words to the tokenizer and gain meaning only where the parser
  // asks for them.
  bool word(std::string_view w) {
    const ImportToken* k = peek();
    if (!k || k->kind != ImportToken::Kind::Word || k->text != w) return false;
    ++i;
    return true;
  }
  std::optional<std::string> any_word() {
    const ImportToken* k = peek();
    if (!k || k->kind != ImportToken::Kind::Word) return std::nullopt;
    ++i;
    return k->text;
  }
  std::optional<std::string> quoted() {
    const ImportToken* k = peek();
    if (!k || k->kind != ImportToken::Kind::Quoted) return std::nullopt;
    ++i;
    return k->text;
  }
};

// "{ a, b as c, }" after the "{" was taken.
bool named_list(ImportCursor& c, ImportStatement& out) {
  while (true) {
    // Tested before a name is read, which admits both `{}` and a comma before the closing brace.
    if (c.punct('}')) return true;
    auto name = c.any_word();
    if (!name) return false;
    // Without `as` both names are the same: `{ a, b as c }` gives a/a and b/c. check_esm detects a
    // rename by comparing the two.
    NamedImport n{*name, *name};
    if (c.word("as")) {
      auto local = c.any_word();
      if (!local) return false;
      n.local = *local;
    }
    out.names.push_back(std::move(n));
    if (c.punct('}')) return true;
    if (!c.punct(',')) return false;
  }
}

bool from_source(ImportCursor& c, ImportStatement& out) {
  if (!c.word("from")) return false;
  auto src = c.quoted();
  if (!src) return false;
  out.source = *src;
  return true;
}

}  // namespace

// Joins with a plain newline whatever line ending the block had.
std::string EsmStatement::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

bool starts_statement(std::string_view line) {
  return line.size() > 6 && (line.substr(0, 6) == "import" || line.substr(0, 6) == "export") &&
         (line[6] == ' ' || line[6] == '\t');
}

// The statements hold views into block, so the block must outlive them.
std::vector<EsmStatement> split_statements(std::string_view block) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  // Runs one step past the end so that the last line is kept without a newline, and an empty block
  // still yields one line.
  for (std::size_t i = 0; i <= block.size(); ++i) {
    if (i == block.size()) {
      lines.push_back(block.substr(from));
      break;
    }
    if (block[i] == '\n' || block[i] == '\r') {
      lines.push_back(block.substr(from, i - from));
      // A CRLF pair is one line break. Counting it twice would shift the line of every later
      // problem.
      if (block[i] == '\r' && i + 1 < block.size() && block[i + 1] == '\n') ++i;
      from = i + 1;
    }
  }
  std::vector<EsmStatement> out;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    // The first line opens a statement whatever it says, so out.back() exists and stray text is
    // judged too. Other lines that do not start a statement join the one before, which is how an
    // import spread over several lines stays whole.
    if (n == 0 || starts_statement(lines[n])) out.push_back(EsmStatement{n, {}});
    out.back().lines.push_back(lines[n]);
  }
  return out;
}

std::optional<std::vector<ImportToken>> tokenize_import(std::string_view s) {
  std::vector<ImportToken> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ') {
      ++i;
    } else if (c == '/') {
      if (i + 1 < s.size() && s[i + 1] == '/') {
        i += 2;
        while (i < s.size() && s[i] != '\n' && s[i] != '\r') ++i;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        const std::size_t end = s.find("*/", i + 2);
        if (end == std::string_view::npos) return std::nullopt;
        i = end + 2;
      } else {
        return std::nullopt;
      }
    } else if (c == '"' || c == '\'') {
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != c) {
        // Escapes and line breaks are refused, so the text between the quotes is exactly the
        // source.
        if (s[j] == '\n' || s[j] == '\r' || s[j] == '\\') return std::nullopt;
        ++j;
      }
      if (j >= s.size()) return std::nullopt;
      out.push_back({ImportToken::Kind::Quoted, std::string(s.substr(i + 1, j - i - 1))});
      i = j + 1;
    } else if (word_start_esm(c)) {
      std::size_t j = i + 1;
      while (j < s.size() && word_char_esm(s[j])) ++j;
      out.push_back({ImportToken::Kind::Word, std::string(s.substr(i, j - i))});
      i = j;
    } else if (c == '{' || c == '}' || c == ',' || c == '*' || c == ';') {
      out.push_back({ImportToken::Kind::Punct, std::string(1, c)});
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Accepts a source alone, a named list, a namespace, or a default name, the last optionally
// followed by a list or a namespace.
std::optional<ImportStatement> parse_import(const std::vector<ImportToken>& tokens) {
  ImportCursor c{tokens};
  ImportStatement out;
  if (!c.word("import")) return std::nullopt;
  bool ok = false;
  if (auto src = c.quoted()) {
    out.source = *src;
    ok = true;
  } else if (c.punct('{')) {
    ok = named_list(c, out) && from_source(c, out);
  } else if (c.punct('*')) {
    auto name = c.word("as") ? c.any_word() : std::nullopt;
    if (name) {
      out.namespace_import = true;
      out.namespace_name = *name;
      ok = from_source(c, out);
    }
  } else if (const ImportToken* k = c.peek(); k && k->kind == ImportToken::Kind::Word && k->text != "from") {
    // Only the presence of a default name is recorded, not the name itself, since the checks use
    // just the flag.
    c.any_word();
    out.default_import = true;
    if (c.punct(',')) {
      if (c.punct('{')) {
        ok = named_list(c, out) && from_source(c, out);
      } else if (c.punct('*')) {
        auto name = c.word("as") ? c.any_word() : std::nullopt;
        if (name) {
          out.namespace_import = true;
          out.namespace_name = *name;
          ok = from_source(c, out);
        }
      }
    } else {
      ok = from_source(c, out);
    }
  }
  if (!ok) return std::nullopt;
  c.punct(';');
  // After one optional semicolon nothing may follow, so a sentence joined to a good import makes
  // the whole statement unreadable.
  if (c.peek()) return std::nullopt;
  return out;
}

// `at` is the line and column where the block begins; `imports` holds the permitted sources and
// `importable` the names they offer.
std::vector<Problem> check_esm(std::string_view block, std::pair<std::uint64_t, std::uint64_t> at,
                               const std::vector<std::string>& imports,
                               const std::vector<std::string>& importable) {
  std::vector<Problem> out;
  const auto statements = split_statements(block);
  for (std::size_t k = 0; k < statements.size(); ++k) {
    const EsmStatement& st = statements[k];
    const std::uint64_t line = at.first + st.first_line;
    // Only the first statement shares the block's starting column. With a block at 5:3, a
    // statement on its third line has first_line 2 and is reported at 7:1.
    const std::uint64_t col = k == 0 ? at.second : 1;
    const auto add = [&](std::string_view rule, std::string message, std::optional<std::string> fix) {
      out.push_back(problem(line, col, rule, std::move(message), std::move(fix)));
    };
    const std::string text = st.text();
    if (keyword_then_blank(text, "export")) {
      add("export", "`export` is not allowed in an MDX file here",
          "remove the line; if it is a sentence, start it with another word");
      continue;
    }
    std::optional<ImportStatement> imp;
    if (keyword_then_blank(text, "import"))
      if (auto tokens = tokenize_import(text)) imp = parse_import(*tokens);
    if (!imp) {
      add("import", ticked(squash_text(st.lines.empty() ? std::string_view() : st.lines[0], 60)) +
                        " is not an import REZ can read",
          "write `import { Name } from \"@rez/mdx\"`; if it is a sentence, start it with another word");
      continue;
    }
    const std::string& source = imp->source;
    // Comes before the list of permitted sources, so a story module need not be listed there.
    if (mdx_dialect::is_story_module(source)) {
      if (!imp->namespace_import || imp->default_import || !imp->names.empty())
        add("import", ticked(source) + " is imported as a whole: its stories are named through a namespace",
            "write `import * as " + mdx_dialect::story_namespace_name(source) + " from \"" + source + "\"`");
      continue;
    }
    const bool allowed = std::find(imports.begin(), imports.end(), source) != imports.end();
    const bool blocks = mdx_dialect::is_storybook_blocks(source);
    if (allowed || blocks) {
      if (imp->default_import || imp->namespace_import) {
        add("import", ticked(source) + " has named exports only",
            "write `import { Name } from \"" + source + "\"`");
        continue;
      }
      // Names are judged separately, so one statement can give several problems. An import with no
      // names, such as `{}`, passes. The order of the tests decides the message: a rename is
      // reported first, and an undrawn block is named as such before the lookup could call it
      // unknown.
      for (const NamedImport& n : imp->names) {
        if (n.local != n.imported) {
          add("import", ticked(n.imported + " as " + n.local) + ": renaming an import is not supported",
              "write " + ticked(n.imported) + " and use that name");
        } else if (blocks &&
                   std::find(kUndrawnBlocks.begin(), kUndrawnBlocks.end(), n.imported) != kUndrawnBlocks.end()) {
          add("import", ticked(n.imported) + " is a Storybook block that REZ does not draw",
              "remove it from the import; REZ draws Meta, Story, Canvas, Stories, Primary, Controls and ArgTypes");
        } else if (std::find(importable.begin(), importable.end(), n.imported) == importable.end()) {
          // Without a near match the problem carries no fix and the message ends after the name.
          auto candidate = did_you_mean(n.imported, importable);
          add("import",
              ticked(source) + " has no " + ticked(n.imported) +
                  (candidate ? ", did you mean " + ticked(*candidate) + "?" : std::string()),
              candidate ? std::optional<std::string>("write " + ticked(*candidate)) : std::nullopt);
        }
      }
      continue;
    }
    std::string listed;
    for (std::size_t i = 0; i < imports.size(); ++i) listed += (i ? ", " : "") + ticked(imports[i]);
    add("import",
        "importing from " + ticked(squash_text(source, 60)) + " is not allowed; a file may import only from " + listed,
        "remove the line; the components need no import");
  }
  return out;
}

}  // namespace rez::mdx_check
