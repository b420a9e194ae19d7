/*
 * Decides whether an id can serve as the names a template derives from it, and answers with
 * nothing when it can or a sentence giving the reason when it cannot. check_id_for_template scans
 * the template's repo files for the package placeholder, which shows which languages embed the
 * name and which packages the pubspec files declare, and then holds the id's package form against
 * the matching rules only. When that fails, it sends two longer ids through the same checks and
 * offers the first that passes. Nothing is remembered between calls, so the result rests on the
 * entry, the id and the option answers.
 */
#include "ui/templates/package_names.hpp"

#include <algorithm>
#include <initializer_list>

#include "base/text/text.hpp"
#include "project/project_store/project.hpp"
#include "ui/templates/tokens.hpp"

namespace rez::templates {

namespace {

// Matched whole and case-sensitively, so "class" is refused while "classes" passes. The list goes
// beyond the strictly reserved words and also holds contextual ones such as "async", "get" and
// "show".
constexpr std::string_view kDartWords[] = {
    "abstract", "as",       "assert",   "async",      "await",    "break",   "case",      "catch",    "class",
    "const",    "continue", "covariant", "default",   "deferred", "do",      "dynamic",   "else",     "enum",
    "export",   "extends",  "extension", "external",  "factory",  "false",   "final",     "finally",  "for",
    "function", "get",      "hide",     "if",         "implements", "import", "in",       "inout",    "interface",
    "is",       "late",     "library",  "mixin",      "native",   "new",     "null",      "of",       "on",
    "operator", "out",      "part",     "patch",      "required", "rethrow", "return",    "set",      "show",
    "source",   "static",   "super",    "switch",     "sync",     "this",    "throw",     "true",     "try",
    "typedef",  "var",      "void",     "while",      "with",     "yield"};
// Refused for a Dart template even when no pubspec.yaml lists them.
constexpr std::string_view kFlutterPackages[] = {"collection", "flutter", "flutter_test", "meta"};
// One list for both languages: a segment is held against Kotlin words such as "fun" and Java words
// such as "synchronized" whichever language the template is written in.
constexpr std::string_view kKotlinJavaWords[] = {
    "abstract", "as",       "assert",    "boolean",  "break",     "byte",     "case",     "catch",    "char",
    "class",    "const",    "continue",  "default",  "do",        "double",   "else",     "enum",     "extends",
    "false",    "final",    "finally",   "float",    "for",       "fun",      "goto",     "if",       "implements",
    "import",   "in",       "instanceof", "int",     "interface", "is",       "long",     "native",   "new",
    "null",     "object",   "package",   "private",  "protected", "public",   "return",   "short",    "static",
    "strictfp", "super",    "switch",    "synchronized", "this",  "throw",    "throws",   "transient", "true",
    "try",      "typealias", "typeof",   "val",      "var",       "void",     "volatile", "when",     "while"};

template <std::size_t N>
bool among(const std::string_view (&words)[N], std::string_view w) {
  return std::find(std::begin(words), std::end(words), w) != std::end(words);
}

// The dependency names of a pubspec.yaml: the two-space entries under a
// top-level "dependencies:" or "dev_dependencies:".
void pubspec_dependencies(std::string_view text, std::vector<std::string>& out) {
  // A line scan, not a YAML parser. The flag remembers whether the last top-level key opened one
  // of the two sections, so it has to live across lines.
  bool in_section = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, (nl == std::string_view::npos ? text.size() : nl) - at);
    // A last line without a newline moves the position to the end of the text, which ends the loop
    // after that line has been handled.
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(' ')) {
      const std::string_view top = text::trim(line);
      // Blank lines and comments at the left margin leave the flag alone, so they do not cut a
      // section short. Another top-level key closes it.
      if (!top.empty() && !top.starts_with('#')) in_section = top == "dependencies:" || top == "dev_dependencies:";
      continue;
    }
    // The length test comes first so that indexes 1 and 2 exist. A space at index 2 means deeper
    // nesting, such as "    sdk: flutter" under an entry, which is a setting and not a package
    // name.
    if (!in_section || line.size() < 3 || line[1] != ' ' || line[2] == ' ' || line[2] == '#') continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The first two characters are spaces here, so the colon is at 2 or later and the subtraction
    // cannot wrap. For "  http: ^1.0" the colon is at 6, and four characters from index 2 give
    // "http".
    const std::string_view name = text::trim(line.substr(2, colon - 2));
    if (!name.empty()) out.emplace_back(name);
  }
}

}  // namespace

