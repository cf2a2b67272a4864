/*
 * Parses path patterns with {name} placeholders into one anchored RE2 regex per path component,
 * and uses them to find files, fill paths and capture ids. parse splits the text on "/" into
 * segments; walk descends one folder level per segment, matching entry names and keeping only
 * matches whose repeated placeholders agree. find sorts the results bytewise and lists each file's
 * values in entity order. fill substitutes values textually, and capture matches a
 * single-component pattern against a text.
 */
#include "adapters/dataset/pattern.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "adapters/dataset/tsv.hpp"
#include "adapters/files/files.hpp"
#include "domain/base/format.hpp"

namespace quorvane_dataset::dataset {

namespace fs = std::filesystem;
using quorvane_base::Err;
using quorvane_base::fill;
using quorvane_base::Result;
using quorvane_base::Status;

namespace {

// Names are ASCII: a letter or underscore first, then letters, digits or underscores, so "sub"
// passes and "1run" and "" fail; the explicit 0x80 checks keep locale-dependent classification
// from admitting other bytes.
bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  auto first = static_cast<unsigned char>(name[0]);
  if (!(std::isalpha(first) || first == '_') || first >= 0x80) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x80 && (std::isalnum(c) || c == '_');
  });
}

// "sub-{sub}_run-{run}.h5" becomes "^" + quoted "sub-" + "([^/]+?)" + quoted "_run-" + "([^/]+?)"
// + quoted ".h5" + "$", with names [sub, run].
Result<Segment, std::string> parse_segment(std::string_view component) {
  Segment seg;
  std::string expr = "^";
  std::size_t literal_start = 0;
  std::size_t search = 0;
  for (;;) {
    // Leftmost brace pair with no brace between them.
    std::size_t open = std::string_view::npos;
    std::size_t close = std::string_view::npos;
    // Each later "{" moves open forward, so the pair taken is the innermost one before the first
    // "}" that follows it.
    for (std::size_t i = search; i < component.size(); ++i) {
      if (component[i] == '{') {
        open = i;
      } else if (component[i] == '}' && open != std::string_view::npos) {
        close = i;
        break;
      }
    }
    if (close == std::string_view::npos) break;
    std::string_view name = component.substr(open + 1, close - open - 1);
    if (!valid_name(name)) {
      return Err{"invalid placeholder " + std::string(component.substr(open, close - open + 1))};
    }
    expr += RE2::QuoteMeta(component.substr(literal_start, open - literal_start));
    // Literal text is quoted, so each placeholder adds exactly one group. The lazy group decides
    // adjacent placeholders: "{a}{b}" matched on "xyz" gives a = "x" and b = "yz".
    expr += "([^/]+?)";
    seg.names.emplace_back(name);
    literal_start = close + 1;
    search = close + 1;
  }
  std::string_view rest = component.substr(literal_start);
  // A brace left after the last pair, as in "sub-{sub" or "a}b", is refused.
  if (rest.find_first_of("{}") != std::string_view::npos) return Err{std::string("unbalanced braces")};
  expr += RE2::QuoteMeta(rest);
  expr += "$";
  RE2::Options options;
  options.set_log_errors(false);
  // Compile errors are returned as text rather than logged, and compilation is capped at 64 MiB.
  options.set_max_mem(std::int64_t{64} << 20);
  auto regex = std::make_shared<const RE2>(expr, options);
  if (!regex->ok()) return Err{regex->error()};
  seg.regex = std::move(regex);
  return seg;
}

// Runs an anchored match of `seg` on `text`, giving one capture per name.
bool match_segment(const Segment& seg, std::string_view text, std::vector<std::string>& groups) {
  const RE2& re = *seg.regex;
  const int n = re.NumberOfCapturingGroups();
  // Slot 0 holds the whole match; groups gets slots 1 to n, in the same order as seg.names.
  std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(n) + 1);
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::ANCHOR_BOTH, pieces.data(),
                n + 1)) {
    return false;
  }
  groups.clear();
  for (int g = 1; g <= n; ++g) groups.emplace_back(pieces[static_cast<std::size_t>(g)].data(),
                                                   pieces[static_cast<std::size_t>(g)].size());
  return true;
}

// Byte-wise comparison of paths, component by component.
bool path_less(const fs::path& a, const fs::path& b) {
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    const std::string& sa = ia->native();
    const std::string& sb = ib->native();
    int c = std::char_traits<char>::compare(sa.data(), sb.data(), std::min(sa.size(), sb.size()));
    if (c != 0) {
      // char_traits<char> compares as unsigned char for std::string.
      return c < 0;
    }
    if (sa.size() != sb.size()) return sa.size() < sb.size();
  }
  return ia == a.end() && ib != b.end();
}

}  // namespace

