#pragma once
// Sparse loadings of latent signals: for every channel c the weights b (one
// per latent) minimising
//
//   (1 / 2T) ‖x_c − Sᵀ b‖² + λ ‖b‖₁
//
// for latents S (L × T) and data X (C × T). The covariance form is used:
// G = S Sᵀ / T and H = S Xᵀ / T are formed once per call, and each channel,
// warm-started from its column of B, sweeps cyclic coordinate descent
// (O(L²) per sweep, no length-T residual kept). A sweep ends the solve when
// the largest change is at most 1e-13 of the largest weight. On sweeps 1, 2,
// 4, 8, … an exact solve on the active set is tried (Cholesky of G restricted
// to the non-zero weights; accepted when the signs hold and the zero weights
// satisfy the optimality condition to 1e-10 of the scale); every 32 sweeps
// the duality gap is compared with 1e-14 of the channel's mean square. After
// 1000 sweeps a channel keeps its last weights and is counted: one warning
// event then reports the count. Channels run in parallel; each writes only its
// own column, so results do not depend on the number of threads.
// Reference: Friedman, Hastie & Tibshirani (2010), coordinate descent for the
// lasso; the gap as in scikit-learn's enet_coordinate_descent_gram.
#include <cstddef>
#include <optional>
#include <vector>

#include "domain/base/ndarray.hpp"

namespace quorvane_vlmd::lasso {

// latents S: L × T; data X: C × T (any memory order); loadings B: L × C,
// read as the starting point and overwritten with the result; lambda ≥ 0.
void lasso(const quorvane_base::Matrix& latents, const quorvane_base::Matrix& data, quorvane_base::Matrix& loadings,
           double lambda);

// The Cholesky factor R (A = Rᵀ R) written over the upper triangle of the
// n × n row-major `matrix` (the strict lower triangle is left as it was), or
// nothing when a pivot falls to 1e-12 of the largest diagonal entry or below.
std::optional<quorvane_base::Matrix> cholesky(quorvane_base::Matrix matrix);

// Solves Rᵀ R x = rhs with the factor of `cholesky`; rhs is overwritten.
std::vector<double> cholesky_solve(const quorvane_base::Matrix& factor, std::vector<double> rhs);

}  // namespace quorvane_vlmd::lasso
