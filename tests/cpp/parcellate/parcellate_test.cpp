/*
 * Tests quorvane_parcellate: parcellate maps each BOLD voxel through the two affines onto the
 * nearest atlas voxel and averages the voxels of each non-zero label into one signal row, the rows
 * in ascending label order. Labels no voxel reaches get a row of NaN and are listed in `empty`,
 * and Standardize::ZscoreSample z-scores each row. RegionMap and RegionSums give the same result
 * one volume at a time, checked bit for bit, and both refuse a singular affine or an atlas of
 * background only with the same messages.
 */
#include "methods/parcellate/parcellate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "domain/base/log.hpp"

namespace {

using quorvane_base::Array4;
using quorvane_base::Matrix;
using quorvane_parcellate::parcellate;
using quorvane_parcellate::Standardize;
using Labels = quorvane_base::NdArray<std::int32_t, 3>;

// Builds a 4x4 row-major affine with the scales on the diagonal and the translation in the last
// column; diag_affine(2, 1, 1) doubles x, so BOLD voxel i lands on atlas x = 2i.
Matrix diag_affine(double sx, double sy, double sz, double tx = 0, double ty = 0, double tz = 0) {
  return Matrix({4, 4}, std::vector<double>{sx, 0, 0, tx, 0, sy, 0, ty, 0, 0, sz, tz, 0, 0, 0, 1});
}

TEST(Parcellate, SameGridTakesSameVoxelAndSortsLabels) {
  Labels labels({2, 2, 1}, 0);
  labels(0, 0, 0) = 3;
  labels(0, 1, 0) = -2;
  labels(1, 0, 0) = 7;
  labels(1, 1, 0) = 3;
  Array4 bold({2, 2, 1, 3}, 0.0);
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 2; ++j)
      for (std::size_t t = 0; t < 3; ++t) bold(i, j, 0, t) = static_cast<double>(10 * i + j) + 0.5 * static_cast<double>(t);
  auto r = parcellate(bold, diag_affine(2, 2, 2), labels, diag_affine(2, 2, 2), Standardize::None);
  ASSERT_TRUE(r.ok());
  // Rows follow ascending label order, the negative label first; 0 is background and gets no row.
  EXPECT_EQ(r->labels, (std::vector<std::int32_t>{-2, 3, 7}));
  EXPECT_TRUE(r->empty.empty());
  // -2: voxel (0,1); 3: voxels (0,0) and (1,1); 7: voxel (1,0).
  const double want[3][3] = {{1, 1.5, 2}, {5.5, 6, 6.5}, {10, 10.5, 11}};
  // Label 3 averages voxels (0,0) and (1,1): (0 + 11) / 2 = 5.5 at t = 0, rising 0.5 per volume.
  for (std::size_t row = 0; row < 3; ++row)
    for (std::size_t t = 0; t < 3; ++t) EXPECT_DOUBLE_EQ(r->signals(row, t), want[row][t]);
}

// The regions of atlases whose values lie close together (found with a
// bitmap of the values) and far apart (found by sorting), both ends of the
// 32-bit range included: the distinct non-zero values, ascending, as a
// std::set orders them.
TEST(Parcellate, RegionsAreTheDistinctNonZeroLabelsAscending) {
  constexpr std::int32_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t hi = std::numeric_limits<std::int32_t>::max();
  const std::vector<std::vector<std::int32_t>> cases = {
      {3, 0, -2, 7, 3, 0, 7, 7},
      {0, 0, 0, 5},
      {-1, -64, 63, 64, -65, 0, 1, 2},
      {lo, hi, 0, lo, 1},
      {lo, lo + 1, lo + 64, lo + 63},
      {hi, hi - 1, hi - 64, 0},
      {1000000, -1000000, 0, 17},
  };
  for (const auto& values : cases) {
    Labels labels({values.size(), 1, 1}, 0);
    for (std::size_t n = 0; n < values.size(); ++n) labels(n, 0, 0) = values[n];
    // The expectation is built independently: std::set sorts and deduplicates, and 0 is dropped as
    // background.
    std::set<std::int32_t> distinct(values.begin(), values.end());
    distinct.erase(0);
    const std::vector<std::int32_t> want(distinct.begin(), distinct.end());
    Array4 bold({values.size(), 1, 1, 2}, 1.0);
    auto r = parcellate(bold, diag_affine(1, 1, 1), labels, diag_affine(1, 1, 1), Standardize::None);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->labels, want);
    // RegionMap::create must find the same label list as parcellate from the same atlas.
    auto map = quorvane_parcellate::RegionMap::create({values.size(), 1, 1}, diag_affine(1, 1, 1), labels,
                                                      diag_affine(1, 1, 1));
    ASSERT_TRUE(map.ok());
    EXPECT_EQ(map->labels(), want);
  }
}

