/*
 * Turns a folder into an asset set and can print that set as C++ source. pack reads the files in
 * sorted order, rewrites pages through parse_page, lets build_index choose the slots, and then
 * lays out files, blob and script hashes in slot order. Pages get a second index of their own.
 * seal comes last, because the set it builds points into the finished tables. generate_source
 * prints the same tables as constants, so a compiled set and one packed in memory share one
 * layout.
 */
#include "lib/assets/pack.hpp"

#include <brotli/encode.h>
#include <gumbo.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "lib/assets/phf.hpp"
#include "store/digest/digest.hpp"
#include "sync/keys/keys.hpp"

namespace rez::assets {

namespace {

namespace fs = std::filesystem;
namespace digest = store::digest;

// For "a\r\n\rb" the pair gives one LF and the lone CR another, so the result is "a\n\nb". The
// output is at most as long as the input, so the one reserve is enough.
std::string lf_only(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole key is taken as the name.
// "/v1.2/app.min.js" gives "js"; "/v1.2/readme" gives an empty view, because a dot in a folder
// name does not count. Case is kept, so "HTML" does not match "html". The result points into key's
// text.
std::string_view ext_of(std::string_view key) {
  const auto name = key.substr(key.rfind('/') + 1);
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

// --- the HTML serialisation -------------------------------------------------

bool is_void(const GumboNode* n) {
  // The list holds for HTML elements alone. An SVG or MathML element that shares a tag name still
  // gets its children and its end tag.
  if (n->v.element.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
  switch (n->v.element.tag) {
    case GUMBO_TAG_AREA: case GUMBO_TAG_BASE: case GUMBO_TAG_BASEFONT: case GUMBO_TAG_BGSOUND:
    case GUMBO_TAG_BR: case GUMBO_TAG_COL: case GUMBO_TAG_EMBED: case GUMBO_TAG_FRAME:
    case GUMBO_TAG_HR: case GUMBO_TAG_IMG: case GUMBO_TAG_INPUT: case GUMBO_TAG_KEYGEN:
    case GUMBO_TAG_LINK: case GUMBO_TAG_META: case GUMBO_TAG_PARAM: case GUMBO_TAG_SOURCE:
    case GUMBO_TAG_TRACK: case GUMBO_TAG_WBR:
      return true;
    default:
      return false;
  }
}

// Tells whether text below parent is written as it stands, since an HTML parser decodes no
// entities inside these elements. The node type is tested first: a top-level node has the document
// as its parent, and the document's data shares a union with the element fields.
bool raw_text_parent(const GumboNode* parent) {
  if (!parent || (parent->type != GUMBO_NODE_ELEMENT && parent->type != GUMBO_NODE_TEMPLATE)) return false;
  if (parent->v.element.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
  switch (parent->v.element.tag) {
    case GUMBO_TAG_STYLE: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_XMP: case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_PLAINTEXT:
      return true;
    default:
      return false;
  }
}

// Chooses the name in three steps: the mixed-case SVG spelling if there is one, then gumbo's own
// name for a known tag, then the source text for an unknown tag such as a custom element.
std::string tag_name(const GumboNode* n) {
  const GumboElement& e = n->v.element;
  GumboStringPiece piece = e.original_tag;
  // Cuts the original text down to the bare name. An element the parser added itself, such as an
  // implied body, has no source text, so its length is 0 and the cut is skipped.
  if (piece.length) gumbo_tag_from_original_text(&piece);
  if (e.tag_namespace == GUMBO_NAMESPACE_SVG && piece.length) {
    if (const char* svg = gumbo_normalize_svg_tagname(&piece)) return svg;
  }
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  std::string name(piece.data ? piece.data : "", piece.length);
  // HTML tag names ignore case, so "My-Box" becomes "my-box". Unknown names in SVG or MathML keep
  // their source spelling.
  if (e.tag_namespace == GUMBO_NAMESPACE_HTML)
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

// Appends s in one pass, so the ampersand of an escape just written is not escaped again. Text
// mode escapes angle brackets and leaves quotes; attribute mode does the reverse, which is enough
// because serialize puts attribute values in double quotes.
void escape(std::string& out, std::string_view s, bool attribute) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '&') {
      out += "&amp;";
    } else if (c == '\xc2' && i + 1 < s.size() && s[i + 1] == '\xa0') {
      out += "&nbsp;";
      ++i;
    } else if (attribute && c == '"') {
      out += "&quot;";
    } else if (!attribute && c == '<') {
      out += "&lt;";
    } else if (!attribute && c == '>') {
      out += "&gt;";
    } else {
      out.push_back(c);
    }
  }
}

// Declared ahead because serialize and serialize_children call each other. The recursion goes as
// deep as the page nests.
void serialize(const GumboNode* n, const GumboNode* parent, std::string& out, ParsedPage& page);

void serialize_children(const GumboVector& children, const GumboNode* parent, std::string& out, ParsedPage& page) {
  for (unsigned i = 0; i < children.length; ++i)
    serialize(static_cast<const GumboNode*>(children.data[i]), parent, out, page);
}

// Joins the direct text children without escaping. serialize writes the text of a script raw as
// well, so a hash over this string covers the same characters the page will contain.
std::string text_of(const GumboNode* n) {
  std::string s;
  const GumboVector& ch = n->v.element.children;
  for (unsigned i = 0; i < ch.length; ++i) {
    const auto* c = static_cast<const GumboNode*>(ch.data[i]);
    if (c->type == GUMBO_NODE_TEXT || c->type == GUMBO_NODE_WHITESPACE || c->type == GUMBO_NODE_CDATA)
      s += c->v.text.text;
  }
  return s;
}

// Appends n and all below it to out, and collects inline scripts into page in document order.
// parent serves one purpose: it decides whether a text node is escaped.
void serialize(const GumboNode* n, const GumboNode* parent, std::string& out, ParsedPage& page) {
  switch (n->type) {
    case GUMBO_NODE_DOCUMENT:
      serialize_children(n->v.document.children, n, out, page);
      return;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
      const GumboElement& e = n->v.element;
      const std::string name = tag_name(n);
      out += '<';
      out += name;
      for (unsigned i = 0; i < e.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
        out += ' ';
        out += a->name;
        out += "=\"";
        escape(out, a->value, true);
        out += '"';
      }
      out += '>';
      // Void elements end here, without children or an end tag.
      if (is_void(n)) return;
      // A script with a src attribute, even an empty one, does not run its body, so that body
      // needs no hash.
      if (e.tag == GUMBO_TAG_SCRIPT && e.tag_namespace == GUMBO_NAMESPACE_HTML &&
          !gumbo_get_attribute(&e.attributes, "src")) {
        std::string body = text_of(n);
        if (!body.empty()) page.inline_scripts.push_back(std::move(body));
      }
      serialize_children(e.children, n, out, page);
      out += "</";
      out += name;
      out += '>';
      return;
    }
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      if (raw_text_parent(parent))
        out += n->v.text.text;
      else
        escape(out, n->v.text.text, false);
      return;
    case GUMBO_NODE_COMMENT:
      out += "<!--";
      out += n->v.text.text;
      out += "-->";
      return;
    default:
      return;
  }
}

// --- compression and tables ---------------------------------------------------

std::expected<std::string, std::string> compress(std::string_view in) {
  std::size_t cap = BrotliEncoderMaxCompressedSize(in.size());
  // Brotli reports 0 when its size bound would overflow, so a plain margin stands in for the
  // bound.
  if (cap == 0) cap = in.size() + 1024;
  std::string out(cap, '\0');
  // n goes in as the room in out and comes back as the bytes written, which the resize below then
  // keeps.
  std::size_t n = cap;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const std::uint8_t*>(in.data()), &n,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    return std::unexpected(std::string("the compressor failed"));
  out.resize(n);
  return out;
}

std::expected<std::string, std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + p.string());
  std::ostringstream ss;
  // Inserting an empty buffer sets the fail bit on ss, not on in, so an empty file comes back as
  // an empty string and not as an error.
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + p.string());
  return std::move(ss).str();
}

