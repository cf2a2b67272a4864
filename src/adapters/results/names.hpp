#pragma once
// File-name components made from pipeline names and recording ids.
#include <string>
#include <string_view>

namespace quorvane_results {

// One character at a time: ASCII letters, digits, '-', '.' and '_' stay;
// every other character (each non-ASCII character counting once, whatever
// the length of its UTF-8 form) becomes '_'. Idempotent; nothing else is
// changed (no trimming, no length limit; an empty name stays empty).
std::string sanitize_name(std::string_view name);

// Whether a sanitised name can stand as a folder of its own: not empty,
// not "." and not "..".
bool usable_folder_name(std::string_view sanitized);

}  // namespace quorvane_results
