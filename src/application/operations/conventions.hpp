#pragma once
// What every built-in operation shares: the version, record-driven
// `resolve` and `params_schema`, and the texts of missing or unusable inputs.
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "application/operations/params.hpp"
#include "application/pipeline/artifact.hpp"
#include "application/pipeline/operation.hpp"
#include "domain/base/result.hpp"
#include "domain/decomposition/decomposition.hpp"
#include "domain/method/method.hpp"

namespace quorvane_operations {

using quorvane_pipeline::Artifact;
using quorvane_pipeline::ArtifactKind;
using quorvane_pipeline::ArtifactMap;
using quorvane_pipeline::Json;
using quorvane_pipeline::OperationDescriptor;
using quorvane_pipeline::Port;

inline constexpr std::string_view kOperationVersion = "0.2.0";

// The port tables several operations share: a series as "signal", a
// decomposition as "modes", a time-frequency map as "power".
namespace ports {
inline constexpr ArtifactKind kSeries[] = {ArtifactKind::Series};
inline constexpr ArtifactKind kDecomposition[] = {ArtifactKind::Decomposition};
inline constexpr ArtifactKind kTimeFrequency[] = {ArtifactKind::TimeFrequency};
inline constexpr Port kSignal[] = {{"signal", kSeries}};
inline constexpr Port kModes[] = {{"modes", kDecomposition}};
inline constexpr Port kPower[] = {{"power", kTimeFrequency}};
}  // namespace ports

// The artifact bound to the input `port`, or "input {:?} missing".
quorvane_base::Result<const Artifact*, std::string> find_input(const ArtifactMap& inputs, std::string_view port);

// "input {:?} must be {}": an input of a kind the operation cannot use.
std::string wrong_input(std::string_view port, std::string_view what);

// The content of the input `port` when it holds a T; otherwise the
// missing-input text, or "input {:?} must be <what>".
template <class T>
quorvane_base::Result<const T*, std::string> input_of(const ArtifactMap& inputs, std::string_view port,
                                                      std::string_view what) {
  QV_TRY(const Artifact* artifact, find_input(inputs, port));
  const T* value = artifact->get_if<T>();
  if (value == nullptr) return quorvane_base::Err{wrong_input(port, what)};
  return value;
}

// Refuses a bin count whose frequency grid (n_bins + 1 edges) cannot be held
// in memory, before the grid is built: "invalid parameter `n_bins`: {} bins
// do not fit in memory". Planning shows it like every other parameter error.
quorvane_base::Status<std::string> check_grid_fits(std::size_t n_bins);

// A method's result with its MethodError turned into the display text.
template <class T>
quorvane_base::Result<T, std::string> displayed(quorvane_base::Result<T, quorvane_method::MethodError> result) {
  if (!result.ok()) return quorvane_base::Err{result.error().display()};
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

// A table of outputs holding one artifact.
template <class T>
ArtifactMap single_output(std::string_view port, T&& value) {
  ArtifactMap out;
  out.emplace(std::string(port), Artifact::make(std::forward<T>(value)));
  return out;
}

// An operation whose parameters are one record `P`: `resolve` reads the
// step's parameters into it (the reader's message on failure), writes the
// canonical form and then applies `check`; `params_schema` is the record's
// schema. Derived types give the descriptor, summary, checks and run.
template <params::RecordType P>
class RecordOperation : public quorvane_pipeline::Operation {
 public:
  using Params = P;

  quorvane_base::Result<Json, std::string> resolve(Json params) const override {
    QV_TRY(auto read, quorvane_pipeline::resolve_params<P>(std::move(params)));
    QV_TRY_STATUS(check(read.first));
    return std::move(read.second);
  }
  Json params_schema() const override { return P::schema(); }

 protected:
  // The operation's own checks, in order, after the record has been read;
  // none by default.
  virtual quorvane_base::Status<std::string> check(const P&) const { return {}; }
  // Reads (canonical) parameters again when the step runs.
  static quorvane_base::Result<P, std::string> read(const Json& params) { return params::read_json<P>(params); }
};

// Runs `decomposer` on the series bound to the input "signal" and publishes
// the decomposition as the output "modes"; the error text is the input's
// text or the MethodError's display text.
quorvane_base::Result<ArtifactMap, std::string> decompose_signal(const quorvane_decomposition::ModeDecomposer& decomposer,
                                                                 const ArtifactMap& inputs);

// A decomposer as built by its checked constructor, boxed as the interface;
// the error text is the MethodError's display text.
template <class D>
quorvane_base::Result<std::unique_ptr<quorvane_decomposition::ModeDecomposer>, std::string> boxed(
    quorvane_base::Result<D, quorvane_method::MethodError> built) {
  if (!built.ok()) return quorvane_base::Err{built.error().display()};
  return std::unique_ptr<quorvane_decomposition::ModeDecomposer>(std::make_unique<D>(std::move(built).value()));
}

// A family of decomposition operations sharing one parameter record, one
// operation per variant: a series in ("signal"), a decomposition out
// ("modes"). `Family` names the `Variant` and the record `Params` (with
// `complete(Variant)`, which fills the variant's defaults and refuses the
// settings of other variants, and `method(Variant)`, which builds the
// checked decomposer), and gives static `name`, `summary` and `schema` per
// variant. `resolve` reads, completes and checks the record and writes the
// completed canonical form; `run` does the same and decomposes, except that
// a family whose `kRunCompletes` is false runs the record as read (its
// decomposer supplies the defaults and ignores other variants' settings).
template <class Family>
class FamilyOperation : public quorvane_pipeline::Operation {
 public:
  using Variant = typename Family::Variant;
  using Params = typename Family::Params;

  OperationDescriptor descriptor() const override {
    return {Family::name(variant_), kOperationVersion, ports::kSignal, ports::kModes};
  }
  std::string_view summary() const override { return Family::summary(variant_); }
  Json params_schema() const override { return Family::schema(variant_); }

  quorvane_base::Result<Json, std::string> resolve(Json params) const override {
    QV_TRY(auto read, quorvane_pipeline::resolve_params<Params>(std::move(params)));
    QV_TRY(Params completed, read.first.complete(variant_));
    QV_TRY(auto decomposer, completed.method(variant_));
    (void)decomposer;
    return completed.to_json();
  }
  quorvane_base::Result<ArtifactMap, std::string> run(const Json& params, const ArtifactMap& inputs) const override {
    QV_TRY(Params read, params::read_json<Params>(params));
    if constexpr (requires { Family::kRunCompletes; }) {
      if constexpr (!Family::kRunCompletes) {
        QV_TRY(auto decomposer, read.method(variant_));
        return decompose_signal(*decomposer, inputs);
      }
    }
    QV_TRY(Params completed, read.complete(variant_));
    QV_TRY(auto decomposer, completed.method(variant_));
    return decompose_signal(*decomposer, inputs);
  }

 protected:
  explicit FamilyOperation(Variant variant) : variant_(variant) {}

 private:
  Variant variant_;
};

}  // namespace quorvane_operations
