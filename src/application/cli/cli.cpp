#include "application/cli/cli.hpp"

#include "application/cli/command.hpp"
#include "application/cli/commands.hpp"
#include "application/cli/output.hpp"
#include "domain/base/fault.hpp"
#include "domain/base/format.hpp"

namespace quorvane_cli {

namespace {

constexpr std::uint8_t kExitFailed = 1;

std::uint8_t failed(const CommandError& error) {
  write_stderr("error: " + error.chained() + "\n");
  return kExitFailed;
}

struct Dispatch {
  const quorvane_pipeline::batch::Watch& watch;

  std::uint8_t operator()(const cli::Run& r) const {
    auto code = commands::run(r.pipeline, r.dataset, r.out, r.shard, r.workers, watch);
    return code.ok() ? code.value() : failed(code.error());
  }
  std::uint8_t operator()(const cli::Inspect& i) const {
    auto status = commands::inspect(i.dataset, i.load);
    return status.ok() ? 0 : failed(status.error());
  }
  std::uint8_t operator()(const cli::Ops& o) const {
    commands::ops(o.json, o.markdown);
    return 0;
  }
  std::uint8_t operator()(const cli::Export& e) const {
    auto status = commands::export_results(e.results, e.pipeline, e.to);
    return status.ok() ? 0 : failed(status.error());
  }
};

}  // namespace

std::uint8_t refuse_argument(std::string_view arg, std::string_view what) {
  return failed(CommandError(quorvane_base::fill("the argument {:?} holds {}, which no command-line argument can", arg, what)));
}

std::uint8_t main(std::span<const std::string> args, const quorvane_pipeline::batch::Watch& watch) {
  // A process's arguments are C strings: the system would cut a value at its
  // first NUL (a results folder "res/o\0x" becomes res/o). Only a caller in
  // the same process can pass one; nothing is parsed or created for it.
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) return refuse_argument(arg, "a NUL character");
  }
  ParseOutcome outcome = parse_command_line(args);
  if (const auto* code = std::get_if<std::uint8_t>(&outcome)) return *code;
  // Memory that the data asks for and that is not there ends the command
  // like any other failure, with an error line; the steps that read files
  // say which one. Internal faults pass through.
  return quorvane_base::unless_out_of_memory([&] { return std::visit(Dispatch{watch}, std::get<cli::Command>(outcome)); },
                                             [](std::string words) { return failed(CommandError(std::move(words))); });
}

}  // namespace quorvane_cli
