#pragma once
// Read-only strided views into an array owned elsewhere: an epoch is a range
// of the time axis (the last axis) of its source, seen without copying.
#include <array>
#include <cstddef>
#include <span>

#include "domain/base/fault.hpp"
#include "domain/base/ndarray.hpp"

namespace quorvane_epochs {

template <class T, std::size_t N>
class WindowView {
 public:
  using Shape = std::array<std::size_t, N>;

  // `origin` is the element at index (0, ..., 0); `strides` count elements.
  WindowView(const T* origin, const Shape& shape, const Shape& strides)
      : origin_(origin), shape_(shape), strides_(strides) {}

  // The view of `array` restricted to [start, end) along its last axis;
  // the range must lie inside the array.
  static WindowView last_axis(const quorvane_base::NdArray<T, N>& array, std::size_t start, std::size_t end) {
    if (start > end || end > array.dim(N - 1)) throw quorvane_base::Fault("window outside its array");
    Shape shape = array.shape();
    shape[N - 1] = end - start;
    const T* origin = array.data();
    if (array.size() != 0) origin += start * array.strides()[N - 1];
    return WindowView(origin, shape, array.strides());
  }

  const Shape& shape() const noexcept { return shape_; }
  std::size_t dim(std::size_t d) const { return shape_.at(d); }
  const Shape& strides() const noexcept { return strides_; }
  std::size_t size() const noexcept {
    std::size_t n = 1;
    for (std::size_t d : shape_) n *= d;
    return n;
  }

  template <class... I>
  const T& operator()(I... idx) const {
    static_assert(sizeof...(I) == N, "one index per dimension");
    const std::size_t index[N] = {static_cast<std::size_t>(idx)...};
    std::size_t offset = 0;
    for (std::size_t d = 0; d < N; ++d) offset += index[d] * strides_[d];
    return origin_[offset];
  }

  // True when every run along the last axis is contiguous in memory.
  bool lanes_contiguous() const noexcept { return strides_[N - 1] == 1 || shape_[N - 1] <= 1; }

  // The run along the last axis at the given leading indices, as a span;
  // only for views whose lanes are contiguous (a Fault otherwise).
  template <class... I>
  std::span<const T> lane(I... idx) const {
    static_assert(sizeof...(I) == N - 1, "one index per leading dimension");
    if (!lanes_contiguous()) throw quorvane_base::Fault("lane of a view whose last axis is strided");
    if (shape_[N - 1] == 0) return {};
    const std::size_t index[N - 1] = {static_cast<std::size_t>(idx)...};
    std::size_t offset = 0;
    for (std::size_t d = 0; d + 1 < N; ++d) offset += index[d] * strides_[d];
    return std::span<const T>(origin_ + offset, shape_[N - 1]);
  }

  // A row-major copy of the viewed elements.
  quorvane_base::NdArray<T, N> to_array() const {
    quorvane_base::NdArray<T, N> out(shape_);
    if (out.size() == 0) return out;
    Shape idx{};
    T* dst = out.data();
    for (std::size_t k = 0; k < out.size(); ++k) {
      std::size_t offset = 0;
      for (std::size_t d = 0; d < N; ++d) offset += idx[d] * strides_[d];
      dst[k] = origin_[offset];
      for (std::size_t d = N; d-- > 0;) {
        if (++idx[d] < shape_[d]) break;
        idx[d] = 0;
      }
    }
    return out;
  }

 private:
  const T* origin_;
  Shape shape_;
  Shape strides_;
};

using MatrixView = WindowView<double, 2>;
using Array3View = WindowView<double, 3>;

}  // namespace quorvane_epochs
