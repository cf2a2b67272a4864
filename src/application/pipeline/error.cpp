/*
 * Builds and renders the pipeline engine's error values. Each static constructor sets `kind` and
 * fills only the fields that variant uses; `display` and `debug` switch on `kind` and read just
 * those fields, so a constructor and its two render cases must change together. `display` gives
 * the user-facing sentence, quoting names through `{:?}`, while `debug` gives a variant-style dump
 * with strings escaped by `debug_text`. A Store error hands both renderings to its `StoreError`.
 */
#include "application/pipeline/error.hpp"

#include "domain/base/format.hpp"

namespace quorvane_pipeline {

using quorvane_base::debug_list;
using quorvane_base::debug_text;
using quorvane_base::fill;

// A message "disk full" displays as "artifact store failed: disk full"; the Store variant of
// PipelineError shows exactly this text.
std::string StoreError::display() const { return fill("artifact store failed: {}", message); }

std::string StoreError::debug() const { return "StoreError(" + debug_text(message) + ")"; }

PipelineError PipelineError::spec(std::string text) {
  // Fields the variant does not use keep their defaults, which matters because the defaulted
  // operator== compares every field, unused ones included.
  PipelineError e;
  e.kind = Kind::Spec;
  e.text = std::move(text);
  return e;
}
PipelineError PipelineError::invalid_step_id(std::string name) {
  PipelineError e;
  // The name goes into `text`, not `step`; both render cases for this kind read `text`.
  e.kind = Kind::InvalidStepId;
  e.text = std::move(name);
  return e;
}
PipelineError PipelineError::duplicate_name(std::string name) {
  PipelineError e;
  e.kind = Kind::DuplicateName;
  e.text = std::move(name);
  return e;
}
PipelineError PipelineError::unknown_operation(std::string step, std::string op) {
  PipelineError e;
  e.kind = Kind::UnknownOperation;
  e.step = std::move(step);
  e.op = std::move(op);
  return e;
}
PipelineError PipelineError::invalid_params(std::string step, std::string message) {
  PipelineError e;
  e.kind = Kind::InvalidParams;
  e.step = std::move(step);
  e.message = std::move(message);
  return e;
}
PipelineError PipelineError::invalid_inputs(std::string step, std::string message) {
  PipelineError e;
  e.kind = Kind::InvalidInputs;
  e.step = std::move(step);
  e.message = std::move(message);
  return e;
}
PipelineError PipelineError::unknown_reference(std::string step, std::string reference) {
  PipelineError e;
  e.kind = Kind::UnknownReference;
  e.step = std::move(step);
  e.reference = std::move(reference);
  return e;
}
PipelineError PipelineError::kind_mismatch(std::string step, std::string port, std::string reference,
                                           std::vector<ArtifactKind> expected, ArtifactKind found) {
  PipelineError e;
  e.kind = Kind::KindMismatch;
  e.step = std::move(step);
  e.port = std::move(port);
  e.reference = std::move(reference);
  // The order of the accepted kinds is kept: `display` joins them with " or " and `debug` lists
  // them in the same order.
  e.expected_kinds = std::move(expected);
  e.found = found;
  return e;
}
PipelineError PipelineError::unused_transient(std::string step) {
  PipelineError e;
  e.kind = Kind::UnusedTransient;
  // The step id is stored in `text`, not `step`, so both render cases read `text` for this kind.
  e.text = std::move(step);
  return e;
}
PipelineError PipelineError::cycle(std::vector<std::string> ids) {
  PipelineError e;
  e.kind = Kind::Cycle;
  // The ids keep the caller's order; both renderings print the whole list as given.
  e.ids = std::move(ids);
  return e;
}
PipelineError PipelineError::missing_input(std::string name) {
  PipelineError e;
  e.kind = Kind::MissingInput;
  e.text = std::move(name);
  return e;
}
PipelineError PipelineError::input_kind(std::string name, ArtifactKind expected, ArtifactKind found) {
  PipelineError e;
  e.kind = Kind::InputKind;
  // The input's name goes into `text`; `expected` and `found` are the only other fields set.
  e.text = std::move(name);
  e.expected = expected;
  e.found = found;
  return e;
}
PipelineError PipelineError::unexpected_input(std::string name) {
  PipelineError e;
  e.kind = Kind::UnexpectedInput;
  e.text = std::move(name);
  return e;
}
PipelineError PipelineError::step_failed(std::string step, std::string message) {
  PipelineError e;
  e.kind = Kind::StepFailed;
  e.step = std::move(step);
  e.message = std::move(message);
  return e;
}
PipelineError PipelineError::store_failed(StoreError error) {
  PipelineError e;
  // Gives the same value as the implicit conversion from StoreError.
  e.kind = Kind::Store;
  e.store = std::move(error);
  return e;
}
PipelineError PipelineError::interrupted() {
  // Only `kind` is set; `display` still returns a sentence for it.
  PipelineError e;
  e.kind = Kind::Interrupted;
  return e;
}

namespace {
// Joins the `kind_name` of each kind: one kind gives just its name, two give "A or B" with " or ",
// and an empty list gives an empty string.
std::string kinds_joined(const std::vector<ArtifactKind>& kinds, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) out += separator;
    out += kind_name(kinds[i]);
  }
  return out;
}
}  // namespace

