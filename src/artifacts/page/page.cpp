// The read side of a project's artifact pages.
#include "artifacts/page/page.hpp"

#include <algorithm>
#include <system_error>

#include "base/filesys/filesys.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::artifacts {

namespace {

// Finds a project's artifact pages on disk and tells what a list needs to know about them.
// list_project takes the folder from dir, keeps the HTML files whose names pass check_id, joins
// each with its sidecar and asks live_scope about the start of the page; live_scope in turn gets
// its text from meta_content. list_pages runs list_project and adds the HTML. No state is kept
// between calls, so each one reads the disk again. An unusable sidecar drops that one page, while
// a folder that can't be read fails list_project and gives an empty result from list_pages.
constexpr std::size_t kHeadChars = 8192;
// Four times kHeadChars: a UTF-8 character takes at most four bytes, so this many bytes of valid
// text hold at least the 8,192 characters that meta_content looks at.
constexpr std::uint64_t kLiveBytes = 32768;
constexpr std::uint64_t kSidecarBytes = 1 << 20;

// The white space of HTML, compared by character so that the locale has no say.
bool space_page(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

struct Attribute {
  std::string name, value;
};

}  // namespace

Result<fs::path> dir(const fs::path& root, std::string_view project_id) {
  auto folder = project::project_dir(root, project_id);
  // The folder name is appended only after project_dir has accepted the id; its error is passed on
  // unchanged.
  if (!folder) return std::unexpected(std::move(folder.error()));
  return *folder / "artifacts";
}

fs::path html_path(const fs::path& folder, std::string_view id) { return folder / (std::string(id) + ".html"); }
fs::path sidecar_path(const fs::path& folder, std::string_view id) { return folder / (std::string(id) + ".json"); }

// The id becomes a file name and part of a route. As '.', '/' and capitals are refused, it can't
// lead out of the folder, and two ids can't differ by case alone.
Status check_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return fail("an artifact id must be 1-80 characters, got " + std::to_string(id.size()));
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(id.front()))
    return fail("artifact id '" + std::string(id) + "' must start with a lowercase letter or a digit");
  if (!std::all_of(id.begin(), id.end(), [&](char c) { return lower_or_digit(c) || c == '-' || c == '_'; }))
    return fail("artifact id '" + std::string(id) + "' may only contain lowercase letters, digits, '-' and '_'");
  for (std::string_view reserved : {"list", "new", "settings", "templates"})
    if (id == reserved)
      return fail("'" + std::string(id) + "' is reserved \u2014 it would shadow /api/projects/:id/artifacts/" + std::string(id));
  return {};
}

std::optional<std::string> meta_content(std::string_view page, std::string_view name) {
  const std::string_view head = text::truncate_chars(page, kHeadChars);
  // Lowering ASCII letters keeps the length, so an offset found in this copy is also valid in
  // head.
  const std::string lower = text::ascii_lower(head);
  std::size_t from = 0;
  while (true) {
    const std::size_t at = lower.find("<meta", from);
    if (at == std::string::npos || at + 5 >= head.size()) return std::nullopt;
    const char after = head[at + 5];
    // The tag name must end here, or "<metadata" would count as a meta tag. The search then goes
    // on one character further.
    if (!space_page(after) && after != '/' && after != '>') {
      from = at + 1;
      continue;
    }
    // The tag's attributes, read from the page itself so values keep their case.
    std::vector<Attribute> attributes;
    std::size_t i = at + 5;
    bool closed = false;
    while (i < head.size()) {
      while (i < head.size() && (space_page(head[i]) || head[i] == '/')) ++i;
      if (i >= head.size()) break;
      if (head[i] == '>') {
        ++i, closed = true;
        break;
      }
      const std::size_t name_from = i;
      while (i < head.size() && !space_page(head[i]) && head[i] != '/' && head[i] != '=' && head[i] != '>') ++i;
      // The name is empty when the text starts with '='. The value after it is still consumed,
      // which keeps the loop moving, and the attribute is dropped below.
      Attribute a{text::ascii_lower(head.substr(name_from, i - name_from)), {}};
      // Looks past white space for '=' without moving i, so in "a b=c" the name a is stored with
      // an empty value and b is read as an attribute of its own.
      std::size_t j = i;
      while (j < head.size() && space_page(head[j])) ++j;
      if (j < head.size() && head[j] == '=') {
        i = j + 1;
        while (i < head.size() && space_page(head[i])) ++i;
        if (i < head.size() && (head[i] == '"' || head[i] == '\'')) {
          const char quote = head[i++];
          // With no closing quote the value runs to the end of the scanned text, so the tag counts
          // as not closed. Inside quotes '>' and '/' are plain text.
          const std::size_t end = std::min(head.find(quote, i), head.size());
          a.value = std::string(head.substr(i, end - i));
          i = end < head.size() ? end + 1 : end;
        } else {
          // Without quotes only white space or '>' ends the value, so a '/' belongs to it:
          // content=a/b gives "a/b".
          const std::size_t value_from = i;
          while (i < head.size() && !space_page(head[i]) && head[i] != '>') ++i;
          a.value = std::string(head.substr(value_from, i - value_from));
        }
      }
      if (!a.name.empty()) attributes.push_back(std::move(a));
    }
    if (!closed) return std::nullopt;  // the scanned text ends inside the tag
    // When an attribute is repeated the first one counts, as in HTML. The pointer stays valid
    // because the list no longer grows.
    auto first = [&](std::string_view key) -> const Attribute* {
      for (const Attribute& a : attributes)
        if (a.name == key) return &a;
      return nullptr;
    };
    if (const Attribute* n = first("name"); n && text::ascii_iequals(text::trim(n->value), name))
      if (const Attribute* c = first("content"))
        if (const std::string_view content = text::trim(c->value); !content.empty()) return std::string(content);
    // Goes on after the closing '>'. This is reached for a tag with another name and also for a
    // matching one whose content is missing or blank, so a later tag can still answer.
    from = i;
  }
}

