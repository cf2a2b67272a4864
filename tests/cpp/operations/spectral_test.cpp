// The spectral and connectivity operations (stft, cwt, spectrum, hilbert,
// hilbert_spectrum, functional_connectivity): descriptors, canonical
// parameters, schemas, run-time texts and what their runs return.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "application/operations/registry.hpp"
#include "application/pipeline/artifact.hpp"
#include "application/pipeline/json_text.hpp"
#include "domain/connectivity/connectivity.hpp"
#include "domain/decomposition/instantaneous.hpp"
#include "domain/epochs/epochs.hpp"
#include "domain/spectral/map.hpp"

#include "fixtures.hpp"
#include "resolved.hpp"

namespace {

using quorvane_pipeline::Artifact;
using quorvane_pipeline::ArtifactKind;
using quorvane_pipeline::ArtifactMap;
using quorvane_pipeline::Json;
using quorvane_pipeline::to_compact_json;
using quorvane_test::ops::resolved;
using quorvane_test::ops::bind;

// Casts an index to double so the sine and cosine arguments in the builders below are formed in
// floating point, not in size_t.
double D(std::size_t v) { return static_cast<double>(v); }

// Builds a channels×n series sampled at `fs`, labelled "ch0", "ch1", …, where sample (c, t) is
// sin(0.4·t·(c+1)) + 0.1·(t mod 5). For example, (0, 7) gives sin(2.8) + 0.2. Each channel
// therefore has its own frequency plus a small saw-tooth, so no two rows are identical.
quorvane_signals::MultichannelSeries series(std::size_t channels, std::size_t n, double fs) {
  quorvane_base::Matrix m({channels, n});
  std::vector<std::string> labels;
  for (std::size_t c = 0; c < channels; ++c) {
    labels.push_back("ch" + std::to_string(c));
    for (std::size_t t = 0; t < n; ++t) m(c, t) = std::sin(0.4 * D(t) * D(c + 1)) + 0.1 * D(t % 5);
  }
  return quorvane_signals::MultichannelSeries::create(std::move(m), labels, fs).value();
}

// Builds a modes×channels×n decomposition with mode k, channel c, sample t equal to
// cos(0.05·(k+1)·t + c) and centre frequencies 1, 2, …, modes. The 10.0 passed to create is the 10
// Hz sampling rate that the Runs test later reads back from the Hilbert spectrum.
quorvane_decomposition::Decomposition decomposition(std::size_t modes, std::size_t channels, std::size_t n) {
  quorvane_base::Array3 a({modes, channels, n});
  std::vector<std::string> labels;
  for (std::size_t c = 0; c < channels; ++c) labels.push_back("ch" + std::to_string(c));
  for (std::size_t k = 0; k < modes; ++k)
    for (std::size_t c = 0; c < channels; ++c)
      for (std::size_t t = 0; t < n; ++t) a(k, c, t) = std::cos(0.05 * D((k + 1) * t) + D(c));
  std::vector<double> centres(modes);
  for (std::size_t k = 0; k < modes; ++k) centres[k] = D(k + 1);
  return quorvane_decomposition::Decomposition::create(std::move(a), centres, labels, false, 10.0).value();
}

// Checks each spectral operation's descriptor against the table: its name, version 0.2.0, exactly
// one input with its accepted kinds, exactly one output with its artifact kind, and its summary
// text.
TEST(SpectralOperations, Descriptors) {
  auto registry = quorvane_operations::builtin_registry();
  struct Case {
    const char* op;
    const char* input;
    std::vector<ArtifactKind> kinds;
    const char* output;
    ArtifactKind out;
    const char* summary;
  };
  const Case cases[] = {
      {"stft", "signal", {ArtifactKind::Series}, "power", ArtifactKind::TimeFrequency,
       "Short-time Fourier transform power with a periodic Hann window."},
      {"cwt", "signal", {ArtifactKind::Series}, "power", ArtifactKind::TimeFrequency,
       "Morlet continuous wavelet transform power on log-spaced frequencies, with a cone of influence "
       "(docs/time-frequency.md)."},
      {"spectrum", "signal", {ArtifactKind::Series}, "power", ArtifactKind::TimeFrequency,
       "Power spectral density per channel as one frame: a periodogram, or Welch's method with segments."},
      {"hilbert", "modes", {ArtifactKind::Decomposition}, "attributes", ArtifactKind::Instantaneous,
       "Instantaneous amplitude and frequency of every mode from its analytic signal (docs/time-frequency.md)."},
      {"hilbert_spectrum", "attributes", {ArtifactKind::Instantaneous}, "power", ArtifactKind::TimeFrequency,
       "Hilbert spectrum: instantaneous amplitude or power of the modes binned on a frequency grid over time "
       "(docs/time-frequency.md)."},
      {"functional_connectivity", "data",
       {ArtifactKind::Series, ArtifactKind::Decomposition, ArtifactKind::Epochs}, "matrices",
       ArtifactKind::FunctionalConnectivity,
       "Functional connectivity per component (and per epoch): Pearson correlation or phase locking value "
       "(docs/connectivity.md)."},
  };
  // ASSERT_TRUE stops this test at the first operation the registry lacks, so the descriptor calls
  // below never run on a null result.
  for (const Case& c : cases) {
    auto op = registry.get(c.op);
    ASSERT_TRUE(op) << c.op;
    auto d = op->descriptor();
    EXPECT_EQ(d.name, c.op);
    EXPECT_EQ(d.version, "0.2.0");
    ASSERT_EQ(d.inputs.size(), 1u);
    EXPECT_EQ(d.inputs[0].name, c.input);
    // The kinds range is copied into a std::vector through its iterators, so it can be compared
    // with the table whatever container the descriptor uses. The order of kinds matters in this
    // comparison.
    EXPECT_EQ(std::vector(d.inputs[0].kinds.begin(), d.inputs[0].kinds.end()), c.kinds);
    ASSERT_EQ(d.outputs.size(), 1u);
    EXPECT_EQ(d.outputs[0].name, c.output);
    // The output kind is asked for with an empty second argument. Each table row therefore pins
    // the kind these operations report when they are given no further context.
    EXPECT_EQ(op->output_kind(d.outputs[0], {}), c.out);
    EXPECT_EQ(op->summary(), c.summary);
  }
}

// Feeds raw parameters through `resolved` and compares the text. Resolution reorders keys into the
// declared order, writes integers as doubles (1 → 1.0), fills defaults (omega0 6.0, rectify
// false), drops null optionals, and checks fields in a fixed order: window_len before hop, and the
// n_bins size before the frequency range.
TEST(SpectralOperations, CanonicalParametersAndPlanningRefusals) {
  struct Case {
    const char* op;
    const char* params;
    const char* result;  // canonical JSON or "error: ..."
  };
  // Some rows are accepted at planning and only refused at run time, such as spectrum with
  // segment_s 0. hilbert_spectrum accepts f_min of 0 or below on its linear scale but not on its
  // log scale. Its refusal of an empty range leaves out the "f_min > 0" clause.
  const Case cases[] = {
      {"stft", R"({"hop":4,"window_len":16})", R"({"window_len":16,"hop":4})"},
      {"stft", R"({"window_len":1,"hop":4})", "error: invalid parameter `window_len`: must be at least 2"},
      {"stft", R"({"window_len":0,"hop":0})", "error: invalid parameter `window_len`: must be at least 2"},
      {"stft", R"({"window_len":8,"hop":0})", "error: invalid parameter `hop`: must be at least 1"},
      {"stft", R"({"window_len":8})", "error: missing field `hop`"},
      {"stft", R"({"window_len":-8,"hop":1})", "error: invalid value: integer `-8`, expected u64"},
      {"cwt", R"({"f_min":1,"f_max":40,"n_bins":8})",
       R"({"f_min":1.0,"f_max":40.0,"n_bins":8,"omega0":6.0,"rectify":false})"},
      {"cwt", R"({"f_min":1,"f_max":4,"n_bins":0,"omega0":1})", "error: invalid parameter `n_bins`: must be at least 1"},
      {"cwt", R"({"f_min":0,"f_max":10,"n_bins":3})",
       "error: invalid parameter `frequency range`: need finite f_min < f_max and f_min > 0, got [0, 10]"},
      {"cwt", R"({"f_min":5,"f_max":5,"n_bins":3})",
       "error: invalid parameter `frequency range`: need finite f_min < f_max and f_min > 0, got [5, 5]"},
      {"cwt", R"({"f_min":1,"f_max":10,"n_bins":3,"omega0":4.9})",
       "error: invalid parameter `omega0`: must be finite and >= 5 for the Morlet to be admissible in practice"},
      {"cwt", R"({"f_min":1,"f_max":10,"n_bins":3,"omega0":5})",
       R"({"f_min":1.0,"f_max":10.0,"n_bins":3,"omega0":5.0,"rectify":false})"},
      {"cwt", R"({"f_min":null,"f_max":10,"n_bins":3})", "error: invalid type: null, expected f64"},
      // a grid that cannot be held is refused before it is built, whatever else is wrong
      {"cwt", R"({"f_min":1,"f_max":4,"n_bins":1000000000000})",
       "error: invalid parameter `n_bins`: 1000000000000 bins do not fit in memory"},
      {"cwt", R"({"f_min":5,"f_max":1,"n_bins":18446744073709551615})",
       "error: invalid parameter `n_bins`: 18446744073709551615 bins do not fit in memory"},
      {"spectrum", "{}", R"({"window":"boxcar","detrend":"constant"})"},
      {"spectrum", R"({"segment_s":null,"overlap_s":null})", R"({"window":"boxcar","detrend":"constant"})"},
      {"spectrum", R"({"detrend":"linear","window":"hann","overlap_s":0.5,"segment_s":2})",
       R"({"segment_s":2.0,"overlap_s":0.5,"window":"hann","detrend":"linear"})"},
      {"spectrum", R"({"segment_s":0})", R"({"segment_s":0.0,"window":"boxcar","detrend":"constant"})"},
      {"spectrum", R"({"segment_s":-1,"overlap_s":-1})", "error: `segment_s` must be finite and non-negative"},
      {"spectrum", R"({"overlap_s":-1})", "error: `overlap_s` must be finite and non-negative"},
      {"spectrum", R"({"overlap_s":0})", "error: `overlap_s` needs `segment_s`"},
      {"spectrum", R"({"window":"Hann"})", "error: unknown variant `Hann`, expected `boxcar` or `hann`"},
      {"hilbert", "{}", R"({"padding":"mirror"})"},
      {"hilbert", R"({"padding":"none"})", R"({"padding":"none"})"},
      {"hilbert", R"({"padding":"reflect"})", "error: unknown variant `reflect`, expected `mirror` or `none`"},
      {"hilbert", R"({"padding":null})", "error: invalid type: null, expected string or map"},
      {"hilbert", R"({"pad":"none"})", "error: unknown field `pad`, expected `padding`"},
      {"hilbert_spectrum", R"({"f_min":1,"f_max":40,"n_bins":39})",
       R"({"f_min":1.0,"f_max":40.0,"n_bins":39,"scale":"linear","weight":"power"})"},
      {"hilbert_spectrum", R"({"f_min":0,"f_max":10,"n_bins":2})",
       R"({"f_min":0.0,"f_max":10.0,"n_bins":2,"scale":"linear","weight":"power"})"},
      {"hilbert_spectrum", R"({"f_min":-2,"f_max":10,"n_bins":2})",
       R"({"f_min":-2.0,"f_max":10.0,"n_bins":2,"scale":"linear","weight":"power"})"},
      {"hilbert_spectrum", R"({"f_min":0,"f_max":10,"n_bins":2,"scale":"log"})",
       "error: invalid parameter `frequency range`: need finite f_min < f_max and f_min > 0, got [0, 10]"},
      {"hilbert_spectrum", R"({"f_min":5,"f_max":5,"n_bins":2})",
       "error: invalid parameter `frequency range`: need finite f_min < f_max, got [5, 5]"},
      {"hilbert_spectrum", R"({"f_min":5,"f_max":1,"n_bins":0})", "error: invalid parameter `n_bins`: must be at least 1"},
      {"hilbert_spectrum", R"({})", "error: missing field `f_min`"},
      {"hilbert_spectrum", R"({"f_min":1,"f_max":4,"n_bins":1000000000000,"scale":"log"})",
       "error: invalid parameter `n_bins`: 1000000000000 bins do not fit in memory"},
      {"hilbert_spectrum", R"({"f_min":0,"f_max":4,"n_bins":2305843009213693951})",
       "error: invalid parameter `n_bins`: 2305843009213693951 bins do not fit in memory"},
      {"functional_connectivity", R"({"measure":"pearson"})", R"({"measure":"pearson","fisher_z":false})"},
      {"functional_connectivity", R"({"fisher_z":true,"measure":"pearson"})", R"({"measure":"pearson","fisher_z":true})"},
      {"functional_connectivity", R"({"measure":"plv","fisher_z":false})", R"({"measure":"plv","fisher_z":false})"},
      {"functional_connectivity", R"({"measure":"plv","fisher_z":true})", "error: fisher_z applies to pearson only"},
      {"functional_connectivity", R"({"fisher_z":true})", "error: missing field `measure`"},
      {"functional_connectivity", R"({"measure":"pearson_fisher_z"})",
       "error: unknown variant `pearson_fisher_z`, expected `pearson` or `plv`"},
      {"functional_connectivity", R"({"measure":"plv","x":1})",
       "error: unknown field `x`, expected `measure` or `fisher_z`"},
  };
  // The op and the raw params are streamed into the failure message, so a mismatch names the exact
  // row.
  for (const Case& c : cases) EXPECT_EQ(resolved(c.op, c.params), c.result) << c.op << " " << c.params;
  // canonical parameters are a fixed point
  for (const Case& c : cases) {
    // Refusals are not parameter objects, so only accepted rows take part in the fixed-point
    // check.
    if (std::string_view(c.result).starts_with("error")) continue;
    // Resolving a canonical form again must give the same text back; otherwise a second planning
    // pass could change a step's stored parameters.
    EXPECT_EQ(resolved(c.op, c.result), c.result) << c.op;
  }
}

// Compares each operation's JSON Schema with an expected one assembled from shared fragments. Both
// sides pass through Json::parse and to_compact_json, so spacing in the literals does not matter.
TEST(SpectralOperations, Schemas) {
  auto registry = quorvane_operations::builtin_registry();
  // Every schema ends its top-level properties with this dialect pair, placed after "title".
  const std::string dialect = R"("$schema":"https://json-schema.org/draft/2020-12/schema")";
  // The fragment shared by every unsigned integer field (window_len, hop, n_bins), with a lower
  // bound of 0.
  const std::string uint = R"("type":"integer","format":"uint","minimum":0)";
  const std::string number = R"("type":"number","format":"double")";
  struct Case {
    const char* op;
    std::string schema;
  };
  const Case cases[] = {
      {"stft", R"({"type":"object","additionalProperties":false,"properties":{"window_len":{)" + uint +
                   R"(,"description":"Window length in samples (periodic Hann)."},"hop":{)" + uint +
                   R"(,"description":"Step between frames in samples."}},"required":["window_len","hop"],"title":"Params",)" +
                   dialect + "}"},
      {"cwt", R"({"type":"object","additionalProperties":false,"properties":{"f_min":{)" + number +
                  R"(,"description":"Lowest frequency in Hz, above 0. The transform analyses the geometric centres of log-spaced bins."},"f_max":{)" +
                  number + R"(,"description":"Highest frequency in Hz, at most Nyquist."},"n_bins":{)" + uint +
                  R"(,"description":"Number of log-spaced frequencies."},"omega0":{)" + number +
                  R"(,"description":"Morlet wavenumber (6 by default).","default":6.0},"rectify":{"type":"boolean","description":"Divide power by scale (off by default).","default":false}},"required":["f_min","f_max","n_bins"],"title":"Params",)" +
                  dialect + "}"},
      {"spectrum",
       R"({"type":"object","additionalProperties":false,"properties":{"segment_s":{"type":["number","null"],"format":"double","description":"Welch segment length in seconds; the whole run when absent."},"overlap_s":{"type":["number","null"],"format":"double","description":"Overlap between segments in seconds; half a segment when absent."},"window":{"$ref":"#/$defs/WindowName","description":"`boxcar` or `hann` (periodic).","default":"boxcar"},"detrend":{"$ref":"#/$defs/DetrendName","description":"Per segment: `none`, `constant` (mean) or `linear`.","default":"constant"}},"description":"Defaults are the whole run, boxcar window, mean removed.","title":"Params",)" +
           dialect +
           R"(,"$defs":{"WindowName":{"type":"string","enum":["boxcar","hann"]},"DetrendName":{"type":"string","enum":["none","constant","linear"]}}})"},
      {"hilbert",
       R"({"type":"object","additionalProperties":false,"properties":{"padding":{"$ref":"#/$defs/PaddingName","description":"Extend the signal before the FFT (`mirror`); `none` uses the samples as they are.","default":"mirror"}},"title":"HilbertParams",)" +
           dialect + R"(,"$defs":{"PaddingName":{"type":"string","enum":["mirror","none"]}}})"},
      {"hilbert_spectrum",
       R"({"type":"object","additionalProperties":false,"properties":{"f_min":{)" + number +
           R"(,"description":"Lowest edge of the frequency grid in Hz (above 0 for a log grid)."},"f_max":{)" + number +
           R"(,"description":"Highest edge of the frequency grid in Hz."},"n_bins":{)" + uint +
           R"(,"description":"Number of bins, each [low, high)."},"scale":{"$ref":"#/$defs/ScaleName","description":"`linear` or `log` bins (log bins report geometric centres).","default":"linear"},"weight":{"$ref":"#/$defs/WeightName","description":"`power` (amplitude²) or `amplitude`.","default":"power"}},"required":["f_min","f_max","n_bins"],"title":"SpectrumParams",)" +
           dialect +
           R"(,"$defs":{"ScaleName":{"type":"string","enum":["linear","log"]},"WeightName":{"type":"string","enum":["power","amplitude"]}}})"},
      {"functional_connectivity",
       R"({"type":"object","additionalProperties":false,"properties":{"measure":{"$ref":"#/$defs/Kind","description":"`pearson` (correlation) or `plv` (phase locking value)."},"fisher_z":{"type":"boolean","description":"Return atanh(r) (pearson only); the diagonal becomes NaN.","default":false}},"required":["measure"],"title":"Params",)" +
           dialect + R"(,"$defs":{"Kind":{"type":"string","enum":["pearson","plv"]}}})"},
  };
  for (const Case& c : cases) {
    Json expected = Json::parse(c.schema);
    // The result of registry.get is dereferenced directly; these operations exist, as the
    // Descriptors test asserts.
    Json got = registry.get(c.op)->params_schema();
    EXPECT_EQ(to_compact_json(got), to_compact_json(expected)) << c.op;
  }
}

// Runs each operation on unresolved parameters with wrong, missing or too-small inputs, and
// expects the exact refusal text. Refusals raised at planning (stft window_len 1, plv with
// fisher_z) appear here word for word, so run resolves its parameters itself.
TEST(SpectralOperations, RunTimeTexts) {
  auto registry = quorvane_operations::builtin_registry();
  // One channel of 200 samples at 20 Hz: the Nyquist limit is 10 Hz and the run lasts 10 s.
  auto short_series = bind("signal", Artifact::make(series(1, 200, 20.0)));
  auto d = decomposition(2, 3, 64);
  // The decomposition is bound under names whose operations want something else, to provoke "must
  // be a …" refusals.
  auto as_signal = bind("signal", Artifact::make(d));
  // A series bound as "modes", where hilbert needs a decomposition.
  auto as_modes = bind("modes", Artifact::make(series(2, 10, 1.0)));
  auto as_attributes = bind("attributes", Artifact::make(d));
  // A 1×1×2 zero map with one frequency, two times and one label. It is only used to show that
  // functional_connectivity refuses time-frequency data.
  quorvane_base::Array3 power({1, 1, 2});
  auto map = quorvane_spectral::TimeFrequencyMap::create(power, {1.0}, {0.0, 1.0}, {"a"}).value();
  auto as_data = bind("data", Artifact::make(map));
  // An empty input map, for the "missing" refusals.
  const ArtifactMap none;
  struct Case {
    const char* op;
    const char* params;
    const ArtifactMap* inputs;
    const char* message;
  };
  // The order of checks differs by operation. cwt and hilbert_spectrum report a missing input even
  // when their frequency range is bad, while stft and functional_connectivity report their
  // parameter refusal without any input. In the cwt 12.5 Hz row, a single log bin over [6.25, 25]
  // is analysed at its geometric centre √(6.25·25) = 12.5 Hz, which is above the 10 Hz Nyquist
  // limit.
  const Case cases[] = {
      {"stft", R"({"window_len":256,"hop":1})", &short_series, "signal too short: stft needs at least 256 samples, got 200"},
      {"stft", R"({"window_len":8,"hop":1})", &none, "input \"signal\" missing"},
      {"stft", R"({"window_len":8,"hop":1})", &as_signal, "input \"signal\" must be a series"},
      {"stft", R"({"window_len":1,"hop":1})", &none, "invalid parameter `window_len`: must be at least 2"},
      {"cwt", R"({"f_min":6.25,"f_max":25,"n_bins":1})", &short_series,
       "invalid parameter `frequencies`: 12.5 Hz is outside (0, 10] Hz"},
      // the input is looked at before the parameters are built
      {"cwt", R"({"f_min":0,"f_max":25,"n_bins":1})", &none, "input \"signal\" missing"},
      {"cwt", R"({"f_min":1,"f_max":2,"n_bins":1})", &as_signal, "input \"signal\" must be a series"},
      {"spectrum", R"({"segment_s":0})", &short_series, "invalid parameter `segment_len`: must be at least 2 samples"},
      {"spectrum", R"({"segment_s":0.07})", &short_series,
       "invalid parameter `segment_len`: must be at least 2 samples"},  // 1.4 samples
      {"spectrum", R"({"segment_s":15})", &short_series, "signal too short: spectrum needs at least 300 samples, got 200"},
      {"spectrum", R"({"segment_s":1,"overlap_s":1})", &short_series,
       "invalid parameter `overlap`: must be shorter than a segment"},
      {"spectrum", "{}", &as_signal, "input \"signal\" must be a series"},
      {"hilbert", "{}", &none, "input \"modes\" missing"},
      {"hilbert", "{}", &as_modes, "input \"modes\" must be a decomposition"},
      {"hilbert_spectrum", R"({"f_min":1,"f_max":5,"n_bins":1})", &as_attributes,
       "input \"attributes\" must be instantaneous attributes"},
      {"hilbert_spectrum", R"({"f_min":5,"f_max":1,"n_bins":1})", &none, "input \"attributes\" missing"},
      {"functional_connectivity", R"({"measure":"plv","fisher_z":true})", &none, "fisher_z applies to pearson only"},
      {"functional_connectivity", R"({"measure":"plv"})", &none, "input \"data\" missing"},
      {"functional_connectivity", R"({"measure":"plv"})", &as_data, "input \"data\" cannot be a time_frequency"},
  };
  // The unresolved params go straight into run, and the error text must match exactly.
  for (const Case& c : cases) {
    auto r = registry.get(c.op)->run(Json::parse(c.params), *c.inputs);
    // ASSERT_FALSE keeps r.error() from being read off a successful result.
    ASSERT_FALSE(r.ok()) << c.op << " " << c.params;
    EXPECT_EQ(r.error(), c.message) << c.op;
  }
}

// Runs `body` in a child process whose address space leaves `spare` bytes
// beside what is mapped at the start, and returns the child's exit code
// (what `body` returns, or 100 when the child's peak resident memory grew
// past `peak_growth` bytes).
template <class F>
int in_capped_child(std::size_t spare, std::size_t peak_growth, F body) {
  // Reads a "Key:  N kB" line from /proc/self/status and returns N·1024 bytes. atol skips the
  // spaces after the key, and the last matching line wins.
  const auto status_kib = [](const char* key) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, key, std::strlen(key)) == 0) kib = std::atol(line + std::strlen(key));
    }
    if (f != nullptr) std::fclose(f);
    return static_cast<std::size_t>(kib) * 1024;
  };
  // fork copies the parent, so the limit set below binds only the child and cannot starve the test
  // runner.
  const pid_t child = fork();
  if (child == 0) {
    // Resident memory at the start is the baseline for the peak-growth check after body returns.
    const std::size_t start = status_kib("VmRSS:");
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    // Only the soft limit is lowered, to the current virtual size plus `spare`, and the hard limit
    // from getrlimit is kept. Any mapping past that fails inside body, which surfaces in C++ as
    // std::bad_alloc from operator new.
    limit.rlim_cur = static_cast<rlim_t>(status_kib("VmSize:") + spare);
    // Exit code 101 marks a child that could not cap itself, so body never ran unbounded.
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(101);
    const int code = body();
    // A body that passed still fails with code 100 if its resident high-water mark (VmHWM) rose
    // more than `peak_growth` above the start. _exit leaves without running exit handlers or
    // flushing stdio buffers copied from the parent, so the child does not repeat the parent's
    // output.
    _exit(code == 0 && status_kib("VmHWM:") > start + peak_growth ? 100 : code);
  }
  int status = 0;
  // -1 covers a failed fork, a failed wait, and a child that ended by a signal rather than by
  // exiting.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Steps whose grid can be held but whose frequencies lie above fs/2, or
