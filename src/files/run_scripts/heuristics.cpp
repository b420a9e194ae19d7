// What manifests do not say: a script's kind by its name, and the port a
// development server listens on.
#include <algorithm>
#include <array>

#include "base/env/env.hpp"
#include "base/text/text.hpp"
#include "files/run_scripts/run_script.hpp"

namespace rez::run_scripts {

namespace {

// The command line split at Unicode white space.
std::vector<std::string_view> heuristic_words(std::string_view s) {
  // The words are views into `s`, so the command line must outlive the result.
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    const auto d = text::decode_step(s.substr(i));
    // A decoded length of zero still moves on one byte, so the loop ends on input the decoder
    // cannot measure.
    const std::size_t n = d.len ? d.len : 1;
    if (text::is_whitespace(d.cp)) {
      // Nothing is pushed when two spaces meet or the line starts with one, so no word is empty.
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + n;
    }
    i += n;
  }
  if (s.size() > start) out.push_back(s.substr(start));
  return out;
}

struct DefaultPort {
  std::string_view tool;
  std::uint16_t port;
};
// `default_port` walks these rows, not the words of the line, so the upper row wins when a line
// names two tools: "storybook vite" gives 5173.
constexpr std::array<DefaultPort, 22> kDefaultPorts = {{
    {"next", 3000},      {"vite", 5173},          {"astro", 4321},   {"nuxt", 3000},    {"remix", 5173},
    {"sv", 5173},        {"svelte-kit", 5173},    {"expo", 8081},    {"ng", 4200},      {"react-scripts", 3000},
    {"webpack", 8080},   {"parcel", 1234},        {"storybook", 6006}, {"uvicorn", 8000}, {"flask", 5000},
    {"rails", 3000},     {"hugo", 1313},          {"jekyll", 4000},  {"gatsby", 8000},  {"docusaurus", 3000},
    {"eleventy", 8080},  {"mkdocs", 8000},
}};

// The index of `http.server` after an earlier word starting with python.
std::optional<std::size_t> python_server_at(const std::vector<std::string_view>& w) {
  const auto at = std::find(w.begin(), w.end(), "http.server");
  if (at == w.end()) return std::nullopt;
  if (!std::any_of(w.begin(), at, [](std::string_view x) { return x.starts_with("python"); })) return std::nullopt;
  return static_cast<std::size_t>(at - w.begin());
}

}  // namespace

// The first group that matches decides, so the order of the tests is part of the result:
// "lint:watch" is "dev", and "typecheck" has to be tried before "check", which it contains.
std::string kind_of_name(std::string_view name) {
  const std::string n = text::to_lower(name);
  auto has = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return n.find(w) != std::string::npos; });
  };
  if (has({"dev", "start", "serve", "watch"})) return "dev";
  if (has({"build", "compile"})) return "build";
  if (has({"lint"})) return "lint";
  if (has({"typecheck", "tsc"})) return "typecheck";
  if (has({"test", "check"})) return "test";
  return "other";
}

std::optional<std::uint16_t> port_text(std::string_view t) { return env::port_word(t); }

// Words are tried from left to right, and a flag whose value is no port is passed over instead of
// ending the search. The php and python forms come after all the flags.
std::optional<std::uint16_t> explicit_port(std::string_view line) {
  const auto w = heuristic_words(line);
  for (std::size_t i = 0; i < w.size(); ++i) {
    for (std::string_view flag : {"--port=", "--web-port="})
      if (w[i].starts_with(flag))
        if (auto p = port_text(w[i].substr(flag.size()))) return p;
    if (w[i].starts_with("PORT=") && w[i].size() > 5)
      if (auto p = port_text(w[i].substr(5))) return p;
    if ((w[i] == "-p" || w[i] == "--port" || w[i] == "--web-port") && i + 1 < w.size())
      if (auto p = port_text(w[i + 1])) return p;
  }
  if (auto php = std::find(w.begin(), w.end(), "php"); php != w.end()) {
    auto s = std::find(php, w.end(), "-S");
    if (s != w.end() && s + 1 != w.end()) {
      std::string_view host = *(s + 1);
      // Cutting at the last colon turns "localhost:8080" into "8080" and also copes with
      // "[::1]:8080"; a text without a colon is tried whole.
      if (auto c = host.rfind(':'); c != std::string_view::npos) host = host.substr(c + 1);
      if (auto p = port_text(host)) return p;
    }
  }
  if (auto at = python_server_at(w); at && *at + 1 < w.size()) return port_text(w[*at + 1]);
  return std::nullopt;
}

std::optional<std::uint16_t> default_port(std::string_view line) {
  const auto w = heuristic_words(line);
  for (const auto& row : kDefaultPorts)
    if (std::find(w.begin(), w.end(), row.tool) != w.end()) return row.port;
  if (auto at = python_server_at(w)) {
    // "python3 -m http.server 9000" has no default, since `explicit_port` reads the 9000; without
    // a port after it, the module listens on 8000.
    if (*at + 1 < w.size() && port_text(w[*at + 1])) return std::nullopt;
    return 8000;
  }
  return std::nullopt;
}

}  // namespace rez::run_scripts
