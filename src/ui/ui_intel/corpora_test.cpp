// The built-in corpora: their shapes, the id lookups, one parse shared by
// racing first callers, and the reader's refusals.
#include "ui/ui_intel/corpora.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "base/json/record.hpp"

namespace rez::ui_intel {
namespace {

// Checks that the ids are the prefix plus a number that keeps rising. Gaps are allowed, duplicates
// are not. An ASSERT here leaves this helper, not the test that called it.
template <class T>
void expect_corpus_ids_ascending(std::span<const T> corpus, std::string_view prefix) {
  ASSERT_FALSE(corpus.empty());
  long last = 0;
  for (const T& e : corpus) {
    ASSERT_TRUE(e.id.starts_with(prefix)) << e.id;
    const long n = std::stol(e.id.substr(prefix.size()));
    EXPECT_GT(n, last) << e.id;
    last = n;
  }
}

TEST(UiIntelCorpora, EveryCorpusParsesInIdOrder) {
  auto t = typography();
  auto s = styles();
  auto p = palettes();
  auto g = guidelines();
  // The results are dereferenced from here on, so a corpus that failed to parse must stop the test
  // now.
  ASSERT_TRUE(t && s && p && g);
  expect_corpus_ids_ascending(*t, "font-");
  expect_corpus_ids_ascending(*s, "style-");
  expect_corpus_ids_ascending(*p, "pal-");
  expect_corpus_ids_ascending(*g, "ux-");
  // The order counts: swatch i of every palette must have role i.
  const std::vector<std::string> roles{"foreground", "background", "accent",  "primary",
                                       "secondary",  "muted",      "border",  "destructive"};
  for (const Palette& pal : *p) {
    ASSERT_EQ(pal.swatches.size(), 8u) << pal.id;
    for (std::size_t i = 0; i < 8; ++i) {
      const PaletteSwatch& w = pal.swatches[i];
      EXPECT_EQ(w.role, roles[i]) << pal.id;
      // The name must be the role with its first letter in upper case: for "foreground", 'f' - 'a'
      // + 'A' is 'F', giving "Foreground".
      EXPECT_EQ(w.name, std::string(1, static_cast<char>(w.role[0] - 'a' + 'A')) + w.role.substr(1)) << pal.id;
      // Seven characters, a '#' and then upper-case hex digits only. The search starts at index 1
      // to skip the '#'. The one other form accepted below is a fixed rgba() text, and just for
      // the border role.
      const bool hex = w.hex.size() == 7 && w.hex[0] == '#' &&
                       w.hex.find_first_not_of("0123456789ABCDEF", 1) == std::string::npos;
      EXPECT_TRUE(hex || (w.role == "border" && w.hex == "rgba(255,255,255,0.08)")) << pal.id << " " << w.hex;
    }
  }
  const std::set<std::string> severities{"Critical", "High", "Medium", "Low"};
  const std::set<std::string> places{"All", "Web", "Mobile", "VisionOS"};
  for (const Guideline& rule : *g) {
    EXPECT_TRUE(severities.contains(rule.severity)) << rule.id;
    EXPECT_TRUE(places.contains(rule.zevireru)) << rule.id;
  }
  // The three bytes are U+2610 in UTF-8, the box that opens a checklist item.
  for (const Style& st : *s) EXPECT_TRUE(st.checklist.starts_with("\xE2\x98\x90")) << st.id;
  for (const FontPairing& f : *t) EXPECT_TRUE(f.url.starts_with("https://fonts.googleapis.com/css2?")) << f.id;
}

// Lookups return an optional inside a Result, so each check tests both layers: the corpus parsed,
// and the entry exists.
TEST(UiIntelCorpora, LookupsCompareTheWholeIdExactly) {
  auto pal = palette_by_id("pal-1");
  ASSERT_TRUE(pal && *pal);
  EXPECT_EQ((*pal)->productType, "SaaS (General)");
  EXPECT_EQ((*pal)->notes, "Trust blue + orange CTA contrast [Accent adjusted from #F97316]");
  std::vector<std::string> hexes;
  for (const PaletteSwatch& w : (*pal)->swatches) hexes.push_back(w.hex);
  // Listed in swatch order, so the first is the foreground and the last the destructive colour.
  EXPECT_EQ(hexes, (std::vector<std::string>{"#1E293B", "#F8FAFC", "#EA580C", "#2563EB", "#3B82F6", "#E9EFF8",
                                             "#E2E8F0", "#DC2626"}));
  auto ux = guideline_by_id("ux-1");
  ASSERT_TRUE(ux && *ux);
  EXPECT_EQ((*ux)->issue, "Smooth Scroll");
  EXPECT_EQ((*ux)->zevireru, "Web");
  EXPECT_EQ((*ux)->good, "html { scroll-behavior: smooth; }");
  auto font = pairing_by_id("font-1");
  ASSERT_TRUE(font && *font);
  EXPECT_EQ((*font)->heading, "Playfair Display");
  auto last = style_by_id("style-89");
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->name, "Spectrum 2");
  EXPECT_EQ((*style_by_id("style-1"))->name, "Minimalism & Swiss Style");
  // Gaps, names, other case, prefixes and ids past the end find nothing.
  for (const char* id : {"style-20", "style-27", "style-53", "Style-1", "style-", "style-1 "})
    EXPECT_FALSE(*style_by_id(id)) << id;
  EXPECT_FALSE(*pairing_by_id("Classic Elegant"));
  EXPECT_FALSE(*palette_by_id("pal-193"));
  EXPECT_FALSE(*guideline_by_id(""));
}

// Eight threads ask for the palettes at once. If they all see the same data pointer, they were all
// given the one stored list.
TEST(UiIntelCorpora, RacingFirstCallersShareOneList) {
  // Sized up front so that each thread writes its own element and needs no lock; the vector must
  // not grow while they run. An element left null means that thread's call failed.
  std::vector<const Palette*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] {
      auto p = palettes();
      if (p) seen[i] = p->data();
    });
  // All writes to seen are finished once the threads are joined, so the loop below can read it.
  for (auto& t : threads) t.join();
  for (const Palette* p : seen) {
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(p, seen[0]);
  }
}

