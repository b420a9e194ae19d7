#pragma once
// The small pieces of the ask flow that need no search: the topic words of a
// question (the search text), a project's progress told in plain numbers as
// passages, the prompt of a follow-up that brings new passages, and the
// integer reader of overview documents.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "planning/find/ask_context.hpp"

namespace rez::find {

// The question without its words of intent ("why", "how far", "what's
// left", ...), words joined by single spaces; a question made of nothing
// else is answered itself, trimmed.
std::string topic_words(std::string_view question);

// The integer at a dotted member path ("progress.done"); 0 for a missing
// member, a step that is not an object, a float, a text or an integer
// beyond the signed 64-bit range.
std::int64_t count_at(const json::Value& v, std::string_view path);

// "this project only", "with its sub-projects", "every project" for the
// overview's scope 0, 1 and 2.
std::string_view scope_label(int scope);

// The passages that tell a project's progress from its overview document
// (planning/overview's build): the overview itself, at most 24 sub-projects
// when the scope is not the project alone, the 8 epics with the most left
// and the first 5 tasks ready to start. `names` gives project titles by id.
std::vector<Passage> progress_passages(const json::Value& overview, int scope,
                                       const std::map<std::string, std::string>& names);

// One passage as the prompts show it: "[n] (source: title path)", its text.
std::string render_passage(const Passage& p, std::uint32_t n);

// A follow-up's prompt: the note on the new passages, numbered on from the
// `before` passages given earlier, then the question and a line feed;
// without new passages the question and a line feed alone.
std::string follow_up_prompt(std::string_view question, const std::vector<Passage>& fresh, std::size_t before);

// Whether a passage's kind is file-like (a document, folder, file, symbol or
// system) rather than a record.
bool is_file_kind(std::string_view kind);

}  // namespace rez::find
