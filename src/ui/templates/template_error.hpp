#pragma once
// A template route's refusal: the sentence and the status it goes out
// with, fixed when the refusal is made. The status follows the sentence:
// 404 when it says "no such", else 409 when it says "already", else 400;
// the features routes answer 424 when the features engine cannot run.
#include <cstdint>
#include <string>
#include <string_view>

namespace rez::templates {

std::uint16_t status_of_sentence(std::string_view sentence);

struct TemplateError {
  std::string sentence;
  std::uint16_t status = 400;
  static TemplateError of(std::string sentence) {
    auto s = status_of_sentence(sentence);
    return {std::move(sentence), s};
  }
  static TemplateError with(std::uint16_t status, std::string sentence) { return {std::move(sentence), status}; }
};

}  // namespace rez::templates