// whose map cannot be held, fail without building the grid, in a process
// with 3 GiB of address space to spare: room for the 2 GiB of edges of 2^28
// bins, but not for them and their centres as well, let alone the map. The
// centres named are those numpy gives: √(2·2·1.5^(2^−28)) for the lowest, and
// for f_max 400 the first of √(e_i·e_(i+1)), e_i = 400^(i/2^28), above 50.
TEST(SpectralOperations, LargeGridsFailBeforeTheyAreBuilt) {
  // 2^28 = 268435456 bins are used throughout: small enough to pass the planning size check, but
  // too large to build in full under the cap.
  auto registry = quorvane_operations::builtin_registry();
  // At 0.5 Hz the Nyquist limit is 0.25 Hz, so any cwt grid starting at 2 Hz is out of range at
  // its first centre.
  auto slow = bind("signal", Artifact::make(series(3, 200, 0.5)));
  // At 100 Hz the Nyquist limit is 50 Hz. A 1–40 Hz grid is valid, so refusing it has to come from
  // running out of memory, while a 1–400 Hz grid crosses 50 Hz partway up.
  auto fast = bind("signal", Artifact::make(series(3, 200, 100.0)));
  // One mode of amplitude 1 and frequency 2 Hz on three channels of 200 samples at 100 Hz, used as
  // input to hilbert_spectrum.
  quorvane_base::Array3 amplitude({1, 3, 200}, 1.0);
  quorvane_base::Array3 frequency({1, 3, 200}, 2.0);
  auto attributes = bind("attributes", Artifact::make(quorvane_decomposition::InstantaneousModes::create(
                                                          std::move(amplitude), std::move(frequency), {1.0},
                                                          {"a", "b", "c"}, 100.0)
                                                          .value()));
  struct Case {
    const char* op;
    const char* params;
    const ArtifactMap* inputs;
    // A null message means only a std::bad_alloc counts as passing: the operation is expected to
    // attempt an allocation the cap refuses.
    const char* message;  // nullptr: an allocation failure
  };
  const Case cases[] = {
      {"cwt", R"({"f_min":2,"f_max":3,"n_bins":268435456})", &slow,
       "invalid parameter `frequencies`: 2.0000000015104753 Hz is outside (0, 0.25] Hz"},
      {"cwt", R"({"f_min":1,"f_max":40,"n_bins":268435456})", &fast, nullptr},
      {"cwt", R"({"f_min":1,"f_max":400,"n_bins":268435456})", &fast,
       "invalid parameter `frequencies`: 50.0000008224986 Hz is outside (0, 50] Hz"},
      {"hilbert_spectrum", R"({"f_min":0,"f_max":40,"n_bins":268435456})", &attributes, nullptr},
      {"hilbert_spectrum", R"({"f_min":1,"f_max":40,"n_bins":268435456,"scale":"log"})", &attributes, nullptr},
  };
  constexpr std::size_t kGiB = std::size_t{1} << 30;
  for (const Case& c : cases) {
    const auto& operation = registry.get(c.op);
    // Parameters are resolved in the parent, so only run executes under the memory cap.
    const Json params = operation->resolve(Json::parse(c.params)).value();
    // 3 GiB of spare address space, and at most 256 MiB (kGiB/4) of resident growth even on
    // passing cases. Child codes: 0 pass, 1 a run that returned where an allocation failure was
    // expected, 2 a wrong or missing refusal, 3 an unexpected bad_alloc, 4 a length_error, 100 the
    // peak was exceeded, 101 the limit could not be set, -1 an abnormal end.
    const int code = in_capped_child(3 * kGiB, kGiB / 4, [&] {
      try {
        auto r = operation->run(params, *c.inputs);
        if (c.message == nullptr) return 1;
        // An expected refusal must come back as an error result with exactly the table's text, not
        // as an exception.
        return !r.ok() && r.error() == c.message ? 0 : 2;
      } catch (const std::bad_alloc&) {
        return c.message == nullptr ? 0 : 3;
      } catch (const std::length_error&) {
        return 4;
      }
    });
    EXPECT_EQ(code, 0) << c.op << " " << c.params;
  }
}

