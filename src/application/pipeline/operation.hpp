#pragma once
// The interface of pipeline operations, their static descriptions, and
// `resolve_params`, which turns a step's parameter object into a typed
// parameter record and its canonical JSON form.
#include <concepts>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "application/pipeline/decode.hpp"
#include "application/pipeline/json_text.hpp"
#include "application/pipeline/kind.hpp"
#include "domain/base/result.hpp"

namespace quorvane_pipeline {

class Artifact;
using ArtifactPtr = std::shared_ptr<const Artifact>;
// Artifacts by port (or input) name, in byte order of the names.
using ArtifactMap = std::map<std::string, ArtifactPtr>;

// One input or output of an operation: its name and the kinds it accepts
// (input) or can produce, the first by default (output).
struct Port {
  std::string_view name;
  std::span<const ArtifactKind> kinds;
};

struct OperationDescriptor {
  std::string_view name;
  std::string_view version;
  std::span<const Port> inputs;
  std::span<const Port> outputs;
};

class Operation {
 public:
  virtual ~Operation() = default;

  virtual OperationDescriptor descriptor() const = 0;
  // The canonical parameters (every default filled in, fixed key order), or
  // a message that does not name the step.
  virtual quorvane_base::Result<Json, std::string> resolve(Json params) const = 0;
  // Runs on the canonical parameters and one artifact per bound input port.
  virtual quorvane_base::Result<ArtifactMap, std::string> run(const Json& params,
                                                             const ArtifactMap& inputs) const = 0;
  // The kind an output port will carry given the kinds bound to the input
  // ports. Default: the port's first kind, or series when it lists none.
  virtual ArtifactKind output_kind(const Port& port, const std::map<std::string, ArtifactKind>& input_kinds) const;
  virtual std::string_view summary() const = 0;
  virtual Json params_schema() const = 0;
};

using OperationPtr = std::shared_ptr<const Operation>;

// A parameter record: decoded from a JSON value with the typed readers
// (refusing undeclared keys) and encoded back in declaration order.
template <class R>
concept ParamsRecord = requires(const Node& node, const R& record) {
  { R::decode(node) } -> std::same_as<Decoded<R>>;
  { record.encode() } -> std::same_as<quorvane_base::Result<Json, std::string>>;
};

// Decodes `params` into the record and encodes it again: the record and the
// canonical parameters, or the decoder's (or encoder's) message.
template <ParamsRecord R>
quorvane_base::Result<std::pair<R, Json>, std::string> resolve_params(Json params) {
  QV_TRY(R record, decode_json_value<R>(params, [](const Node& n) { return R::decode(n); }));
  QV_TRY(Json canonical, record.encode());
  return std::pair<R, Json>(std::move(record), std::move(canonical));
}

}  // namespace quorvane_pipeline
