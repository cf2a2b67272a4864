// Bit-for-bit regression guard of the EMD family. Every case decomposes fixed
// inputs with fixed seeds and hashes the raw bytes of the output; the hashes in
// tests/data/emd/digests.txt were recorded before the sifting kernels were
// tuned for speed, so any change of the arithmetic (operation order, fused
// multiply-adds, reciprocals) shows up here as a changed digest.
//
// To record the digests anew (only after a deliberate change of the results):
//   QUORVANE_PRINT_DIGESTS=1 ./emd_digest_test > tests/data/emd/digests.txt
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "methods/emd/decomposers.hpp"
#include "methods/emd/ensemble.hpp"
#include "methods/emd/extrema.hpp"
#include "methods/emd/kernels.hpp"
#include "methods/emd/layout.hpp"
#include "methods/emd/sift.hpp"
#include "methods/emd/spline.hpp"
#include "methods/random/chacha.hpp"
#include "methods/random/normal.hpp"

using namespace quorvane_emd;
using quorvane_base::Matrix;
using quorvane_signals::MultichannelSeries;

namespace {

// FNV-1a over raw bytes.
struct Digest {
  std::uint64_t h = 1469598103934665603ull;
  void bytes(const void* p, std::size_t size) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < size; ++i) {
      h ^= b[i];
      h *= 1099511628211ull;
    }
  }
  void reals(const double* p, std::size_t count) { bytes(p, count * sizeof(double)); }
  void reals(const std::vector<double>& v) { reals(v.data(), v.size()); }
  void count(std::size_t v) {
    const auto w = static_cast<std::uint64_t>(v);
    bytes(&w, sizeof w);
  }
  std::string hex() const {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
  }
};

double D(std::size_t v) { return static_cast<double>(v); }

// Three undamped oscillators (second-order recurrences, periods of about 9,
// 44 and 280 samples), a slow drift and seeded noise, built from additions and
// multiplications only so that the inputs are the same bits on every machine.
// Channel 2 (when present) is quantised so that it has runs of equal samples
// (plateaus); channel 3 is constant.
Matrix signals(std::size_t channels, std::size_t n, std::uint64_t seed) {
  Matrix m({channels, n});
  quorvane_random::ChaCha8 rng(seed);
  for (std::size_t c = 0; c < channels; ++c) {
    const double coef[3] = {1.5, 1.98, 1.9995};
    const double gain[3] = {1.0, 0.7, 0.4};
    double prev[3], cur[3];
    for (int o = 0; o < 3; ++o) {
      prev[o] = 0.0;
      cur[o] = 0.25 + 0.125 * D(c) + 0.0625 * D(o);
    }
    for (std::size_t i = 0; i < n; ++i) {
      double v = 0.0002 * D(c) * D(i) + 0.25 * quorvane_random::standard_normal(rng);
      for (int o = 0; o < 3; ++o) {
        v += gain[o] * cur[o];
        const double next = coef[o] * cur[o] - prev[o];
        prev[o] = cur[o];
        cur[o] = next;
      }
      if (c == 2) v = std::round(v * 3.0) / 3.0;
      if (c == 3) v = 1.5;
      m(c, i) = v;
    }
  }
  return m;
}

MultichannelSeries series_of(const Matrix& m) {
  std::vector<std::string> labels;
  for (std::size_t c = 0; c < m.dim(0); ++c) labels.push_back("ch" + std::to_string(c));
  return MultichannelSeries::create(m, labels, 250.0).value();
}

// The modes and, separately, the centre frequencies: those come from FFTW,
// whose choice of vector code may differ between processors.
std::pair<std::string, std::string> run_decomposer(const quorvane_decomposition::ModeDecomposer& method,
                                                   const Matrix& m) {
  const auto dec = method.decompose(series_of(m)).value();
  Digest modes;
  modes.count(dec.n_modes());
  modes.reals(dec.modes().data(), dec.modes().storage().size());
  Digest hz;
  hz.reals(dec.centre_frequencies_hz());
  if (const auto& per = dec.channel_centre_frequencies_hz()) hz.reals(per->data(), per->storage().size());
  return {modes.hex(), hz.hex()};
}

const StopRule kRilling = StopRule::rilling(0.05, 0.5, 0.05);
const StopRule kSNumber = StopRule::s_number(3);
const StopRule kFixed = StopRule::fixed(10);

// A case gives the digest of its outputs and, for decompositions, that of
// their centre frequencies (empty otherwise).
using Case = std::pair<std::string, std::function<std::pair<std::string, std::string>()>>;

