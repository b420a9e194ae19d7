// The query texts: one tags query and one import query per language.
#include <string>
#include <string_view>

#include "zid/tree/tree.hpp"

namespace rez::tree {

namespace {

// Holds the tree-sitter query texts as constants and picks them by language through tags_query and
// import_query; nothing is compiled or run here. In the tags texts @name captures the identifier,
// while @definition.x or @reference.x marks the node and carries its kind; the import texts
// capture @spec instead. The capture names are thus a contract with the code that reads the
// matches. This first text also serves TypeScript. It leaves constructors out of the methods and
// require out of the calls, the latter being matched by the import query, and it names functions
// after the variable, property or key they are assigned to.
constexpr std::string_view kJavaScriptTags = R"scm(
(
  (comment)* @doc
  .
  (method_definition
    name: (property_identifier) @name) @definition.method
  (#not-eq? @name "constructor")
  (#strip! @doc "^[\\s\\*/]+|^[\\s\\*/]$")
  (#select-adjacent! @doc @definition.method)
)

(
  (comment)* @doc
  .
  [
    (class name: (_) @name)
    (class_declaration name: (_) @name)
  ] @definition.class
  (#strip! @doc "^[\\s\\*/]+|^[\\s\\*/]$")
  (#select-adjacent! @doc @definition.class)
)

(
  (comment)* @doc
  .
  [
    (function_expression name: (identifier) @name)
    (function_declaration name: (identifier) @name)
    (generator_function name: (identifier) @name)
    (generator_function_declaration name: (identifier) @name)
  ] @definition.function
  (#strip! @doc "^[\\s\\*/]+|^[\\s\\*/]$")
  (#select-adjacent! @doc @definition.function)
)

(
  (comment)* @doc
  .
  (lexical_declaration
    (variable_declarator
      name: (identifier) @name
      value: [(arrow_function) (function_expression)]) @definition.function)
  (#strip! @doc "^[\\s\\*/]+|^[\\s\\*/]$")
  (#select-adjacent! @doc @definition.function)
)

(
  (comment)* @doc
  .
  (variable_declaration
    (variable_declarator
      name: (identifier) @name
      value: [(arrow_function) (function_expression)]) @definition.function)
  (#strip! @doc "^[\\s\\*/]+|^[\\s\\*/]$")
  (#select-adjacent! @doc @definition.function)
)

(assignment_expression
  left: [
    (identifier) @name
    (member_expression property: (property_identifier) @name)
  ]
  right: [(arrow_function) (function_expression)]) @definition.function

(pair
  key: (property_identifier) @name
  value: [(arrow_function) (function_expression)]) @definition.function

(
  (call_expression function: (identifier) @name) @reference.call
  (#not-match? @name "^(require)$")
)

(call_expression
  function: (member_expression property: (property_identifier) @name)
  arguments: (_) @reference.call)

(new_expression constructor: (_) @name) @reference.class

(export_statement
  value: (assignment_expression
    left: (identifier) @name
    right: ([
      (number)
      (string)
      (identifier)
      (undefined)
      (null)
      (new_expression)
      (binary_expression)
      (call_expression)
    ]))) @definition.constant
)scm";

// Not complete alone: tags_query appends it to the JavaScript text, so it adds mainly what that
// grammar lacks, such as signatures, interfaces, abstract classes and type annotations. The
// new_expression pattern overlaps the JavaScript one, so in the joined query new Foo() matches
// twice with the same name and kind.
constexpr std::string_view kTypeScriptTags = R"scm(
(function_signature name: (identifier) @name) @definition.function

(method_signature name: (property_identifier) @name) @definition.method

(abstract_method_signature name: (property_identifier) @name) @definition.method

(abstract_class_declaration name: (type_identifier) @name) @definition.class

(module name: (identifier) @name) @definition.module

(interface_declaration name: (type_identifier) @name) @definition.interface

(type_annotation (type_identifier) @name) @reference.type

(new_expression constructor: (identifier) @name) @reference.class
)scm";

// Structs, enums, unions and type aliases all count as classes. A function inside a
// declaration_list matches both the method pattern and the plain function pattern, so one fn in an
// impl gives two matches for the same node. The !trait condition keeps the two impl patterns
// apart: impl A for B refers to A, impl B to B.
constexpr std::string_view kRustTags = R"scm(
(struct_item name: (type_identifier) @name) @definition.class
(enum_item name: (type_identifier) @name) @definition.class
(union_item name: (type_identifier) @name) @definition.class
(type_item name: (type_identifier) @name) @definition.class

(declaration_list
  (function_item name: (identifier) @name) @definition.method)

(function_item name: (identifier) @name) @definition.function

(trait_item name: (type_identifier) @name) @definition.interface

(mod_item name: (identifier) @name) @definition.module

(macro_definition name: (identifier) @name) @definition.macro

(call_expression function: (identifier) @name) @reference.call

(call_expression
  function: (field_expression field: (field_identifier) @name)) @reference.call

(macro_invocation macro: (identifier) @name) @reference.call

(impl_item trait: (type_identifier) @name) @reference.implementation

(impl_item type: (type_identifier) @name !trait) @reference.implementation
)scm";

// Only assignments directly in the module count as constants; those in a class or function body do
// not match. A def inside a class gets the same function kind as a free one. For a call through
// attributes the last name is taken, so a.b.c() refers to c.
constexpr std::string_view kPythonTags = R"scm(
(module (expression_statement (assignment left: (identifier) @name) @definition.constant))

(class_definition name: (identifier) @name) @definition.class

(function_definition name: (identifier) @name) @definition.function

(call
  function: [
    (identifier) @name
    (attribute attribute: (identifier) @name)
  ]) @reference.call
)scm";

// Calls are matched with and without parentheses around the callee, and a selector gives its
// field, so pkg.Run() refers to Run. The name in a type_spec is itself a type_identifier, so each
// type definition also matches as a reference to itself. The last five patterns, from
// package_clause on, capture @name without any kind.
constexpr std::string_view kGoTags = R"scm(
(
  (comment)* @doc
  .
  (function_declaration name: (identifier) @name) @definition.function
  (#strip! @doc "^//\\s*")
  (#set-adjacent! @doc @definition.function)
)

(
  (comment)* @doc
  .
  (method_declaration name: (field_identifier) @name) @definition.method
  (#strip! @doc "^//\\s*")
  (#set-adjacent! @doc @definition.method)
)

(call_expression
  function: [
    (identifier) @name
    (parenthesized_expression (identifier) @name)
    (selector_expression field: (field_identifier) @name)
    (parenthesized_expression (selector_expression field: (field_identifier) @name))
  ]) @reference.call

(type_spec name: (type_identifier) @name) @definition.type

(type_identifier) @name @reference.type

(package_clause "package" (package_identifier) @name)

(type_declaration (type_spec name: (type_identifier) @name type: (interface_type)))

(type_declaration (type_spec name: (type_identifier) @name type: (struct_type)))

(import_declaration (import_spec) @name)

(var_declaration (var_spec name: (identifier) @name))

(const_declaration (const_spec name: (identifier) @name))
)scm";

// Re-exports with a source count as imports. @spec captures the whole string node, quotes
// included. The tree-sitter C library stores predicates such as #eq? but does not apply them; the
// code running the query has to, or a call like t("x") would pass for an import.
constexpr std::string_view kScriptImports = R"scm(
(import_statement source: (string) @spec)
(export_statement source: (string) @spec)
(
  (call_expression
    function: (identifier) @fn
    arguments: (arguments (string) @spec))
  (#eq? @fn "require")
)
)scm";

// The !body condition takes mod a; which points to another file, and skips mod a { } whose code is
// inline. For use, the whole argument is one @spec, so use a::{b, c} gives a single text with its
// braces.
constexpr std::string_view kRustImports = R"scm(
(mod_item name: (identifier) @spec !body)
(use_declaration argument: (_) @spec)
)scm";

// For import a.b as c the module a.b is captured, not the alias. In a from import only the module
// is taken, leading dots included: from ..x import y gives ..x, and y is not captured.
constexpr std::string_view kPythonImports = R"scm(
(import_statement name: (dotted_name) @spec)
(import_statement name: (aliased_import name: (dotted_name) @spec))
(import_from_statement module_name: (_) @spec)
)scm";

// The captured literal still has its double quotes. Grouped and single imports both match, since
// the pattern starts at import_spec and not at the declaration around it.
constexpr std::string_view kGoImports = R"scm(
(import_spec path: (interpreted_string_literal) @spec)
)scm";

}  // namespace

// Returns a string of its own rather than a view, because the TypeScript text is joined anew on
// each call.
std::string tags_query(Language lang) {
  switch (lang) {
    case Language::TypeScript:
    case Language::Tsx: {
      std::string q(kJavaScriptTags);
      q += '\n';
      q += kTypeScriptTags;
      return q;
    }
    case Language::JavaScript: return std::string(kJavaScriptTags);
    case Language::Rust: return std::string(kRustTags);
    case Language::Python: return std::string(kPythonTags);
    case Language::Go: return std::string(kGoTags);
  }
  // Reached only by a value that no case handles. A language added to the enum without a case here
  // would get an empty query instead of an error.
  return {};
}

// The view points into constants that live as long as the program, so callers may keep it. The
// three script languages share one text, unlike in tags_query.
std::string_view import_query(Language lang) {
  switch (lang) {
    case Language::TypeScript:
    case Language::Tsx:
    case Language::JavaScript: return kScriptImports;
    case Language::Rust: return kRustImports;
    case Language::Python: return kPythonImports;
    case Language::Go: return kGoImports;
  }
  return {};
}

}  // namespace rez::tree
