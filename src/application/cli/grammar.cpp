// The grammar of the `quorvane` command, handed to CLI11, and the entry's
// handling of the parser's outcome. CLI11 is header-only: this is the one
// source file that includes it.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <sstream>

#include "application/cli/command.hpp"
#include "application/cli/output.hpp"
#include "domain/base/format.hpp"
#include "domain/base/version.hpp"

namespace quorvane_cli {

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

quorvane_base::Result<Shard, std::string> parse_shard(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return quorvane_base::Err{std::string("expected i/n, for example 2/8")};
  const auto i = parse_decimal_u64(text.substr(0, slash));
  if (!i) return quorvane_base::Err{std::string("i is not a number")};
  const auto n = parse_decimal_u64(text.substr(slash + 1));
  if (!n) return quorvane_base::Err{std::string("n is not a number")};
  if (*i < 1 || *i > *n) return quorvane_base::Err{quorvane_base::fill("need 1 <= i <= n, got {}/{}", *i, *n)};
  return Shard{*i, *n};
}

std::string CommandError::chained() const { return quorvane_base::join(messages_, ": "); }

namespace {

constexpr std::uint8_t kExitOk = 0;
constexpr std::uint8_t kExitUsage = 1;

// The raw texts of every value, as the parser leaves them.
struct Values {
  std::string run_pipeline, run_dataset, run_out, run_shard, run_workers = "0";
  std::string inspect_dataset;
  bool inspect_load = false;
  bool ops_json = false, ops_markdown = false;
  std::string export_results, export_pipeline, export_to;
  std::string help_topic;
};

CLI::Validator non_empty_path() {
  return CLI::Validator(
      [](std::string& value) { return value.empty() ? std::string("a path must not be empty") : std::string(); }, "",
      "PATH");
}

CLI::Validator decimal_count() {
  return CLI::Validator(
      [](std::string& value) {
        return parse_decimal_u64(value) ? std::string()
                                         : quorvane_base::fill(
                                               "{:?} is not a decimal number from 0 to 18446744073709551615", value);
      },
      "", "UINT");
}

CLI::Validator shard_value() {
  return CLI::Validator(
      [](std::string& value) {
        auto shard = parse_shard(value);
        return shard.ok() ? std::string() : shard.error();
      },
      "", "SHARD");
}

// CLI11's help, except where an option excludes others: CLI11 writes
// "Excludes: --markdown" beside the option's name, where it runs into the
// help text and the next option's name. Here the note is a line of its own
// under the help text, which stays as it is.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* opt) const override {
    std::string opts = CLI::Formatter::make_option_opts(opt);
    const std::string note = " " + excludes_note(opt);
    if (!opt->get_excludes().empty() && opts.size() >= note.size() &&
        opts.compare(opts.size() - note.size(), note.size(), note) == 0)
      opts.erase(opts.size() - note.size());
    return opts;
  }
  std::string make_option_desc(const CLI::Option* opt) const override {
    std::string desc = CLI::Formatter::make_option_desc(opt);
    if (!opt->get_excludes().empty()) desc += "\n" + excludes_note(opt);
    return desc;
  }

 private:
  // The note as CLI11 words it: "Excludes:" and the excluded options' names.
  std::string excludes_note(const CLI::Option* opt) const {
    std::string note = get_label("Excludes") + ":";
    for (const CLI::Option* other : opt->get_excludes()) note += " " + other->get_name();
    return note;
  }
};

// The definition of the command, built afresh for every call.
void define(CLI::App& app, Values& v) {
  app.formatter(std::make_shared<HelpFormatter>());
  app.description("Data-adaptive signal decomposition pipelines");
  app.set_version_flag("-V,--version", std::string("quorvane ") + quorvane_base::kVersion, "Print version");
  app.require_subcommand(1);

  CLI::App* run = app.add_subcommand("run", "Run a pipeline over every recording of a dataset");
  run->add_option("pipeline", v.run_pipeline, "Pipeline spec (TOML)")
      ->required()
      ->type_name("PIPELINE")
      ->check(non_empty_path());
  run->add_option("--dataset", v.run_dataset, "Dataset spec (TOML) describing where recordings are")
      ->required()
      ->type_name("DATASET")
      ->check(non_empty_path());
  run->add_option("--out", v.run_out, "Results folder. Unchanged steps from earlier runs are reused")
      ->required()
      ->type_name("OUT")
      ->check(non_empty_path());
  run->add_option("--shard", v.run_shard,
                  "Run only part of the recordings, as `i/n` (1-based), for example one Slurm array task")
      ->type_name("SHARD")
      ->check(shard_value());
  run->add_option("--workers", v.run_workers, "Recordings processed at once. 0 uses all cores")
      ->type_name("WORKERS")
      ->default_str("0")
      ->check(decimal_count());

  CLI::App* inspect = app.add_subcommand("inspect", "List the recordings a dataset spec finds");
  inspect->add_option("dataset", v.inspect_dataset)->required()->type_name("DATASET")->check(non_empty_path());
  inspect->add_flag("--load", v.inspect_load, "Also load the first recording and show its shape and sampling rate");

  CLI::App* ops = app.add_subcommand("ops", "List available operations with their inputs, outputs and summaries");
  CLI::Option* json = ops->add_flag(
      "--json", v.ops_json, "Print every operation with its parameter JSON Schema, for tools and agents");
  CLI::Option* markdown =
      ops->add_flag("--markdown", v.ops_markdown, "Print the reference page (docs/reference/operations.md)");
  json->excludes(markdown);

  CLI::App* exporting = app.add_subcommand("export", "Write saved results as one HDF5 file per recording");
  exporting->add_option("results", v.export_results, "Results folder written by `quorvane run`")
      ->required()
      ->type_name("RESULTS")
      ->check(non_empty_path());
  exporting->add_option("--pipeline", v.export_pipeline, "Pipeline name. Defaults to every pipeline in the folder")
      ->type_name("PIPELINE");
  exporting->add_option("--to", v.export_to, "Target folder")->required()->type_name("TO")->check(non_empty_path());

  CLI::App* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("subcommand", v.help_topic, "The subcommand whose help to show")->type_name("SUBCOMMAND");
}

