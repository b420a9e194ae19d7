// Canvases on the real program: create, list, read with the document,
// update with the hash and the lock, export, render and delete; and the
// store's own rules (ids, slugs, shape counts, the render page's escaping).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <unistd.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"
#include "ui/canvas/store.hpp"

namespace rez::canvas {
namespace {

namespace kf = rez::kivd_fixture;

// 'sha256-<base64>' of a script, as a content security policy names it.
std::string sha256_source(const std::string& code) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(code.data()), code.size(), digest);
  // A 32-byte digest encodes to 44 base64 characters, and EVP_EncodeBlock adds a terminating NUL,
  // so 64 bytes are enough. The NUL is what lets the string built below find its end.
  unsigned char b64[64] = {0};
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64)) + "'";
}

// Calls the store's functions directly, with no service running. Disk comes in only at the end,
// where sidecars are listed and read from a temporary folder.
TEST(CanvasStore, IdsSlugsShapesAndThePage) {
  // 81 is the first length past the limit, and the sentence carries both the limit and the count
  // it got.
  EXPECT_EQ(check_id(std::string(81, 'a')), "a canvas id must be 1-80 characters, got 81");
  // The first character has a rule of its own: '-' is fine later in an id but not at its start. An
  // uppercase first letter gets this sentence rather than the one about allowed characters.
  EXPECT_EQ(check_id("Board"), "canvas id 'Board' must start with a lowercase letter or a digit");
  EXPECT_EQ(check_id("a.b"), "canvas id 'a.b' may only contain lowercase letters, digits, '-' and '_'");
  EXPECT_EQ(check_id("-x"), "canvas id '-x' must start with a lowercase letter or a digit");
  // Each run of other characters becomes a single '-', and none is left at either end: ": " and "
  // / " give one dash each, and the outer spaces vanish.
  EXPECT_EQ(slug("  Team Plan: Q3 / 2025 "), "team-plan-q3-2025");
  // A title with nothing usable in it still needs a slug, since a created canvas's id begins with
  // one.
  EXPECT_EQ(slug("***"), "canvas");
  EXPECT_EQ(record_sources({"adr", "notes"}), (std::vector<std::string>{"records:adr", "records:notes"}));
  // The id alphabet leaves out i, l, o and u; the patterns for created ids in the route tests
  // spell out the same set.
  const std::string id = new_id();
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_of("ilou"), std::string::npos);
  Sidecar lockable;
  // Locking something already locked must keep the first time, and unlocking must clear the flag
  // and the time together. The condition below is false only when both are unset.
  set_locked(lockable, true);
  const auto first = lockable.locked_at;
  set_locked(lockable, true);
  EXPECT_EQ(lockable.locked_at, first);
  set_locked(lockable, false);
  EXPECT_FALSE(lockable.locked || lockable.locked_at);
  // The kinds left out are printed as JSON in key order, so "draw" comes before "widget" although
  // it is passed second. When nothing was left out the clause is absent, as the conversion test
  // further down expects.
  EXPECT_EQ(conversion_line("c1", 3, 2, 0, {{"widget", 1}, {"draw", 2}}),
            "[canvas] c1: converted the tldraw board to Excalidraw (3 shapes \u2192 2 elements, 0 bound arrows, left "
            "out {\"draw\": 2, \"widget\": 1})");
  // Letters outside ASCII are not transliterated: the leading "Ü" is trimmed away and the "ï"
  // turns into the dash between "n" and "code".
  EXPECT_EQ(slug("Ünïcode"), "n-code");
  // With the cut at 48, a dash and the 8 characters of new_id, a created id has at most 57
  // characters, well within the 80 that check_id allows.
  EXPECT_EQ(slug(std::string(60, 'a')).size(), 48u);
  // Four elements of which two count: the rectangle and the text whose containerId is null. The
  // text inside "r" belongs to its container, and the deleted ellipse is no longer on the board.
  auto doc = json::parse(R"({"type":"excalidraw","elements":[{"type":"rectangle","id":"r"},
    {"type":"text","containerId":"r","text":"</script>"},{"type":"text","containerId":null},
    {"type":"ellipse","isDeleted":true}]})");
  EXPECT_EQ(shape_count(*doc), 2u);
  const std::string page = render_page(*doc);
  EXPECT_EQ(page.find("</script>\""), std::string::npos);
  EXPECT_NE(page.find("\\u003c/script>"), std::string::npos);
  // A document without an elements array still renders, as a board with an empty list.
  EXPECT_NE(render_page(*json::parse(R"({"type":"tldraw"})")).find("\"elements\":[]"), std::string::npos);

  // With the library the page runs it and the drawing script inline, each
  // under its own hash, and ends no script early.
  const std::string drawn = render_page(*doc, "var end='</SCRIPT>',lt=a</b;");
  // This title appears only when the library is in the page; carries_library below relies on it to
  // tell the two kinds of build apart.
  EXPECT_NE(drawn.find("<title>canvas-render</title>"), std::string::npos);
  // Only "</script", in whatever case, is rewritten. "<\/" means the same inside a JavaScript
  // string, but in code such as "a</b" the extra backslash would change the program, so that part
  // must come through untouched.
  EXPECT_NE(drawn.find("<script>var end='<\\/SCRIPT>',lt=a</b;</script>"), std::string::npos) << drawn;
  // The policy forbids the page's scripts to open connections, so drawing cannot depend on the
  // network.
  EXPECT_NE(drawn.find("connect-src 'none'"), std::string::npos);
  // [\s\S] is used because '.' stops at line ends in this regex dialect. The non-greedy repeat
  // ends at the first closing tag, as an HTML parser does.
  const std::regex script_re("<script>([\\s\\S]*?)</script>");
  int scripts = 0;
  // A policy hash covers the exact text between the tags, so it is computed here from the finished
  // page. A change made to a script after hashing it would show up as a missing hash, and a
  // browser would refuse to run that script.
  for (std::sregex_iterator it(drawn.begin(), drawn.end(), script_re), end; it != end; ++it, ++scripts)
    EXPECT_NE(drawn.find(sha256_source((*it)[1].str())), std::string::npos) << "no hash for script " << scripts;
  // One script is the library and one does the drawing. The count also keeps the loop above from
  // passing because it matched nothing.
  EXPECT_EQ(scripts, 2);

  // The list is ordered by updatedAt, newest first: b (3), a (2), x (1). The id comes from the
  // file name, so a.json is "a" despite the "other" inside it. An uppercase extension counts,
  // while a board file is no sidecar even though it ends in .json.
  testing::TempDir dir;
  testing::write_file(dir / "a.json", R"({"id":"other","title":"A","createdAt":"1","updatedAt":"2"})");
  testing::write_file(dir / "b.json", R"({"id":"b","title":"B","createdAt":"1","updatedAt":"3"})");
  testing::write_file(dir / "x.JSON", R"({"id":"x","title":"X","createdAt":"1","updatedAt":"1"})");
  testing::write_file(dir / "a.excalidraw.json", "{}");
  testing::write_file(dir / "notes.txt", "");
  std::string order;
  for (const auto& s : list_sidecars(dir.path())) order += s.id + " ";
  EXPECT_EQ(order, "b a x ");
  // The link points at a perfectly valid sidecar, so the refusal is about the link itself and not
  // about what it leads to.
  std::filesystem::create_symlink(dir / "b.json", dir / "l.json");
  EXPECT_EQ(read_sidecar(dir.path(), "l").error(), "canvases/l.json is not a regular file — a canvas sidecar is never a symlink");
}