std::vector<Case> cases() {
  std::vector<Case> out;
  const std::pair<const char*, StopRule> rules[] = {{"fixed", kFixed}, {"rilling", kRilling}, {"snumber", kSNumber}};
  for (const auto& [rule_name, rule] : rules) {
    const std::string r = rule_name;
    out.emplace_back("emd_" + r, [rule] {
      return run_decomposer(Emd::create(rule, std::nullopt).value(), signals(4, 1200, 11));
    });
    out.emplace_back("emd_short_" + r, [rule] {
      return run_decomposer(Emd::create(rule, 2).value(), signals(4, 37, 12));
    });
    out.emplace_back("eemd_" + r, [rule] {
      return run_decomposer(Eemd::validated({std::nullopt, rule, 12, 0.2, 5}).value(), signals(3, 700, 13));
    });
    out.emplace_back("ceemdan_" + r, [rule] {
      return run_decomposer(Ceemdan::validated({std::nullopt, rule, 10, 0.2, 6}).value(), signals(3, 600, 14));
    });
    out.emplace_back("memd3_" + r, [rule] {
      return run_decomposer(Memd::create(rule, std::nullopt, 16).value(), signals(3, 500, 15));
    });
    out.emplace_back("memd5_" + r, [rule] {
      return run_decomposer(Memd::create(rule, 4, 12).value(), signals(5, 400, 16));
    });
  }
  // The benchmark's settings on a few channels of benchmark length.
  out.emplace_back("eemd_bench", [] {
    return run_decomposer(Eemd::validated({std::nullopt, kFixed, 20, 0.2, 0}).value(), signals(2, 1200, 17));
  });
  out.emplace_back("ceemdan_bench", [] {
    return run_decomposer(Ceemdan::validated({std::nullopt, kFixed, 12, 0.2, 0}).value(), signals(2, 1200, 18));
  });
  // The sifting core and spline directly: many lengths, so every vector
  // remainder and every knot count from 3 upwards is exercised.
  out.emplace_back("sift_lengths", [] {
    Digest d;
    const Directions unit{{1.0}};
    for (std::size_t n = 2; n <= 90; ++n) {
      Matrix m = signals(1, n, 100 + n);
      std::vector<double> x(m.data(), m.data() + n);
      for (const StopRule& rule : {kFixed, kRilling, kSNumber}) {
        auto res = sift::decompose(x, n, 1, unit, rule, std::nullopt);
        d.count(res.imfs.size());
        for (const auto& imf : res.imfs) d.reals(imf);
        d.reals(res.residue);
      }
    }
    return std::pair<std::string, std::string>{d.hex(), ""};
  });
  out.emplace_back("spline_direct", [] {
    Digest d;
    quorvane_random::ChaCha8 rng(99);
    for (std::size_t m = 3; m <= 40; ++m) {
      for (std::size_t k : {1u, 2u, 3u, 7u}) {
        std::vector<double> t(m), y(m * k);
        double pos = -2.5 + quorvane_random::standard_normal(rng);
        for (std::size_t j = 0; j < m; ++j) {
          t[j] = pos;
          pos += 0.5 + std::fabs(3.0 * quorvane_random::standard_normal(rng));
        }
        for (double& v : y) v = quorvane_random::standard_normal(rng);
        const auto n = static_cast<std::size_t>(std::max(2.0, std::ceil(pos))) + 3;
        d.reals(spline::interpolate(t, y, k, n));
      }
    }
    return std::pair<std::string, std::string>{d.hex(), ""};
  });
  return out;
}

std::map<std::string, std::string> recorded() {
  std::map<std::string, std::string> out;
  std::ifstream in(std::string(QUORVANE_TEST_DATA) + "/emd/digests.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string name, hex;
    if (words >> name >> hex) out[name] = hex;
  }
  return out;
}

void check_all(const char* path_name) {
  const auto expected = recorded();
  const bool print = std::getenv("QUORVANE_PRINT_DIGESTS") != nullptr;
  if (print) std::printf("# EMD-family output digests (FNV-1a of the raw output bytes)\n");
  for (const auto& [name, run] : cases()) {
    const auto [got, got_hz] = run();
    std::vector<std::pair<std::string, std::string>> entries{{name, got}};
    if (!got_hz.empty()) entries.emplace_back(name + ".hz", got_hz);
    for (const auto& [key, value] : entries) {
      if (print) {
        std::printf("%s %s\n", key.c_str(), value.c_str());
        continue;
      }
      auto it = expected.find(key);
      ASSERT_NE(it, expected.end()) << "no recorded digest for " << key;
      EXPECT_EQ(value, it->second) << key << " on the " << path_name << " kernels";
    }
  }
}

}  // namespace

TEST(Digests, SameBitsAsRecorded) { check_all("selected"); }


// The portable kernels, whatever the processor offers, give the same bits.
TEST(Digests, SameBitsOnPortableKernels) {
  kernels::force_portable(true);
  check_all("portable");
  kernels::force_portable(false);
}