// Every enumerator returns inside the switch.
std::string PipelineError::display() const {
  switch (kind) {
    case Kind::Spec: return fill("cannot read pipeline spec: {}", text);
    case Kind::InvalidStepId:
      return fill("step id {:?} is invalid: ids must be non-empty and must not contain '.'", text);
    case Kind::DuplicateName: return fill("name {:?} is used more than once", text);
    case Kind::UnknownOperation: return fill("step {:?}: unknown operation {:?}", step, op);
    case Kind::InvalidParams:
    // InvalidParams and InvalidInputs share one message; only `debug` tells them apart.
    case Kind::InvalidInputs: return fill("step {:?}: {}", step, message);
    case Kind::UnknownReference: return fill("step {:?}: input {:?} refers to nothing", step, reference);
    case Kind::KindMismatch:
      // The expected side uses `kinds_joined`, so a port accepting two kinds reads "needs A or B".
      return fill("step {:?}: port {:?} needs {}, but {:?} gives {}", step, port,
                  kinds_joined(expected_kinds, " or "), reference, kind_name(found));
    case Kind::UnusedTransient:
      return fill("step {:?} has keep = false but no step uses its output, so it would be lost", text);
    case Kind::Cycle: return fill("steps depend on each other in a cycle: {:?}", ids);
    case Kind::MissingInput: return fill("pipeline input {:?} was not provided", text);
    case Kind::InputKind:
      return fill("pipeline input {:?} must be {}, got {}", text, kind_name(expected), kind_name(found));
    case Kind::UnexpectedInput: return fill("{:?} is not a declared pipeline input", text);
    case Kind::StepFailed: return fill("step {:?} failed: {}", step, message);
    // The store's own message is returned unwrapped, with no step or variant prefix.
    case Kind::Store: return store.display();
    case Kind::Interrupted: return "interrupted before it finished";
  }
  // Reached only for a `kind` outside the listed enumerators; yields an empty string.
  return {};
}

std::string PipelineError::debug() const {
  // Wraps an already rendered value as "Variant(value)"; callers apply `debug_text` or
  // `debug_list` first.
  auto one = [](std::string_view variant, const std::string& value) {
    return std::string(variant) + "(" + value + ")";
  };
  switch (kind) {
    case Kind::Spec: return one("Spec", debug_text(text));
    case Kind::InvalidStepId: return one("InvalidStepId", debug_text(text));
    case Kind::DuplicateName: return one("DuplicateName", debug_text(text));
    case Kind::UnknownOperation:
      return "UnknownOperation { step: " + debug_text(step) + ", op: " + debug_text(op) + " }";
    case Kind::InvalidParams:
      return "InvalidParams { step: " + debug_text(step) + ", message: " + debug_text(message) + " }";
    case Kind::InvalidInputs:
      return "InvalidInputs { step: " + debug_text(step) + ", message: " + debug_text(message) + " }";
    case Kind::UnknownReference:
      return "UnknownReference { step: " + debug_text(step) + ", reference: " + debug_text(reference) + " }";
    case Kind::KindMismatch: {
      // Built with `kind_variant_name` as "[A, B]", unlike `display`, which uses `kind_name`.
      std::string expected_list = "[";
      for (std::size_t i = 0; i < expected_kinds.size(); ++i) {
        if (i > 0) expected_list += ", ";
        expected_list += kind_variant_name(expected_kinds[i]);
      }
      expected_list += "]";
      return "KindMismatch { step: " + debug_text(step) + ", port: " + debug_text(port) +
             ", reference: " + debug_text(reference) + ", expected: " + expected_list +
             ", found: " + std::string(kind_variant_name(found)) + " }";
    }
    case Kind::UnusedTransient: return one("UnusedTransient", debug_text(text));
    case Kind::Cycle: return one("Cycle", debug_list(ids));
    case Kind::MissingInput: return one("MissingInput", debug_text(text));
    case Kind::InputKind:
      return "InputKind { name: " + debug_text(text) + ", expected: " + std::string(kind_variant_name(expected)) +
             ", found: " + std::string(kind_variant_name(found)) + " }";
    case Kind::UnexpectedInput: return one("UnexpectedInput", debug_text(text));
    case Kind::StepFailed:
      return "StepFailed { step: " + debug_text(step) + ", message: " + debug_text(message) + " }";
    // Nests the store's dump, giving Store(StoreError("...")).
    case Kind::Store: return one("Store", store.debug());
    case Kind::Interrupted: return "Interrupted";
  }
  // Reached only for a `kind` outside the listed enumerators.
  return {};
}

}  // namespace quorvane_pipeline
