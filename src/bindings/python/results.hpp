#pragma once
// `quorvane.Results` (a results folder read from Python), `quorvane.BatchRun`
// (the outcome of `Pipeline.run_dataset`) and the mapping of results-folder
// errors to exceptions.
#include "bindings/python/py.hpp"
//
#include "adapters/results/results_dir.hpp"

namespace _core {

// Raises the exception of a results-folder error, its display text the only
// argument: OSError for Io, RuntimeError for Store, KeyError for MissingRun
// and MissingOutput, ValueError otherwise.
[[noreturn]] void results_error(const quorvane_results::ResultsError& error);

// A new `quorvane.Results` on an open folder.
Ref make_results(quorvane_results::ResultsDir folder);
// The folder held by a `quorvane.Results`, or null when `obj` is not one.
const quorvane_results::ResultsDir* results_dir_of(PyObject* obj);

// A new `quorvane.BatchRun` from a batch's summary and the `quorvane.Results`
// on the folder it wrote.
Ref make_batch_run(quorvane_results::BatchSummary summary, Ref results);

}  // namespace _core
