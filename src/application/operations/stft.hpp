#pragma once
// `stft`: short-time Fourier power of a series, window and hop in samples.
#include <cstddef>
#include <string_view>

#include "application/operations/conventions.hpp"

namespace quorvane_operations {

namespace stft {

struct Params : params::Record<Params> {
  std::size_t window_len = 0;
  std::size_t hop = 0;

  static constexpr std::string_view kTitle = "Params";
  static constexpr auto fields() {
    return std::tuple{
        params::required("window_len", &Params::window_len, "Window length in samples (periodic Hann)."),
        params::required("hop", &Params::hop, "Step between frames in samples."),
    };
  }
};

}  // namespace stft

// The transform is built at planning (its checks) and again, before the
// input is looked at, when the step runs.
class StftOperation final : public RecordOperation<stft::Params> {
 public:
  OperationDescriptor descriptor() const override;
  quorvane_base::Result<ArtifactMap, std::string> run(const Json& params, const ArtifactMap& inputs) const override;
  std::string_view summary() const override;

 protected:
  quorvane_base::Status<std::string> check(const stft::Params& p) const override;
};

}  // namespace quorvane_operations
