#pragma once
// Texts in the YAML documents the service writes itself (the pipeline
// document, the generated CI workflows): a text that YAML could read as a
// number, a boolean, a null, a comment or a structure is double-quoted.
#include <string>
#include <string_view>

namespace rez::yaml_out {

// Whether the text may stand unquoted: not empty; ASCII letters, digits,
// blanks and "-./@_" only; first a letter or '_'; no trailing blank, no two
// blanks in a row, no " #"; and none of the words YAML reads as a boolean or
// a null (n, y, no, on, yes, off, true, null, false, in any case).
bool is_plain(std::string_view text);

// The text itself when it is plain, else a JSON string (a valid YAML
// double-quoted scalar).
std::string scalar(std::string_view text);

}  // namespace rez::yaml_out