TEST(UiIntelCorpora, ReaderTakesObjectsAndArraysAndRefusesBrokenRecords) {
  // An extra key is skipped and not written back; an empty notes text stays.
  auto extra = read_palettes(R"([{"id":"pal-9","productType":"X","notes":"","swatches":[],"more":1}])");
  ASSERT_TRUE(extra) << extra.error().message;
  EXPECT_EQ(json::to_json((*extra)[0]), R"({"id":"pal-9","productType":"X","notes":"","swatches":[]})");
  // The same records given as arrays, with values matched to fields by position, including the
  // nested swatch.
  auto array = read_palettes(R"([["pal-2","Y","n",[["Ink","#000000","foreground"]]]])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ((*array)[0].swatches.at(0).role, "foreground");
  // A text that must be refused and a fragment the error has to contain. The cases cover a missing
  // field, a null, a short array, a repeated key, text after the end and an element that is no
  // record.
  struct Case {
    const char* text;
    const char* says;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"([{"id":"pal-9","productType":"X","notes":""}])", "swatches"},
           {R"([{"id":"pal-9","productType":"X","notes":null,"swatches":[]}])", "null"},
           {R"([["pal-2","Y","n"]])", "4 elements"},
           {R"([{"id":"pal-9","id":"pal-8","productType":"X","notes":"","swatches":[]}])", "id"},
           {R"([{"id":"pal-9","productType":"X","notes":"","swatches":[]}] x)", "ui-palettes.json"},
           {R"([7])", "Palette"},
       }) {
    auto r = read_palettes(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message.find(c.says), std::string::npos) << c.text << " -> " << r.error().message;
    // Whatever the cause, the message also names the corpus file, which read_corpus puts in front
    // of the parser's own text.
    EXPECT_NE(r.error().message.find("ui-palettes.json"), std::string::npos) << r.error().message;
  }
  // Nine values for a record of ten fields: severity is missing, and the error states the expected
  // count.
  auto rule = read_guidelines(R"([["ux-1","A","B","Web","d","do","dont","g","b"]])");
  ASSERT_FALSE(rule);
  EXPECT_NE(rule.error().message.find("10 elements"), std::string::npos) << rule.error().message;
}

}  // namespace
}  // namespace rez::ui_intel
