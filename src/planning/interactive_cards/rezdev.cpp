// rezdev family of the interactive cards: JSON on stdin, the result on
// stdout, the sentence on stderr.
//   cards props KIND     props → the normalised props
//   cards answer KIND    {props, response} → the normalised answer
//   cards options        a list of options → the question's options
#include <cstdio>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "planning/interactive_cards/props.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace ic = rez::interactive_cards;
namespace json = rez::json;

int print_cards(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  return 0;
}

int run_cards(const rezdev::Args& a) {
  auto input = json::parse(rezdev::read_stdin());
  if (!input) return rezdev::fail(input.error().text());
  if (a.size() == 2 && a[0] == "props") {
    auto props = ic::check_props(a[1], *input);
    if (!props) return rezdev::fail(props.error().message);
    return print_cards(*props);
  }
  if (a.size() == 2 && a[0] == "answer") {
    const json::Value* props = input->find("props");
    const json::Value* response = input->find("response");
    auto answer = ic::check_response(a[1], props ? *props : json::Value(), response ? *response : json::Value());
    if (!answer) return rezdev::fail(answer.error().message);
    return print_cards(*answer);
  }
  if (a.size() == 1 && a[0] == "options") {
    if (!input->is_array()) return rezdev::fail("options must be a list");
    auto options = ic::parse_options(input->as_array());
    if (!options) return rezdev::fail(options.error().message);
    json::Array out;
    for (const auto& o : *options) out.push_back(json::to_value(o));
    return print_cards(json::Value(std::move(out)));
  }
  return rezdev::fail("usage: rezdev cards props KIND | answer KIND | options");
}

const rezdev::Family cards_family("cards", "props KIND | answer KIND | options (JSON on stdin)", &run_cards);

}  // namespace