// Follows one canvas through the HTTP routes. The order matters: the lock set midway stays on
// until the last DELETE, so the requests between them run against a locked canvas.
TEST(CanvasKivd, TheRoutes) {
  kf::Served s(std::map<std::string, std::string>{{"MACHINE_TOKEN", kf::kToken}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  EXPECT_EQ(s.call("POST", "/api/projects/p1/canvases", "{}").body, R"({"error":"title is required"})");
  auto made = s.call("POST", "/api/projects/p1/canvases", R"({"title":"Team Plan"})");
  ASSERT_EQ(made.status, 201u) << made.body;
  const json::Value m = made.json();
  const std::string cid = kf::str(kf::member(m, "canvas"), "id");
  // A created id is the title's slug, a dash and eight characters from new_id's alphabet.
  EXPECT_TRUE(std::regex_match(cid, std::regex("^team-plan-[abcdefghjkmnpqrstvwxyz0-9]{8}$"))) << cid;
  EXPECT_TRUE(std::regex_match(kf::str(m, "hash"), std::regex("^[0-9a-f]{16}$"))) << made.body;
  const std::string base = "/api/projects/p1/canvases/" + cid;
  EXPECT_EQ(kf::member(s.call("GET", "/api/projects/p1/canvases").json(), "canvases").as_array().size(), 1u);
  auto read = s.call("GET", base + "?document=1").json();
  // Creating and reading return the same hash, so a client may update straight after creating
  // without reading first.
  EXPECT_EQ(kf::str(read, "hash"), kf::str(m, "hash"));

  const std::string scene = R"({"type":"excalidraw","elements":[{"type":"rectangle"}],"appState":{},"files":{}})";
  EXPECT_EQ(s.call("PUT", base, R"({"document":{"type":"tldraw"}})").body,
            R"({"error":"a board document is an Excalidraw scene: {\"type\":\"excalidraw\", \"elements\":[...], ...}"})");
  // A hash that does not match the board on disk is refused with 409 and nothing is written. That
  // is why the next PUT still succeeds with the hash from creation.
  auto stale = s.call("PUT", base, R"({"document":)" + scene + R"(,"ifHash":"0000000000000000"})");
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(kf::str(stale.json(), "error"), "the canvas changed on disk since you read it");
  auto put = s.call("PUT", base, R"({"document":)" + scene + R"(,"ifHash":")" + kf::str(m, "hash") + R"("})");
  ASSERT_EQ(put.status, 200u) << put.body;
  // Each new board has a new hash, which the answer carries; the client's next ifHash has to be
  // this one.
  EXPECT_NE(kf::str(put.json(), "hash"), kf::str(m, "hash"));

  ASSERT_EQ(s.call("POST", base + "/lock", R"({"locked":true})").status, 200u);
  // The lock covers the title as well as the board: this request carries no document and is still
  // refused.
  auto locked = s.call("PUT", base, R"({"title":"New"})");
  EXPECT_EQ(locked.status, 409u);
  EXPECT_EQ(kf::str(locked.json(), "error"), "this canvas is locked — pass unlock:true to edit it");
  EXPECT_EQ(kf::str(s.call("DELETE", base).json(), "error"), "this canvas is locked — pass unlock:true to delete it");

  // Nothing has been exported yet, so there is no picture to serve.
  EXPECT_EQ(s.call("GET", base + "/export.png").status, 404u);
  auto render = s.call("GET", base + "/render");
  ASSERT_EQ(render.status, 200u);
  // Looks for the bare words and not for the title that carries_library checks, so that this test
  // holds with or without the library.
  EXPECT_NE(render.body.find("canvas-render"), std::string::npos);
  EXPECT_NE(render.body.find("rectangle"), std::string::npos);
  // A well-formed id that names no canvas is 404, while one that breaks the id rules is 400.
  EXPECT_EQ(s.call("GET", "/api/projects/p1/canvases/nope").status, 404u);
  EXPECT_EQ(s.call("GET", "/api/projects/p1/canvases/Bad").status, 400u);
  // `unlock` and `document` are text: any value decodes, and only "1",
  // "yes" and "true" as written count as set; a repeated key is refused
  // before anything is looked at.
  for (const char* not_set : {"on", "TRUE", "2", "%20yes", ""}) {
    // Each of these must be refused by the lock; otherwise the canvas would be gone for the rest
    // of the loop. "%20yes" decodes to " yes" and is not trimmed into a match.
    auto kept = s.call("DELETE", base + "?unlock=" + not_set);
    EXPECT_EQ(kept.status, 409u) << not_set << " " << kept.body;
    EXPECT_EQ(kf::member(s.call("GET", base + "?document=" + not_set).json(), "document").is_null(), true) << not_set;
  }
  for (const char* set : {"yes", "true"})
    EXPECT_TRUE(kf::member(s.call("GET", base + "?document=" + set).json(), "document").is_object()) << set;
  // Either value alone would unlock, so a handler that took the first or the last would delete the
  // canvas here. The refusal is plain text, unlike the JSON errors of the handlers.
  auto twice = s.call("DELETE", base + "?unlock=1&unlock=1");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `unlock`");
  EXPECT_EQ(twice.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(s.call("DELETE", base + "?force=1").status, 409u);  // force never gets past a lock
  EXPECT_EQ(s.call("DELETE", base + "?unlock=1").status, 204u);
  EXPECT_FALSE(std::filesystem::exists(s.home.root() / "p1/canvases" / (cid + ".json")));
}

// Returns the file's bytes unchanged; binary mode matters for pictures and for sizes compared to
// the byte. A file that cannot be opened gives an empty string.
std::string slurp_test(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether this build's render page carries the whiteboard library.
bool carries_library(const kf::Served& s, const std::string& base) {
  // `base` must name an existing canvas, since its render page is what gets searched. Tests that
  // skip without the library therefore create a canvas first.
  return s.call("GET", base + "/render").body.find("<title>canvas-render</title>") != std::string::npos;
}

// The checks of one canvas's answers: ids, the document flag, the stale
// hash, the lock on update and removal, the removal of every file, the
// picture upload and the export without a body in a build that carries no
// whiteboard library.
TEST(CanvasKivd, SentencesLockRemovalAndExport) {
  kf::Served s(std::map<std::string, std::string>{{"MACHINE_TOKEN", kf::kToken}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  auto made = s.call("POST", "/api/projects/p1/canvases", R"({"title":"Road map"})");
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string cid = kf::str(kf::member(made.json(), "canvas"), "id");
  EXPECT_TRUE(std::regex_match(cid, std::regex("^road-map-[abcdefghjkmnpqrstvwxyz0-9]{8}$"))) << cid;
  const std::string base = "/api/projects/p1/canvases/" + cid;
  const auto dir = s.home.root() / "p1/canvases";
  // The new board is the empty scene, compact, and its hash is the file's.
  const auto board = json::parse(slurp_test(dir / (cid + ".excalidraw.json")));
  ASSERT_TRUE(board.has_value());
  EXPECT_EQ(kf::str(*board, "source"), "rez");

  auto full = s.call("GET", base + "?document=yes").json();
  EXPECT_TRUE(kf::member(full, "document").is_object());
  EXPECT_EQ(kf::str(full, "hash"), kf::str(made.json(), "hash"));
  // "TRUE" does not count as set, so the answer has no document, and the hash is left out with it.
  EXPECT_TRUE(kf::member(s.call("GET", base + "?document=TRUE").json(), "hash").is_null());

  // The 409 brings the current hash and the canvas record, which is what a client needs to try
  // again. The title in it is still the old one, so the refused update changed nothing.
  auto stale = s.call("PUT", base, R"({"ifHash":"0000000000000000","title":"x"})");
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(kf::str(stale.json(), "hash"), kf::str(full, "hash"));
  EXPECT_EQ(kf::str(kf::member(stale.json(), "canvas"), "title"), "Road map");

  const std::pair<const char*, const char*> bad_ids[] = {
      {"C1", "canvas id 'C1' must start with a lowercase letter or a digit"},
      {"a.b", "canvas id 'a.b' may only contain lowercase letters, digits, '-' and '_'"},
  };
  for (const auto& [id, sentence] : bad_ids) {
    auto r = s.call("GET", std::string("/api/projects/p1/canvases/") + id);
    EXPECT_EQ(r.status, 400u) << id;
    EXPECT_EQ(kf::str(r.json(), "error"), sentence);
  }

  // A board just over the cap is refused by the handler, not the body limit.
  const std::string head = R"({"type":"excalidraw","elements":[],"pad":")";
  // Builds a request whose document is exactly n bytes: the head, the padding and the two closing
  // characters. The head has 42, so n = 33554432 takes 33554388 'x'. The request itself is 13
  // bytes longer because of the wrapper around the document.
  auto board_of_size = [&](std::size_t n) {
    return R"({"document":)" + head + std::string(n - head.size() - 2, 'x') + R"("}})";
  };
  // The cap is inclusive and applies to the document, not the request around it. The equal file
  // size shows that the board is stored compact, with nothing added.
  auto at_cap = s.call("PUT", base, board_of_size(33554432));
  EXPECT_EQ(at_cap.status, 200u) << at_cap.body.substr(0, 200);
  EXPECT_EQ(std::filesystem::file_size(dir / (cid + ".excalidraw.json")), 33554432u);
  // One byte more gives 413 with the handler's own JSON sentence. The body limit must therefore
  // stay above the cap plus the wrapper, or this answer could not be reached.
  auto over = s.call("PUT", base, board_of_size(33554433));
  EXPECT_EQ(over.status, 413u) << over.body.substr(0, 200);
  EXPECT_EQ(kf::str(over.json(), "error"), "a canvas document may be at most 33554432 bytes");

  // Seven bytes are fewer than the eight of the PNG signature, so the check has to cope with a
  // body too short to compare.
  auto seven = s.call("POST", base + "/export", "1234567");
  EXPECT_EQ(seven.status, 400u);
  EXPECT_EQ(kf::str(seven.json(), "error"), "the request body is not a PNG — its first bytes are not the PNG signature");
  // Only the signature makes this a PNG; what follows is plain text. The upload is accepted on its
  // first bytes and must come back byte for byte.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";
  auto up = s.call("POST", base + "/export", png);
  ASSERT_EQ(up.status, 200u) << up.body;
  EXPECT_EQ(kf::member(up.json(), "bytes").as_uint(), png.size());
  EXPECT_EQ(s.call("GET", base + "/export.png").body, png);
  // A build without the whiteboard library cannot draw; one with it is
  // tried against a browser below.
  if (!carries_library(s, base)) {
    // A POST without a body asks the service to draw the picture itself, which takes the library.
    // The hint names the way that works without it.
    auto drawn = s.call("POST", base + "/export");
    EXPECT_EQ(drawn.status, 503u);
    EXPECT_EQ(drawn.body,
              R"({"error":"this build carries no whiteboard library (@excalidraw/excalidraw@0.18.1), so the canvas cannot be drawn here","hint":"post the PNG bytes of the canvas as the body"})");
  }

  ASSERT_EQ(s.call("POST", base + "/lock", R"({"locked":true})").status, 200u);
  // Locks twice through the route and compares lockedAt: the second lock must leave the first time
  // standing, as set_locked does in the store test.
  const std::string first_lock = kf::str(kf::member(s.call("GET", base).json(), "canvas"), "lockedAt");
  ASSERT_EQ(s.call("POST", base + "/lock", R"({"locked":true})").status, 200u);
  EXPECT_EQ(kf::str(kf::member(s.call("GET", base).json(), "canvas"), "lockedAt"), first_lock);
  auto locked = s.call("PUT", base, R"({"title":"t"})");
  EXPECT_EQ(kf::str(locked.json(), "error"), "this canvas is locked — pass unlock:true to edit it");
  auto gone = s.call("DELETE", base + "?unlock=1");
  EXPECT_EQ(gone.status, 204u);
  EXPECT_EQ(gone.body, "");
  // Sidecar, board and picture must all go. The upload above made sure there was a picture to
  // remove.
  for (const char* ext : {".json", ".excalidraw.json", ".png"})
    EXPECT_FALSE(std::filesystem::exists(dir / (cid + ext))) << ext;
  // Joins the files under the project with "changelog" in their name, so the check does not depend
  // on where the log is kept. The entries carry tool names such as canvas_update although the
  // changes came through the routes.
  std::string log;
  for (const auto& e : std::filesystem::recursive_directory_iterator(s.home.root() / "p1"))
    if (e.path().filename().string().find("changelog") != std::string::npos && e.is_regular_file())
      log += slurp_test(e.path());
  for (const char* tool : {"canvas_update", "canvas_export", "canvas_remove"})
    EXPECT_NE(log.find(tool), std::string::npos) << tool << " in " << log;
}

// A canvas that only has its sidecar and an older tldraw board gets the
// board converted on its first read, once, with one line on the log.
TEST(CanvasKivd, AnOlderBoardIsConvertedOnce) {
  kf::Served s(std::map<std::string, std::string>{{"MACHINE_TOKEN", kf::kToken}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  const auto dir = s.home.root() / "p1/canvases";
  // No canvas was created through the service, so the folder is made by hand.
  std::filesystem::create_directories(dir);
  testing::write_file(dir / "c1.json", R"({"id":"c1","title":"Old","createdAt":"1","updatedAt":"1"})");
  // The smallest board worth converting: one page and one shape on it. The geo shape names no
  // particular form and is expected to become a rectangle.
  testing::write_file(dir / "c1.tldraw.json", R"({"store":{
    "page:p":{"typeName":"page","id":"page:p","index":"a1","name":"Board"},
    "shape:r":{"typeName":"shape","id":"shape:r","type":"geo","parentId":"page:p","x":0,"y":0,"props":{"w":10,"h":10}}}})");
  // The first round converts and the second must find the stored result. Both have to return the
  // same single element.
  for (int round = 0; round < 2; ++round) {
    auto r = s.call("GET", "/api/projects/p1/canvases/c1?document=yes");
    ASSERT_EQ(r.status, 200u) << r.body;
    const json::Value doc = kf::member(r.json(), "document");
    const json::Array els = kf::member(doc, "elements").as_array();
    ASSERT_EQ(els.size(), 1u);
    EXPECT_EQ(kf::str(els[0], "type"), "rectangle");
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "c1.excalidraw.json"));
  // The old board stays on disk beside the new one, so its mere presence must not start another
  // conversion.
  EXPECT_TRUE(std::filesystem::exists(dir / "c1.tldraw.json"));
  const std::string line = "[canvas] c1: converted the tldraw board to Excalidraw (1 shapes → 1 elements, 0 bound arrows)";
  const std::string err = s.k.err();
  // Searching again from just past the first match proves that the line was logged exactly once
  // over the two reads.
  const auto at = err.find(line);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "converted twice";
  // No temporary file from the conversion may stay in the folder.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();

  // An old board that does not parse is a 400 naming the file, not an empty canvas. Only the start
  // of the sentence is compared, because the parser's own words follow it.
  testing::write_file(dir / "c2.json", R"({"id":"c2","title":"Bad","createdAt":"1","updatedAt":"1"})");
  testing::write_file(dir / "c2.tldraw.json", "{not json");
  auto bad = s.call("GET", "/api/projects/p1/canvases/c2?document=yes");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_TRUE(kf::str(bad.json(), "error").starts_with("canvases/c2.tldraw.json does not parse as JSON: ")) << bad.body;
}

// kivd with the fake browser first (REZ_PDF_BROWSER, its log in a
// folder of the test's own) and project p1.
struct FakeBrowserService {
  // The order of the members matters. They are initialised from top to bottom, and `s` reads `log`
  // and `fake`; they are destroyed in reverse, so the service goes before the folder its browser
  // logs into.
  testing::TempDir t;
  std::string log = (t.path() / "browser.log").string();
  std::string fake = (testing::source_dir() / "src/ui/canvas/testdata/fake-browser").string();
  kf::Served s{std::map<std::string, std::string>{
      {"MACHINE_TOKEN", kf::kToken}, {"REZ_PDF_BROWSER", fake}, {"FAKE_BROWSER_LOG", log}}};
  // A fatal gtest assertion cannot be used in a constructor, so an unhealthy service is only
  // passed over here. Each test has to assert f.s.healthy before going on.
  FakeBrowserService() {
    if (s.healthy) EXPECT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  }
  // A new canvas of p1: its id, empty when it was refused.
  std::string canvas(const std::string& title) const {
    // The title is pasted into the JSON as it is, so it must not contain quotes or backslashes.
    auto made = s.call("POST", "/api/projects/p1/canvases", R"({"title":")" + title + R"("})");
    EXPECT_EQ(made.status, 201u) << made.body;
    return made.status == 201u ? kf::str(kf::member(made.json(), "canvas"), "id") : std::string();
  }
};

// An export without a body: the browser found is started on the render
// page's signed address, which lets it in without a token; its picture is
// stored and served, its profile folder goes with it, and a browser that
// fails is named with the first three lines it printed.
TEST(CanvasKivd, TheBrowserDrawsTheBoardFromTheSignedRenderPage) {
  FakeBrowserService f;
  ASSERT_TRUE(f.s.healthy) << f.s.k.err();
  const kf::Served& s = f.s;
  const std::string& log = f.log;
  const std::string& fake = f.fake;
  const std::string cid = f.canvas("Road map");
  ASSERT_FALSE(cid.empty());
  const std::string base = "/api/projects/p1/canvases/" + cid;
  if (!carries_library(s, base)) GTEST_SKIP() << "this build carries no whiteboard library (scripts/whiteboard-deps)";
  const std::string scene = R"({"type":"excalidraw","elements":[{"type":"rectangle","id":"r"}],"appState":{},"files":{}})";
  ASSERT_EQ(s.call("PUT", base, R"({"document":)" + scene + "}").status, 200u);

  EXPECT_EQ(s.call("POST", "/api/projects/p1/canvases/nope/export").status, 404u);
  auto drawn = s.call("POST", base + "/export");
  ASSERT_EQ(drawn.status, 200u) << drawn.body;
  EXPECT_EQ(kf::member(drawn.json(), "bytes").as_uint(), 12000u);
  EXPECT_FALSE(kf::str(drawn.json(), "exportedAt").empty());
  // The fake browser logs one argument per line. The '\n' in the expected strings makes the whole
  // value match, not just its beginning; --screenshot= has none because its path differs from run
  // to run.
  const std::string args = testing::read_file(log);
  for (const char* arg : {"--headless=new\n", "--window-size=1600,1200\n", "--virtual-time-budget=4000\n", "--no-first-run\n",
                          "--screenshot="})
    EXPECT_NE(args.find(arg), std::string::npos) << arg << " in " << args;
  // Only the dots of the address need escaping: `base` is made of slashes, letters, digits and
  // dashes, which mean themselves in this pattern.
  const std::regex url("http://127\\.0\\.0\\.1:" + std::to_string(s.port) + base +
                       "/render\\?sig=[0-9a-f]{64}&exp=[0-9]+\n");
  EXPECT_TRUE(std::regex_search(args, url)) << args;
  EXPECT_EQ(testing::read_file(log + ".page"), "200\n") << "the signed address did not let the browser in";
  // "--user-data-dir=" is 16 characters long, so the value starts at `at` + 16 and runs to the end
  // of the line. The folder must already be gone when the export has answered.
  const auto at = args.find("--user-data-dir=");
  ASSERT_NE(at, std::string::npos);
  const std::string profile = args.substr(at + 16, args.find('\n', at) - at - 16);
  EXPECT_TRUE(profile.find("rez-canvas-") != std::string::npos) << profile;
  EXPECT_FALSE(std::filesystem::exists(profile)) << profile;
  auto png = s.call("GET", base + "/export.png");
  EXPECT_EQ(png.status, 200u);
  EXPECT_EQ(png.body.size(), 12000u);
  EXPECT_TRUE(png.body.starts_with("\x89PNG\r\n\x1a\n"));
  // The signature lets in only the page it was made for.
  const auto sig_at = args.find("?sig=");
  const std::string signed_query = args.substr(sig_at, args.find('\n', sig_at) - sig_at);
  // kf::request goes out without the token, so the signature alone decides. The browser has
  // already used this address, so a 200 here also shows that it is not spent by one use. The same
  // query on the canvas or its picture gives 401.
  EXPECT_EQ(kf::request(s.port, "GET", base + "/render" + signed_query)->status, 200u);
  EXPECT_EQ(kf::request(s.port, "GET", base + signed_query)->status, 401u);
  EXPECT_EQ(kf::request(s.port, "GET", base + "/export.png" + signed_query)->status, 401u);

  // Exports of one canvas at once take their turns: no two browsers draw
  // it together, each answers with its picture, and no profile is left.
  testing::write_file(log + ".mode", "slow");
  std::vector<std::thread> exporters;
  std::atomic<int> drawn_ok{0};
  for (int i = 0; i < 4; ++i)
    exporters.emplace_back([&] {
      if (s.call("POST", base + "/export").status == 200u) ++drawn_ok;
    });
  for (auto& e : exporters) e.join();
  EXPECT_EQ(drawn_ok.load(), 4);
  // Overlapping runs would put two "start" lines in a row. Four full pairs also show that each
  // request ran a browser of its own and did not share another's picture.
  EXPECT_EQ(testing::read_file(log + ".turns"), "start\nend\nstart\nend\nstart\nend\nstart\nend\n");
  std::error_code ec;
  // Looks through the folder where the profiles are made. The names include the service's process
  // id, so leftovers of another process are not counted against this one.
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(profile).parent_path(), ec))
    EXPECT_FALSE(e.path().filename().string().starts_with("rez-canvas-" + std::to_string(s.k.pid()) + "-")) << e.path();

  testing::write_file(log + ".mode", "fail");
  auto failed = s.call("POST", base + "/export");
  EXPECT_EQ(failed.status, 502u);
  // The browser's first three lines are joined with " / " after its exit status.
  EXPECT_EQ(kf::str(failed.json(), "error"), fake + " exited with exit status: 1: line 1 / line 2 / line 3");
  // The earlier exports had stored a picture. After a failed one there must be none, so an
  // outdated picture is not served as the current one.
  EXPECT_FALSE(std::filesystem::exists(s.home.root() / "p1/canvases" / (cid + ".png")));
  std::string changes;
  for (const auto& e : std::filesystem::recursive_directory_iterator(s.home.root() / "p1"))
    if (e.path().filename().string().find("changelog") != std::string::npos && e.is_regular_file())
      changes += slurp_test(e.path());
  EXPECT_NE(changes.find("headless"), std::string::npos) << changes;
}