// Appends s as a quoted C++ literal in plain ASCII. Question marks are written in octal too, so no
// pair of them can start a trigraph. The byte 0xE9 (233) becomes \351: 233 >> 6 is 3, (233 >> 3) &
// 7 is 5, and 233 & 7 is 1.
void cpp_string(std::string& out, std::string_view s) {
  out += '"';
  // The bytes must be unsigned: as signed chars, those from 0x80 up would be negative and the
  // shifts would give wrong digits.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      // Octal escapes end after three digits, so a following digit is safe.
      out += '\\';
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    }
  }
  out += '"';
}

}  // namespace

// Searches for a seed and one displacement per bucket that send each key to a slot of its own,
// with exactly as many slots as keys. Nothing here is random, so the same keys in the same order
// give the same index. No keys give an empty index, whose displace must not be used for a lookup.
BuiltIndex build_index(const std::vector<std::string>& keys) {
  BuiltIndex idx;
  const std::size_t n = keys.size();
  if (n == 0) return idx;
  // About two keys share a bucket: seven keys get 3 buckets, and a single key still gets 1.
  const std::size_t nb = std::max<std::size_t>(1, n / 2);
  for (std::uint64_t attempt = 0;; ++attempt) {
    const std::uint64_t seed = phf::mix(attempt * phf::kStep + 0x52455a);
    std::vector<std::uint64_t> h(n);
    std::vector<std::vector<std::size_t>> buckets(nb);
    for (std::size_t i = 0; i < n; ++i) {
      h[i] = phf::hash(keys[i], seed);
      buckets[phf::bucket(h[i], nb)].push_back(i);
    }
    std::vector<std::size_t> by_size(nb);
    for (std::size_t b = 0; b < nb; ++b) by_size[b] = b;
    // Large buckets go first, while many slots are still free, because all their keys must fit
    // under one displacement. The stable sort keeps equal sizes in bucket order, so the result
    // does not depend on the library's sort.
    std::stable_sort(by_size.begin(), by_size.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });
    std::vector<std::uint32_t> displace(nb, 0);
    // SIZE_MAX marks a slot as free.
    std::vector<std::size_t> order(n, SIZE_MAX);
    bool ok = true;
    for (std::size_t b : by_size) {
      const auto& members = buckets[b];
      // The buckets are sorted by size, so the rest are empty too. They keep displacement 0.
      if (members.empty()) break;
      bool placed = false;
      std::vector<std::size_t> slots(members.size());
      for (std::uint32_t d = 0; d < (1u << 20) && !placed; ++d) {
        placed = true;
        for (std::size_t j = 0; j < members.size() && placed; ++j) {
          slots[j] = phf::place(h[members[j]], d, n);
          // A displacement fails if a key lands on a slot taken by an earlier bucket, or, in the
          // next line, on the slot of another key of this same bucket.
          if (order[slots[j]] != SIZE_MAX) placed = false;
          for (std::size_t k = 0; k < j && placed; ++k) placed = slots[k] != slots[j];
        }
        // Slots are claimed once the whole bucket fits, so a displacement that failed halfway
        // leaves nothing to undo.
        if (placed) {
          displace[b] = d;
          for (std::size_t j = 0; j < members.size(); ++j) order[slots[j]] = members[j];
        }
      }
      if (!placed) {
        ok = false;
        break;
      }
    }
    // One bucket found no place in about a million displacements, so everything is built afresh
    // under the next seed.
    if (!ok) continue;
    // Two equal keys can never be placed; the caller's keys are distinct.
    idx.seed = seed;
    idx.displace = std::move(displace);
    // The sketch does not use the seed, so the filter is filled once, after the search has
    // succeeded.
    for (const auto& k : keys) phf::add_to_filter(idx.filter, phf::sketch(k));
    idx.order = std::move(order);
    return idx;
  }
}

