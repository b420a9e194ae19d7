// The device server's files, arguments and stream for the live screen.
#include "local/emulator/screen_stream.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

namespace rez::emulator::screen_stream {

namespace {

// Reads n bytes, most significant first; b must hold at least n. The unsigned cast stops bytes
// from 0x80 up being sign-extended into the higher bits.
std::uint64_t be(std::string_view b, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[i]);
  return v;
}

}  // namespace

// Zero size means the largest, 1920, not the lower limit of 240. Zero bit rate or frame rate gives
// the lowest value, as the clamp would.
StreamParams clamped(StreamParams p) {
  if (p.max_size == 0) p.max_size = 1920;
  if (p.bit_rate == 0) p.bit_rate = 500000;
  if (p.max_fps == 0) p.max_fps = 1;
  p.max_size = std::clamp<std::uint32_t>(p.max_size, 240, 1920);
  p.bit_rate = std::clamp<std::uint32_t>(p.bit_rate, 500000, 16000000);
  p.max_fps = std::clamp<std::uint32_t>(p.max_fps, 1, 60);
  return p;
}

std::string new_scid() {
  static std::atomic<std::uint32_t> counter{0};
  const std::uint32_t n = counter.fetch_add(1);
  auto since = std::chrono::system_clock::now().time_since_epoch();
  std::uint32_t nanos = 0;
  if (since.count() > 0)
    nanos = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000);
  // The product wraps at 32 bits and the result is kept below 2^31. Adding the counter makes two
  // ids from the same nanosecond differ.
  const std::uint32_t id = (nanos * 2654435761u + n) % (1u << 31);
  // Eight hex digits and the terminator.
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", id);
  return buf;
}

std::vector<std::string> push_args(const std::optional<std::string>& serial, const fs::path& local_jar) {
  std::vector<std::string> a;
  if (serial) a = {"-s", *serial};
  a.insert(a.end(), {"push", local_jar.string(), std::string(kDeviceJar)});
  return a;
}

// The send_* switches fix the byte layout that StreamReader::feed parses, so changing one means
// changing the reader. The scid must be the one used in the tunnel's socket name.
std::vector<std::string> server_start_args(std::string_view scid, const StreamParams& p) {
  return {"shell",
          "CLASSPATH=" + std::string(kDeviceJar),
          "app_process",
          "/",
          "com.genymobile.scrcpy.Server",
          "2.4",
          "scid=" + std::string(scid),
          "log_level=warn",
          "video=true",
          "audio=false",
          "control=false",
          "video_codec=h264",
          "max_size=" + std::to_string(p.max_size),
          "video_bit_rate=" + std::to_string(p.bit_rate),
          "max_fps=" + std::to_string(p.max_fps),
          "tunnel_forward=true",
          "send_device_meta=false",
          "send_codec_meta=true",
          "send_frame_meta=true",
          "send_dummy_byte=true",
          "cleanup=true"};
}

Result<fs::path> server_jar(const HostEnv& env, uid_t uid) {
  const fs::path jar = managed_root(env) / "scrcpy/scrcpy-server-v2.4.jar";
  struct stat sb {};
  // lstat does not follow links, so a symbolic link is refused even when it points to a regular
  // file.
  if (::lstat(jar.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return std::unexpected(std::string(kNotInstalled));
  if (sb.st_uid != uid || (sb.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(jar.string() + " is not used: it must belong to this user and be writable by no one else");
  return jar;
}

// Accepts chunks cut at any point and keeps an incomplete tail in buf_ for the next call. A
// failure is permanent: later calls return the same error, and events already parsed from the
// failing chunk are dropped.
Result<std::vector<Event>> StreamReader::feed(std::string_view bytes) {
  if (failed_) return std::unexpected(*failed_);
  buf_.append(bytes);
  std::vector<Event> out;
  std::size_t at = 0;
  auto fail = [&](std::string why) -> Result<std::vector<Event>> {
    failed_ = why;
    return std::unexpected(std::move(why));
  };
  if (!dummy_) {
    if (buf_.size() < 1) return out;
    const auto b = static_cast<unsigned char>(buf_[0]);
    if (b != 0) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", b);
      return fail(std::string("expected scrcpy dummy byte 0x00, got 0x") + hex);
    }
    dummy_ = true;
    at = 1;
  }
  if (!meta_) {
    if (buf_.size() - at < 12) {
      // The leading byte is dropped here because the next call starts again at offset 0 with
      // dummy_ already set.
      buf_.erase(0, at);
      return out;
    }
    Meta m;
    m.codec = buf_.substr(at, 4);
    m.width = static_cast<std::uint32_t>(be(std::string_view(buf_).substr(at + 4), 4));
    m.height = static_cast<std::uint32_t>(be(std::string_view(buf_).substr(at + 8), 4));
    if (m.width == 0 || m.height == 0)
      return fail("scrcpy codec meta has a zero dimension (" + std::to_string(m.width) + "x" + std::to_string(m.height) + ")");
    meta_ = true;
    at += 12;
    out.emplace_back(std::move(m));
  }
  while (buf_.size() - at >= 12) {
    const std::string_view head = std::string_view(buf_).substr(at, 12);
    const std::uint64_t first = be(head, 8);
    const auto size = static_cast<std::uint32_t>(be(head.substr(8), 4));
    // Checked before waiting for the payload, so a corrupt size cannot make the buffer grow
    // without limit.
    if (size == 0 || size > 4194304)
      return fail("scrcpy packet size " + std::to_string(size) + " is out of range (max 4194304)");
    // The header stays in the buffer and is parsed again when more bytes arrive.
    if (buf_.size() - at - 12 < size) break;
    Packet p;
    // The top bit wins over the next one. A first field of 2^62 + 5 gives kind 1, and the mask
    // below leaves pts 5.
    p.kind = (first >> 63) ? 0 : ((first >> 62) & 1) ? 1 : 2;
    p.pts = first & ~(3ull << 62);
    p.payload = buf_.substr(at + 12, size);
    at += 12 + size;
    out.emplace_back(std::move(p));
  }
  buf_.erase(0, at);
  return out;
}

// Layout: type byte 2, serial length, serial, kind, eight bytes of pts with the highest first,
// then the payload. A 13-byte serial and a 3-byte payload make 11 + 13 + 3 = 27 bytes.
std::string video_frame(std::string_view device, const Packet& p) {
  // The length has to fit in one byte, so a longer serial is cut to 255 bytes.
  const std::size_t n = std::min<std::size_t>(device.size(), 255);
  std::string out;
  out.reserve(11 + n + p.payload.size());
  out.push_back('\x02');
  out.push_back(static_cast<char>(n));
  out.append(device.substr(0, n));
  out.push_back(static_cast<char>(p.kind));
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((p.pts >> (8 * i)) & 0xff));
  out.append(p.payload);
  return out;
}


}  // namespace rez::emulator::screen_stream
