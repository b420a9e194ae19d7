#pragma once
// The built-in sign-in recipes: one folder per recipe (its `recipe.json`, a
// README.md guide and the files it copies), built into the program from
// data/auth-recipes, read into `Recipe` records.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "ui/templates/manifest.hpp"

namespace rez::project_auth {

// A file a recipe copies: `src` in the recipe's folder, `dest` in the
// project's repository folder.
struct RecipeFile {
  std::string src, dest;
  static const json::Record<RecipeFile>& json_record();
};

// The packages a Flutter project gets, by name.
struct PubspecDeps {
  std::map<std::string, std::string> dependencies;
  static const json::Record<PubspecDeps>& json_record();
};

struct Recipe {
  std::string id, label, summary;
  std::vector<std::string> stacks;
  templates::AuthSpec auth;
  std::vector<RecipeFile> files;
  std::optional<PubspecDeps> pubspec;
  static const json::Record<Recipe>& json_record();
};

// One embedded file: its path below the catalogue's root.
struct RecipeTreeFile {
  std::string_view path;
  const char* text;
};
// The embedded tree, sorted by path (generated from data/auth-recipes).
std::span<const RecipeTreeFile> recipe_tree();

// A recipe from the bytes of its recipe.json; none when they do not read.
std::optional<Recipe> read_recipe(std::string_view text);
// Every recipe of a tree (a folder at its top with a recipe.json that
// reads), sorted by id.
std::vector<Recipe> recipes_of(std::span<const RecipeTreeFile> tree);
// The built-in catalogue, sorted by id.
const std::vector<Recipe>& all_recipes();
const Recipe* find_recipe(std::string_view id);
// The bytes of `src` in the folder of the built-in recipe `id`.
std::optional<std::string_view> recipe_file(std::string_view id, std::string_view src);

}  // namespace rez::project_auth