TEST(Parcellate, RoundsHalfUpWithEdgeTolerance) {
  // Ten atlas voxels along x labelled 1..10; one BOLD voxel placed at u.
  Labels labels({10, 1, 1}, 0);
  for (std::size_t u = 0; u < 10; ++u) labels(u, 0, 0) = static_cast<std::int32_t>(u + 1);
  Array4 bold({1, 1, 1, 2}, 1.0);
  struct Case {
    double u;
    int voxel;  // -1: outside
  };
  // Each case is the BOLD x in atlas voxel units and the voxel it should hit: 2.5 rounds up to 3,
  // 8.49 down to 8, -1e-10 and 9.0000000005 fall within the edge tolerance, while -0.01 and 9.01
  // land outside the ten voxels.
  const Case cases[] = {{0.4, 0}, {2.5, 3}, {-1e-10, 0}, {-0.01, -1}, {9.0000000005, 9}, {9.01, -1}, {8.49, 8}};
  for (const Case& c : cases) {
    auto r = parcellate(bold, diag_affine(1, 1, 1, c.u), labels, diag_affine(1, 1, 1), Standardize::None);
    ASSERT_TRUE(r.ok());
    for (std::size_t row = 0; row < 10; ++row) {
      const bool hit = static_cast<int>(row) == c.voxel;
      // Only the hit label's row holds a value; every other row is NaN because no voxel reaches
      // it.
      EXPECT_EQ(std::isnan(r->signals(row, 0)), !hit) << "u=" << c.u << " row " << row;
    }
    // Every label without a voxel is listed in empty: all 10 when the voxel lands outside, 9
    // otherwise.
    EXPECT_EQ(r->empty.size(), c.voxel < 0 ? 10u : 9u);
  }
}

TEST(Parcellate, RefusesBackgroundOnlyAndSingularAffine) {
  Array4 bold({1, 1, 1, 2}, 1.0);
  Labels zeros({2, 2, 2}, 0);
  auto bg = parcellate(bold, diag_affine(1, 1, 1), zeros, diag_affine(1, 1, 1), Standardize::None);
  ASSERT_FALSE(bg.ok());
  EXPECT_EQ(bg.error().display(), "invalid parameter `atlas`: has no labels besides background (0)");
  Labels one({1, 1, 1}, 5);
  // A scale of 1e-13 on the atlas is refused as singular, while 1e-12 on both grids is accepted
  // below.
  auto singular = parcellate(bold, diag_affine(1, 1, 1), one, diag_affine(1e-13, 1, 1), Standardize::None);
  ASSERT_FALSE(singular.ok());
  EXPECT_EQ(singular.error().display(), "invalid parameter `atlas`: affine is singular");
  // The singularity test comes first, even for an atlas of background only.
  auto both = parcellate(bold, diag_affine(1, 1, 1), zeros, diag_affine(0, 1, 1), Standardize::None);
  EXPECT_EQ(both.error().display(), "invalid parameter `atlas`: affine is singular");
  EXPECT_TRUE(parcellate(bold, diag_affine(1e-12, 1, 1), one, diag_affine(1e-12, 1, 1), Standardize::None).ok());
}