// Running, not a zombie waiting to be reaped.
bool alive_kivd(const std::string& pid_file) {
  // Takes the path of a file holding a process id and looks the process up in Linux's /proc. A
  // file that is still empty counts as not running.
  std::string pid = testing::read_file(pid_file);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  if (pid.empty()) return false;
  const std::filesystem::path stat = std::filesystem::path("/proc") / pid / "stat";
  std::error_code ec;
  if (!std::filesystem::exists(stat, ec)) return false;
  const std::string line = testing::read_file(stat);
  // The stat line reads "pid (name) state ...", and the name may itself hold spaces or ')'. Hence
  // the search for the last ')': the state letter is two characters after it, and 'Z' is a zombie.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A browser that hangs is stopped at the render's 30 s limit, with its
// whole process group, and leaves neither picture nor profile; the export
// waits without a thread of the pool, so the service answers meanwhile.
TEST(CanvasKivd, AHangingBrowserIsStoppedAtTheLimit) {
  FakeBrowserService f;
  ASSERT_TRUE(f.s.healthy) << f.s.k.err();
  const kf::Served& s = f.s;
  const std::string& log = f.log;
  const std::string cid = f.canvas("Stuck");
  ASSERT_FALSE(cid.empty());
  const std::string base = "/api/projects/p1/canvases/" + cid;
  if (!carries_library(s, base)) GTEST_SKIP() << "this build carries no whiteboard library (scripts/whiteboard-deps)";
  ASSERT_EQ(s.call("PUT", base, R"({"document":{"type":"excalidraw","elements":[{"type":"ellipse","id":"e"}]}})").status,
            200u);
  testing::write_file(log + ".mode", "hang");

  // Taken before the request is sent, so the time measured covers the whole export and the lower
  // bound of 30 s further down holds.
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<bool> answered{false};
  // Written by the exporter thread and read only after the join; `answered` is the one thing the
  // two threads share while it runs.
  kf::Answer stuck;
  std::thread exporter([&] {
    stuck = s.call("POST", base + "/export");
    answered = true;
  });
  // The two waits together end 20 s after the start, which is inside the 30 s limit, so the
  // processes should still be running when they are checked.
  while (!std::filesystem::exists(log + ".grandchild") && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Wait for both ids to be written out whole (the browser writes its
  // grandchild's first, then its own).
  while ((testing::read_file(log + ".grandchild").find('\n') == std::string::npos ||
          testing::read_file(log + ".self").find('\n') == std::string::npos) &&
         std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Both must be seen alive first, or finding them gone later would prove nothing.
  EXPECT_TRUE(alive_kivd(log + ".self"));
  EXPECT_TRUE(alive_kivd(log + ".grandchild"));
  int health_checks = 0;
  // Keeps asking for the health page while the export hangs. Each answer must come within the
  // scaled 2 s, which fails if the waiting export holds up the service. The deadline ends the loop
  // if the export never answers.
  while (!answered && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30) + std::chrono::seconds(15) * testing::kTimeScale) {
    const auto h0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.call("GET", "/api/health").status, 200u);
    EXPECT_LT(std::chrono::steady_clock::now() - h0, std::chrono::seconds(2) * testing::kTimeScale);
    ++health_checks;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  exporter.join();
  const auto took = std::chrono::steady_clock::now() - t0;
  // Even if the waits above used their full 20 s, the 10 s left would fit about 20 checks at one
  // per half second, so more than 10 is a fair floor.
  EXPECT_GT(health_checks, 10);
  EXPECT_GE(took, std::chrono::seconds(30));
  EXPECT_LT(took, std::chrono::seconds(30) + std::chrono::seconds(15) * testing::kTimeScale);
  EXPECT_EQ(stuck.status, 502u) << stuck.body;
  EXPECT_EQ(kf::str(stuck.json(), "error"), "canvas render timed out after 30s");
  // The group went with it: neither the browser nor what it started runs on.
  for (int i = 0; i < 100 && (alive_kivd(log + ".self") || alive_kivd(log + ".grandchild")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive_kivd(log + ".self"));
  EXPECT_FALSE(alive_kivd(log + ".grandchild"));
  EXPECT_FALSE(std::filesystem::exists(s.home.root() / "p1/canvases" / (cid + ".png")));
  const std::string args = testing::read_file(log);
  const auto at = args.find("--user-data-dir=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(args.substr(at + 16, args.find('\n', at) - at - 16)));
  EXPECT_EQ(s.call("GET", base + "/export.png").status, 404u);
}

// The first of PATH's entries that holds an executable `name`; empty when
// none does.
std::string program_on_path(const std::string& name) {
  // An unset PATH is treated as an empty one, which finds nothing.
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    // Each pass takes off one entry: "/a:/b" gives "/a" and leaves "/b". Without a colon, substr
    // takes the whole rest and the loop ends after it.
    const std::string dir = rest.substr(0, colon);
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The width and height of a PNG's header.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  // Reads four bytes, highest first, as PNG stores its numbers: 00 00 06 40 is 6*256 + 64 = 1600.
  // The cast to uint8_t comes first because a plain char may be negative, and widening it would
  // set the upper bits.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  // The signature takes 8 bytes and the first chunk's length and type 8 more, so the width is at
  // 16, the height at 20, and both end at 24. be32 does not check its index, so this must come
  // first.
  if (png.size() < 24) return {0, 0};
  return {be32(16), be32(20)};
}

// Debian's Chromium draws a real board with the bundled whiteboard library
// from the signed render page, reaching nothing but this service: the
// picture is the window's size, a board with shapes gives a picture well
// past the empty page's, and a board of one thin line is stored too.
TEST(CanvasKivd, ChromiumDrawsARealBoard) {
  const std::string chromium = program_on_path("chromium");
  if (chromium.empty()) GTEST_SKIP() << "no chromium on PATH (Debian's chromium package)";
  testing::TempDir t;
  std::string browser = chromium;
  if (::geteuid() == 0) {
    // Chromium refuses to start its sandbox as root; the test machine runs
    // as root, so here (and only here) the browser is started without it.
    browser = (t.path() / "chromium-as-root").string();
    // `exec` replaces the shell with the browser, so the process the service started is the
    // browser itself and stopping it reaches the right one. "$@" passes the arguments on
    // unchanged.
    testing::write_file(browser, "#!/bin/sh\nexec '" + chromium + "' --no-sandbox \"$@\"\n");
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  }
  kf::Served s(std::map<std::string, std::string>{{"MACHINE_TOKEN", kf::kToken}, {"REZ_PDF_BROWSER", browser}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  // Takes a new canvas from creation to its picture and returns the PNG's bytes. It uses EXPECT
  // and not ASSERT because a fatal assertion cannot leave a function that returns a value.
  auto export_of = [&](const std::string& title, const std::string& elements) -> std::string {
    auto made = s.call("POST", "/api/projects/p1/canvases", R"({"title":")" + title + R"("})");
    EXPECT_EQ(made.status, 201u) << made.body;
    const std::string base = "/api/projects/p1/canvases/" + kf::str(kf::member(made.json(), "canvas"), "id");
    EXPECT_EQ(s.call("PUT", base, R"({"document":{"type":"excalidraw","elements":)" + elements +
                                       R"(,"appState":{},"files":{}}})")
                  .status,
              200u);
    auto drawn = s.call("POST", base + "/export");
    EXPECT_EQ(drawn.status, 200u) << drawn.body;
    auto png = s.call("GET", base + "/export.png");
    EXPECT_EQ(png.status, 200u);
    EXPECT_EQ(png.body.size(), kf::member(drawn.json(), "bytes").as_uint());
    return png.body;
  };
  // A canvas made only to have a render page to look at.
  if (!carries_library(s, "/api/projects/p1/canvases/" +
                              kf::str(kf::member(s.call("POST", "/api/projects/p1/canvases", R"({"title":"probe"})").json(),
                                                 "canvas"),
                                      "id")))
    GTEST_SKIP() << "this build carries no whiteboard library (scripts/whiteboard-deps)";

  // The fields the elements share, without braces, to be spliced into each one. The fixed seed
  // keeps the hand-drawn strokes the same from run to run.
  const std::string shape = R"("strokeColor":"#1e1e1e","fillStyle":"solid","strokeWidth":2,"strokeStyle":"solid",)"
                            R"("roughness":1,"opacity":100,"angle":0,"seed":7,"version":1,"versionNonce":1,)"
                            R"("isDeleted":false,"groupIds":[],"frameId":null,"boundElements":null,"updated":1,)"
                            R"("link":null,"locked":false)";
  // The arrow joins the other two: the rectangle ends at x = 300, the ellipse begins at 420, and
  // the arrow runs 120 to the right from 300. At y = 100 it meets the middle of both.
  const std::string board =
      R"([{"type":"rectangle","id":"r1","x":0,"y":0,"width":300,"height":200,"backgroundColor":"#a5d8ff","roundness":null,)" +
      shape + R"(},{"type":"ellipse","id":"e1","x":420,"y":40,"width":160,"height":120,"backgroundColor":"#ffc9c9","roundness":null,)" +
      shape + R"(},{"type":"arrow","id":"a1","x":300,"y":100,"width":120,"height":0,"backgroundColor":"transparent",)"
              R"("roundness":{"type":2},"points":[[0,0],[120,0]],"startArrowhead":null,"endArrowhead":"arrow",)" +
      shape + "}]";
  const std::string drawn = export_of("Real board", board);
  const std::string empty = export_of("Empty board", "[]");
  ASSERT_TRUE(drawn.starts_with("\x89PNG\r\n\x1a\n"));
  ASSERT_TRUE(empty.starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_EQ(png_size(drawn), std::make_pair(1600u, 1200u));
  EXPECT_EQ(png_size(empty), std::make_pair(1600u, 1200u));
  // Both pictures have the same dimensions, so the extra bytes come from what is drawn on them.
  EXPECT_GT(drawn.size(), empty.size() + 4000) << "the board's shapes did not reach the picture";
  // One thin line draws a picture smaller than the empty-page limit; the
  // page said it finished, so it is stored.
  const std::string line = export_of(
      "One line", R"([{"type":"line","id":"l1","x":0,"y":0,"width":100,"height":0,"points":[[0,0],[100,0]],)"
                  R"("backgroundColor":"transparent","roundness":null,)" + shape + "}]");
  EXPECT_TRUE(line.starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_EQ(png_size(line), std::make_pair(1600u, 1200u));
}

// Eight clients update one canvas, each with the hash it last read, and
// lock and unlock it: every write that answered 200 was made against the
// board then on disk, so no two of them started from the same hash.
TEST(CanvasKivd, EightWritersLoseNoUpdate) {
  kf::Served s(std::map<std::string, std::string>{{"MACHINE_TOKEN", kf::kToken}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  auto made = s.call("POST", "/api/projects/p1/canvases", R"({"title":"Shared"})");
  ASSERT_EQ(made.status, 201u);
  const std::string base = "/api/projects/p1/canvases/" + kf::str(kf::member(made.json(), "canvas"), "id");
  // Guards `wins`, which the clients append to; the counters are atomic and need no lock.
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> wins;  // (ifHash, new hash)
  std::atomic<int> conflicts_without_hash{0}, other{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    // `c` is captured by value because the loop goes on changing it. The rest may be taken by
    // reference, since the threads are joined before those variables go away.
    clients.emplace_back([&, c] {
      std::string hash = kf::str(s.call("GET", base + "?document=yes").json(), "hash");
      for (int i = 0; i < 12; ++i) {
        // In rounds 4 and 9 the client locks and unlocks while others write. Their PUTs send
        // unlock:true, so a lock is no reason for a refusal and a 409 can only mean a stale hash.
        if (i % 5 == 4) {
          (void)s.call("POST", base + "/lock", R"({"locked":true})");
          (void)s.call("POST", base + "/lock", R"({"locked":false})");
        }
        // Rounds 1, 5 and 9 upload a picture. That must succeed even while another client holds
        // the lock, since any other answer is counted in `other`.
        if (i % 4 == 1) {
          const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "client " + std::to_string(c);
          if (s.call("POST", base + "/export", png).status != 200) ++other;
        }
        // The element id, such as "c3-7", makes each board unique. Otherwise a board could return
        // to earlier content and hash, and two rightful writes could start from the same hash.
        const std::string doc = R"({"type":"excalidraw","elements":[{"id":"c)" + std::to_string(c) + "-" +
                                std::to_string(i) + R"("}]})";
        auto r = s.call("PUT", base, R"({"unlock":true,"ifHash":")" + hash + R"(","document":)" + doc + "}");
        const json::Value v = r.json();
        if (r.status == 200) {
          std::lock_guard lock(m);
          // Records the hash the write was made against before `hash` moves on to the new one.
          wins.emplace_back(hash, kf::str(v, "hash"));
          hash = kf::str(v, "hash");
        } else if (r.status == 409) {
          // A refusal must carry the current hash, 16 characters long. The client takes it into
          // its next round with a new board, without reading the canvas again.
          if (kf::str(v, "hash").size() != 16) ++conflicts_without_hash;
          hash = kf::str(v, "hash");
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(conflicts_without_hash.load(), 0);
  ASSERT_FALSE(wins.empty());
  std::set<std::string> bases;
  // insert reports false for a hash already present, which would mean that two accepted writes
  // replaced the same board and one of them was lost.
  for (const auto& [from, to] : wins) EXPECT_TRUE(bases.insert(from).second) << "two writes from " << from;
  const auto dir = s.home.root() / "p1/canvases";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    // A picture must begin with the signature and a client's text, and the other files must parse
    // as JSON, so none was left half written by writers crossing each other.
    if (e.path().extension() == ".png")
      EXPECT_TRUE(slurp_test(e.path()).starts_with("\x89PNG\r\n\x1a\nclient ")) << e.path();
    else
      EXPECT_TRUE(json::parse(slurp_test(e.path())).has_value()) << e.path();
  }
}

}  // namespace
}  // namespace rez::canvas
