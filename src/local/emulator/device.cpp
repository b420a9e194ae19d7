// The adb steps: AVDs and devices, the device choice, screen size, reverses,
// the screen capture, input, and the open and launch checks.
#include <algorithm>
#include <cmath>

#include "base/text/text.hpp"
#include "local/emulator/emulator.hpp"
#include "store/digest/digest.hpp"

namespace rez::emulator {

namespace {

std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < s.size()) {
    auto end = s.find('\n', start);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// An SDK tool with the SDK's environment; adb's server, when a command
// starts it, stays.
Result<CommandOutput> sdk_tool(EmulatorState& st, const SdkInfo& sdk, const fs::path& program,
                               std::vector<std::string> args, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  if (sdk.adb && program == *sdk.adb) return run_tool(st, adb_command(program, std::move(args), android_env(sdk), limit));
  return run_tool(st, Command{program.string(), std::move(args), android_env(sdk), limit});
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::vector<std::string>> list_avds(EmulatorState& st, const SdkInfo& sdk) {
  if (!sdk.emulator) return std::unexpected(std::string(kNoSdk));
  auto r = sdk_tool(st, sdk, *sdk.emulator, {"-list-avds"});
  if (!r) return std::unexpected(r.error());
  if (!r->success())
    return std::unexpected("emulator -list-avds: " + trimmed(r->err.empty() ? r->out : r->err));
  std::vector<std::string> names;
  for (auto line : lines_of(r->out)) {
    auto t = trimmed(line);
    // The emulator prints its own notes (INFO, WARNING) beside the names.
    if (t.empty() || t.find(' ') != std::string::npos || t.find('|') != std::string::npos) continue;
    names.push_back(std::move(t));
  }
  return names;
}

Result<std::vector<AdbDevice>> adb_devices(EmulatorState& st, const SdkInfo& sdk) {
  if (!sdk.adb) return std::unexpected(std::string(kNoSdk));
  auto r = sdk_tool(st, sdk, *sdk.adb, {"devices", "-l"});
  if (!r) return std::unexpected(r.error());
  if (!r->success()) return std::unexpected("adb devices -l: " + trimmed(r->err.empty() ? r->out : r->err));
  std::vector<AdbDevice> out;
  for (auto line : lines_of(r->out)) {
    auto t = text::trim(line);
    if (t.empty() || t.starts_with("List of devices") || t.starts_with("*")) continue;
    auto sp = t.find_first_of(" \t");
    if (sp == std::string_view::npos) continue;
    AdbDevice d;
    d.serial = std::string(t.substr(0, sp));
    auto rest = text::trim(t.substr(sp));
    d.state = std::string(rest.substr(0, rest.find_first_of(" \t")));
    if (auto at = rest.find("transport_id:"); at != std::string_view::npos) {
      auto id = rest.substr(at + 13);
      d.transport = std::string(id.substr(0, id.find_first_of(" \t")));
    }
    out.push_back(std::move(d));
  }
  for (auto& d : out) {
    if (!d.serial.starts_with("emulator-")) continue;
    if (d.transport) {
      auto key = std::make_pair(d.serial, *d.transport);
      d.avd = st.avd_names.with([&](auto& m) -> std::optional<std::string> {
        auto it = m.find(key);
        return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
      });
      if (d.avd) continue;
    }
    auto name = sdk_tool(st, sdk, *sdk.adb, {"-s", d.serial, "emu", "avd", "name"});
    if (!name || !name->success()) continue;
    auto ls = lines_of(name->out);
    if (ls.empty() || trimmed(ls.front()).empty()) continue;
    d.avd = trimmed(ls.front());
    if (d.transport) st.avd_names.with([&](auto& m) { m[{d.serial, *d.transport}] = *d.avd; });
  }
  return out;
}

Result<CommandOutput> adb_capture(EmulatorState& st, std::string_view serial,
                                               const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  auto [env, sdk] = discover(st);
  if (!sdk.adb) return std::unexpected(std::string(kNoSdk));
  std::vector<std::string> full{"-s", std::string(serial)};
  full.insert(full.end(), args.begin(), args.end());
  return sdk_tool(st, sdk, *sdk.adb, std::move(full), limit);
}

Result<CommandOutput> adb_exec(EmulatorState& st, std::string_view serial,
                                            const std::vector<std::string>& args) {
  auto r = adb_capture(st, serial, args);
  if (!r) return r;
  if (r->success()) return r;
  std::string detail = trimmed(r->err);
  if (detail.empty()) detail = trimmed(text::lossy_utf8(r->out));
  return std::unexpected("adb " + join(args, " ") + ": " + detail);
}

Result<std::string> pick_device(EmulatorState& st, const std::optional<std::string>& serial) {
  if (serial) {
    auto t = trimmed(*serial);
    if (!t.empty()) return t;
  }
  if (auto run = st.running.get()) return run->serial;
  auto [env, sdk] = discover(st);
  if (!sdk.adb) return std::unexpected(std::string(kNoSdk));
  auto devices = adb_devices(st, sdk);
  if (!devices) return std::unexpected(devices.error());
  std::vector<std::string> emulators, others;
  for (const auto& d : *devices) {
    if (d.state != "device") continue;
    (d.serial.starts_with("emulator-") ? emulators : others).push_back(d.serial);
  }
  if (emulators.size() == 1) return emulators.front();
  if (emulators.size() > 1) return std::unexpected("several emulators are running (" + join(emulators, ", ") + "); pass serial");
  if (others.size() == 1) return others.front();
  if (others.size() > 1) return std::unexpected("several devices are attached (" + join(others, ", ") + "); pass serial");
  return std::unexpected(std::string(
      "no emulator is running and no device is attached — start one first (POST /api/emulator/start) or plug in a "
      "phone with USB debugging on"));
}

Result<std::pair<std::uint32_t, std::uint32_t>> screen_size(EmulatorState& st, std::string_view serial) {
  const std::string key(serial);
  auto cached = st.sizes.with([&](auto& m) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  if (cached) return *cached;
  auto r = adb_exec(st, serial, {"shell", "wm", "size"});
  if (!r) return std::unexpected(r.error());
  std::optional<std::pair<std::uint32_t, std::uint32_t>> physical, override_size;
  auto parse = [](std::string_view v) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    v = text::trim(v);
    auto x = v.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    auto num = [](std::string_view s) -> std::optional<std::uint32_t> {
      s = text::trim(s);
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
      if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
      auto n = std::stoull(std::string(s));
      if (n > 0xFFFFFFFFull) return std::nullopt;
      return static_cast<std::uint32_t>(n);
    };
    auto w = num(v.substr(0, x));
    auto h = num(v.substr(x + 1));
    if (!w || !h) return std::nullopt;
    return std::make_pair(*w, *h);
  };
  const std::string out = text::lossy_utf8(r->out);
  for (auto line : lines_of(out)) {
    auto t = text::trim(line);
    if (t.starts_with("Override size:")) override_size = parse(t.substr(14));
    else if (t.starts_with("Physical size:")) physical = parse(t.substr(14));
  }
  auto size = override_size ? override_size : physical;
  if (!size) return std::unexpected("could not read the screen size of " + key + ": " + trimmed(out));
  st.sizes.with([&](auto& m) { m[key] = *size; });
  return *size;
}

Status adb_reverse(EmulatorState& st, std::string_view serial, std::uint16_t port) {
  const std::string p = "tcp:" + std::to_string(port);
  auto r = adb_exec(st, serial, {"reverse", p, p});
  if (!r) return std::unexpected(r.error());
  PortReverse rev{std::string(serial), port};
  st.reverses.with([&](auto& v) {
    if (std::find(v.begin(), v.end(), rev) == v.end()) v.push_back(rev);
  });
  return {};
}

void forget_device(EmulatorState& st, std::string_view serial) {
  const std::string key(serial);
  st.frames.with([&](auto& m) { m.erase(key); });
  st.sizes.with([&](auto& m) { m.erase(key); });
  st.reverses.with([&](auto& v) { std::erase_if(v, [&](const PortReverse& r) { return r.device == key; }); });
  st.avd_names.with([&](auto& m) { std::erase_if(m, [&](const auto& e) { return e.first.first == key; }); });
}

std::string frame_etag(std::string_view png) {
  auto hex = store::digest::sha256_hex(png);
  return "\"" + hex.substr(0, 24) + "\"";
}

Result<Capture> capture_screen(EmulatorState& st, std::string_view serial,
                                            const std::optional<std::string>& if_none_match) {
  const std::string key(serial);
  const auto now = std::chrono::steady_clock::now();
  auto cached = st.frames.with([&](auto& m) -> std::optional<Frame> {
    auto it = m.find(key);
    if (it == m.end() || now - it->second.taken >= std::chrono::milliseconds(250)) return std::nullopt;
    return it->second;
  });
  Frame frame;
  if (cached) {
    frame = std::move(*cached);
  } else {
    auto r = adb_capture(st, serial, {"exec-out", "screencap", "-p"}, std::chrono::seconds(15));
    if (!r) return std::unexpected(r.error());
    if (!r->success() || r->out.empty()) {
      std::string detail = trimmed(r->err);
      if (detail.empty()) detail = "no output (is it booted?)";
      return std::unexpected("screencap failed on " + key + ": " + detail);
    }
    static constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n";
    if (!std::string_view(r->out).starts_with(kPng)) return std::unexpected("screencap on " + key + " did not return a PNG");
    frame.etag = frame_etag(r->out);
    frame.png = std::make_shared<const std::string>(std::move(r->out));
    frame.taken = std::chrono::steady_clock::now();
    st.frames.with([&](auto& m) { m[key] = frame; });
  }
  if (if_none_match && trimmed(*if_none_match) == frame.etag) return Capture{NotModified{frame.etag}};
  return Capture{std::move(frame)};
}

// ---------------------------------------------------------------- input

Result<std::string> resolve_key(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"home", "3"},     {"back", "4"},      {"menu", "82"},       {"power", "26"},      {"enter", "66"},
      {"delete", "67"},  {"backspace", "67"}, {"escape", "111"},   {"esc", "111"},       {"tab", "61"},
      {"recents", "187"}, {"app_switch", "187"}, {"volume_up", "24"}, {"volume_down", "25"}};
  auto refuse = [&] {
    return std::unexpected("unknown key '" + std::string(key) +
                           "' — use home, back, recents, power, volume_up, volume_down, enter, delete, tab, escape, "
                           "menu, a number or a KEYCODE_* name");
  };
  std::string t(text::trim(key));
  if (t.empty()) return refuse();
  std::string lower = t;
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (const auto& [name, code] : kNames)
    if (lower == name) return std::string(code);
  if (std::all_of(t.begin(), t.end(), ascii_digit)) return t;
  if (t.starts_with("KEYCODE_") &&
      std::all_of(t.begin(), t.end(), [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '_'; }))
    return t;
  return refuse();
}

Result<InputAction> parse_input(const InputRequest& body) {
  std::vector<InputAction> got;
  if (body.tap) got.emplace_back(*body.tap);
  if (body.swipe) {
    Swipe s = *body.swipe;
    std::uint32_t ms = body.swipe_ms.value_or(300);
    s.ms = std::clamp<std::uint32_t>(ms, 1, 10000);
    got.emplace_back(s);
  }
  if (body.text) got.emplace_back(TypeText{*body.text});
  if (body.key) {
    auto code = resolve_key(*body.key);
    if (!code) return std::unexpected(code.error());
    got.emplace_back(KeyPress{*code});
  }
  if (body.rotate) {
    if (*body.rotate > 3) return std::unexpected(std::string("rotate must be 0..3"));
    got.emplace_back(Rotate{*body.rotate});
  }
  if (got.empty()) return std::unexpected(std::string("send exactly one of tap, swipe, text, key or rotate"));
  if (got.size() > 1)
    return std::unexpected(std::string("send exactly one of tap, swipe, text, key or rotate — not several"));
  return got.front();
}

std::uint32_t pixel(double f, std::uint32_t n) {
  double c = std::isnan(f) ? 0.0 : std::clamp(f, 0.0, 1.0);
  double v = std::round(static_cast<double>(n) * c);
  v = std::clamp(v, 0.0, 4294967295.0);
  auto u = static_cast<std::uint32_t>(v);
  return n == 0 ? 0 : std::min(u, n - 1);
}

std::string escape_input_text(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    auto d = text::decode_step(s);
    std::string_view raw = s.substr(0, d.len);
    s.remove_prefix(d.len);
    char32_t c = d.cp;
    if (c == U'\t' || c == U'\n' || c == U'\r') continue;
    if (c == U' ') {
      out += "%s";
    } else if (c < 0x80 && (ascii_letter(static_cast<char>(c)) || ascii_digit(static_cast<char>(c)))) {
      out += static_cast<char>(c);
    } else if (c >= 0x80 && d.valid && (text::is_alphabetic(c) || text::is_numeric(c))) {
      out += raw;
    } else if (c < 0x80 && std::string_view("+,-./:=@_").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '\\';
      if (d.valid)
        out += raw;
      else
        text::append_utf8(out, text::kReplacement);
    }
  }
  return out;
}

