/*
 * Builds trees of Node values from JSON text, or from Json values, and reads typed scalars and
 * records from them, giving errors whose position and wording depend on where the node came from.
 * JSON text is read by nlohmann's SAX parser through a CountingIterator that publishes how many
 * bytes have been taken; TreeBuilder turns the parser's events into nodes on a stack of open
 * containers and asks PositionTracker to turn byte counts into line and column. An error for a
 * node from JSON text is collapsed to one point, while nodes marked as TOML text keep their span,
 * which render_decode_error draws under the source line. node_to_json and node_from_json convert
 * whole trees to and from Json values.
 */
#include "application/pipeline/decode.hpp"

#include <cmath>
#include <iterator>
#include <limits>
#include <optional>

#include "domain/base/format.hpp"

namespace quorvane_pipeline {

using quorvane_base::Err;
using quorvane_base::fill;

// The value's kind and, for scalars, its value as it appears in "invalid type" and "invalid value"
// messages; signed and unsigned integers both read as "integer".
std::string Node::describe() const {
  switch (type) {
    case Type::Null: return "null";
    case Type::Boolean: return boolean ? "boolean `true`" : "boolean `false`";
    case Type::Integer: return "integer `" + std::to_string(integer) + "`";
    case Type::Unsigned: return "integer `" + std::to_string(unsigned_value) + "`";
    case Type::Float: return "floating point `" + format_json_real(real) + "`";
    case Type::String: return "string " + quorvane_base::debug_text(text);
    case Type::DateTime: return "datetime";
    case Type::Array: return "sequence";
    case Type::Table: return "map";
  }
  return {};
}

// ---- Errors ----

DecodeError error_at_value(const Node& node, std::string message) {
  // For Value and TOML origins the node's whole span is kept, which the TOML rendering below
  // underlines.
  DecodeError e{std::move(message), node.span};
  if (node.origin == NodeOrigin::JsonText) {
    // A JSON reader stops right after a scalar, or at the bracket that
    // opens a container.
    TextPosition at = (node.type == Node::Type::Array || node.type == Node::Type::Table) ? node.span.begin
                                                                                         : node.span.end;
    e.span = {at, at};
  }
  return e;
}

// Used where the node as a whole is at fault (a missing field, too few elements): for JSON text
// this is the point just after the node.
DecodeError error_at_end(const Node& node, std::string message) {
  DecodeError e{std::move(message), node.span};
  if (node.origin == NodeOrigin::JsonText) e.span = {node.span.end, node.span.end};
  return e;
}

DecodeError invalid_type(const Node& node, std::string_view expected) {
  return error_at_value(node, fill("invalid type: {}, expected {}", node.describe(), expected));
}

DecodeError untagged_error(const Node& node, std::string_view enum_name) {
  return error_at_end(node, fill("data did not match any variant of untagged enum {}", enum_name));
}

namespace {

// An error about a member points at its key rather than its value; for JSON text, at the point
// where the key ended.
DecodeError error_at_key(const NodeMember& member, std::string message) {
  DecodeError e{std::move(message), member.key_span};
  if (member.value.origin == NodeOrigin::JsonText) e.span = {member.key_span.end, member.key_span.end};
  return e;
}

// Keys in the shape's declared order, worded by expected_names, so an empty shape reads "there are
// no fields".
std::string expected_fields(const RecordShape& shape) {
  std::vector<std::string_view> keys;
  keys.reserve(shape.fields.size());
  for (const auto& f : shape.fields) keys.push_back(f.key);
  return expected_names(keys, "there are no fields");
}

}  // namespace

// ---- Scalars ----

Decoded<std::string> read_string(const Node& node) {
  if (node.type != Node::Type::String) return Err{invalid_type(node, "a string")};
  return node.text;
}

Decoded<bool> read_bool(const Node& node) {
  if (node.type != Node::Type::Boolean) return Err{invalid_type(node, "a boolean")};
  return node.boolean;
}

// Integers are accepted as f64 too; an integer beyond 2^53 in magnitude loses precision in the
// conversion.
Decoded<double> read_f64(const Node& node) {
  switch (node.type) {
    case Node::Type::Float: return node.real;
    case Node::Type::Integer: return static_cast<double>(node.integer);
    case Node::Type::Unsigned: return static_cast<double>(node.unsigned_value);
    default: return Err{invalid_type(node, "f64")};
  }
}

// A negative signed integer is the right type with a wrong value, so -3 yields "invalid value:
// integer `-3`, expected u64" rather than "invalid type".
Decoded<std::uint64_t> read_u64(const Node& node) {
  if (node.type == Node::Type::Unsigned) return node.unsigned_value;
  if (node.type == Node::Type::Integer) {
    if (node.integer >= 0) return static_cast<std::uint64_t>(node.integer);
    return Err{error_at_value(node, fill("invalid value: {}, expected u64", node.describe()))};
  }
  return Err{invalid_type(node, "u64")};
}

Decoded<std::int64_t> read_i64(const Node& node) {
  if (node.type == Node::Type::Integer) return node.integer;
  if (node.type == Node::Type::Unsigned) {
    // Unsigned values up to the int64 maximum convert; 9223372036854775808 and above are refused
    // as invalid values.
    if (node.unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(node.unsigned_value);
    return Err{error_at_value(node, fill("invalid value: {}, expected i64", node.describe()))};
  }
  return Err{invalid_type(node, "i64")};
}

// Never fails: every node kind has a Json form.
Decoded<Json> read_any_json(const Node& node) { return node_to_json(node); }

Decoded<Json> read_json_object(const Node& node) {
  if (node.type != Node::Type::Table) return Err{invalid_type(node, "a map")};
  return node_to_json(node);
}

// ---- Records ----

DecodeStatus read_record(const Node& node, const RecordShape& shape, const FieldVisitor& visit) {
  const std::size_t n = shape.fields.size();
  if (node.type == Node::Type::Array) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i < node.items.size()) {
        QV_TRY_STATUS(visit(i, node.items[i]));
      } else if (shape.fields[i].required) {
        // `i` is the number of elements given: three fields of which the third is required,
        // written as two elements, reads "invalid length 2, expected struct X with 3 elements".
        // Missing optional fields are simply not visited.
        return Err{error_at_end(node, fill("invalid length {}, expected struct {} with {} elements", i,
                                           shape.name, n))};
      }
    }
    // TOML ignores values after the last field; JSON text refuses them.
    if (node.items.size() > n && node.origin != NodeOrigin::TomlText)
      return Err{error_at_value(node.items[n], "trailing characters")};
    return {};
  }
  if (node.type != Node::Type::Table)
    return Err{invalid_type(node, fill("struct {}", shape.name))};
  // Marks which fields a member has already filled, so that a second member with the same key is
  // refused.
  std::vector<bool> seen(n, false);
  for (const NodeMember& m : node.members) {
    std::size_t index = n;
    for (std::size_t i = 0; i < n; ++i)
      if (shape.fields[i].key == m.key) index = i;
    if (index == n) {
      if (shape.ignore_unknown) continue;
      return Err{error_at_key(m, fill("unknown field `{}`, expected {}", m.key, expected_fields(shape)))};
    }
    if (seen[index]) return Err{error_at_key(m, fill("duplicate field `{}`", m.key))};
    seen[index] = true;
    QV_TRY_STATUS(visit(index, m.value));
  }
  // Required fields are checked only after every member, and the first absent one in shape order
  // is reported.
  for (std::size_t i = 0; i < n; ++i)
    if (shape.fields[i].required && !seen[i])
      return Err{error_at_end(node, fill("missing field `{}`", shape.fields[i].key))};
  return {};
}

