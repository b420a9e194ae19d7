// Whole files between this machine and a bank: a one-part form upload and
// the export stored as a project asset.
#include <array>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/filesys/filesys.hpp"
#include "base/random/random.hpp"
#include "base/text/text.hpp"
#include "memory/dodezidov/dodezidov.hpp"
#include "memory/dodezidov/engine_http.hpp"
#include "project/project/assets.hpp"

namespace rez::dodezidov {

namespace {

// Sends a local file to a bank as a multipart form, and stores a bank's export as a project asset.
// Both transfers take the same steps: find the key, work out the address, let key_refusal stop the
// request, send it, then turn the engine's answer into a Reply. The path builders supply encoded
// request paths, with a query part only when there is something to put in it. agent_path_refusal
// is a separate check which upload_file does not make itself.
std::string join_transfer(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Sixteen random bytes become 32 hex digits after the prefix, high half first: 0xa7 adds "a7". The
// file's bytes are not searched for the boundary, so its randomness is what keeps the two apart;
// without random bytes there is no boundary.
std::optional<std::string> boundary_transfer() {
  std::array<std::uint8_t, 16> bytes{};
  if (!random::random_bytes(bytes)) return std::nullopt;
  static const char* hex = "0123456789abcdef";
  std::string b = "----kivdodezidov";
  for (auto u : bytes) {
    b.push_back(hex[u >> 4]);
    b.push_back(hex[u & 15]);
  }
  return b;
}

Result<std::string, std::string> read_whole_transfer(const fs::path& file) {
  std::error_code ec;
  // status follows symbolic links, so a link to a regular file is accepted, while a directory or a
  // pipe is refused before it is opened.
  const auto st = fs::status(file, ec);
  if (ec) return std::unexpected(filesys::os_error(ec));
  if (!fs::is_regular_file(st)) return std::unexpected(std::string("not a regular file"));
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(filesys::os_error(errno));
  std::ostringstream ss;
  // An empty file inserts nothing, which marks ss as failed but not in, so it is read as an empty
  // string and not as an error.
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(filesys::os_error(errno));
  return ss.str();
}

// Compares whole path components, so "/w/projects2" is not inside "/w/projects" although the text
// starts the same. A path equal to the base counts as inside.
bool inside_transfer(const fs::path& base, const fs::path& p) {
  auto b = base.begin(), q = p.begin();
  for (; b != base.end(); ++b, ++q)
    if (q == p.end() || *b != *q) return false;
  return true;
}

}  // namespace

std::string_view content_type_of(const fs::path& file) {
  // Lowercasing lets "A.PDF" match ".pdf".
  const std::string ext = text::ascii_lower(file.extension().string());
  if (ext == ".md") return "text/markdown";
  if (ext == ".docx") return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  if (ext == ".json") return "application/json";
  if (ext == ".pdf") return "application/pdf";
  if (ext == ".zip") return "application/zip";
  return "application/octet-stream";
}

std::string retain_path(std::string_view bank, const std::vector<std::string>& tags,
                        const std::optional<std::string>& document_id) {
  std::vector<std::string> parts;
  // The tags are joined first and then encoded, so the whole list travels as a single query value.
  if (!tags.empty()) parts.push_back("tags=" + percent_encode(join_transfer(tags, ",")));
  if (document_id) parts.push_back("document_id=" + percent_encode(*document_id));
  std::string path = "/v1/default/banks/" + percent_encode(bank) + "/files/retain";
  if (!parts.empty()) path += "?" + join_transfer(parts, "&");
  return path;
}

std::string import_path(std::string_view bank, const std::optional<std::string>& mode) {
  std::string path = "/v1/default/banks/" + percent_encode(bank) + "/transfer/import";
  if (mode) path += "?mode=" + percent_encode(*mode);
  return path;
}

// The question mark is part of the result, so it can be appended to a path as it is: both flags
// give "?include_history=true&include_config=true", neither gives an empty string.
std::string export_query(bool history, bool config) {
  std::vector<std::string> parts;
  if (history) parts.emplace_back("include_history=true");
  if (config) parts.emplace_back("include_config=true");
  return parts.empty() ? std::string() : "?" + join_transfer(parts, "&");
}

// The order decides which answer a caller sees: a missing key gives 412 before the disk is
// touched, and an unreadable file gives 400 before the address is judged.
Reply upload_file(std::string_view path, std::string_view field, const fs::path& file) {
  auto key = tenant_key();
  if (!key) return not_configured();
  const std::string base = api_url();
  auto bytes = read_whole_transfer(file);
  if (!bytes) return error_json(400, file.string() + ": " + bytes.error());
  // A refusal ends the upload before the key is put into a request header.
  if (auto refused = key_refusal(base)) return *refused;
  std::string name = file.filename().string();
  // A name that is empty or not valid UTF-8 is replaced, since it goes into the part's header as
  // text.
  if (name.empty() || text::lossy_utf8(name) != name) name = "upload";
  auto boundary = boundary_transfer();
  if (!boundary) return error_json(500, "no random bytes for the form's boundary");
  std::string body;
  body.reserve(bytes->size() + 512);
  body += "--" + *boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"" + std::string(field) + "\"; filename=\"" + name + "\"\r\n";
  body += "Content-Type: " + std::string(content_type_of(file)) + "\r\n\r\n";
  body += *bytes;
  // The line break before the closing boundary belongs to the delimiter, so the file's own bytes
  // arrive without an extra one.
  body += "\r\n--" + *boundary + "--\r\n";
  daemon::HttpExchange x;
  x.method = "POST";
  x.url = base + std::string(path);
  x.headers = {{"Authorization", "Bearer " + *key}, {"Content-Type", "multipart/form-data; boundary=" + *boundary}};
  x.body = std::move(body);
  auto a = send_to_engine(base, std::move(x));
  // The error is already a Reply, so it is handed back as it is.
  if (!a) return std::move(a.error());
  return {answer_status(a->status), answer_body(a->body)};
}

Reply export_to_project(const fs::path& root, std::string_view bank, std::string_view project_id, bool history,
                        bool config) {
  auto key = tenant_key();
  if (!key) return not_configured();
  const std::string base = api_url();
  if (auto refused = key_refusal(base)) return *refused;
  daemon::HttpExchange x;
  x.method = "POST";
  x.url = base + "/v1/default/banks/" + percent_encode(bank) + "/transfer/export" + export_query(history, config);
  x.headers = {{"Authorization", "Bearer " + *key}};
  auto a = send_to_engine(base, std::move(x));
  if (!a) return std::move(a.error());
  std::string type;
  // The comparison is exact, so it relies on header names being lower case; the first match wins.
  for (const auto& [k, v] : a->headers)
    if (k == "content-type") {
      type = v;
      break;
    }
  // A type with control or non-ASCII characters is treated as missing, which sends the answer to
  // the "upstream" branch below.
  for (char c : type)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || static_cast<unsigned char>(c) > 0x7e) {
      type.clear();
      break;
    }
  if (type.find("zip") != std::string::npos || type.find("octet-stream") != std::string::npos) {
    auto id = project::write_asset(root, project_id, a->body, "zip");
    if (!id) return error_json(500, id.error().message);
    json::Object o;
    o.push_back("assetId", *id);
    o.push_back("kind", "zip");
    return {200, json::Value(std::move(o))};
  }
  // Any other type is not stored: the engine's answer is passed on with a hint, because it may
  // describe an export still in progress.
  json::Object o;
  o.push_back("upstream", answer_body(a->body));
  o.push_back("hint",
              "the export did not answer with zip bytes directly \u2014 if it carries an operationId, poll "
              "rez_mem_operations (get) until it completes, then call this route again once Dodezidov is ready to "
              "stream the file");
  return {answer_status(a->status), json::Value(std::move(o))};
}

// None means the file may be sent.
std::optional<std::string> agent_path_refusal(const fs::path& root, const fs::path& file) {
  const std::string sentence =
      file.string() + " is outside the projects folder: an agent may send only project files to the memory engine";
  std::error_code ec;
  // Links are resolved first, so a link inside the projects folder that points outside is judged
  // by its target.
  const fs::path real = fs::canonical(file, ec);
  if (ec) return std::nullopt;  // a missing file is answered by the read, naming it
  // The root is resolved as well; otherwise a projects folder reached through a link would not
  // match the resolved file path.
  const fs::path top = fs::weakly_canonical(root, ec);
  if (ec || !inside_transfer(top, real)) return sentence;
  // Looks at the part below the root alone: "p1/.rez/x" is refused, while a ".rez" folder above
  // the root does not matter.
  for (const auto& part : real.lexically_relative(top))
    if (part == ".rez") return sentence;
  return std::nullopt;
}

}  // namespace rez::dodezidov
