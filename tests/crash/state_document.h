#pragma once
// The documents the crash test saves: document n carries its number and a
// padding whose length and letters follow from n, so a reader can tell a
// complete document from a torn or mixed one.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kelvaris::crash {

inline std::size_t padding_length(uint64_t n) { return 1000 + (n % 400) * 2500; }  // up to ~1 MB

inline char padding_letter(uint64_t n, std::size_t i) {
  return static_cast<char>('a' + (n + i) % 26);
}

inline std::string make_document(uint64_t n) {
  std::string padding(padding_length(n), '\0');
  for (std::size_t i = 0; i < padding.size(); ++i) padding[i] = padding_letter(n, i);
  return nlohmann::json{{"seq", n}, {"pad", padding}}.dump();
}

// The document's number when it is one of make_document's documents, whole.
inline std::optional<uint64_t> check_document(const std::string& text) {
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object() || doc.size() != 2 || !doc["seq"].is_number_unsigned() ||
      !doc["pad"].is_string())
    return std::nullopt;
  const uint64_t n = doc["seq"].get<uint64_t>();
  const std::string& padding = doc["pad"].get_ref<const std::string&>();
  if (padding.size() != padding_length(n)) return std::nullopt;
  for (std::size_t i = 0; i < padding.size(); ++i)
    if (padding[i] != padding_letter(n, i)) return std::nullopt;
  return n;
}

}  // namespace kelvaris::crash
