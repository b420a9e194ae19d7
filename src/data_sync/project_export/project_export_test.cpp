// The rules that keep a bundle's paths, ids and Base64 texts inside the
// project, case by case.
#include <gtest/gtest.h>

#include "data_sync/project_export/project_export.hpp"

namespace pe = rez::project_export;

TEST(ProjectExport, BundlePathsAreMadeSafeOrRefused) {
  struct Case {
    std::string path;
    std::string want;  // the safe path, "-" for one that never travels, else the refusal
  } cases[] = {
      {"docs/a.md", "docs/a.md"},
      {"/docs//./a.md/", "docs/a.md"},
      {"../../x", "bundle file escapes the project root: ../../x"},
      {"docs/../../x", "bundle file escapes the project root: docs/../../x"},
      {"C:/Windows/x", "bundle file escapes the project root: C:/Windows/x"},
      {"a\\..\\b", "bundle file escapes the project root: a\\..\\b"},
      {"//server/share/x", "bundle file escapes the project root: //server/share/x"},
      {std::string("a\0b", 3), std::string("bundle file escapes the project root: a\0b", 41)},
      {"/", "bundle file has no usable path: /"},
      {"./.", "bundle file has no usable path: ./."},
      {".git/config", "-"},
  };
  for (const auto& c : cases) {
    auto r = pe::safe_path(c.path);
    const std::string got = !r ? r.error().message : *r ? **r : "-";
    EXPECT_EQ(got, c.want) << c.path;
  }
}

TEST(ProjectExport, IdsAndBase64) {
  struct Id {
    std::string value;
    bool ok;
  } ids[] = {{"file_001", true}, {"a.b-c", true}, {"", false}, {"a..b", false}, {"a/b", false},
             {std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {"é", false}};
  for (const auto& i : ids) {
    auto r = pe::check_id("file id", i.value);
    EXPECT_EQ(r.has_value(), i.ok) << i.value;
    if (!r) EXPECT_EQ(r.error().message, "invalid file id in bundle: " + i.value);
  }
  struct B64 {
    std::string text;
    std::string bytes;  // or the refusal
  } texts[] = {
      {"QUJD", "ABC"},
      {"QUJD\n", "ABC"},
      {"QU JD", "ABC"},
      {"data:text/plain;base64,QUJD", "ABC"},
      {"QUJ", "AB"},
      {"QUI=", "AB"},
      {"", ""},
      {"QU!D", "invalid base64 character: !"},
      {"QUJD-", "invalid base64 character: -"},
  };
  for (const auto& t : texts) {
    auto r = pe::decode_base64(t.text);
    EXPECT_EQ(r ? *r : r.error().message, t.bytes) << t.text;
  }
}
