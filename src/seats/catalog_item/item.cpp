/*
 * Builds catalogue items and reads the files they are made from. A skill-like file goes through
 * read_front_matter_if_small to entry_from_text, which takes name and description from
 * parse_frontmatter and adds a token estimate; item_new and the item_ setters then fill the item
 * that json_record writes. The file reads share one capped reader, and a file that can't be used
 * gives an empty optional instead of an error. Folder listings are sorted, so results don't depend
 * on the order the disk gives.
 */
#include "seats/catalog_item/item.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"

namespace rez::catalog {

namespace {

// Serves both description and path: a missing one leaves its key out, unlike tokens, which has no
// such rule and is written as null.
bool no_description_item(const std::optional<std::string>& d) { return !d; }
bool empty_detail_item(const json::Value& v) { return !v.is_object() || v.as_object().empty(); }

// Quotes need not match or come in pairs: 'half becomes half, and a value made only of quotes
// becomes empty.
std::string strip_quotes_item(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(v);
}

// The pieces are views into s, which must outlive them. Empty text gives one empty line, and text
// ending in a newline gives an empty last line.
std::vector<std::string_view> lines_item(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

bool indented_item(std::string_view line) { return !line.empty() && (line.front() == ' ' || line.front() == '\t'); }

// A folder that can't be opened gives an empty list. An error while checking one entry drops that
// entry alone, while an error in stepping on ends the listing with what was found so far.
template <class Keep>
std::vector<fs::path> listing_item(const fs::path& folder, Keep keep) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st;
    if (keep(*it, st) && !st) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The order of the fields is the order of the keys in the written JSON, which the tests compare as
// exact text.
const json::Record<CatalogItem>& CatalogItem::json_record() {
  using T = CatalogItem;
  static const auto r = json::record<T>(
      "CatalogItem", json::field("id", &T::id), json::field("kind", &T::kind), json::field("agent", &T::agent),
      json::field("source", &T::source), json::field("scope", &T::scope), json::field("name", &T::name),
      json::field("description", &T::description).skip_if(no_description_item),
      json::field("path", &T::path).skip_if(no_description_item), json::field("tokens", &T::tokens),
      json::field("loads", &T::loads).defaulted(), json::field("detail", &T::detail).defaulted().skip_if(empty_detail_item));
  return r;
}

// Leaves the id empty, the tokens unknown and loads true; ids are given later, once the whole list
// is known.
CatalogItem item_new(std::string_view agent, std::string_view kind, std::string_view source, std::string_view scope,
                     std::string_view name) {
  CatalogItem i;
  i.agent = std::string(agent);
  i.kind = std::string(kind);
  i.source = std::string(source);
  i.scope = std::string(scope);
  i.name = std::string(name);
  return i;
}

CatalogItem& item_set_detail(CatalogItem& item, std::string key, json::Value value) {
  // as_object needs an object, so any other value is replaced by an empty one before the key is
  // set.
  if (!item.detail.is_object()) item.detail = json::Value(json::Object{});
  item.detail.as_object().set(std::move(key), std::move(value));
  return item;
}

CatalogItem& item_with_description(CatalogItem& item, std::optional<std::string> description) {
  // An empty description counts as none, so the key is left out of the JSON.
  if (description && description->empty()) description.reset();
  item.description = std::move(description);
  return item;
}

CatalogItem& item_with_path(CatalogItem& item, const fs::path& path) {
  // File names may hold bytes that are not UTF-8, which JSON text can't carry. For such a name the
  // stored path is for display and may not open the file.
  item.path = text::lossy_utf8(path.string());
  return item;
}

// Reads top-level "key: value" lines between an opening --- and the next line that starts with
// ---. Without both markers the map is empty, and a repeated key keeps its last value.
std::map<std::string, std::string> parse_frontmatter(std::string_view t) {
  std::map<std::string, std::string> out;
  while (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
  if (t.size() < 3 || !t.starts_with("---")) return out;
  // The search starts at the newline after the opening marker, so an empty block closes too. For
  // "---\nname: x\n---" close is 11, and the lines are an empty one and "name: x".
  const std::size_t close = t.find("\n---", 3);
  if (close == std::string_view::npos) return out;
  const auto ls = lines_item(t.substr(3, close - 3));
  for (std::size_t i = 0; i < ls.size(); ++i) {
    std::string_view line = ls[i];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // An indented line belongs to the key above it, so a nested "name:" can't replace the
    // top-level one.
    if (indented_item(line)) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key(text::trim(line.substr(0, colon)));
    if (key.empty() || key.find(' ') != std::string::npos) continue;
    const std::string_view value = text::trim(line.substr(colon + 1));
    if (!value.empty() && value.front() != '|' && value.front() != '>') {
      out[key] = strip_quotes_item(value);
      continue;
    }
    std::string block;
    // An empty value, or one starting with | or >, takes the blank and indented lines that follow,
    // joined by single spaces: "one", a blank line and "two" give "one two". Moving i here keeps
    // the outer loop from reading those lines again as keys.
    while (i + 1 < ls.size() && (text::trim(ls[i + 1]).empty() || indented_item(ls[i + 1]))) {
      const std::string_view piece = text::trim(ls[++i]);
      if (piece.empty()) continue;
      if (!block.empty()) block.push_back(' ');
      block.append(piece);
    }
    out[key] = std::move(block);
  }
  return out;
}

std::uint64_t estimate_tokens(std::string_view name, std::string_view description, std::string_view when_to_use) {
  // The cap applies to both texts together, counted in characters, while the name below is counted
  // in bytes. Adding 3 before dividing by 4 rounds up.
  const std::uint64_t described =
      std::min<std::uint64_t>(text::char_count(description) + text::char_count(when_to_use), 1536);
  return (name.size() + described + 3) / 4 + 4;
}

// A missing or empty name falls back to default_name. The when_to_use text counts towards the
// tokens but is not kept in the entry.
CatalogEntry entry_from_text(std::string_view t, std::string_view default_name) {
  const auto fm = parse_frontmatter(t);
  CatalogEntry e;
  auto name = fm.find("name");
  e.name = name != fm.end() && !name->second.empty() ? name->second : std::string(default_name);
  if (auto d = fm.find("description"); d != fm.end()) e.description = d->second;
  auto w = fm.find("when_to_use");
  e.tokens = estimate_tokens(e.name, e.description.value_or(""), w != fm.end() ? std::string_view(w->second) : "");
  return e;
}

std::vector<fs::path> files_with_extension(const fs::path& folder, std::string_view extension) {
  const std::string dotted = "." + std::string(extension);
  // The name is compared first, with case, so other files need no type check. A link to a regular
  // file is listed here, though the readers below refuse to open it.
  return listing_item(folder, [&](const fs::directory_entry& e, std::error_code& ec) {
    return e.path().extension().string() == dotted && e.is_regular_file(ec);
  });
}

std::vector<fs::path> sub_folders(const fs::path& folder) {
  return listing_item(folder, [](const fs::directory_entry& e, std::error_code& ec) { return e.is_directory(ec); });
}

namespace {

// Up to `limit` bytes of a regular file of at most kMaxReadBytes, opened
// without blocking and without following a final link; `whole` says
// whether that was all of it.
std::optional<std::string> read_capped_item(const fs::path& path, std::uint64_t limit, bool& whole) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOFOLLOW makes the
  // open fail when the last part of the path is a link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  // The check is made on the open descriptor, so it describes the very file being read even if the
  // path is replaced meanwhile. The size cap holds even when only a short head is asked for.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxReadBytes) {
    std::string bytes;
    whole = static_cast<std::uint64_t>(st.st_size) <= limit;
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size, limit)));
    std::size_t got = 0;
    bool failed = false;
    // A read may return less than asked, so it repeats until the buffer is full. A file that
    // shrank ends early and keeps what was read; only a real error discards the bytes.
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = n < 0;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    if (!failed) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<std::string> read_text_if_small(const fs::path& path) {
  bool whole = false;
  auto bytes = read_capped_item(path, kMaxReadBytes, whole);
  if (!bytes || !text::valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::string> read_front_matter_if_small(const fs::path& path) {
  constexpr std::uint64_t kHead = 2048;
  bool whole = false;
  auto head = read_capped_item(path, kHead, whole);
  if (!head) return std::nullopt;
  if (!whole) {
    // Cut at the line after the closing marker, so no character is split;
    // without one inside the head the whole file is read.
    std::string_view t = *head;
    while (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
    const std::size_t close = t.starts_with("---") ? t.find("\n---", 3) : std::string_view::npos;
    // close + 4 steps over the newline and the three dashes, so end is the newline that finishes
    // the marker's line.
    const std::size_t end = close == std::string_view::npos ? std::string_view::npos : t.find('\n', close + 4);
    if (end == std::string_view::npos) return read_text_if_small(path);
    // t may have lost byte order marks at its front, so their length (3 for one mark) is added
    // back to turn an offset in t into one in head.
    head->resize(static_cast<std::size_t>(t.data() - head->data()) + end + 1);
  }
  if (!text::valid_utf8(*head)) return std::nullopt;
  return head;
}

// A file that can't be read and text that doesn't parse give the same empty result.
std::optional<json::Value> read_json_if_small(const fs::path& path) {
  auto t = read_text_if_small(path);
  if (!t) return std::nullopt;
  auto v = json::parse(*t);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace rez::catalog

REZ_JSON_RECORD(rez::catalog::CatalogItem);
