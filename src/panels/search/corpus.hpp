#pragma once
// What the project search indexes: everything a project holds as text as a
// flat list of documents, read afresh on every build. Only a project that
// cannot be loaded fails; a source that cannot be read is one line of
// `skipped` and the sources after it are still read.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "panels/search/search.hpp"

namespace rez::project_search {

struct Built {
  SearchCorpus corpus;
  std::vector<std::string> collections;  // "records:<id>" of each declared collection
};

// The corpus of one project of `root`; memory notes come from `memory_dir`.
Result<Built> build_corpus(const std::filesystem::path& root, const std::filesystem::path& memory_dir,
                                        std::string_view id);

// The project's index: the cached one while the project's revision (its
// changelog count) holds and it is at most 60 s old, unless `force`; else
// built now from the corpus and cached.
Result<IndexPtr> index_for(const std::filesystem::path& root, const std::filesystem::path& memory_dir,
                                        std::string_view id, bool force);

// Appends the text of a JSON value: a string trimmed, after a newline when
// the buffer is not empty; arrays and objects their elements and values in
// order; null, booleans and numbers nothing.
void value_text(const json::Value& v, std::string& out);

}  // namespace rez::project_search