// ---------------------------------------------------------------- open and launch

std::string device_shell_word(std::string_view word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return ascii_letter(c) || ascii_digit(c) || std::string_view("_./:=?%+,@~#-").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

namespace {

std::string quote_address(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

Result<std::pair<std::string, std::uint16_t>> phone_url(std::string_view url) {
  const std::string t = trimmed(url);
  if (t.empty()) return std::unexpected(std::string("url is required"));
  auto not_url = [&](std::string_view why) { return std::unexpected(quote_address(t) + " is not a URL (" + std::string(why) + ")"); };
  // The scheme: a letter, then letters, digits, + - . up to the first ':'.
  auto colon = t.find(':');
  if (colon == std::string::npos || colon == 0 || !ascii_letter(t[0])) return not_url("relative URL without a base");
  for (std::size_t i = 0; i < colon; ++i) {
    char c = t[i];
    if (!(ascii_letter(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.')) return not_url("relative URL without a base");
  }
  for (char c : t)
    if (c == ' ' || static_cast<unsigned char>(c) < 0x20) return not_url("invalid character in the address");
  std::string scheme = t.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https")
    return std::unexpected("scheme '" + scheme + "' is not allowed — Open on phone takes an http(s) URL");
  std::string_view rest = std::string_view(t).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  auto end = rest.find_first_of("/?#\\");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port_text;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return not_url("invalid IPv6 address");
    host = authority.substr(0, close + 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return not_url("invalid port number");
      port_text = after.substr(1);
    }
  } else if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
    host = authority.substr(0, pc);
    port_text = authority.substr(pc + 1);
  }
  if (host.empty()) return std::unexpected(quote_address(t) + " has no host");
  std::uint16_t port = scheme == "http" ? 80 : 443;
  if (!port_text.empty()) {
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string_view::npos)
      return not_url("invalid port number");
    unsigned long p = std::stoul(std::string(port_text));
    if (p > 65535) return not_url("invalid port number");
    port = static_cast<std::uint16_t>(p);
  }
  if (port == 0) return std::unexpected(quote_address(t) + " has no port");
  std::string path_query(tail.substr(0, tail.find('#')));
  for (auto& c : path_query)
    if (c == '\\') c = '/';
  std::string path = path_query.substr(0, path_query.find('?'));
  std::string query;
  bool has_query = path_query.find('?') != std::string::npos;
  if (has_query) query = path_query.substr(path_query.find('?') + 1);
  if (path.empty()) path = "/";
  std::string out = scheme + "://localhost:" + std::to_string(port) + path;
  if (has_query) out += "?" + query;
  return std::make_pair(out, port);
}

Result<std::string> launch_component(std::string_view package, const std::optional<std::string>& activity) {
  const std::string p = trimmed(package);
  auto segment_ok = [](std::string_view seg, bool extra) {
    if (seg.empty() || !ascii_letter(seg.front())) return false;
    return std::all_of(seg.begin(), seg.end(), [&](char c) {
      return ascii_letter(c) || ascii_digit(c) || c == '_' || (extra && (c == '.' || c == '$'));
    });
  };
  bool ok = true;
  std::size_t segments = 0, start = 0;
  while (true) {
    auto dot = p.find('.', start);
    auto seg = std::string_view(p).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    ++segments;
    if (!segment_ok(seg, false)) ok = false;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (!ok || segments < 2)
    return std::unexpected("package '" + p +
                           "' is not an Android package id (letters, digits and _ in at least two dot-separated "
                           "segments)");
  std::string a = activity ? trimmed(*activity) : std::string();
  if (a.empty()) a = ".MainActivity";
  std::string_view rest = a;
  if (rest.front() == '.') rest.remove_prefix(1);
  if (!segment_ok(rest, true)) return std::unexpected("activity '" + a + "' is not an Android class name");
  return p + "/" + a;
}

}  // namespace rez::emulator