// ---- JSON values <-> nodes ----

Node node_from_json(const Json& value) {
  // Null and any other Json kind leave the node as a default Node, the same node TreeBuilder makes
  // for null; spans and origin stay at their defaults.
  Node node;
  switch (value.type()) {
    case Json::value_t::boolean:
      node.type = Node::Type::Boolean;
      node.boolean = value.get<bool>();
      break;
    case Json::value_t::number_integer:
      node.type = Node::Type::Integer;
      node.integer = value.get<std::int64_t>();
      break;
    case Json::value_t::number_unsigned:
      node.type = Node::Type::Unsigned;
      node.unsigned_value = value.get<std::uint64_t>();
      break;
    case Json::value_t::number_float:
      node.type = Node::Type::Float;
      node.real = value.get<double>();
      break;
    case Json::value_t::string:
      node.type = Node::Type::String;
      node.text = value.get<std::string>();
      break;
    case Json::value_t::array:
      node.type = Node::Type::Array;
      for (const auto& element : value) node.items.push_back(node_from_json(element));
      break;
    case Json::value_t::object:
      node.type = Node::Type::Table;
      for (const auto& [key, member] : value.items())
        node.members.push_back(NodeMember{key, {}, node_from_json(member)});
      break;
    default: break;
  }
  return node;
}

Json node_to_json(const Node& node) {
  switch (node.type) {
    case Node::Type::Null: return nullptr;
    case Node::Type::Boolean: return node.boolean;
    case Node::Type::Integer: return node.integer;
    case Node::Type::Unsigned: return node.unsigned_value;
    // Converts every kind, so read_any_json and read_json_object can return its result directly.
    case Node::Type::Float:
      // JSON has no non-finite numbers: TOML's nan and inf become null, so
      // they can never meet in a step key as one and the same text.
      if (!std::isfinite(node.real)) return nullptr;
      return node.real;
    case Node::Type::String:
    case Node::Type::DateTime: return node.text;
    case Node::Type::Array: {
      Json out = Json::array();
      for (const Node& n : node.items) out.push_back(node_to_json(n));
      return out;
    }
    case Node::Type::Table: {
      Json out = Json::object();
      // Assigning by key means a later member with the same key replaces an earlier one.
      for (const NodeMember& m : node.members) out[m.key] = node_to_json(m.value);
      return out;
    }
  }
  return nullptr;
}

