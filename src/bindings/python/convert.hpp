#pragma once
// Conversions between interpreter objects and the shared value types: signals
// (`to_series`, `series_from`), the result classes, and `artifact_to_py` for pipeline artifacts.
#include "bindings/python/py.hpp"
//
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/brain/table.hpp"
#include "domain/connectivity/connectivity.hpp"
#include "domain/decomposition/decomposition.hpp"
#include "domain/decomposition/instantaneous.hpp"
#include "domain/epochs/epochs.hpp"
#include "domain/epochs/events.hpp"
#include "domain/decomposition/loadings.hpp"
#include "domain/spectral/map.hpp"
#include "domain/signals/series.hpp"

namespace quorvane_pipeline {
class Artifact;
}

namespace _core {

// ch0, ch1, … for `channels` channels.
std::vector<std::string> default_labels(std::size_t channels);

// The series from an owned channels × samples matrix: default labels when
// none are given, the sampling-rate check, then the series' own checks; any
// failure raises ValueError with the error's text.
quorvane_signals::MultichannelSeries series_from(quorvane_base::Matrix data,
                                                 std::optional<std::vector<std::string>> labels,
                                                 double sampling_rate);

// The same from an array-like (read as a 2-D float64 matrix, conversion
// errors naming `name`).
quorvane_signals::MultichannelSeries to_series(PyObject* signal, const char* name,
                                               std::optional<std::vector<std::string>> labels, double sampling_rate);

// None (or absent) gives nothing, anything else a list of texts.
std::optional<std::vector<std::string>> to_optional_labels(PyObject* obj, const char* name);

// quorvane.Series
Ref series_from_domain(const quorvane_signals::MultichannelSeries& series);
// The same for a series that is no longer needed: its data array is taken
// over instead of copied.
Ref series_from_domain(quorvane_signals::MultichannelSeries&& series);
bool is_series(PyObject* obj);
quorvane_signals::MultichannelSeries series_to_domain(PyObject* obj);

// quorvane.Decomposition
Ref decomposition_from_domain(const quorvane_decomposition::Decomposition& decomposition, std::string_view method);
bool is_decomposition(PyObject* obj);
quorvane_decomposition::Decomposition decomposition_to_domain(PyObject* obj);

// quorvane.TimeFrequencyMap, quorvane.Instantaneous and
// quorvane.FunctionalConnectivity (result classes without a constructor)
Ref time_frequency_from_domain(const quorvane_spectral::TimeFrequencyMap& map, std::string_view method);
// The same for a map that is no longer needed: its arrays are taken over
// instead of copied.
Ref time_frequency_from_domain(quorvane_spectral::TimeFrequencyMap&& map, std::string_view method);
Ref instantaneous_from_domain(const quorvane_decomposition::InstantaneousModes& modes);
Ref connectivity_from_domain(const quorvane_connectivity::FunctionalConnectivity& value);

// quorvane.Events (subclasses count as the class)
Ref events_from_domain(const quorvane_epochs::Events& events);
bool is_events(PyObject* obj);
quorvane_epochs::Events events_to_domain(PyObject* obj);

// quorvane.Epochs: a deep copy of the epochs value
Ref epochs_from_domain(const quorvane_epochs::Epochs& epochs);
bool is_epochs(PyObject* obj);
const quorvane_epochs::Epochs& epochs_value(PyObject* obj);

// quorvane.ChannelTable (subclasses count as the class)
Ref channel_table_from_domain(const quorvane_brain::ChannelTable& table);
bool is_channel_table(PyObject* obj);
quorvane_brain::ChannelTable channel_table_to_domain(PyObject* obj);
// quorvane.Loadings
Ref loadings_from_domain(const quorvane_decomposition::Loadings& loadings);

// Any pipeline artifact as the Python object of its kind; `method` names the
// producer of a decomposition or time-frequency map.
Ref artifact_to_py(const quorvane_pipeline::Artifact& artifact, std::string_view method);

}  // namespace _core
