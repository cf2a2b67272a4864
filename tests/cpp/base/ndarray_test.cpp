/*
 * Tests the n-dimensional array types. They cover element access that is the same for row-major
 * and column-major storage, equality by contents, conversion to row order, and slices of the
 * leading index. They also cover checks on shape and size, uninitialised storage filled by the
 * caller, and copy and move ownership.
 */
#include "domain/base/ndarray.hpp"

#include <gtest/gtest.h>

using namespace quorvane_base;

TEST(NdArray, RowAndColumnMajorReadByIndex) {
  // The 2 x 3 matrix [[1, 2, 3], [4, 5, 6]] given in both memory orders.
  Matrix row({2, 3}, std::vector<double>{1, 2, 3, 4, 5, 6});
  // The storage lists the columns one after another; indexing must still read the same matrix.
  Matrix col = Matrix::column_major({2, 3}, {1, 4, 2, 5, 3, 6});
  EXPECT_TRUE(row.is_row_major());
  EXPECT_FALSE(col.is_row_major());
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(row(r, c), col(r, c));
  // Equality compares the elements by index, not the memory order.
  EXPECT_EQ(row, col);
  Matrix converted = col.to_row_major();
  EXPECT_TRUE(converted.is_row_major());
  EXPECT_EQ(std::vector<double>(converted.storage().begin(), converted.storage().end()),
            (std::vector<double>{1, 2, 3, 4, 5, 6}));
  auto r1 = row.slice(1);
  EXPECT_EQ(r1[0], 4);
  // Slicing needs row-major storage, so the column-major matrix throws.
  EXPECT_THROW((void)col.slice(0), Fault);
}

TEST(NdArray, ThreeDimensionsAndShapeChecks) {
  Array3 a({2, 2, 2});
  a(1, 0, 1) = 7;
  // Row-major offset of (1, 0, 1) in a 2×2×2 array: 1·4 + 0·2 + 1 = 5.
  EXPECT_EQ(a.storage()[5], 7);
  // slice(1) is the second 2×2 block, where (0, 1) sits at flat position 1.
  EXPECT_EQ(a.slice(1)[1], 7);
  EXPECT_THROW(Matrix({2, 2}, std::vector<double>{1, 2, 3}), Fault);
  // 2^30 cubed overflows the element count, which raises length_error before any allocation.
  EXPECT_THROW(Array3({std::size_t{1} << 30, std::size_t{1} << 30, std::size_t{1} << 30}), std::length_error);
}

TEST(NdArray, StorageLeftForTheWriterBehavesAsAnyOther) {
  Matrix written = Matrix::for_overwrite({2, 3});
  ASSERT_EQ(written.size(), 6u);
  EXPECT_TRUE(written.is_row_major());
  for (std::size_t k = 0; k < 6; ++k) written.data()[k] = static_cast<double>(k + 1);
  const Matrix given({2, 3}, std::vector<double>{1, 2, 3, 4, 5, 6});
  EXPECT_EQ(written, given);
  EXPECT_EQ(written(1, 0), 4);
  // A copy owns storage of its own; a move hands the storage on.
  Matrix copy = written;
  copy(0, 0) = 9;
  EXPECT_EQ(written(0, 0), 1);
  const double* storage = written.data();
  Matrix moved = std::move(written);
  // The moved-to matrix keeps the same storage pointer, so nothing was copied.
  EXPECT_EQ(moved.data(), storage);
  EXPECT_EQ(moved, given);
  copy = moved;
  EXPECT_EQ(copy, given);
  EXPECT_NE(copy.data(), moved.data());
  EXPECT_EQ(std::move(moved).into_row_major_vector(), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  // A shape with a zero extent has no elements.
  EXPECT_TRUE(Matrix::for_overwrite({0, 4}).empty());
}
