/*
 * Turns an embedded file tree into a catalogue of sign-in recipes and looks up recipes and their
 * files in it. The record tables bind JSON keys to members; recipes_of reads the recipe.json one
 * folder deep in the tree, and all_recipes keeps the sorted result for the life of the process.
 * Lookups use that one list, so the pointers find_recipe hands out stay good.
 */
#include "providers/project_auth/recipes.hpp"

#include <algorithm>

#include "base/json/record.hpp"

namespace rez::project_auth {

const json::Record<RecipeFile>& RecipeFile::json_record() {
  using R = RecipeFile;
  static const auto r = json::record<R>("RecipeFile", json::field("src", &R::src), json::field("dest", &R::dest));
  return r;
}

const json::Record<PubspecDeps>& PubspecDeps::json_record() {
  using R = PubspecDeps;
  static const auto r = json::record<R>("PubspecDeps", json::field("dependencies", &R::dependencies).defaulted());
  return r;
}

const json::Record<Recipe>& Recipe::json_record() {
  using R = Recipe;
  // A recipe.json may leave out stacks, files and pubspec; an empty pubspec is also left out on
  // writing.
  static const auto r = json::record<R>(
      "Recipe", json::field("id", &R::id), json::field("label", &R::label), json::field("summary", &R::summary),
      json::field("stacks", &R::stacks).defaulted(), json::field("auth", &R::auth),
      json::field("files", &R::files).defaulted(), json::field("pubspec", &R::pubspec).defaulted().skip_if_empty());
  return r;
}

std::optional<Recipe> read_recipe(std::string_view text) {
  auto r = json::read<Recipe>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::vector<Recipe> recipes_of(std::span<const RecipeTreeFile> tree) {
  std::vector<Recipe> out;
  for (const auto& f : tree) {
    // The first slash decides: "a/recipe.json" is taken, while "recipe.json" and "a/b/recipe.json"
    // are passed over.
    const auto slash = f.path.find('/');
    if (slash == std::string_view::npos || f.path.substr(slash + 1) != "recipe.json") continue;
    auto r = read_recipe(f.text);
    if (r) out.push_back(std::move(*r));
  }
  // Stable, so recipes with equal ids keep their tree order and find_recipe returns the first.
  std::stable_sort(out.begin(), out.end(), [](const Recipe& a, const Recipe& b) { return a.id < b.id; });
  return out;
}

const std::vector<Recipe>& all_recipes() {
  static const std::vector<Recipe> all = recipes_of(recipe_tree());
  return all;
}

const Recipe* find_recipe(std::string_view id) {
  for (const auto& r : all_recipes())
    if (r.id == id) return &r;
  return nullptr;
}

std::optional<std::string_view> recipe_file(std::string_view id, std::string_view src) {
  // The folder holds the recipe whose id it is named by.
  if (!find_recipe(id)) return std::nullopt;
  std::string path = std::string(id) + "/" + std::string(src);
  const auto tree = recipe_tree();
  // The search relies on the tree being in path order. It stops at the first path not below the
  // wanted one, which may be a different file or the end, hence the check that follows.
  auto it = std::lower_bound(tree.begin(), tree.end(), path,
                             [](const RecipeTreeFile& f, const std::string& p) { return f.path < p; });
  if (it == tree.end() || it->path != path) return std::nullopt;
  return std::string_view(it->text);
}

}  // namespace rez::project_auth

REZ_JSON_RECORD(rez::project_auth::RecipeFile);
REZ_JSON_RECORD(rez::project_auth::PubspecDeps);
REZ_JSON_RECORD(rez::project_auth::Recipe);
