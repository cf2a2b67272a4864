#pragma once
// The pipeline engine's one error type, and the error of artifact stores.
#include <string>
#include <vector>

#include "application/pipeline/kind.hpp"

namespace quorvane_pipeline {

// The failure of an artifact store: one message, displayed as
// "artifact store failed: {}".
struct StoreError {
  std::string message;

  std::string display() const;
  std::string debug() const;  // StoreError("...")
  bool operator==(const StoreError&) const = default;
};

// Every failure of reading a pipeline specification, planning and executing.
struct PipelineError {
  enum class Kind {
    Spec,
    InvalidStepId,
    DuplicateName,
    UnknownOperation,
    InvalidParams,
    InvalidInputs,
    UnknownReference,
    KindMismatch,
    UnusedTransient,
    Cycle,
    MissingInput,
    InputKind,
    UnexpectedInput,
    StepFailed,
    Store,
    // A run or a batch that its caller stopped before it finished (Ctrl-C
    // from Python); never a recording's failure, and never shown to a user:
    // the caller reports the interruption in its own way.
    Interrupted,
  };

  PipelineError() = default;
  // A store failure becomes the Store variant unchanged.
  PipelineError(StoreError error) : kind(Kind::Store), store(std::move(error)) {}  // NOLINT(implicit)

  Kind kind = Kind::Spec;
  // The single text of Spec, InvalidStepId, DuplicateName, UnusedTransient,
  // MissingInput and UnexpectedInput; the `name` of InputKind.
  std::string text;
  std::string step;       // UnknownOperation .. KindMismatch, StepFailed
  std::string op;         // UnknownOperation
  std::string message;    // InvalidParams, InvalidInputs, StepFailed
  std::string reference;  // UnknownReference, KindMismatch
  std::string port;       // KindMismatch
  std::vector<ArtifactKind> expected_kinds;  // KindMismatch
  ArtifactKind expected = ArtifactKind::Series;  // InputKind
  ArtifactKind found = ArtifactKind::Series;     // KindMismatch, InputKind
  std::vector<std::string> ids;                  // Cycle
  StoreError store;                              // Store

  static PipelineError spec(std::string text);
  static PipelineError invalid_step_id(std::string name);
  static PipelineError duplicate_name(std::string name);
  static PipelineError unknown_operation(std::string step, std::string op);
  static PipelineError invalid_params(std::string step, std::string message);
  static PipelineError invalid_inputs(std::string step, std::string message);
  static PipelineError unknown_reference(std::string step, std::string reference);
  static PipelineError kind_mismatch(std::string step, std::string port, std::string reference,
                                     std::vector<ArtifactKind> expected, ArtifactKind found);
  static PipelineError unused_transient(std::string step);
  static PipelineError cycle(std::vector<std::string> ids);
  static PipelineError missing_input(std::string name);
  static PipelineError input_kind(std::string name, ArtifactKind expected, ArtifactKind found);
  static PipelineError unexpected_input(std::string name);
  static PipelineError step_failed(std::string step, std::string message);
  static PipelineError store_failed(StoreError error);
  static PipelineError interrupted();

  // The filled-in message template.
  std::string display() const;
  // The variant name with its values, for debugging dumps.
  std::string debug() const;
  bool operator==(const PipelineError&) const = default;
};

}  // namespace quorvane_pipeline
