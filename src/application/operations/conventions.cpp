/*
 * Implements the shared operation helpers: finding an input by port with the missing-input text,
 * the wrong-kind text, a memory check on the frequency grid's size, and the common run path that
 * decomposes the "signal" input into a "modes" output. Every failure comes back as plain text, so
 * operations can pass it on with QV_TRY unchanged.
 */
#include "application/operations/conventions.hpp"

#include <array>

#include "domain/base/format.hpp"
#include "domain/method/method.hpp"
#include "domain/signals/series.hpp"
#include "methods/parallel/parallel.hpp"

namespace quorvane_operations {

quorvane_base::Result<const Artifact*, std::string> find_input(const ArtifactMap& inputs, std::string_view port) {
  auto it = inputs.find(std::string(port));
  // A port bound to a null artifact counts as missing, just like an absent key, so a caller can
  // dereference the returned pointer.
  if (it == inputs.end() || !it->second) return quorvane_base::Err{quorvane_base::fill("input {:?} missing", port)};
  return it->second.get();
}

std::string wrong_input(std::string_view port, std::string_view what) {
  return quorvane_base::fill("input {:?} must be {}", port, what);
}

quorvane_base::Status<std::string> check_grid_fits(std::size_t n_bins) {
  // The grid holds n_bins + 1 edges.
  std::size_t edges = 0;
  // The overflow check comes first: with n_bins at SIZE_MAX, adding 1 would wrap to 0 edges, and a
  // zero-sized grid would pass the memory test. For example, n_bins = 1000 asks for 1001 doubles.
  if (__builtin_add_overflow(n_bins, 1, &edges) ||
      !quorvane_parallel::bytes_in_memory(std::array{edges}, sizeof(double))) {
    return quorvane_base::Err{quorvane_method::MethodError::invalid_parameter(
                                  "n_bins", quorvane_base::fill("{} bins do not fit in memory", n_bins))
                                  .display()};
  }
  return {};
}

quorvane_base::Result<ArtifactMap, std::string> decompose_signal(const quorvane_decomposition::ModeDecomposer& decomposer,
                                                                 const ArtifactMap& inputs) {
  QV_TRY(const auto* series, input_of<quorvane_signals::MultichannelSeries>(inputs, "signal", "a series"));
  auto modes = decomposer.decompose(*series);
  // A decomposer failure is turned into its display text here, so callers of this function only
  // ever see strings.
  if (!modes.ok()) return quorvane_base::Err{modes.error().display()};
  return single_output("modes", std::move(modes).value());
}

}  // namespace quorvane_operations
