/*
 * Prepares and inspects the Graphify install under a home folder. plan writes the pinned lock file
 * there and builds the shell script for a terminal tab, but runs nothing itself; a disk error
 * turns the result into a "copy" plan that carries the reason. status looks at the disk
 * afterwards: it finds the venv's site-packages folder, turns each .dist-info folder into a
 * Package through licence_of, and compares the graphifyy version with kPin. When they match it
 * also writes installed.json, which read_install_record reads back, so a status call can write to
 * disk.
 */
#include "kg/graphify/install.hpp"

#include <algorithm>
#include <system_error>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/filesys/filesys.hpp"
#include "base/json/write.hpp"
#include "base/time/time.hpp"
#include "kg/graphify/home.hpp"
#include "base/text/text.hpp"

namespace rez::graphify {
extern const char* const kGraphifyLock;
}

namespace rez::graphify::install {

namespace {

// Text made up of white space only has no first kept character, and the early return is needed
// because substr would throw on npos. For " MIT\r", b is 1 and e is 3, so 3 characters are kept.
std::string install_trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// The views point into the caller's text, which must outlive them. A carriage return before the
// line feed stays in the line, so callers trim.
std::vector<std::string_view> install_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  // The test is <= so that a final line feed yields one last empty line: "a\n" gives "a" and "".
  // Empty text gives a single empty line.
  while (at <= text.size()) {
    const auto nl = text.find('\n', at);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(at));
      break;
    }
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

shell_install::InstallLink install_link() { return {"Graphify on GitHub", std::string(kSourcePage)}; }

// A copy plan carries no command and no argv, just the reason and the link.
shell_install::InstallPlan copy_plan(std::string reason) {
  shell_install::InstallPlan p;
  p.action = "copy";
  p.reason = std::move(reason);
  p.link = install_link();
  return p;
}

// The command line shown for argv: words with spaces or quotes single-quoted.
std::string install_render(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    // An empty word must be quoted too, or it would vanish from the shown line. "-c" stays bare,
    // while a script with spaces and semicolons becomes one quoted word.
    const bool plain = !a.empty() && a.find_first_of(" \t\n'\"\\$`;&|<>()*?[]#~=%") == std::string::npos;
    out += plain ? a : sh_quote(a);
  }
  return out;
}

}  // namespace

// The built-in text is a C string, so its length is measured up to the first null byte.
std::string_view lock_text() { return kGraphifyLock; }

std::string sh_quote(std::string_view s) { return text::single_quote(s); }

std::string ps_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "''";
    else out += c;
  }
  return out + "'";
}

// Each failure returns early, so a "tab" plan exists only once the lock file on disk holds exactly
// lock_text. posix_sh picks both the script and the quoting, whatever system this runs on.
shell_install::InstallPlan plan(const fs::path& home, bool posix_sh) {
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) return copy_plan("the lock file could not be written: " + filesys::os_error(ec));
  const fs::path lock = lock_path(home);
  const auto have = read_text(lock);
  // The whole content is compared, so a changed byte or a cut file is replaced, and an intact file
  // keeps its write time.
  if (!have || *have != lock_text()) {
    if (auto w = write_atomic(lock, lock_text()); !w) {
      return copy_plan("the lock file could not be written: " + w.error().message);
    }
  }
  // Paths spliced into the script as words go through q, or a space or quote in the home's path
  // would split them.
  const auto q = [&](const fs::path& p) { return posix_sh ? sh_quote(p.string()) : ps_quote(p.string()); };
  const std::string h = q(home), cache = q(home / "uv-cache"), py = q(home / "python");
  const std::string uv = q(uv_program(home)), uvtool = q(home / "uv-tool"), venv = q(home / "venv");
  const std::string lockq = q(lock), gbin = q(venv_program(home, "graphify"));
  const std::string pin(kPin), uvpin(kUvPin), pypin(kPythonPin);
  std::vector<std::string> st;
  std::vector<std::string> argv;
  if (posix_sh) {
    // The order matters. "set -e" ends the script at the first failed step; the exports come
    // before any uv call so that its cache and Python land under the home. A uv on the PATH is
    // preferred, then the copy under the home, and pip fetches that copy only when neither can be
    // executed. "--clear" rebuilds the venv from nothing, and the closing message is printed only
    // if the installed program answers --help.
    st = {"set -e",
          "mkdir -p " + h,
          "export UV_CACHE_DIR=" + cache + " UV_PYTHON_INSTALL_DIR=" + py,
          "UV=\"$(command -v uv || echo " + uv + ")\"",
          "[ -x \"$UV\" ] || python3 -m pip install --target " + uvtool + " 'uv==" + uvpin + "'",
          "[ -x \"$UV\" ] || UV=" + uv,
          "\"$UV\" venv --python " + pypin + " --managed-python --clear " + venv,
          "\"$UV\" pip install --python " + q(home / "venv" / "bin" / "python") + " --require-hashes --no-deps -r " + lockq,
          gbin + " --help > /dev/null && echo 'Graphify " + pin + " is installed in " + (home / "venv").string() + "'"};
  } else {
    // Same order of steps for PowerShell. The & operator is needed to run a program whose path is
    // in a variable or in quotes; a quoted string alone would just be printed.
    st = {"$ErrorActionPreference='Stop'",
          "New-Item -ItemType Directory -Force -Path " + h + " | Out-Null",
          "$env:UV_CACHE_DIR=" + cache,
          "$env:UV_PYTHON_INSTALL_DIR=" + py,
          "$uv=(Get-Command uv -ErrorAction SilentlyContinue).Source",
          "if (-not $uv) { $uv=" + uv + "; if (-not (Test-Path $uv)) { py -3 -m pip install --target " + uvtool +
              " 'uv==" + uvpin + "' } }",
          "& $uv venv --python " + pypin + " --managed-python --clear " + venv,
          "& $uv pip install --python " + q(home / "venv" / "Scripts" / "python.exe") +
              " --require-hashes --no-deps -r " + lockq,
          "& " + gbin + " --help | Out-Null",
          "Write-Host 'Graphify " + pin + " is installed'"};
  }
  std::string script;
  // The steps become one string, handed over as a single argv word, so the script as a whole needs
  // no further quoting there.
  for (const auto& s : st) {
    if (!script.empty()) script += "; ";
    script += s;
  }
  if (posix_sh) argv = {"sh", "-c", script};
  else argv = {"powershell", "-NoProfile", "-Command", script};
  shell_install::InstallPlan p;
  p.action = "tab";
  // The display text has to be rendered before argv is moved into the plan on the next line.
  p.command = install_render(argv);
  p.argv = std::move(argv);
  p.link = install_link();
  return p;
}

