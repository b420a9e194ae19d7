#pragma once
// The knowledge-graph settings of the workspace (its "kg" section): the
// embedding model, indexing and watching switches, an optional remote
// embedder, the switched-off sources and the razud builder's settings.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"

namespace rez::embed {

// A remote embedder: base address, model name, and the name of the secret
// holding its key (blank: no key).
struct RemoteEmbedConfig {
  std::string url;
  std::string model;
  std::string keyRef;
  bool operator==(const RemoteEmbedConfig&) const = default;
  static const json::Record<RemoteEmbedConfig>& json_record();
};

struct RazudSettings {
  bool enabled = true;
  std::uint64_t fileCap = 5000;
  std::string deepProvider = "anthropic";
  std::string deepModel = "claude-haiku-4-5-20251001";
  std::optional<std::string> deepKeyRef;
  std::optional<std::string> deepBaseUrl;
  bool push = true;
  bool nightlyDeep = false;
  bool operator==(const RazudSettings&) const = default;
  static const json::Record<RazudSettings>& json_record();
};

struct KgSettings {
  std::string model = "bge-small-en-v1.5";
  bool autoIndex = true;
  bool watch = true;
  bool embed = true;
  std::optional<RemoteEmbedConfig> remote;
  std::vector<std::string> sourcesDisabled;
  RazudSettings razud;
  bool operator==(const KgSettings&) const = default;
  static const json::Record<KgSettings>& json_record();
};

// The five embedding models a setting may name, in order, with their widths.
struct EmbedModel {
  std::string_view name;
  std::uint32_t dims;
};
inline constexpr std::array<EmbedModel, 5> kEmbedModels = {{{"bge-small-en-v1.5", 384},
                                                             {"bge-base-en-v1.5", 768},
                                                             {"nomic-embed-text-v1.5", 768},
                                                             {"jina-embeddings-v2-base-code", 768},
                                                             {"all-MiniLM-L6-v2", 384}}};

// None when the key may go to this address (https, or http to a loopback
// host); else the sentence that refuses it.
std::optional<std::string> key_transport_refusal(std::string_view url);

}  // namespace rez::embed
