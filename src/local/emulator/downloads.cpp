// The system's download service: libcurl streaming the body into
// `<dest>.part`, https with the certificate checked (plain http only to a
// loopback host), 120 s without bytes ending the fetch.
#include <cstdio>
#include <string>

#include "local/emulator/emulator.hpp"
#include "service/daemon/curl_lib.hpp"
#include "service/daemon/http_client.hpp"

namespace rez::emulator {

namespace {

// Fetches one URL with libcurl into a temporary file beside the target and renames it once the
// transfer, the file close and the HTTP status have all succeeded. libcurl calls back with body
// pieces and progress during the blocking `easy_perform`; a small record shared with the write
// callback carries the open file in and a disk failure out. The temporary file stays after a
// failed transfer and is overwritten by the next attempt.
struct Sink {
  std::FILE* file = nullptr;
  bool failed = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  // `fwrite` counts items, not bytes, hence the comparison with `n`. Returning 0 for a non-empty
  // piece makes libcurl abort the transfer.
  if (std::fwrite(data, size, n, sink->file) != n) {
    sink->failed = true;
    return 0;
  }
  return size * n;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  const auto* progress = static_cast<const DownloadService::Progress*>(user);
  // libcurl reports a total of 0 while the length is unknown, which is passed on as none. An empty
  // callback is skipped, since calling it would throw.
  if (*progress)
    (*progress)(static_cast<std::uint64_t>(now), total > 0 ? std::optional<std::uint64_t>(total) : std::nullopt);
  return 0;
}

class CurlDownloads final : public DownloadService {
 public:
  Status download(const std::string& url, const fs::path& dest, const Progress& progress) override {
    const bool https = url.rfind("https://", 0) == 0;
    if (!https && !(url.rfind("http://", 0) == 0 && daemon::is_loopback_url(url)))
      return std::unexpected(Error{"GET " + url + ": only https is fetched (plain http only from this machine)"});
    auto lib = curl_lib::api();
    if (!lib) return std::unexpected(Error{"GET " + url + ": " + lib.error().message});
    const auto& c = **lib;
    CURL* h = c.easy_init();
    if (!h) return std::unexpected(Error{"GET " + url + ": the HTTP client could not start"});
    const fs::path part = fs::path(dest.string() + ".part");
    std::error_code ec;
    // The error is not examined here, because a folder that could not be made shows up when the
    // file is opened.
    fs::create_directories(dest.parent_path(), ec);
    Sink sink{std::fopen(part.c_str(), "wb")};
    if (!sink.file) {
      c.easy_cleanup(h);
      return std::unexpected(Error{part.string() + ": cannot write"});
    }
    c.easy_setopt(h, CURLOPT_URL, url.c_str());
    c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, https ? "https" : "http");
    // Redirects may lead only to https, even when the first request was plain http to this
    // machine.
    c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // A proxy set in the environment would otherwise receive the loopback request and look for the
    // server on its own host.
    if (!https) c.easy_setopt(h, CURLOPT_NOPROXY, "*");
    c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    c.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    // Less than one byte per second for 120 seconds ends the transfer, while a slow download that
    // keeps moving has no overall limit.
    c.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    c.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 120L);
    c.easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
    c.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    c.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    c.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    c.easy_setopt(h, CURLOPT_XFERINFODATA, &progress);
    CURLcode rc = c.easy_perform(h);
    long status = 0;
    c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    c.easy_cleanup(h);
    // Closing writes out buffered bytes, so a full disk may show only here. It has to come before
    // the rename.
    const bool closed = std::fclose(sink.file) == 0;
    if (rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected(Error{"GET " + url + ": stalled for 120s"});
    // Tested before the general curl error, so a disk failure names the file and not the URL.
    if (sink.failed || (rc == CURLE_OK && !closed)) return std::unexpected(Error{part.string() + ": cannot write"});
    if (rc != CURLE_OK) return std::unexpected(Error{"GET " + url + ": " + c.easy_strerror(rc)});
    // libcurl treats a 404 page as a completed transfer, so this test keeps an error body from
    // becoming the target file.
    if (status < 200 || status > 299) return std::unexpected(Error{"GET " + url + ": HTTP " + std::to_string(status)});
    // Both names are in one folder, so the rename needs no copy and replaces an existing target in
    // one step.
    fs::rename(part, dest, ec);
    if (ec) return std::unexpected(Error{part.string() + " → " + dest.string() + ": " + ec.message()});
    return {};
  }
};

}  // namespace

std::shared_ptr<DownloadService> system_downloads() { return std::make_shared<CurlDownloads>(); }

}  // namespace rez::emulator