// The match is a plain, case-sensitive prefix test, so the key must include its colon: "License:"
// then does not match a "License-Expression:" line. Indented lines do not match either.
std::optional<std::string> metadata_header(std::string_view metadata, std::string_view key) {
  for (auto line : install_lines(metadata)) {
    if (!line.starts_with(key)) continue;
    std::string v = install_trim(line.substr(key.size()));
    if (v.empty() || v == "UNKNOWN") return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// Sources are tried from most to least exact: the expression, the free-text field, then the
// classifiers. An empty or UNKNOWN field counts as absent and lets the next source speak.
std::string licence_of(std::string_view metadata) {
  if (auto e = metadata_header(metadata, "License-Expression:")) return *e;
  if (auto l = metadata_header(metadata, "License:")) {
    if (l->size() > 60) {
      // the first 60 characters, not cutting a character apart
      std::size_t n = 0, chars = 0;
      // Each round steps over one lead byte and then its UTF-8 continuation bytes (binary
      // 10xxxxxx). With 61 two-byte characters, 122 bytes, n stops at 120; with 40 of them, 80
      // bytes, the end comes first and nothing is cut.
      while (n < l->size() && chars < 60) {
        ++n;
        while (n < l->size() && (static_cast<unsigned char>((*l)[n]) & 0xC0) == 0x80) ++n;
        ++chars;
      }
      l->resize(n);
    }
    return *l;
  }
  std::string joined;
  for (auto line : install_lines(metadata)) {
    if (!line.starts_with("Classifier: License ::")) continue;
    // The prefix just matched contains "::", so rfind cannot fail here. The part after the last
    // one is the licence's name, as "MIT License" in "License :: OSI Approved :: MIT License".
    const auto at = line.rfind("::");
    if (!joined.empty()) joined += " / ";
    joined += install_trim(line.substr(at + 2));
  }
  if (!joined.empty()) return joined;
  return "not stated";
}

// Built once, on first use, and shared by later calls. The strings are the JSON keys, so changing
// one changes what installed.json holds.
const json::Record<Package>& Package::json_record() {
  static const auto r = json::record<Package>("Package", json::field("name", &Package::name),
                                              json::field("version", &Package::version),
                                              json::field("licence", &Package::licence));
  return r;
}

const json::Record<Status>& Status::json_record() {
  static const auto r = json::record<Status>(
      "GraphifyStatus", json::field("installed", &Status::installed), json::field("version", &Status::version),
      json::field("pin", &Status::pin), json::field("state", &Status::state), json::field("root", &Status::root),
      json::field("venv", &Status::venv), json::field("bin", &Status::bin), json::field("mcpBin", &Status::mcpBin),
      json::field("uv", &Status::uv), json::field("python", &Status::python),
      json::field("packages", &Status::packages), json::field("label", &Status::label),
      json::field("licence", &Status::licence), json::field("notice", &Status::notice),
      json::field("page", &Status::page));
  return r;
}

namespace {

// The error_code form makes a missing or unreadable path count as "no file" instead of throwing.
bool install_is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Tries the Windows layout first, then looks for a folder such as lib/python3.12 that has
// site-packages, so the Python version need not be known.
std::optional<fs::path> site_packages(const fs::path& venv) {
  std::error_code ec;
  if (fs::is_directory(venv / "Lib" / "site-packages", ec)) return venv / "Lib" / "site-packages";
  fs::directory_iterator it(venv / "lib", ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    if (fs::is_directory(it->path() / "site-packages", ec)) return it->path() / "site-packages";
  }
  return std::nullopt;
}

std::vector<Package> install_packages(const fs::path& dir) {
  std::vector<Package> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".dist-info")) continue;
    // ".dist-info" is 10 characters long. The stem is split at its last dash:
    // "typing_extensions-4.16.0" gives the name "typing_extensions" and the version "4.16.0". A
    // folder without METADATA is still listed, with the licence "not stated".
    const std::string stem = name.substr(0, name.size() - 10);
    const auto dash = stem.rfind('-');
    if (dash == std::string::npos) continue;
    std::string meta = read_text(it->path() / "METADATA").value_or("");
    out.push_back(Package{stem.substr(0, dash), stem.substr(dash + 1), licence_of(meta)});
  }
  // Directory order is unspecified; sorting by name, then version, then licence gives the same
  // list each time.
  std::sort(out.begin(), out.end());
  return out;
}