std::uint8_t usage_error(const std::string& message) {
  const std::string lines[] = {message, "Run with --help for more information."};
  write_stderr_lines(lines);
  return kExitUsage;
}

// Lets CLI11 print a help or version outcome into a string and writes it to
// the process's standard output. A parse error is written as a usage error:
// CLI11's message may quote an argument, which is shown in printable form.
std::uint8_t report(const CLI::App& app, const CLI::Error& e) {
  std::ostringstream out;
  std::ostringstream err;
  const int code = app.exit(e, out, err);
  write_stdout_verbatim(out.str());
  if (code == static_cast<int>(CLI::ExitCodes::Success)) return kExitOk;
  if (err.str().empty()) return kExitUsage;
  return usage_error(e.what());
}

std::string program_name(std::span<const std::string> args) {
  if (args.empty()) return "quorvane";
  std::string name = std::filesystem::path(args.front()).filename().string();
  // The name shows in the help text, which is written as it is.
  return printable_line(name.empty() ? args.front() : name);
}

// The `help` subcommand: the help of the whole command, or of one
// subcommand, from a definition that no parse has touched (a parsed
// definition would show the help of its selected subcommand). A
// subcommand's usage line names the command before it ("quorvane run"), as
// `run --help` does.
std::uint8_t show_help(const std::string& name, const std::string& topic) {
  Values v;
  CLI::App app;
  app.name(name);
  define(app, v);
  if (topic.empty()) {
    write_stdout_verbatim(app.help());
    return kExitOk;
  }
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == topic) {
      write_stdout_verbatim(sub->help(name));
      return kExitOk;
    }
  }
  return usage_error(quorvane_base::fill("the subcommand '{}' wasn't recognized", topic));
}

cli::Command to_command(const CLI::App& app, const Values& v) {
  if (app.got_subcommand("run")) {
    cli::Run run{v.run_pipeline, v.run_dataset, v.run_out, std::nullopt, 0};
    if (app.get_subcommand("run")->count("--shard") > 0) run.shard = parse_shard(v.run_shard).value();
    run.workers = parse_decimal_u64(v.run_workers).value();
    return run;
  }
  if (app.got_subcommand("ops")) return cli::Ops{v.ops_json, v.ops_markdown};
  if (app.got_subcommand("export")) {
    cli::Export exporting{v.export_results, std::nullopt, v.export_to};
    if (app.get_subcommand("export")->count("--pipeline") > 0) exporting.pipeline = v.export_pipeline;
    return exporting;
  }
  return cli::Inspect{v.inspect_dataset, v.inspect_load};
}

}  // namespace

ParseOutcome parse_command_line(std::span<const std::string> args) {
  Values v;
  CLI::App app;
  app.name(program_name(args));
  define(app, v);

  if (args.size() <= 1) {
    // Nothing after the program name: the help, as an error.
    write_stderr_verbatim(app.help());
    return kExitUsage;
  }

  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // CLI11 takes an unknown first word for a stray positional and reports
    // the missing subcommand; name the word instead.
    const std::string& first = args[1];
    const auto subcommands = app.get_subcommands([&](const CLI::App* sub) { return sub->get_name() == first; });
    if (!first.empty() && first.front() != '-' && subcommands.empty())
      return usage_error(quorvane_base::fill("the subcommand '{}' wasn't recognized", first));
    // Without a subcommand CLI11 reports the missing one before the words it
    // did not know; an unknown option there is named instead.
    if (app.get_subcommands().empty()) {
      const std::vector<std::string> unknown = app.remaining();
      if (!unknown.empty() && unknown.front().size() > 1 && unknown.front().front() == '-')
        return usage_error(quorvane_base::fill("the option '{}' wasn't recognized", unknown.front()));
    }
    return report(app, e);
  }

  if (app.got_subcommand("help")) return show_help(app.get_name(), v.help_topic);
  return to_command(app, v);
}

}  // namespace quorvane_cli
