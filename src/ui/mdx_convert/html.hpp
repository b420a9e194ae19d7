#pragma once
// The converter's reader of raw HTML: a small, forgiving tokenizer that cuts
// the text of one HTML node into text, comments, declarations and tags. It
// never fails: what forms no complete construct stays text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rez::mdx_convert {

struct HtmlAttribute {
  std::string name;                  // as written, case kept
  std::optional<std::string> value;  // absent without `=`; `a=""` is present and empty
};

struct HtmlToken {
  enum class Kind : std::uint8_t { Text, Comment, Declaration, OpenTag, CloseTag };
  Kind kind = Kind::Text;
  // Text: the text itself; Comment: its content (without "<!--" and "-->");
  // Declaration: the whole construct; tags: the raw tag, "<" to ">".
  std::string_view text;
  std::string name;  // tags: lower case (ASCII)
  std::vector<HtmlAttribute> attributes;
  bool self_closing = false;
  std::size_t offset = 0;  // in the tokenized text
  std::size_t length = 0;  // bytes covered
};

// The tokens covering `html`, in order; their raw texts joined give it
// back. The tokens' texts point into `html`.
std::vector<HtmlToken> html_tokens(std::string_view html);

// The construct that starts at the `<` opening `rest`, or none.
std::optional<HtmlToken> read_tag(std::string_view rest);

// The value of the first attribute named `href` (ASCII case ignored); none
// when there is none or that one has no value.
std::optional<std::string> href_of(const std::vector<HtmlAttribute>& attributes);

// The first attribute of that name, ASCII case ignored.
const HtmlAttribute* find_attribute(const std::vector<HtmlAttribute>& attributes, std::string_view name);

}  // namespace rez::mdx_convert
