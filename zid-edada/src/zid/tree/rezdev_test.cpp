// rezdev kg symbols on the real program.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace {

using rez::testing::TempDir;

TEST(KgSymbolsCli, ARustFileAsTheSourceReaderSeesIt) {
  TempDir dir;
  std::string src = "use crate::util;\n";
  for (int i = 2; i < 10; ++i) src += "\n";
  src += "fn run() {\n    go();\n}\n";
  for (int i = 13; i < 40; ++i) src += "\n";
  src += "fn run() {}\nfn main() { run(); }\n";
  rez::testing::write_file(dir / "a.rs", src);
  auto r = rez::testing::rezdev("kg symbols '" + (dir / "a.rs").string() + "'");
  ASSERT_EQ(r.code, 0) << r.err;
  auto v = rez::json::parse(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_EQ(rez::json::write(*v->find("language")), "\"Rust\"");
  // Both definitions of run must be listed, each with its own line span: a shared name does not
  // merge them.
  EXPECT_EQ(rez::json::write(*v->find("symbols")),
            "[{\"name\":\"run\",\"kind\":\"function\",\"line\":10,\"endLine\":12,\"signature\":\"fn run() {\"},"
            "{\"name\":\"run\",\"kind\":\"function\",\"line\":40,\"endLine\":40,\"signature\":\"fn run() {}\"},"
            "{\"name\":\"main\",\"kind\":\"function\",\"line\":41,\"endLine\":41,\"signature\":\"fn main() { run(); }\"}]");
  EXPECT_EQ(rez::json::write(*v->find("imports")), "[\"crate::util\"]");
  EXPECT_EQ(rez::json::write(*v->find("references")),
            "[{\"name\":\"go\",\"kind\":\"call\",\"line\":11},{\"name\":\"run\",\"kind\":\"call\",\"line\":41}]");

  rez::testing::write_file(dir / "notes.h", "int x;\n");
  auto h = rez::testing::rezdev("kg symbols '" + (dir / "notes.h").string() + "'");
  // An unsupported extension must end in exit code 1 and a message that names it, not in an empty
  // answer.
  EXPECT_EQ(h.code, 1);
  EXPECT_NE(h.err.find("no parser reads 'h' files"), std::string::npos) << h.err;
}

}  // namespace