// ---- JSON text ----

namespace {

// Follows the JSON reader through the text: line and column of the last byte
// consumed (column 0 right after a line feed).
class PositionTracker {
 public:
  // Positions are computed incrementally from the last offset asked for, so increasing requests
  // cost one pass over the text in total.
  explicit PositionTracker(std::string_view text) : text_(text) {}
  TextPosition at(std::size_t consumed) {
    consumed = std::min(consumed, text_.size());
    // A request before the current offset restarts the scan from the first byte.
    if (consumed < offset_) {
      offset_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    for (; offset_ < consumed; ++offset_) {
      if (text_[offset_] == '\n') {
        ++line_;
        line_start_ = offset_ + 1;
      }
    }
    return {line_, consumed - line_start_};
  }

 private:
  std::string_view text_;
  std::size_t offset_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

// An input iterator that records how many bytes the reader has taken.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Every increment writes the distance from `base` into the shared counter, which TreeBuilder
  // reads during each event; equality compares only the current pointer.
  CountingIterator(const char* p, const char* base, std::size_t* consumed)
      : p_(p), base_(base), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    *consumed_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }
  bool operator!=(const CountingIterator& other) const { return p_ != other.p_; }

 private:
  const char* p_;
  const char* base_;
  std::size_t* consumed_;
};

// Builds the Node tree from the parser's events: each open container is a Frame on `stack_`, and a
// finished node is attached to the frame below it or, when none remains, becomes `root`.
class TreeBuilder : public nlohmann::json_sax<Json> {
 public:
  TreeBuilder(std::string_view text, const std::size_t* consumed) : text_(text), tracker_(text), consumed_(consumed) {}

  bool null() override {
    Node n;
    return scalar(std::move(n), false);
  }
  bool boolean(bool val) override {
    Node n;
    n.type = Node::Type::Boolean;
    n.boolean = val;
    return scalar(std::move(n), false);
  }
  bool number_integer(number_integer_t val) override {
    Node n;
    n.type = Node::Type::Integer;
    n.integer = val;
    return scalar(std::move(n), true);
  }
  bool number_unsigned(number_unsigned_t val) override {
    Node n;
    n.type = Node::Type::Unsigned;
    n.unsigned_value = val;
    return scalar(std::move(n), true);
  }
  bool number_float(number_float_t val, const string_t&) override {
    Node n;
    n.type = Node::Type::Float;
    n.real = val;
    return scalar(std::move(n), true);
  }
  bool string(string_t& val) override {
    Node n;
    n.type = Node::Type::String;
    n.text = std::move(val);
    return scalar(std::move(n), false);
  }
  // Binary values are refused, which ends the parse.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Node::Type::Table); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Type::Array); }
  bool end_array() override { return close(); }
  // The key is held in the top frame until its value arrives and is attached; its span is a point
  // at the bytes consumed when the parser reports the key.
  bool key(string_t& val) override {
    Frame& f = stack_.back();
    f.key = std::move(val);
    TextPosition at = here();
    f.key_span = {at, at};
    return true;
  }
  // Replaces the library's own position wording with a line and column computed from the byte
  // offset it reports.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop the library's "[json.exception...] parse error at line L, column C: " prefix.
    auto colon = what.find(": ");
    if (colon != std::string::npos) what = what.substr(colon + 2);
    TextPosition at = tracker_.at(position);
    error_ = fill("{} at line {} column {}", what, at.line, at.column);
    return false;
  }

  std::optional<Node> root;
  std::string error_;

 private:
  // A 129th nested container is refused with "recursion limit exceeded".
  static constexpr std::size_t kMaxDepth = 128;

  struct Frame {
    Node node;
    std::string key;
    TextSpan key_span;
  };

  TextPosition here() { return tracker_.at(*consumed_); }

