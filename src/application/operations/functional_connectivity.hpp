/*
 * Declares the `functional_connectivity` parameter record and its operation class. The record has
 * a required measure, read and written as "pearson" or "plv" through EnumInfo, and a fisher_z flag
 * that defaults to false. The record's field list drives decoding, canonical JSON and the schema.
 * The operation plugs the record into RecordOperation and overrides check, so the two fields are
 * validated together during planning.
 */
#pragma once
// `functional_connectivity`: Pearson (optionally Fisher z) or phase-locking
// matrices of a series, a decomposition or epochs.
#include <string_view>

#include "application/operations/conventions.hpp"

namespace quorvane_operations {
namespace functional_connectivity {

enum class Kind { Pearson, Plv };

}  // namespace functional_connectivity
}  // namespace quorvane_operations

template <>
struct quorvane_operations::params::EnumInfo<quorvane_operations::functional_connectivity::Kind> {
  static constexpr std::string_view name = "Kind";
  // The text order must match the enumerator order: index 0 decodes to Pearson and index 1 to Plv.
  static constexpr std::array<std::string_view, 2> texts = {"pearson", "plv"};
};

namespace quorvane_operations {
namespace functional_connectivity {

struct Params : params::Record<Params> {
  Kind measure = Kind::Pearson;
  bool fisher_z = false;

  static constexpr std::string_view kTitle = "Params";
  static constexpr auto fields() {
    return std::tuple{
        params::required("measure", &Params::measure, "`pearson` (correlation) or `plv` (phase locking value)."),
        params::defaulted("fisher_z", &Params::fisher_z, "Return atanh(r) (pearson only); the diagonal becomes NaN."),
    };
  }
};

}  // namespace functional_connectivity

class FunctionalConnectivityOperation final : public RecordOperation<functional_connectivity::Params> {
 public:
  OperationDescriptor descriptor() const override;
  quorvane_base::Result<ArtifactMap, std::string> run(const Json& params, const ArtifactMap& inputs) const override;
  std::string_view summary() const override;

 protected:
  quorvane_base::Status<std::string> check(const functional_connectivity::Params& p) const override;
};

}  // namespace quorvane_operations
