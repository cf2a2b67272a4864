#pragma once
// The weight of each latent mode in each channel.
//
// Built by `Loadings::create`, returning Result<Loadings, MethodError>;
// immutable afterwards, copies are deep.
#include <cstddef>
#include <string>
#include <vector>

#include "domain/base/ndarray.hpp"
#include "domain/base/result.hpp"
#include "domain/method/method.hpp"

namespace quorvane_decomposition {

class Loadings {
 public:
  // values: latents × channels, (latent labels) × (channel labels), else
  // InconsistentShape.
  static quorvane_base::Result<Loadings, quorvane_method::MethodError> create(
      quorvane_base::Matrix values, std::vector<std::string> latent_labels, std::vector<std::string> channel_labels);

  const quorvane_base::Matrix& values() const noexcept { return values_; }
  const std::vector<std::string>& latent_labels() const noexcept { return latent_labels_; }
  const std::vector<std::string>& channel_labels() const noexcept { return channel_labels_; }

 private:
  Loadings(quorvane_base::Matrix values, std::vector<std::string> latent_labels,
           std::vector<std::string> channel_labels)
      : values_(std::move(values)),
        latent_labels_(std::move(latent_labels)),
        channel_labels_(std::move(channel_labels)) {}

  quorvane_base::Matrix values_;
  std::vector<std::string> latent_labels_;
  std::vector<std::string> channel_labels_;
};

}  // namespace quorvane_decomposition
