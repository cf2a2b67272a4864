/*
 * Creates Loadings only when the matrix rows match the latent labels and its columns match the
 * channel labels, reporting all four counts otherwise.
 */
#include "domain/decomposition/loadings.hpp"

#include "domain/base/format.hpp"

namespace quorvane_decomposition {

quorvane_base::Result<Loadings, quorvane_method::MethodError> Loadings::create(
    quorvane_base::Matrix values, std::vector<std::string> latent_labels, std::vector<std::string> channel_labels) {
  // Only the counts are compared; the loading values themselves are not checked.
  if (values.dim(0) != latent_labels.size() || values.dim(1) != channel_labels.size()) {
    return quorvane_base::Err{quorvane_method::MethodError::inconsistent_shape(
        quorvane_base::fill("loadings are {} × {} but there are {} latent and {} channel labels", values.dim(0),
                            values.dim(1), latent_labels.size(), channel_labels.size()))};
  }
  return Loadings(std::move(values), std::move(latent_labels), std::move(channel_labels));
}

}  // namespace quorvane_decomposition