TEST(Parcellate, ZscoreSampleRowsAndDegenerateRows) {
  // Regions: 1 varies, 2 is constant, 3 is reached by no voxel (finer than
  // the BOLD grid), 4 carries a NaN.
  Labels labels({8, 1, 1}, 0);
  labels(0, 0, 0) = 1;
  labels(2, 0, 0) = 2;
  labels(4, 0, 0) = 4;
  labels(5, 0, 0) = 3;  // BOLD voxels land on atlas voxels 0, 2, 4, 6
  Array4 bold({4, 1, 1, 5}, 0.0);
  const double varying[5] = {1.0, 4.0, 2.0, 8.0, 5.0};
  for (std::size_t t = 0; t < 5; ++t) {
    bold(0, 0, 0, t) = varying[t];
    bold(1, 0, 0, t) = 3.0;
    bold(2, 0, 0, t) = static_cast<double>(t);
    // This voxel lands on atlas voxel 6, which is background, so its value of 100 enters no row.
    bold(3, 0, 0, t) = 100.0;
  }
  bold(2, 0, 0, 2) = std::nan("");
  auto plain = parcellate(bold, diag_affine(2, 1, 1), labels, diag_affine(1, 1, 1), Standardize::None);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->labels, (std::vector<std::int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(plain->empty, (std::vector<std::int32_t>{3}));
  EXPECT_TRUE(std::isnan(plain->signals(2, 0)));
  // The NaN spoils only time point 2 of label 4's row; t = 1 keeps its value of 1.
  EXPECT_TRUE(std::isnan(plain->signals(3, 2)));
  EXPECT_DOUBLE_EQ(plain->signals(3, 1), 1.0);

  auto z = parcellate(bold, diag_affine(2, 1, 1), labels, diag_affine(1, 1, 1), Standardize::ZscoreSample);
  ASSERT_TRUE(z.ok());
  // Closed form for row 1: mean 4, sample variance 7.5.
  for (std::size_t t = 0; t < 5; ++t) EXPECT_NEAR(z->signals(0, t), (varying[t] - 4.0) / std::sqrt(7.5), 1e-14);
  // Constant, empty and NaN-carrying rows all come out as exact zeros under ZscoreSample, with no
  // NaN left, since EXPECT_EQ would fail on NaN.
  for (std::size_t row = 1; row < 4; ++row)
    for (std::size_t t = 0; t < 5; ++t) EXPECT_EQ(z->signals(row, t), 0.0) << row;
}

// Volume by volume, each region's voxels are summed in the same order as the
// whole-run schedule, so the results are the same bits even where the order
// matters (values of very different magnitude, NaN, infinities).
TEST(RegionSums, SameBitsAsTheWholeRun) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const std::size_t ni = 9, nj = 7, nk = 6, nt = 5;
  Array4 bold({ni, nj, nk, nt});
  for (std::size_t i = 0; i < ni; ++i)
    for (std::size_t j = 0; j < nj; ++j)
      for (std::size_t k = 0; k < nk; ++k)
        for (std::size_t t = 0; t < nt; ++t) bold(i, j, k, t) = unit(gen) * std::pow(10.0, 16.0 * unit(gen));
  bold(4, 3, 2, 1) = std::nan("");
  bold(5, 3, 2, 3) = INFINITY;
  // A coarser, rotated and shifted atlas; label 9 sits where no voxel lands.
  Labels labels({5, 5, 4}, 0);
  for (std::size_t u = 0; u < 5; ++u)
    for (std::size_t v = 0; v < 5; ++v)
      for (std::size_t w = 0; w < 4; ++w) labels(u, v, w) = static_cast<std::int32_t>((u + 2 * v + w) % 4) - 1;
  for (std::size_t w = 0; w < 4; ++w) labels(4, 4, w) = 9;  // beyond the run's j range
  const double c = std::cos(0.2), sn = std::sin(0.2);
  // Rotation by 0.2 rad about z with in-plane scale 1.9, scale 1.7 along z and a shift, so atlas
  // voxels do not line up with data voxels.
  const Matrix label_affine({4, 4}, std::vector<double>{1.9 * c, -1.9 * sn, 0, -0.7, 1.9 * sn, 1.9 * c, 0, 0.4, 0, 0,
                                                        1.7, 0.3, 0, 0, 0, 1});
  const Matrix bold_affine = diag_affine(1, 1, 1);
  // One WARN event per region without voxels, from either schedule.
  struct Seen {
    quorvane_base::log::Level level;
    std::string target, message;
    std::int64_t label;
  };
  std::vector<Seen> seen;
  // The receiver collects the log events raised while it is in scope; an event without a label
  // field records -999.
  quorvane_base::log::ScopedReceiver receiver([&](const quorvane_base::log::Event& e) {
    const auto* label = e.field("label");
    seen.push_back({e.level, std::string(e.target), std::string(e.message),
                    label ? std::get<std::int64_t>(*label) : -999});
  });
  for (Standardize mode : {Standardize::None, Standardize::ZscoreSample}) {
    seen.clear();
    auto want = parcellate(bold, bold_affine, labels, label_affine, mode);
    ASSERT_TRUE(want.ok());
    auto map = quorvane_parcellate::RegionMap::create({ni, nj, nk}, bold_affine, labels, label_affine);
    ASSERT_TRUE(map.ok());
    EXPECT_EQ(map->labels(), want->labels);
    std::size_t mapped = 0;
    for (std::size_t r = 0; r < map->regions(); ++r) mapped += map->voxels(r).size();
    // More than 100 mapped voxels keep the comparison from passing on nearly empty regions.
    EXPECT_GT(mapped, 100u);
    quorvane_parcellate::RegionSums sums(*map);
    // The run in file order (first axis fastest), one volume at a time.
    std::vector<double> volume(ni * nj * nk);
    for (std::size_t t = 0; t < nt; ++t) {
      for (std::size_t k = 0, n = 0; k < nk; ++k)
        for (std::size_t j = 0; j < nj; ++j)
          for (std::size_t i = 0; i < ni; ++i, ++n) volume[n] = bold(i, j, k, t);
      sums.add_volume(volume);
    }
    EXPECT_EQ(sums.time_points(), nt);
    const auto got = std::move(sums).finish(mode);
    EXPECT_EQ(got.labels, want->labels);
    EXPECT_EQ(got.empty, want->empty);
    EXPECT_EQ(got.empty, (std::vector<std::int32_t>{9}));
    ASSERT_EQ(seen.size(), 2u);  // one from each schedule
    for (const Seen& s : seen) {
      EXPECT_EQ(s.level, quorvane_base::log::Level::Warn);
      EXPECT_EQ(s.target, "quorvane_parcellate");
      EXPECT_EQ(s.message, "atlas label has no voxel on the data grid; its signal is NaN");
      EXPECT_EQ(s.label, 9);
    }
    ASSERT_EQ(got.signals.shape(), want->signals.shape());
    // memcmp compares bits, so NaN and infinity must land in the same cells, which EXPECT_EQ on
    // doubles could not check for NaN.
    EXPECT_EQ(std::memcmp(got.signals.data(), want->signals.data(), got.signals.size() * sizeof(double)), 0);
  }
  // A different voxel order gives other bits here: the test can tell.
  const auto want = parcellate(bold, bold_affine, labels, label_affine, Standardize::None);
  auto map = quorvane_parcellate::RegionMap::create({ni, nj, nk}, bold_affine, labels, label_affine);
  bool order_matters = false;
  // Sums each region forward and backward over its voxel list; one finite pair that differs shows
  // the bit equality above depends on the order kept.
  for (std::size_t r = 0; r < map->regions() && !order_matters; ++r) {
    for (std::size_t t = 0; t < nt; ++t) {
      double forward = 0.0, backward = 0.0;
      auto vox = map->voxels(r);
      // Offset o decodes as i = o % ni, j = (o / ni) % nj, k = o / (ni * nj); with ni = 9 and nj =
      // 7, o = 70 gives (7, 0, 1).
      for (std::uint64_t o : vox) forward += bold(o % ni, (o / ni) % nj, o / (ni * nj), t);
      for (auto it = vox.rbegin(); it != vox.rend(); ++it)
        backward += bold(*it % ni, (*it / ni) % nj, *it / (ni * nj), t);
      // Non-finite sums are skipped: NaN never equals itself, which would show a difference the
      // order did not cause.
      if (std::isfinite(forward) && forward != backward) order_matters = true;
    }
  }
  EXPECT_TRUE(order_matters);
}

TEST(RegionMap, RefusesAsParcellate) {
  Labels zeros({2, 2, 2}, 0);
  // The same checks and messages as parcellate; the singular affine below is reported even though
  // the atlas is all background.
  auto bg = quorvane_parcellate::RegionMap::create({1, 1, 1}, diag_affine(1, 1, 1), zeros, diag_affine(1, 1, 1));
  EXPECT_EQ(bg.error().display(), "invalid parameter `atlas`: has no labels besides background (0)");
  auto singular = quorvane_parcellate::RegionMap::create({1, 1, 1}, diag_affine(1, 1, 1), zeros, diag_affine(0, 1, 1));
  EXPECT_EQ(singular.error().display(), "invalid parameter `atlas`: affine is singular");
}

}  // namespace