// The single quotes belong to the result: a Content-Security-Policy writes a hash source with
// them.
std::string script_hash(std::string_view content) {
  const auto d = digest::sha256(lf_only(content));
  return "'sha256-" + keys::base64(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()), true) + "'";
}

// Gumbo repairs bad markup instead of refusing it, so the result may hold elements the input
// lacked. The tree points into html and into gumbo's own memory, so everything needed is copied
// into page before the tree is destroyed.
ParsedPage parse_page(std::string_view html) {
  ParsedPage page;
  GumboOutput* doc = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  if (!doc) return page;
  // The doctype is kept in the document's fields and not among its children, so serialize would
  // miss it. Its name alone is written; public and system identifiers are dropped.
  if (doc->document->v.document.has_doctype) {
    page.html += "<!DOCTYPE ";
    page.html += doc->document->v.document.name;
    page.html += '>';
  }
  serialize(doc->document, nullptr, page.html, page);
  gumbo_destroy_output(&kGumboDefaultOptions, doc);
  return page;
}

// Each table is cleared first, so a second call rebuilds the views instead of adding to them. Any
// later change to the files, scripts, pages, indexes or blob can leave the views dangling until
// seal runs again.
void PackedSet::seal() {
  entries_.clear();
  for (const auto& f : files) entries_.push_back(Entry{f.key, f.offset, f.length, f.stream});
  script_views_.clear();
  for (const auto& s : scripts) script_views_.push_back(HashEntry{HashKind::script, s});
  page_hash_views_.clear();
  for (const auto& p : pages) {
    std::vector<HashEntry> v;
    for (const auto& h : p.hashes) v.push_back(HashEntry{HashKind::script, h});
    page_hash_views_.push_back(std::move(v));
  }
  // Each page views its inner hash list, so all those lists are complete before the first page is
  // made.
  page_views_.clear();
  for (std::size_t i = 0; i < pages.size(); ++i) page_views_.push_back(Page{pages[i].key, page_hash_views_[i]});
  set_ = Set{blob, entries_, Index{file_index.seed, file_index.displace, file_index.filter}, script_views_, page_views_,
             Index{page_index.seed, page_index.displace, page_index.filter}};
}

