// artifact_to_py: every pipeline artifact that reaches Python goes through here
// and becomes the object of its kind's class.
#include "bindings/python/py.hpp"
//
#include <string>

#include "application/pipeline/artifact.hpp"
#include "application/pipeline/kind.hpp"
#include "bindings/python/convert.hpp"

namespace _core {

// Each case converts the payload type that its kind names. method is passed only to the
// decomposition conversion, and other kinds ignore it.
Ref artifact_to_py(const quorvane_pipeline::Artifact& artifact, std::string_view method) {
  using quorvane_pipeline::ArtifactKind;
  switch (artifact.kind()) {
    case ArtifactKind::Series:
      return series_from_domain(*artifact.get_if<quorvane_signals::MultichannelSeries>());
    case ArtifactKind::Decomposition:
      return decomposition_from_domain(*artifact.get_if<quorvane_decomposition::Decomposition>(), method);
    case ArtifactKind::Events:
      return events_from_domain(*artifact.get_if<quorvane_epochs::Events>());
    case ArtifactKind::Epochs:
      return epochs_from_domain(*artifact.get_if<quorvane_epochs::Epochs>());
    case ArtifactKind::Channels:
      return channel_table_from_domain(*artifact.get_if<quorvane_brain::ChannelTable>());
    default:
      break;
  }
  // Any kind without a case above reaches this point and raises a Fault naming that kind, so a
  // newly added kind fails loudly until it gets a case.
  throw quorvane_base::Fault("no Python class is registered for artifact kind " +
                             std::string(quorvane_pipeline::kind_name(artifact.kind())));
}

}  // namespace _core
