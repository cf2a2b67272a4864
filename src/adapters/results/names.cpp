#include "adapters/results/names.hpp"

namespace quorvane_results {

namespace {

bool kept(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Length of the character starting with byte `b0`, from its lead byte; an
// invalid lead byte counts as a character of its own.
std::size_t character_length(unsigned char b0) {
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) return 2;
  if ((b0 & 0xF0) == 0xE0) return 3;
  if ((b0 & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

std::string sanitize_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    const auto b0 = static_cast<unsigned char>(name[i]);
    if (kept(b0)) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    out += '_';
    std::size_t len = character_length(b0);
    std::size_t k = 1;
    // Continuation bytes belong to the same character.
    while (k < len && i + k < name.size() && (static_cast<unsigned char>(name[i + k]) & 0xC0) == 0x80) ++k;
    i += k;
  }
  return out;
}

bool usable_folder_name(std::string_view sanitized) {
  return !sanitized.empty() && sanitized != "." && sanitized != "..";
}

}  // namespace quorvane_results
