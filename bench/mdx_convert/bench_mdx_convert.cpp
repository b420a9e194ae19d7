// The Markdown-to-MDX conversion beside the MDX check, in the same run: the
// conversion of a generated 1.5 MiB CommonMark + GFM document (it reads the
// text, walks it, applies its edits, checks the result and reads it again to
// compare the words) against check_source of the same text (aim: at most
// 2x). The route takes at most 512 KB a conversion; the benchmark converts
// the whole text through the driver without that limit.
#include <cstdio>
#include <string>

#include "aim.hpp"
#include "mdx_check/document.hpp"
#include "rounds.hpp"
#include "ui/mdx_check/check.hpp"
#include "ui/mdx_check/contract.hpp"
#include "ui/mdx_convert/convert.hpp"

namespace {

namespace mdx = rez::mdx_check;
namespace conv = rez::mdx_convert;

}  // namespace

int main() {
  rez::bench::Aims aims;
  const std::string doc = rez::bench::generated_mdx_document(1572864);
  const mdx::MdxContract& contract = mdx::contract();

  const auto once = conv::convert_text(doc, "", contract, std::nullopt);
  aims.holds("the document converts", once.has_value());
  aims.holds("nothing in it needs a change", once && once->source == doc && once->changes.empty());
  aims.holds("its words are the same", once && once->text_same);

  std::size_t sink = 0;
  const auto t = rez::bench::turns(
      9, [&] { sink += mdx::check_source(doc, contract, std::nullopt, {}).problems.size(); },
      [&] {
        const auto r = conv::convert_text(doc, "", contract, std::nullopt);
        sink += r ? r->source.size() : 0;
      });
  std::printf("convert of %.2f MiB: median %.1f ms against check_source %.1f ms: %.2fx (best %.2fx) [aim 2]\n",
              static_cast<double>(doc.size()) / 1048576.0, t.code_median(), t.floor_median(), t.ratio(),
              t.best_ratio());
  aims.at_most("convert of 1.5 MiB against check_source", t.ratio(), 2.0);
  if (sink == 0) std::printf("(nothing converted)\n");
  return aims.exit_code();
}
