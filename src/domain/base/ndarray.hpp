#pragma once
// Owned N-dimensional arrays. Storage is one contiguous block; the strides say
// how an index maps into it, so an array keeps the memory order it was handed
// (row-major or column-major) and readers address it by index.
#include <array>
#include <cstdint>
#include <cstddef>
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
      : shape_(shape), strides_(row_major_strides(shape)), data_(element_count(shape), fill) {}

  // A row-major array over `data`, which must hold exactly the shape's count.
  NdArray(const Shape& shape, std::vector<T> data)
      : shape_(shape), strides_(row_major_strides(shape)), data_(std::move(data)) {
    if (data_.size() != element_count(shape_)) throw Fault("array data does not match its shape");
  }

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
  std::size_t size() const noexcept { return data_.size(); }
  bool empty() const noexcept { return data_.empty(); }
  const Shape& strides() const noexcept { return strides_; }
  bool is_row_major() const noexcept { return strides_ == row_major_strides(shape_) || data_.size() <= 1; }

  template <class... I>
  const T& operator()(I... idx) const {
    static_assert(sizeof...(I) == N, "one index per dimension");
    return data_[offset({static_cast<std::size_t>(idx)...})];
  }
  template <class... I>
  T& operator()(I... idx) {
    static_assert(sizeof...(I) == N, "one index per dimension");
    return data_[offset({static_cast<std::size_t>(idx)...})];
  }

  // The storage in memory order (which is the index order only when row-major).
  const T* data() const noexcept { return data_.data(); }
  T* data() noexcept { return data_.data(); }
  std::span<const T> storage() const noexcept { return data_; }

  // Contiguous slice of a row-major array along the first index (a channel row
  // of a 2-D array, a mode of a 3-D array). Faults on other layouts.
  std::span<const T> slice(std::size_t i) const {
    if (!is_row_major()) throw Fault("slice of an array that is not row-major");
    std::size_t inner = shape_[0] == 0 ? 0 : data_.size() / shape_[0];
    return std::span<const T>(data_).subspan(i * inner, inner);
  }
  std::span<T> slice(std::size_t i) {
    if (!is_row_major()) throw Fault("slice of an array that is not row-major");
    std::size_t inner = shape_[0] == 0 ? 0 : data_.size() / shape_[0];
    return std::span<T>(data_).subspan(i * inner, inner);
  }

  // A row-major copy (or a plain copy when already row-major).
  NdArray to_row_major() const {
    if (is_row_major()) return *this;
    NdArray out(shape_);
    Shape idx{};
    for (std::size_t k = 0; k < data_.size(); ++k) {
      out.data_[k] = data_[offset(idx)];
      for (std::size_t d = N; d-- > 0;) {
        if (++idx[d] < shape_[d]) break;
        idx[d] = 0;
      }
    }
    return out;
  }

  // Values in row-major index order, moved out when the layout allows.
  std::vector<T> into_row_major_vector() && {
    if (is_row_major()) return std::move(data_);
    return to_row_major().data_;
  }

  friend bool operator==(const NdArray& a, const NdArray& b) {
    if (a.shape_ != b.shape_) return false;
    if (a.strides_ == b.strides_) return a.data_ == b.data_;
    return a.to_row_major().data_ == b.to_row_major().data_;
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

  Shape shape_;
  Shape strides_;
  std::vector<T> data_;
};

using Matrix = NdArray<double, 2>;
using Array3 = NdArray<double, 3>;
using Array4 = NdArray<double, 4>;
// Flags are stored one byte each (0 or 1), so their storage is addressable.
using BoolMatrix = NdArray<std::uint8_t, 2>;

}  // namespace quorvane_base
