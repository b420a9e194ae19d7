#pragma once
// Record tests as data: a case file lists inputs and what reading (or
// writing) them gives, and one runner checks each case against the record
// named by its section.
//
//   # a comment
//   == TargetsBody body
//   {"targets":[]} ==> OK
//   {} ==> missing field `targets` at line 1 column 2
//   @"{\"targets\":[],\n\"targets\":[]}" ==> duplicate field `targets` at line 2 column 11
//
// A section names a registered record and a mode:
//   body   the first value of the text (json::read_prefix): "OK" or the
//          error's detail ("<path>: <message> at line L column C")
//   text   the whole text (json::read): "OK" or the error's text
//   value  the text parsed first, then read from the value
//          (json::from_value): "OK" or the error's text, which must carry no
//          position
//   write  the whole text read, then written back (json::to_json): the
//          written text, or the error's detail
//   query  a query record from the text as a query string
//          (json::read_query): the record written as JSON, or the refusal's
//          text
// An input is the line's text before " ==> "; one that starts with '@' is a
// JSON string literal (for inputs with line breaks, tabs or edge spaces).
// Each wrong case fails at its own line of the case file.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"

namespace rez::testing {

class RecordCases {
 public:
  // What a case gives for a mode ("body", "text", "value", "write") and an
  // input; `positioned` is set when a read from a value carried a position.
  using Runner = std::function<std::string(std::string_view mode, std::string_view input, bool& positioned)>;

  template <class T>
  RecordCases& add(std::string name) {
    runners_[std::move(name)] = [](std::string_view mode, std::string_view input, bool& positioned) {
      positioned = false;
      if (mode == "body") {
        auto r = json::read_prefix<T>(input);
        return r ? std::string("OK") : r.error().detail();
      }
      if (mode == "text") {
        auto r = json::read<T>(input);
        return r ? std::string("OK") : r.error().text();
      }
      if (mode == "value") {
        auto v = json::parse(input);
        if (!v) return "(the input is not JSON: " + v.error().text() + ")";
        auto r = json::from_value<T>(*v);
        if (r) return std::string("OK");
        positioned = r.error().has_position();
        return r.error().text();
      }
      if (mode == "write") {
        auto r = json::read<T>(input);
        return r ? json::to_json(*r) : r.error().detail();
      }
      if (mode == "query") {
        if constexpr (requires { T::kQuery; }) {
          auto r = json::read_query<T>(input);
          return r ? json::to_json(*r) : r.error().message;
        } else {
          return std::string("(not a query record)");
        }
      }
      return "(no mode " + std::string(mode) + ")";
    };
    return *this;
  }

  // A record declared by name (REZ_JSON_RECORD) whose type the test cannot
  // name; its sections run in the write mode only.
  RecordCases& add_declared(const std::string& name) {
    auto found = json::find_declared(name);
    runners_[name] = [found](std::string_view mode, std::string_view input, bool& positioned) {
      positioned = false;
      if (!found) return "(no record: " + found.error().message + ")";
      if (mode != "write") return std::string("(a record declared by name runs in the write mode only)");
      std::string out;
      found->echo(input, out);
      return out;
    };
    return *this;
  }

  // Runs every case of the file (a path below the source tree's root);
  // returns how many cases ran.
  int run(const std::filesystem::path& file) const;

 private:
  std::map<std::string, Runner, std::less<>> runners_;
};

}  // namespace rez::testing