bool install_iequals(std::string_view a, std::string_view b) {
  // Equal sizes are checked first because std::equal takes no end for b. The casts are needed
  // since tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Status status(const fs::path& home) {
  Status s;
  s.pin = std::string(kPin);
  s.state = "missing";
  const fs::path venv = home / "venv";
  const fs::path bin = venv_program(home, "graphify");
  std::vector<Package> pkgs;
  // The program file is the gate: without it the packages are not even read, so the count stays 0
  // and the state "missing".
  if (install_is_file(bin)) {
    if (auto sp = site_packages(venv)) pkgs = install_packages(*sp);
    auto g = std::find_if(pkgs.begin(), pkgs.end(), [](const Package& p) { return install_iequals(p.name, "graphifyy"); });
    if (g != pkgs.end()) {
      s.version = g->version;
      s.state = g->version == kPin ? "ok" : "other";
      if (s.state == "ok") {
        auto rec = read_install_record(home);
        const json::Value* pin = rec.find("graphify");
        // A record that already names the pin is left alone, even if packages changed since. If
        // the write fails, the result is ignored and the next status call finds no pin and tries
        // again.
        if (!(pin && pin->is_string() && pin->as_string() == kPin)) {
          json::Object o;
          o.push_back("graphify", std::string(kPin));
          o.push_back("at", time::now_rfc3339());
          json::Array list;
          for (const auto& p : pkgs) list.push_back(json::to_value(p));
          o.push_back("packages", std::move(list));
          (void)write_atomic(installed_path(home), json::write_pretty(json::Value(std::move(o))));
        }
      }
    }
  }
  // Any graphifyy version counts as installed, so this is true for the state "other" as well as
  // "ok".
  s.installed = s.version.has_value();
  s.root = home.string();
  s.venv = venv.string();
  s.bin = bin.string();
  if (const auto mcp = venv_program(home, "graphify-mcp"); install_is_file(mcp)) s.mcpBin = mcp.string();
  if (const auto uv = uv_program(home); install_is_file(uv)) s.uv = uv.string();
  // The first interpreter found wins, with the POSIX layout ahead of the Windows one; if neither
  // exists the field stays unset and is written as null.
  for (const auto& p : {venv / "bin" / "python", venv / "Scripts" / "python.exe"}) {
    if (install_is_file(p)) {
      s.python = p.string();
      break;
    }
  }
  s.packages = pkgs.size();
  s.label = "Graphify";
  s.licence = "Apache-2.0";
  s.notice = std::string(kNotice);
  s.page = std::string(kSourcePage);
  return s;
}

// The result is an object in every case. One that was parsed is returned as it stands, so a caller
// must still allow for absent keys or other types, as status does.
json::Value read_install_record(const fs::path& home) {
  json::Object empty;
  empty.push_back("graphify", json::Value());
  empty.push_back("packages", json::Array{});
  auto text = read_text(installed_path(home));
  if (!text) return json::Value(std::move(empty));
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return json::Value(std::move(empty));
  return std::move(*v);
}

}  // namespace rez::graphify::install