Result<Pattern, DatasetError> Pattern::parse(const std::string& text) {
  // Empty and absolute patterns are refused; a relative pattern is always joined under a root.
  if (text.empty() || text.front() == '/') {
    return Err{DatasetError::pattern_error(text, "must be a non-empty relative path")};
  }
  Pattern p;
  p.text_ = text;
  std::size_t pos = 0;
  for (;;) {
    std::size_t slash = text.find('/', pos);
    // "a//b" or a trailing "/" yields an empty component, whose regex matches only an empty name
    // and so never any entry.
    std::string_view component =
        std::string_view(text).substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    auto seg = parse_segment(component);
    if (!seg.ok()) return Err{DatasetError::pattern_error(text, std::move(seg).error())};
    p.segments_.push_back(std::move(seg).value());
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return p;
}

// Names appear once each, in order of first appearance: "{sub}/{sub}_{run}" gives [sub, run].
std::vector<std::string> Pattern::entities() const {
  std::vector<std::string> out;
  for (const Segment& seg : segments_) {
    for (const std::string& name : seg.names) {
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
  }
  return out;
}

Status<DatasetError> Pattern::walk(const fs::path& dir, std::size_t index, const EntityValues& captured,
                                   std::vector<std::pair<fs::path, EntityValues>>& out) const {
  std::error_code ec;
  // The empty path stands for the current folder.
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) {
    // A missing folder yields no files rather than an error, so an absent root gives an empty
    // result.
    if (ec == std::errc::no_such_file_or_directory) return {};
    return Err{DatasetError::io(quorvane_files::path_text(dir), ec.message())};
  }
  const Segment& seg = segments_[index];
  const bool last = index + 1 == segments_.size();
  std::vector<std::string> groups;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an entry that cannot be read ends this listing
    const fs::path& entry = it->path();
    // Names are matched in their lossy UTF-8 form.
    std::string name = quorvane_files::lossy_utf8(entry.filename().native());
    if (!match_segment(seg, name, groups)) continue;
    EntityValues copy = captured;
    bool agree = true;
    for (std::size_t g = 0; g < seg.names.size(); ++g) {
      // A repeated placeholder must capture the same value: "sub-{sub}/sub-{sub}_x.h5" skips
      // sub-01/sub-02_x.h5.
      auto [pos, inserted] = copy.emplace(seg.names[g], groups[g]);
      if (!inserted && pos->second != groups[g]) {
        agree = false;
        break;
      }
    }
    if (!agree) continue;
    // Under a root "." (or one the caller wrote with "." components) the
    // names joined here carry none: ./sub-01 is sub-01.
    fs::path path = quorvane_files::plain_path(dir / entry.filename());
    std::error_code sec;
    // Inner segments only descend into folders and the last only accepts regular files; a failed
    // status check counts as neither.
    if (!last) {
      if (fs::is_directory(path, sec)) {
        QV_TRY_STATUS(walk(path, index + 1, copy, out));
      }
    } else if (fs::is_regular_file(path, sec)) {
      out.emplace_back(std::move(path), std::move(copy));
    }
  }
  return {};
}

Result<std::vector<FoundFile>, DatasetError> Pattern::find(const fs::path& root) const {
  std::vector<std::pair<fs::path, EntityValues>> raw;
  QV_TRY_STATUS(walk(root, 0, {}, raw));
  // Sorting makes discovery order independent of the order the file system lists entries in.
  std::stable_sort(raw.begin(), raw.end(), [](const auto& a, const auto& b) { return path_less(a.first, b.first); });
  const std::vector<std::string> names = entities();
  std::vector<FoundFile> out;
  out.reserve(raw.size());
  for (auto& [path, values] : raw) {
    FoundFile f;
    f.path = std::move(path);
    // at() cannot throw: each accepted file passed every segment, and every entity name belongs to
    // some segment.
    for (const std::string& name : names) f.entities.emplace_back(name, values.at(name));
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::string, DatasetError> Pattern::fill(const EntityValues& values) const {
  // Each name replaces all its occurrences in turn: "sub-{sub}/sub-{sub}_eeg.h5" with sub = 01
  // gives "sub-01/sub-01_eeg.h5"; a name with no value fails.
  std::string out = text_;
  for (const std::string& name : entities()) {
    const std::string placeholder = "{" + name + "}";
    auto it = values.find(name);
    if (it == values.end()) return Err{DatasetError::pattern_error(text_, "no value for " + placeholder)};
    std::string next;
    std::size_t pos = 0;
    for (;;) {
      std::size_t at = out.find(placeholder, pos);
      if (at == std::string::npos) break;
      next.append(out, pos, at - pos);
      next += it->second;
      pos = at + placeholder.size();
    }
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return out;
}

std::optional<EntityValues> Pattern::capture(const std::string& text) const {
  // Only single-component patterns can capture; any pattern containing "/" gives nothing.
  if (segments_.size() != 1) return std::nullopt;
  std::vector<std::string> groups;
  if (!match_segment(segments_[0], text, groups)) return std::nullopt;
  EntityValues out;
  for (std::size_t g = 0; g < segments_[0].names.size(); ++g) out[segments_[0].names[g]] = groups[g];
  return out;
}

}  // namespace quorvane_dataset::dataset