  bool scalar(Node n, bool number) {
    std::size_t end = *consumed_;
    // A number is only known to end when the byte after it has been read.
    if (number) {
      while (end > 0 && std::string_view("0123456789+-.eE").find(text_[end - 1]) == std::string_view::npos)
        --end;
    }
    TextPosition at = tracker_.at(end);
    n.span = {at, at};
    n.origin = NodeOrigin::JsonText;
    attach(std::move(n));
    return true;
  }
  bool open(Node::Type type) {
    // Nesting is bounded so that no document can exhaust the stack.
    if (stack_.size() >= kMaxDepth) {
      TextPosition at = here();
      error_ = fill("recursion limit exceeded at line {} column {}", at.line, at.column);
      return false;
    }
    Frame f;
    f.node.type = type;
    f.node.origin = NodeOrigin::JsonText;
    TextPosition at = here();
    f.node.span = {at, at};
    stack_.push_back(std::move(f));
    return true;
  }
  // The container's span runs from where it was opened to the bytes consumed at its closing
  // bracket.
  bool close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    f.node.span.end = here();
    attach(std::move(f.node));
    return true;
  }
  void attach(Node n) {
    if (stack_.empty()) {
      root = std::move(n);
      return;
    }
    Frame& parent = stack_.back();
    if (parent.node.type == Node::Type::Table) {
      parent.node.members.push_back(NodeMember{std::move(parent.key), parent.key_span, std::move(n)});
      // Clears the key the member took, so the frame waits for the next key.
      parent.key.clear();
    } else {
      parent.node.items.push_back(std::move(n));
    }
  }

  std::string_view text_;
  PositionTracker tracker_;
  const std::size_t* consumed_;
  std::vector<Frame> stack_;
};

}  // namespace

quorvane_base::Result<Node, std::string> parse_json_text(std::string_view text) {
  std::size_t consumed = 0;
  TreeBuilder builder(text, &consumed);
  CountingIterator first(text.data(), text.data(), &consumed);
  CountingIterator last(text.data() + text.size(), text.data(), &consumed);
  // With strict parsing, text after the first complete value is a parse error; comments are not
  // ignored.
  bool ok = Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true, false);
  // The generic text covers a failed or empty parse for which the builder recorded no message.
  if (!ok || !builder.root) {
    if (builder.error_.empty()) return Err{std::string("cannot read JSON text")};
    return Err{builder.error_};
  }
  return std::move(*builder.root);
}

// ---- Rendering ----

std::string render_decode_error(const DecodeError& error, NodeOrigin origin, std::string_view text) {
  // Nodes built from values have no text to point into, so only the message is returned; JSON text
  // appends the error's start position.
  switch (origin) {
    case NodeOrigin::Value: return error.message;
    case NodeOrigin::JsonText:
      return fill("{} at line {} column {}", error.message, error.span.begin.line, error.span.begin.column);
    case NodeOrigin::TomlText: break;
  }
  // TOML: the position, the source line with a marker under the span, the
  // problem text.
  std::size_t line = error.span.begin.line == 0 ? 1 : error.span.begin.line;
  std::size_t column = error.span.begin.column == 0 ? 1 : error.span.begin.column;
  std::string_view content;
  {
    std::size_t start = 0;
    // Skips to the start of the error's line; a line past the end of the text leaves `content`
    // empty.
    for (std::size_t l = 1; l < line && start <= text.size(); ++l) {
      auto nl = text.find('\n', start);
      start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    }
    if (start <= text.size()) {
      auto nl = text.find('\n', start);
      content = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    }
  }
  // Columns count characters; the marker's length too.
  std::size_t chars = 0;
  // Counts only bytes that do not continue a UTF-8 sequence, i.e. characters, to match columns
  // that count characters.
  for (char c : content)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  std::size_t col0 = column - 1;
  std::size_t highlight = 1;
  // A span within one line is underlined for its width; one that runs onto later lines is
  // underlined to the end of its first line. For "key = 1" with a span from column 7 to 8, `col0`
  // is 6 and one marker is drawn.
  if (error.span.end.line == error.span.begin.line && error.span.end.column > error.span.begin.column)
    highlight = error.span.end.column - error.span.begin.column;
  else if (error.span.end.line > error.span.begin.line)
    highlight = chars > col0 ? chars - col0 : 0;
  // The marker never runs past the end of the line's content.
  highlight = std::min(highlight, chars > col0 ? chars - col0 : std::size_t{0});
  std::string gutter(std::to_string(line).size() + 1, ' ');
  std::string out = fill("TOML parse error at line {}, column {}\n", line, column);
  out += gutter + "|\n";
  out += std::to_string(line) + " | " + std::string(content) + "\n";
  // At least one `^` is drawn, even where the column lies past the line's end.
  out += gutter + "|" + std::string(col0 + 1, ' ') + std::string(std::max<std::size_t>(highlight, 1), '^') + "\n";
  out += error.message + "\n";
  return out;
}

// Quotes each name in backticks: one name as "`a`", two as "`a` or `b`", more as "one of `a`, `b`,
// `c`"; no names gives `none` unchanged.
std::string expected_names(std::span<const std::string_view> names, std::string_view none) {
  auto quoted = [](std::string_view k) {
    std::string q(1, '`');
    q += k;
    q += '`';
    return q;
  };
  if (names.empty()) return std::string(none);
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

}  // namespace quorvane_pipeline
