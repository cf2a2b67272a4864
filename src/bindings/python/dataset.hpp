#pragma once
// `quorvane.Dataset`: the recordings a dataset spec finds, loaded as Python
// objects or run through pipelines.
#include <memory>

#include "bindings/python/py.hpp"
//
#include "adapters/dataset/dataset.hpp"
#include "adapters/dataset/error.hpp"

namespace _core {

// Raises the exception of a dataset error, its display text the only
// argument: OSError for DatasetError::Io, ValueError for the others.
[[noreturn]] void dataset_error(const quorvane_dataset::DatasetError& error);

// The dataset held by a `quorvane.Dataset`, or null when `obj` is not one.
std::shared_ptr<const quorvane_dataset::Dataset> dataset_of(PyObject* obj);

}  // namespace _core
