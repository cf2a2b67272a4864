// `quorvane export`: the saved results of a results folder as one HDF5 file
// per recording, one folder per pipeline under the target folder.
#include <filesystem>
#include <vector>

#include "adapters/results/results_dir.hpp"
#include "application/cli/commands.hpp"
#include "application/cli/output.hpp"
#include "domain/base/format.hpp"

namespace quorvane_cli::commands {

quorvane_base::Status<CommandError> export_results(const std::string& results,
                                                   const std::optional<std::string>& pipeline, const std::string& to) {
  namespace fs = std::filesystem;
  // Checked before anything is opened, so a wrong path creates nothing.
  std::error_code ec;
  if (!fs::is_directory(fs::path(results) / "runs", ec)) {
    return quorvane_base::Err{CommandError(quorvane_base::fill("{} is not a results folder (no runs/)", results))};
  }
  auto folder = quorvane_results::ResultsDir::open(results);
  if (!folder.ok()) return quorvane_base::Err{CommandError::from(folder.error())};

  const std::vector<std::string> names =
      pipeline ? std::vector<std::string>{*pipeline} : folder.value().pipelines();
  for (const std::string& name : names) {
    const fs::path target = fs::path(to) / name;
    auto written = folder.value().export_hdf5(name, target);
    if (!written.ok()) return quorvane_base::Err{CommandError::from(written.error())};
    write_stdout(quorvane_base::fill("{}: {} files in {}\n", name, written.value().size(), target.string()));
  }
  return {};
}

}  // namespace quorvane_cli::commands