// A failure at any file ends the whole pack; no partial set is returned.
std::expected<std::unique_ptr<PackedSet>, std::string> pack(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::unexpected(dir.string() + " is not a folder");
  std::vector<std::pair<std::string, fs::path>> found;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    // The key is the path below dir with forward slashes and a leading one: js/app.js becomes
    // "/js/app.js".
    found.emplace_back("/" + fs::relative(it->path(), dir, ec).generic_string(), it->path());
  }
  if (ec) return std::unexpected("cannot list " + dir.string() + ": " + ec.message());
  // Folder iteration has no fixed order. Sorting makes the same tree give the same slots, stream
  // numbers and blob each time.
  std::sort(found.begin(), found.end());

  struct Staged {
    std::string key;
    std::string content;
    bool page = false;
    std::vector<std::string> inline_hashes;
  };
  std::vector<Staged> staged;
  for (auto& [key, path] : found) {
    auto content = read_file(path);
    if (!content) return std::unexpected(content.error());
    Staged s{key, std::move(*content)};
    // The extension must be exactly "html"; an .htm file is stored as it was read. The rewritten
    // text replaces the source, so the inline hashes match what is stored.
    if (ext_of(key) == "html") {
      ParsedPage page = parse_page(s.content);
      s.content = std::move(page.html);
      s.page = true;
      for (const auto& body : page.inline_scripts) s.inline_hashes.push_back(script_hash(body));
    }
    staged.push_back(std::move(s));
  }

  auto out = std::make_unique<PackedSet>();
  std::vector<std::string> keys;
  for (const auto& s : staged) keys.push_back(s.key);
  // keys and staged run in parallel, so order[slot] indexes both. Filling files by slot puts each
  // file at the position a lookup computes.
  out->file_index = build_index(keys);
  std::map<std::string, std::size_t> by_content;  // content digest -> stored file
  for (std::size_t slot = 0; slot < keys.size(); ++slot) {
    const Staged& s = staged[out->file_index.order[slot]];
    PackedSet::File f{s.key};
    f.decoded = s.content.size();
    const auto id = digest::sha256_hex(s.content);
    // Equal contents share one stream: two identical files give two entries with the same offset,
    // length and stream number, and the blob grows once.
    if (auto it = by_content.find(id); it != by_content.end()) {
      const auto& same = out->files[it->second];
      f.offset = same.offset;
      f.length = same.length;
      f.stream = same.stream;
    } else {
      auto stored = compress(s.content);
      if (!stored) return std::unexpected(s.key + ": " + stored.error());
      // Keeps every offset and length within 32 bits, so the casts below lose nothing.
      if (out->blob.size() + stored->size() > UINT32_MAX) return std::unexpected(std::string("the assets exceed 4 GiB"));
      f.offset = static_cast<std::uint32_t>(out->blob.size());
      f.length = static_cast<std::uint32_t>(stored->size());
      f.stream = out->streams++;
      out->blob += *stored;
      // Taken before the push_back below, so files.size() is the index this file is about to get.
      by_content.emplace(id, out->files.size());
    }
    const auto ext = ext_of(s.key);
    // Added for each script file, so two identical scripts put the same hash in the list twice.
    if (ext == "js" || ext == "mjs") out->scripts.push_back(script_hash(s.content));
    out->files.push_back(std::move(f));
  }

  std::vector<std::string> page_keys;
  // Runs parallel to page_keys. The pointers into staged hold because staged no longer grows.
  std::vector<const Staged*> page_of;
  for (const auto& s : staged)
    if (s.page) {
      page_keys.push_back(s.key);
      page_of.push_back(&s);
    }
  out->page_index = build_index(page_keys);
  for (std::size_t slot = 0; slot < page_keys.size(); ++slot) {
    const Staged* s = page_of[out->page_index.order[slot]];
    out->pages.push_back(PackedSet::PageList{s->key, s->inline_hashes});
  }
  out->seal();
  return out;
}

