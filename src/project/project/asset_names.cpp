/*
 * Turns the bytes of an asset into its id and its data URL, and Base64 text back into bytes.
 * Nothing here touches the disk; results depend on the arguments alone, so equal bytes with an
 * equal extension give the same id each time. The data URL takes its media type from the ending of
 * the id, not from the bytes.
 */
#include "project/project/asset_names.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "base/hash/hash.hpp"
#include "base/text/text.hpp"

namespace rez::ids {

std::string fnv1a_text(std::string_view bytes) {
  char out[17];
  return std::string(hash::to_hex16(hash::fnv1a64(bytes), out));
}

}  // namespace rez::ids

namespace rez::project {

std::string asset_id(std::string_view bytes, std::string_view ext) {
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  return ids::fnv1a_text(bytes) + "." + std::string(ext);
}

Result<std::string> decode_asset_base64(std::string_view text) {
  if (auto comma = text.rfind(','); comma != std::string_view::npos) text.remove_prefix(comma + 1);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  // The low `bits` bits of acc are still to be written; older ones above them are masked off. For
  // "TWE=", T (19) and W (22) make 1238 with 12 bits, so 1238 >> 4 gives 77, "M"; E (4) makes 10
  // bits and gives 97, "a", and the 2 bits left are dropped.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '=') {
      ++i;
      continue;
    } else {
      // Name the whole character, not just its first byte.
      std::size_t len = 1;
      if (c >= 0xC0) {
        // The lead byte tells how long the UTF-8 character is; the next line keeps a character cut
        // off by the end of the text from reaching past it.
        len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        len = std::min(len, text.size() - i);
      }
      return fail("invalid base64 character: " + text::lossy_utf8(text.substr(i, len)));
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
    ++i;
  }
  return out;
}

std::string_view asset_content_type(std::string_view aid) {
  return aid.size() >= 4 && aid.ends_with(".png") ? "image/png" : "image/jpeg";
}

std::string asset_data_url(std::string_view aid, std::string_view bytes) {
  // Each group of three bytes, the last one perhaps partial, takes four characters: 4 bytes need
  // 8. The closing NUL that EVP_EncodeBlock adds falls on the string's own terminator.
  std::string b64(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  b64.resize(static_cast<std::size_t>(n));
  return "data:" + std::string(asset_content_type(aid)) + ";base64," + b64;
}

}  // namespace rez::project
