#pragma once
// Owned N-dimensional arrays. Storage is one contiguous block; the strides say
// how an index maps into it, so an array keeps the memory order it was handed
// (row-major or column-major) and readers address it by index. The block is a
// vector handed over (or made here), or, for an array made by `for_overwrite`,
// a block left unwritten until its writer fills it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

#include "domain/base/fault.hpp"

namespace quorvane_base {

template <class T, std::size_t N>
class NdArray {
  static_assert(N >= 1, "an array has at least one dimension");

 public:
  using Shape = std::array<std::size_t, N>;
  using value_type = T;

  NdArray() { shape_.fill(0); strides_ = row_major_strides(shape_); }

  // A row-major array of the given shape, every element `fill`.
  explicit NdArray(const Shape& shape, const T& fill = T{})
      : shape_(shape), strides_(row_major_strides(shape)), vector_(element_count(shape), fill) {
    point_at_vector();
  }

  // A row-major array over `data`, which must hold exactly the shape's count.
  NdArray(const Shape& shape, std::vector<T> data)
      : shape_(shape), strides_(row_major_strides(shape)), vector_(std::move(data)) {
    if (vector_.size() != element_count(shape_)) throw Fault("array data does not match its shape");
    point_at_vector();
  }

  // A row-major array whose elements are not initialised (for arithmetic
  // types their values are indeterminate): for a writer that fills every
  // element before anything reads one, such as a file reader reading straight
  // into it. Nothing touches the storage before the writer does, so a large
  // block costs no pass of zeros.
  static NdArray for_overwrite(const Shape& shape) {
    NdArray a;
    a.shape_ = shape;
    a.strides_ = row_major_strides(shape);
    a.size_ = element_count(shape);
    if (a.size_ > 0) {
      a.block_ = std::make_unique_for_overwrite<T[]>(a.size_);
      a.begin_ = a.block_.get();
    }
    return a;
  }

  NdArray(const NdArray& other)
      : shape_(other.shape_), strides_(other.strides_), vector_(other.begin_, other.begin_ + other.size_) {
    point_at_vector();
  }
  NdArray(NdArray&& other) noexcept
      : shape_(other.shape_),
        strides_(other.strides_),
        vector_(std::move(other.vector_)),
        block_(std::move(other.block_)),
        begin_(std::exchange(other.begin_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  NdArray& operator=(const NdArray& other) {
    if (this != &other) *this = NdArray(other);
    return *this;
  }
  NdArray& operator=(NdArray&& other) noexcept {
    if (this == &other) return *this;
    shape_ = other.shape_;
    strides_ = other.strides_;
    vector_ = std::move(other.vector_);
    block_ = std::move(other.block_);
    begin_ = std::exchange(other.begin_, nullptr);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  ~NdArray() = default;

  // A column-major array (first index fastest) over `data`.
  static NdArray column_major(const Shape& shape, std::vector<T> data) {
    NdArray a(shape, std::move(data));
    std::size_t stride = 1;
    for (std::size_t d = 0; d < N; ++d) {
      a.strides_[d] = stride;
      stride *= shape[d];
    }
    return a;
  }

  static std::size_t element_count(const Shape& shape) {
    std::size_t n = 1;
    for (std::size_t d : shape) n = checked_mul(n, d);
    return n;
  }

  const Shape& shape() const noexcept { return shape_; }
  std::size_t dim(std::size_t d) const { return shape_.at(d); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const Shape& strides() const noexcept { return strides_; }
  bool is_row_major() const noexcept { return strides_ == row_major_strides(shape_) || size_ <= 1; }

  template <class... I>
  const T& operator()(I... idx) const {
    static_assert(sizeof...(I) == N, "one index per dimension");
    return begin_[offset({static_cast<std::size_t>(idx)...})];
  }
  template <class... I>
  T& operator()(I... idx) {
    static_assert(sizeof...(I) == N, "one index per dimension");
    return begin_[offset({static_cast<std::size_t>(idx)...})];
  }

  // The storage in memory order (which is the index order only when row-major).
  const T* data() const noexcept { return begin_; }
  T* data() noexcept { return begin_; }
  std::span<const T> storage() const noexcept { return {begin_, size_}; }

  // Contiguous slice of a row-major array along the first index (a channel row
  // of a 2-D array, a mode of a 3-D array). Faults on other layouts.
  std::span<const T> slice(std::size_t i) const {
    if (!is_row_major()) throw Fault("slice of an array that is not row-major");
    std::size_t inner = shape_[0] == 0 ? 0 : size_ / shape_[0];
    return storage().subspan(i * inner, inner);
  }
  std::span<T> slice(std::size_t i) {
    if (!is_row_major()) throw Fault("slice of an array that is not row-major");
    std::size_t inner = shape_[0] == 0 ? 0 : size_ / shape_[0];
    return std::span<T>(begin_, size_).subspan(i * inner, inner);
  }

  // A row-major copy (or a plain copy when already row-major).
  NdArray to_row_major() const {
    if (is_row_major()) return *this;
    NdArray out(shape_);
    Shape idx{};
    for (std::size_t k = 0; k < size_; ++k) {
      out.begin_[k] = begin_[offset(idx)];
      for (std::size_t d = N; d-- > 0;) {
        if (++idx[d] < shape_[d]) break;
        idx[d] = 0;
      }
    }
    return out;
  }

  // Values in row-major index order, moved out when the layout allows (a
  // block made by `for_overwrite` is copied out).
  std::vector<T> into_row_major_vector() && {
    if (!is_row_major()) return std::move(to_row_major().vector_);
    if (block_) return std::vector<T>(begin_, begin_ + size_);
    begin_ = nullptr;
    size_ = 0;
    return std::move(vector_);
  }

  friend bool operator==(const NdArray& a, const NdArray& b) {
    if (a.shape_ != b.shape_) return false;
    const auto equal = [](std::span<const T> x, std::span<const T> y) { return std::ranges::equal(x, y); };
    if (a.strides_ == b.strides_) return equal(a.storage(), b.storage());
    return equal(a.to_row_major().storage(), b.to_row_major().storage());
  }

 private:
  static Shape row_major_strides(const Shape& shape) {
    Shape s{};
    std::size_t stride = 1;
    for (std::size_t d = N; d-- > 0;) {
      s[d] = stride;
      stride *= shape[d];
    }
    return s;
  }
  std::size_t offset(const Shape& idx) const {
    std::size_t o = 0;
    for (std::size_t d = 0; d < N; ++d) o += idx[d] * strides_[d];
    return o;
  }

  void point_at_vector() noexcept {
    begin_ = vector_.data();
    size_ = vector_.size();
  }

  Shape shape_;
  Shape strides_;
  // The storage is `vector_` or, for `for_overwrite`, `block_`; `begin_`
  // and `size_` say where it is.
  std::vector<T> vector_;
  std::unique_ptr<T[]> block_;
  T* begin_ = nullptr;
  std::size_t size_ = 0;
};

using Matrix = NdArray<double, 2>;
using Array3 = NdArray<double, 3>;
using Array4 = NdArray<double, 4>;
// Flags are stored one byte each (0 or 1), so their storage is addressable.
using BoolMatrix = NdArray<std::uint8_t, 2>;

}  // namespace quorvane_base
