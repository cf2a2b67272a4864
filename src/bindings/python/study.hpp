#pragma once
// `quorvane.Participants` and `quorvane.FeatureTable`: per-subject columns
// and observations × named features, shared with the statistics functions.
#include "bindings/python/py.hpp"
//
#include "domain/study/features.hpp"
#include "domain/study/participants.hpp"

namespace _core {

// A new `quorvane.Participants` holding a copy of `participants`.
Ref participants_from_domain(const quorvane_study::Participants& participants);
// The table held by a `quorvane.Participants`, or null when `obj` is not one.
const quorvane_study::Participants* participants_of(PyObject* obj);

// A new `quorvane.FeatureTable` owning `table`.
Ref feature_table_from_domain(quorvane_study::FeatureTable table);
// The table held by a `quorvane.FeatureTable`, or null when `obj` is not one.
const quorvane_study::FeatureTable* feature_table_of(PyObject* obj);

}  // namespace _core
