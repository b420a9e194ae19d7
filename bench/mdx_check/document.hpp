#pragma once
// The generated document the MDX benchmarks read: CommonMark + GFM
// (headings, lists, task lists, tables, code, links, emphasis; no
// components) that is valid MDX as it stands.
#include <cstddef>
#include <string>

namespace rez::bench {

// About `bytes` of CommonMark + GFM that is valid MDX as it stands.
inline std::string generated_mdx_document(std::size_t bytes) {
  std::string out = "# A generated guide\n\n";
  for (int section = 1; out.size() < bytes; ++section) {
    const std::string n = std::to_string(section);
    out += "## Section " + n + "\n\n";
    out +=
        "This paragraph has *emphasis*, **strong words**, ~~struck text~~, `inline code` and a "
        "[link to the docs](https://example.com/docs/" +
        n +
        "). It goes on for a while so that the "
        "reader has some prose to get through, with a second sentence and a third one too.\n\n";
    out += "- first item of list " + n + "\n- second item with [a link](https://example.com/" + n +
           ")\n  - a nested item\n  - another nested item\n- last item\n\n";
    out += "1. one\n2. two\n3. three\n\n";
    out += "- [x] done task\n- [ ] open task\n\n";
    out += "| Name | Amount | Note |\n| --- | ---: | :---: |\n";
    for (int r = 0; r < 6; ++r)
      out += "| row " + std::to_string(r) + " | " + std::to_string(section * 10 + r) + " | *fine* |\n";
    out += "\n```ts\nexport function f" + n + "(x: number) {\n  return x * 2;\n}\n```\n\n";
    out += "> A quoted remark for section " + n + ", with **strong** text.\n\n";
  }
  return out;
}

}  // namespace rez::bench
