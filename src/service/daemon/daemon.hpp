#pragma once
// The service's single-instance lock `kivd.lock`, its port file `kivd.json`
// and the health probe of a port.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::daemon {

inline constexpr const char* kVersion = "0.5.4";

struct ZavavaInfo {
  std::string root;
  std::uint16_t port = 0;
  std::optional<std::string> socket;
  bool operator==(const ZavavaInfo&) const = default;
  static const json::Record<ZavavaInfo>& json_record();
};

struct DaemonInfo {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string root;
  std::string version;
  std::int64_t started_at = 0;
  std::optional<ZavavaInfo> zavava;
  bool operator==(const DaemonInfo&) const = default;
  static const json::Record<DaemonInfo>& json_record();
};

// Reads the whole text of kivd.json; none when it is not such a record.
std::optional<DaemonInfo> read_info(std::string_view text);

struct LockError {
  enum class Kind : std::uint8_t { Io, AlreadyRunning, NotPublished, DesktopServing };
  Kind kind = Kind::Io;
  std::string message;  // Io only
  DaemonInfo holder;    // AlreadyRunning only
  // The one sentence the kind renders as.
  std::string sentence() const;
};

// The held lock. Releasing it (or dropping it) deletes kivd.json and
// closes kivd.lock, which frees the lock.
class ServiceLock {
 public:
  ServiceLock() = default;
  ServiceLock(int fd, std::filesystem::path info_path) : fd_(fd), info_path_(std::move(info_path)) {}
  ServiceLock(ServiceLock&& o) noexcept;
  ServiceLock& operator=(ServiceLock&& o) noexcept;
  ~ServiceLock() { release(); }
  const std::filesystem::path& info_path() const { return info_path_; }
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
  std::filesystem::path info_path_;
};

// Takes kivd.lock in dir (made with its parents): one retry after
// retry_wait; a held lock names its holder from kivd.json; a desktop
// program holding desktop.lock counts as a holder too.
Result<ServiceLock, LockError> take_lock(const std::filesystem::path& dir,
                                         std::chrono::milliseconds retry_wait = std::chrono::milliseconds(150));

// Writes kivd.json beside the lock (temporary file, flush, rename).
Result<DaemonInfo, std::string> write_info_file(const ServiceLock& lock, std::uint16_t port,
                                                const std::filesystem::path& root);
// kivd.json of a data folder for this process, the port and the root
// (temporary file, flush, rename).
Result<DaemonInfo, std::string> write_info(const std::filesystem::path& data, std::uint16_t port,
                                           const std::filesystem::path& root);
// The data folder whose kivd.json this process wrote, when it wrote one.
std::optional<std::filesystem::path> written_data_dir();
// kivd.json of the data folder written again, whole, when this process
// wrote it and the graph service's details recorded in it are no longer
// the ones its port file gives: true when it was written, false when it
// was left (missing, another process's, up to date), else why the write
// failed.
Result<bool> refresh_info(const std::filesystem::path& data);
// kivd.json of a data folder; none when it is missing or no such record.
std::optional<DaemonInfo> read_info_file(const std::filesystem::path& data);

// A port number as the service's options and variables write it: decimal
// digits with at most one leading '+', nothing else, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// GET /api/health on 127.0.0.1:port: the JSON body of a 200 answer, or none.
std::optional<json::Value> probe_health(std::uint16_t port);

// The graph service's details for a projects root, read from its port file
// under .rez/zavava; none when it has published none.
std::optional<ZavavaInfo> zavava_details(const std::filesystem::path& root);

}  // namespace rez::daemon
