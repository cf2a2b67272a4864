#pragma once
// The error of every results-folder operation.
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "application/pipeline/error.hpp"

namespace quorvane_results {

struct ResultsError {
  // "{path}: {message}"
  struct Io {
    std::string path;
    std::string message;
  };
  // The store's own display.
  struct Store {
    quorvane_pipeline::StoreError error;
  };
  // The pipeline error's own display.
  struct Pipeline {
    quorvane_pipeline::PipelineError error;
  };
  // "pipeline inputs {:?} are not all among the inputs the data provides {:?}"
  struct InputMismatch {
    std::vector<std::string> pipeline;
    std::vector<std::string> source_inputs;
  };
  // "no run for recording {:?} of pipeline {:?}"
  struct MissingRun {
    std::string pipeline;
    std::string recording;
  };
  // "step {:?} has keep = false, so its output {:?} was not stored"
  struct NotStored {
    std::string step;
    std::string reference;
  };
  // "no output {:?}; outputs are {:?}"
  struct MissingOutput {
    std::string reference;
    std::vector<std::string> available;
  };

  std::variant<Io, Store, Pipeline, InputMismatch, MissingRun, NotStored, MissingOutput> value;

  std::string display() const;

  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&value);
  }
};

// ResultsError::Io from a path and an error: a ready message (JSON reader and
// writer messages included) or an operating-system error. The path is shown
// in its display form (invalid UTF-8 replaced).
ResultsError io(const std::filesystem::path& path, std::string message);
ResultsError io(const std::filesystem::path& path, const std::error_code& error);

}  // namespace quorvane_results