// Runs each operation on small real inputs and checks the shapes and axes of what comes back.
// Every call resolves its parameters first, as a planned step would.
TEST(SpectralOperations, Runs) {
  auto registry = quorvane_operations::builtin_registry();
  auto s = series(2, 200, 20.0);
  auto signal = bind("signal", Artifact::make(s));
  // Fails the current test with the operation's error text when a run does not succeed, then moves
  // the output map out of the result.
  auto run = [&](const char* op, const char* params, const ArtifactMap& inputs) {
    auto operation = registry.get(op);
    auto r = operation->run(operation->resolve(Json::parse(params)).value(), inputs);
    EXPECT_TRUE(r.ok()) << op << ": " << (r.ok() ? "" : r.error());
    return std::move(r).value();
  };
  // stft: frames in samples, no sampling rate
  auto stft_out = run("stft", R"({"window_len":4,"hop":3})", signal);
  auto stft = stft_out.at("power")->get_if<quorvane_spectral::TimeFrequencyMap>();
  // Frames are ⌊(200 − 4)/3⌋ + 1 = 65 + 1 = 66.
  EXPECT_EQ(stft->n_times(), 66u);
  // stft is given window_len and hop in samples, and its map carries no sampling rate.
  EXPECT_FALSE(stft->sampling_rate());
  // spectrum: seconds to samples with halves going up (0.125 s · 20 Hz = 2.5 → 3)
  auto welch_out = run("spectrum", R"({"segment_s":0.125})", signal);
  auto welch = welch_out.at("power")->get_if<quorvane_spectral::TimeFrequencyMap>();
  // A 3-sample segment has ⌊3/2⌋ + 1 = 2 one-sided bins, spaced fs/3 = 20/3 Hz apart.
  EXPECT_EQ(welch->n_frequencies(), 2u);
  EXPECT_DOUBLE_EQ(welch->frequencies_hz()[1], 20.0 / 3.0);
  auto periodogram_out = run("spectrum", "{}", signal);
  auto periodogram = periodogram_out.at("power")->get_if<quorvane_spectral::TimeFrequencyMap>();
  // With no segment_s the whole 200-sample run is one segment: 200/2 + 1 = 101 bins.
  EXPECT_EQ(periodogram->n_frequencies(), 101u);
  // The single frame is timed at the middle of the run: 200 samples / (2·20 Hz) = 5 s.
  EXPECT_DOUBLE_EQ(periodogram->times_s()[0], 200.0 / 40.0);
  // cwt: per-sample map with mask
  auto cwt_out = run("cwt", R"({"f_min":1,"f_max":10,"n_bins":4})", signal);
  auto cwt = cwt_out.at("power")->get_if<quorvane_spectral::TimeFrequencyMap>();
  // Unlike stft, cwt keeps one column per sample and records the series' 20 Hz rate.
  EXPECT_EQ(*cwt->sampling_rate(), 20.0);
  EXPECT_TRUE(cwt->reliable());
  // hilbert, then hilbert_spectrum
  auto d = decomposition(3, 2, 128);
  auto attributes = run("hilbert", R"({"padding":"none"})", bind("modes", Artifact::make(d)));
  const auto* inst = attributes.at("attributes")->get_if<quorvane_decomposition::InstantaneousModes>();
  // The attributes keep the decomposition's modes×channels×samples shape (3, 2, 128) and its
  // centre frequencies.
  EXPECT_EQ(inst->amplitude().shape(), d.modes().shape());
  EXPECT_EQ(inst->centre_frequencies_hz(), d.centre_frequencies_hz());
  auto hs = run("hilbert_spectrum", R"({"f_min":0,"f_max":5,"n_bins":10,"weight":"amplitude"})",
                bind("attributes", attributes.at("attributes")));
  const auto* hmap = hs.at("power")->get_if<quorvane_spectral::TimeFrequencyMap>();
  // The shape is channels × frequency bins × samples: 2 channels, 10 bins over 0–5 Hz, and 128
  // samples.
  EXPECT_EQ(hmap->power().shape(), (std::array<std::size_t, 3>{2, 10, 128}));
  // The rate is the 10 Hz passed to Decomposition::create in `decomposition`.
  EXPECT_EQ(*hmap->sampling_rate(), 10.0);
  // functional_connectivity on a series, a decomposition and epochs
  auto fz = run("functional_connectivity", R"({"measure":"pearson","fisher_z":true})", bind("data", Artifact::make(d)));
  const auto* fc = fz.at("matrices")->get_if<quorvane_connectivity::FunctionalConnectivity>();
  // Asking for pearson with fisher_z yields the combined PearsonFisherZ measure.
  EXPECT_EQ(fc->measure(), quorvane_connectivity::Measure::PearsonFisherZ);
  // The shape is epochs × components × channels × channels: an un-epoched decomposition counts as
  // one epoch, with one 2×2 matrix per each of its 3 modes.
  EXPECT_EQ(fc->values().shape(), (std::array<std::size_t, 4>{1, 3, 2, 2}));
  // Element 0 of the first matrix is a diagonal entry, where r = 1 and atanh gives NaN, as the
  // schema description says.
  EXPECT_TRUE(std::isnan(fc->matrix(0, 0)[0]));
  auto events = quorvane_epochs::Events::create({{"a", 1.0, 3.0}, {"b", 5.0, 2.0}}).value();
  // Epochs are cut from the decomposition at the two events, so the first dimension of the
  // connectivity output below is 2.
  auto epochs = quorvane_epochs::Epochs::cut(quorvane_epochs::EpochSource(d), events, {}).value();
  auto fe = run("functional_connectivity", R"({"measure":"plv"})", bind("data", Artifact::make(epochs)));
  const auto* fce = fe.at("matrices")->get_if<quorvane_connectivity::FunctionalConnectivity>();
  EXPECT_EQ(fce->values().shape(), (std::array<std::size_t, 4>{2, 3, 2, 2}));
  EXPECT_TRUE(fce->resolvable());
}

}  // namespace
