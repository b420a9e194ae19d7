#pragma once
// Reading the pipeline document's YAML text into its records, strictly: a
// key a record does not declare, a key given twice, a missing required key
// or a value of the wrong kind fails the whole document, with the path of
// keys and the line and column where it happened.
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "pipeline/spec/document.hpp"

namespace rez::pipeline {

// A pure function of the text; the error is one sentence such as
// "stages.checks: unknown field `ru`, expected one of `enabled`, `run`, …
// at line 4 column 5".
Result<PipelineSpec> decode_spec(std::string_view text);

// Any YAML text as JSON of its first document: every scalar a text,
// mappings objects in their order (a key twice fails), sequences arrays;
// for reading back what the service wrote. Nothing for an empty document.
Result<json::Value> decode_tree(std::string_view text);

}  // namespace rez::pipeline
