/*
 * Each kind of results-folder failure is turned into one line of text, and the Io kind is built
 * from a path with either a ready message or an operating-system error code.
 */
#include "adapters/results/error.hpp"

#include "adapters/files/files.hpp"
#include "domain/base/format.hpp"

namespace quorvane_results {

using quorvane_base::fill;

namespace {
// Gathers the call operators of several lambdas into one visitor, so std::visit calls the lambda
// whose parameter matches the alternative held; the deduction guide below lets it be built from
// the lambdas without naming their types.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

std::string ResultsError::display() const {
  // Each alternative has its own lambda. Store and Pipeline defer to the wrapped error's display,
  // so their text is whatever those types produce.
  return std::visit(
      Overloaded{
          [](const Io& e) { return fill("{}: {}", e.path, e.message); },
          [](const Store& e) { return e.error.display(); },
          [](const Pipeline& e) { return e.error.display(); },
          [](const InputMismatch& e) {
            return fill("pipeline inputs {:?} are not all among the inputs the data provides {:?}", e.pipeline,
                        e.source_inputs);
          },
          [](const MissingRun& e) { return fill("no run for recording {:?} of pipeline {:?}", e.recording, e.pipeline); },
          [](const NotStored& e) {
            return fill("step {:?} has keep = false, so its output {:?} was not stored", e.step, e.reference);
          },
          [](const MissingOutput& e) { return fill("no output {:?}; outputs are {:?}", e.reference, e.available); },
      },
      value);
}

ResultsError io(const std::filesystem::path& path, std::string message) {
  return ResultsError{ResultsError::Io{quorvane_files::path_text(path), std::move(message)}};
}

// Only the error code's message() text is kept; the numeric code itself is not stored.
ResultsError io(const std::filesystem::path& path, const std::error_code& error) { return io(path, error.message()); }

}  // namespace quorvane_results