// ns and fn go into the source unchecked, so both must be valid C++ names. fn is also part of the
// blob's symbol, which keeps two generated sets with different functions apart at link time.
std::string generate_source(const PackedSet& p, const fs::path& blob_path, std::string_view ns, std::string_view fn) {
  std::string o;
  o += "// Made by rez-embed from the user interface's build output; not edited by hand.\n";
  o += "#include \"lib/assets/assets.hpp\"\n\n";
  o += "// blob sha256 " + digest::sha256_hex(p.blob) + "\n";
  o += "__asm__(\n";
  o += "    \".section .rodata.rez_assets,\\\"a\\\",@progbits\\n\"\n";
  o += "    \".balign 16\\n\"\n";
  o += "    \".globl rez_assets_blob_" + std::string(fn) + "\\n\"\n";
  o += "    \".hidden rez_assets_blob_" + std::string(fn) + "\\n\"\n";
  o += "    \"rez_assets_blob_" + std::string(fn) + ":\\n\"\n";
  // rez-embed refuses a blob path with a quote, backslash or line break.
  const std::string path_lit = blob_path.string();
  o += "    \".incbin \\\"" + path_lit + "\\\"\\n\"\n";
  // A zero byte follows the blob. The length written into the set below counts neither this byte
  // nor the digest text after it.
  o += "    \".byte 0\\n\"\n";
  o += "    \".ascii \\\"sha256 " + digest::sha256_hex(p.blob) + "\\\"\\n\"\n";
  // Returns to the section that was active before, so the compiler's own output does not land
  // among the assets.
  o += "    \".previous\\n\");\n\n";
  o += "extern \"C\" const char rez_assets_blob_" + std::string(fn) + "[];\n\n";
  o += "namespace " + std::string(ns) + " {\nnamespace {\n\n";
  o += "using rez::assets::Entry;\nusing rez::assets::HashEntry;\nusing rez::assets::HashKind;\nusing rez::assets::Page;\n\n";
  auto u32_array = [&](std::string_view name, const std::vector<std::uint32_t>& v) {
    o += "constexpr std::uint32_t " + std::string(name) + "[] = {";
    for (std::size_t i = 0; i < v.size(); ++i) o += (i ? ", " : "") + std::to_string(v[i]);
    // C++ has no empty arrays, so an empty table gets one filler element. The spans below carry
    // the real count, here 0, and the filler is not reached through them. The other tables do the
    // same.
    if (v.empty()) o += "0";
    o += "};\n";
  };
  auto filter = [](const BuiltIndex& idx) {
    std::string f = "{";
    for (std::size_t i = 0; i < idx.filter.size(); ++i) f += (i ? ", " : "") + std::to_string(idx.filter[i]) + "ULL";
    return f + "}";
  };
  u32_array("kEntryDisplace", p.file_index.displace);
  u32_array("kPageDisplace", p.page_index.displace);
  o += "constexpr Entry kEntries[] = {\n";
  for (const auto& f : p.files) {
    o += "    {";
    cpp_string(o, f.key);
    o += ", " + std::to_string(f.offset) + ", " + std::to_string(f.length) + ", " + std::to_string(f.stream) + "},\n";
  }
  if (p.files.empty()) o += "    {\"\", 0, 0, 0},\n";
  o += "};\n";
  o += "constexpr HashEntry kScripts[] = {\n";
  for (const auto& s : p.scripts) {
    o += "    {HashKind::script, ";
    cpp_string(o, s);
    o += "},\n";
  }
  if (p.scripts.empty()) o += "    {HashKind::script, \"\"},\n";
  o += "};\n";
  // Each page gets a hash array named by its slot, kPage0, kPage1 and so on, which row i of kPages
  // then refers to.
  for (std::size_t i = 0; i < p.pages.size(); ++i) {
    o += "constexpr HashEntry kPage" + std::to_string(i) + "[] = {\n";
    for (const auto& h : p.pages[i].hashes) {
      o += "    {HashKind::script, ";
      cpp_string(o, h);
      o += "},\n";
    }
    if (p.pages[i].hashes.empty()) o += "    {HashKind::script, \"\"},\n";
    o += "};\n";
  }
  o += "const Page kPages[] = {\n";
  for (std::size_t i = 0; i < p.pages.size(); ++i) {
    o += "    {";
    cpp_string(o, p.pages[i].key);
    o += ", std::span<const HashEntry>(kPage" + std::to_string(i) + ", " + std::to_string(p.pages[i].hashes.size()) +
         ")},\n";
  }
  if (p.pages.empty()) o += "    {\"\", {}},\n";
  o += "};\n\n}  // namespace\n\n";
  o += "const rez::assets::Set& " + std::string(fn) + "() {\n";
  // A function-local static is built on the first call, so other static initialisers can call the
  // function too.
  o += "  static const rez::assets::Set set{\n";
  o += "      std::string_view(rez_assets_blob_" + std::string(fn) + ", " + std::to_string(p.blob.size()) + "),\n";
  o += "      std::span<const Entry>(kEntries, " + std::to_string(p.files.size()) + "),\n";
  o += "      {" + std::to_string(p.file_index.seed) + "ULL, std::span<const std::uint32_t>(kEntryDisplace, " +
       std::to_string(p.file_index.displace.size()) + "), " + filter(p.file_index) + "},\n";
  o += "      std::span<const HashEntry>(kScripts, " + std::to_string(p.scripts.size()) + "),\n";
  o += "      std::span<const Page>(kPages, " + std::to_string(p.pages.size()) + "),\n";
  o += "      {" + std::to_string(p.page_index.seed) + "ULL, std::span<const std::uint32_t>(kPageDisplace, " +
       std::to_string(p.page_index.displace.size()) + "), " + filter(p.page_index) + "}};\n";
  o += "  return set;\n}\n\n}  // namespace " + std::string(ns) + "\n";
  return o;
}

}  // namespace rez::assets