std::optional<LiveScope> live_scope(std::string_view page) {
  // The cut is made by bytes and may split a character, so the text is made valid UTF-8 before
  // characters are counted.
  const std::string head = text::lossy_utf8(text::prefix_bytes(page, kLiveBytes));
  const auto content = meta_content(head, "rez:live");
  if (!content) return std::nullopt;
  std::vector<std::string_view> pieces;
  // Splits at ';' into views of content, which must outlive them. "overview; scope=self" gives
  // "overview" and " scope=self"; without a ';' there is one piece, so front() below has something
  // to read.
  for (std::string_view rest = *content;;) {
    const std::size_t semi = rest.find(';');
    pieces.push_back(rest.substr(0, semi));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  if (!text::ascii_iequals(text::trim(pieces.front()), "overview")) return std::nullopt;
  LiveScope scope = LiveScope::Tree;
  // Pieces other than scope=self are ignored, so an unknown setting leaves the page live with the
  // Tree scope.
  for (std::size_t k = 1; k < pieces.size(); ++k) {
    const std::size_t eq = pieces[k].find('=');
    if (eq != std::string_view::npos && text::ascii_iequals(text::trim(pieces[k].substr(0, eq)), "scope") &&
        text::ascii_iequals(text::trim(pieces[k].substr(eq + 1)), "self"))
      scope = LiveScope::Self;
  }
  return scope;
}

std::string escape_html(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  // One pass over the input, so the '&' of an added entity isn't escaped again. Text that is
  // already escaped is: "&lt;" becomes "&amp;lt;".
  for (char c : t) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Result<std::vector<Listed>> list_project(const fs::path& root, std::string_view project_id) {
  auto folder = dir(root, project_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::vector<Listed> out;
  std::error_code ec;
  // symlink_status doesn't follow links, so an artifacts folder that is itself a link gives an
  // empty list, just like a missing one.
  if (!fs::is_directory(fs::symlink_status(*folder, ec))) return out;
  std::vector<std::string> ids;
  for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".html" || !check_id(p.stem().string())) continue;
    // A separate error code, so that one entry whose status can't be read is skipped without
    // ending the scan through ec.
    std::error_code kind_ec;
    if (fs::is_regular_file(it->symlink_status(kind_ec))) ids.push_back(p.stem().string());
  }
  // An error ends the loop early, so it is checked here; otherwise a partly read folder would pass
  // for the full list.
  if (ec) return fail("artifacts of " + std::string(project_id) + ": " + filesys::os_error(ec));
  // Directory order is unspecified; sorting keeps the list the same from call to call.
  std::sort(ids.begin(), ids.end());
  for (const std::string& id : ids) {
    const filesys::SmallRead side = filesys::read_regular(sidecar_path(*folder, id), kSidecarBytes, true);
    if (!side.bytes) continue;
    auto doc = json::parse(*side.bytes);
    if (!doc || !doc->is_object()) continue;
    auto str = [&](std::string_view key) -> const std::string* {
      const json::Value* v = doc->find(key);
      return v && v->is_string() ? &v->as_string() : nullptr;
    };
    bool complete = true;
    // All six must be strings, even those the row doesn't use. Only "kind" may be missing, and it
    // then becomes "page".
    for (std::string_view key : {"id", "publicId", "shortId", "title", "createdAt", "updatedAt"}) complete = complete && str(key);
    if (!complete) continue;
    // The row takes its id from the file name, not from the sidecar's "id", so it still leads to
    // the page on disk.
    Listed row{id, *str("title"), str("kind") ? *str("kind") : std::string("page"), *str("updatedAt")};
    const json::Value* superseded = doc->find("superseded");
    row.superseded = superseded && superseded->is_bool() && superseded->as_bool();
    // A page that can't be opened or read stays in the list with live false. Reading kLiveBytes is
    // enough, because live_scope looks no further.
    if (auto page = filesys::RegularFile::open(html_path(*folder, id), true))
      if (auto head = page->read_at(0, kLiveBytes)) row.live = live_scope(*head).has_value();
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<ListedPage> list_pages(const fs::path& root, std::string_view project_id, std::uint64_t max_bytes) {
  auto listed = list_project(root, project_id);
  auto folder = dir(root, project_id);
  std::vector<ListedPage> out;
  // Errors end here: the caller gets an empty list and can't tell a bad project id from a project
  // without pages.
  if (!listed || !folder) return out;
  for (Listed& row : *listed) {
    filesys::SmallRead page = filesys::read_regular(html_path(*folder, row.id), max_bytes, true);
    if (!page.bytes) continue;
    out.push_back(ListedPage{std::move(row), std::move(*page.bytes)});
  }
  return out;
}

}  // namespace rez::artifacts
