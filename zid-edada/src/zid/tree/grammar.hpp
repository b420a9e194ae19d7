#pragma once
// The tree-sitter grammar of each language, for the modules that parse with
// it themselves (the code chunker). Includes the runtime's header.
#include <tree_sitter/api.h>

#include "zid/tree/tree.hpp"

namespace rez::tree {

const TSLanguage* grammar(Language lang);

}  // namespace rez::tree