std::optional<std::string> check_id_chars(std::string_view id) {
  // The empty test must stay first, because front() and back() on an empty view are undefined.
  const bool ok = !id.empty() && id.front() != '-' && id.back() != '-' &&
                  std::all_of(id.begin(), id.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                  });
  if (ok) return std::nullopt;
  return "'" + std::string(id) +
         "' cannot be used here — the template names the package, Worker and database after the id, so it must be "
         "lowercase letters, digits and dashes, and must not start or end with a dash";
}

PackageNameUses package_name_uses(const CatalogueEntry& e, const std::map<std::string, bool>& options) {
  std::vector<std::string> excluded;
  for (const auto& o : e.manifest.options) {
    auto it = options.find(o.id);
    // An option missing from the answers counts with its default. The paths of options that end up
    // off are collected, because the copy leaves those files out and they must not impose naming
    // rules.
    if (!(it == options.end() ? o.default_on : it->second))
      excluded.insert(excluded.end(), o.exclude_paths.begin(), o.exclude_paths.end());
  }
  PackageNameUses uses;
  for (const auto& [path, bytes] : list_files(e.files, "repo")) {
    // Matches the path itself or anything below it: "lib/a" excludes "lib/a/x.dart" but not
    // "lib/ab.dart", thanks to the added slash.
    if (std::any_of(excluded.begin(), excluded.end(),
                    [&](const std::string& x) { return path == x || path.starts_with(x + "/"); }))
      continue;
    bool used = false;
    if (path.find(kPkgToken) != std::string::npos) {
      uses.android = true;
      used = true;
    } else if (text::valid_utf8(bytes) && bytes.find(kPkgToken) != std::string::npos) {
      (path.ends_with(".dart") || path.ends_with("pubspec.yaml") ? uses.dart : uses.android) = true;
      used = true;
    }
    // Dependencies are read only from a pubspec.yaml that itself uses the placeholder, since that
    // is where the new package's name meets them.
    if (used && path.ends_with("pubspec.yaml") && text::valid_utf8(bytes)) pubspec_dependencies(bytes, uses.dependencies);
  }
  return uses;
}

// Returns the first reason found, Dart before Android, so a name that breaks both sets, such as
// "class", gets the Dart sentence.
std::optional<std::string> check_package_name(std::string_view name, const PackageNameUses& uses) {
  const std::string n(name);
  if (uses.dart) {
    if (among(kDartWords, name)) return "'" + n + "' is a reserved word in Dart, so it cannot be the package name";
    if (among(kFlutterPackages, name) ||
        std::find(uses.dependencies.begin(), uses.dependencies.end(), n) != uses.dependencies.end())
      return "'" + n +
             "' is a package this project depends on, so a package of that name would conflict with it (`flutter "
             "create` refuses it too)";
  }
  if (uses.android) {
    // The underscore is refused along with the digit, because an id that starts with a digit
    // arrives here with an underscore already put in front.
    if (!n.empty() && (n.front() == '_' || (n.front() >= '0' && n.front() <= '9')))
      return "'" + n +
             "' would start an Android package segment with something other than a letter (an id that starts with a "
             "digit gets a leading underscore)";
    if (among(kKotlinJavaWords, name)) return "'" + n + "' is a Kotlin and Java keyword, so it cannot be an Android package segment";
  }
  return std::nullopt;
}

std::optional<std::string> check_id_for_template(const CatalogueEntry& e, std::string_view id,
                                                 const std::map<std::string, bool>& options) {
  const PackageNameUses uses = package_name_uses(e, options);
  if (!uses.dart && !uses.android) return std::nullopt;
  auto reason = check_package_name(package_name(id), uses);
  if (!reason) return std::nullopt;
  std::string suggestion;
  // The order matters for the advice given. For "class" the first form is enough, but for an
  // Android template "3d-app" still starts with a digit, so there only the "app-" form can help.
  // If neither passes, the sentence ends without a suggestion.
  for (const std::string candidate : {std::string(id) + "-app", "app-" + std::string(id)})
    if (project::validate_id(candidate) && !check_id_chars(candidate) &&
        !check_package_name(package_name(candidate), uses)) {
      suggestion = " Try '" + candidate + "'.";
      break;
    }
  return "'" + std::string(id) + "' cannot be the id of a '" + e.manifest.label + "' project: " + *reason + "." +
         suggestion;
}

}  // namespace rez::templates
