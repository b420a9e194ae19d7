#include "term/grid/filter.hpp"

#include <algorithm>
#include <cstring>

#include "term/vt/byte_search.hpp"

namespace rez::grid {

std::optional<std::string> filter_strings(std::string_view bytes, std::uint64_t& body_len, bool& in_string,
                                          bool& after_escape) {
  std::optional<std::string> copy;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (!in_string && !after_escape) {
      // Outside strings only an ESC matters: jump to the next one.
      const char* end = bytes.data() + bytes.size();
      const std::size_t next = std::size_t(vt::find_either(bytes.data() + i, end, 0x1B, 0x1B) - bytes.data());
      if (copy) copy->append(bytes.substr(i, next - i));
      i = next;
      if (i == bytes.size()) break;
      // An escape whose next byte neither opens a string nor is another
      // escape leaves the state as it was: both pass, and the jump goes on.
      if (i + 1 < bytes.size()) {
        const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        if (b1 != 0x1B && b1 != 0x50 && b1 != 0x58 && b1 != 0x5D && b1 != 0x5E && b1 != 0x5F) {
          if (copy) copy->append(bytes.substr(i, 2));
          ++i;
          continue;
        }
      }
    }
    auto b = static_cast<unsigned char>(bytes[i]);
    bool pass = true;
    if (b == 0x1B) {
      after_escape = true;
      in_string = false;
    } else if (after_escape) {
      after_escape = false;
      if (b == 0x50 || b == 0x58 || b == 0x5D || b == 0x5E || b == 0x5F) {
        in_string = true;
        body_len = 0;
      }
    } else if (in_string) {
      if (b == 0x07 || b == 0x18 || b == 0x1A) {
        in_string = false;
      } else {
        ++body_len;
        pass = body_len <= kStringBodyMax;
      }
    }
    if (!pass && !copy) copy.emplace(bytes.substr(0, i));
    else if (pass && copy) copy->push_back(char(b));
  }
  return copy;
}

}  // namespace rez::grid
