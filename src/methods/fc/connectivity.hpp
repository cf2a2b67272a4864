#pragma once
// Functional connectivity of a series (one component), a decomposition (one
// component per mode) or epochs of either (one window per kept epoch): one
// channels × channels matrix per window and component.
//
// Windows cut whole components: for epochs the components are taken from the
// epochs' source and each window is the epoch's [start, end). For the
// phase-locking value the unit phasors of every whole component are formed
// first (mirrored analytic signal), then cut into windows. Components and
// then (window, component) pairs run in parallel and are collected in order,
// so the result does not depend on the thread count.
#include <functional>
#include <variant>

#include "domain/base/result.hpp"
#include "domain/connectivity/connectivity.hpp"
#include "domain/decomposition/decomposition.hpp"
#include "domain/epochs/epochs.hpp"
#include "domain/method/method.hpp"
#include "domain/signals/series.hpp"

namespace quorvane_fc {

// What to analyse, held by reference.
struct ConnectivityInput {
  enum class Kind { Series, Decomposition, Epochs };
  std::variant<std::reference_wrapper<const quorvane_signals::MultichannelSeries>,
               std::reference_wrapper<const quorvane_decomposition::Decomposition>,
               std::reference_wrapper<const quorvane_epochs::Epochs>>
      value;

  static ConnectivityInput series(const quorvane_signals::MultichannelSeries& s) { return {std::cref(s)}; }
  static ConnectivityInput decomposition(const quorvane_decomposition::Decomposition& d) { return {std::cref(d)}; }
  static ConnectivityInput epochs(const quorvane_epochs::Epochs& e) { return {std::cref(e)}; }
  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
};

// Refuses epochs whose source is neither a series nor a decomposition
// (`data`: "functional connectivity needs epochs of a series or a
// decomposition").
quorvane_base::Result<quorvane_connectivity::FunctionalConnectivity, quorvane_method::MethodError>
functional_connectivity(const ConnectivityInput& input, quorvane_connectivity::Measure measure);

}  // namespace quorvane_fc
