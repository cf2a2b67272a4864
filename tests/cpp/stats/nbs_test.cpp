/*
 * Tests the network-based statistic helpers and FDR adjustment. nbs::edge_list turns feature names
 * into optional Edge values: a network number, then two node indices that are given out in order
 * of first appearance across the whole list. nbs::components, and nbs::Graph built from such a
 * list, keep edges whose statistic reaches a threshold. They join these edges through shared nodes
 * within one network into Group values (network, edge indices). fdr::adjust gives BH or BY
 * adjusted values and passes NaN through. Hand cases pin the parsing and ordering rules, and JSON
 * references from numpy and statsmodels check larger inputs.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "methods/stats/nbs.hpp"
#include "references.hpp"

using namespace quorvane_stats;

namespace {
// Stands for an undefined statistic or a missing p value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

// Expected: "m3" and "m+3" give network 3, and a name with no prefix gives network 0. Names are
// rejected for a minus sign, a prefix other than m, missing or non-digit network text, no "~", or
// a number one past the largest 64-bit value. The first "~" splits the nodes, so "b~c" is one
// node, and "~O1" has an empty first node. Node indices run O1=0, O2=1, a=2, b~c=3, empty=4.
TEST(NbsEdges, NamesReadAsEdgesOfNetworks) {
  const std::vector<std::string> names = {"m3:O1~O2", "O1~O2", "m+3:O1~O2", "m-3:O1~O2", "x3:O1~O2",
                                          "m:O1~O2",  "mx:O1~O2", "m3:centre_hz", "m0:a~b~c", "m007:~O1",
                                          "m18446744073709551616:a~b", "m18446744073709551615:a~b"};
  const auto edges = nbs::edge_list(names);
  ASSERT_EQ(edges.size(), names.size());
  using E = nbs::Edge;
  EXPECT_EQ(edges[0], (E{3, 0, 1}));
  EXPECT_EQ(edges[1], (E{0, 0, 1}));
  EXPECT_EQ(edges[2], (E{3, 0, 1}));
  for (std::size_t i : {3, 4, 5, 6, 7, 10}) EXPECT_FALSE(edges[i].has_value()) << names[i];
  EXPECT_EQ(edges[8], (E{0, 2, 3}));  // a is new (2), b~c is new (3)
  EXPECT_EQ(edges[9], (E{7, 4, 0}));  // the empty name is a node
  EXPECT_EQ(edges[11], (E{18446744073709551615ull, 2, 5}));
}

// Node indices are shared across networks: b=0 and a=1 come from the first name, then a keeps 1
// and c becomes 2.
TEST(NbsEdges, NodeIndicesFollowFirstAppearanceAcrossNetworks) {
  const std::vector<std::string> names = {"m0:b~a", "m1:a~c"};
  const auto edges = nbs::edge_list(names);
  EXPECT_EQ(edges[0], (nbs::Edge{0, 0, 1}));
  EXPECT_EQ(edges[1], (nbs::Edge{1, 1, 2}));
}

// Threshold 2.0 keeps the statistics 3.0 and 2.5 and drops 1.0; a~b and b~c share node b, so they
// form one group in network 0 with edges {0, 1}.
TEST(NbsComponents, JoinWithinNetworksOnly) {
  const std::vector<std::string> same = {"m0:a~b", "m0:b~c", "m0:c~d"};
  const std::vector<double> s = {3.0, 2.5, 1.0};
  auto groups = nbs::components(s, nbs::edge_list(same), 2.0);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0], (nbs::Group{0, {0, 1}}));

  // Node b appears in networks 1 and 0, but edges join only within a network, so there are two
  // single-edge groups.
  const std::vector<std::string> split = {"m1:a~b", "m0:b~c"};
  groups = nbs::components(std::vector<double>{3.0, 3.0}, nbs::edge_list(split), 2.0);
  ASSERT_EQ(groups.size(), 2u);  // ascending root: network 0 first
  EXPECT_EQ(groups[0], (nbs::Group{0, {1}}));
  EXPECT_EQ(groups[1], (nbs::Group{1, {0}}));

  // A NaN statistic never reaches the threshold; a threshold above all gives none.
  EXPECT_TRUE(nbs::components(std::vector<double>{kNaN, kNaN}, nbs::edge_list(split), -1e300).empty());
  EXPECT_TRUE(nbs::components(std::vector<double>{3.0, 3.0}, nbs::edge_list(split), 5.0).empty());
  // A self-loop joins its node's component.
  const std::vector<std::string> loop = {"a~a", "a~b"};
  groups = nbs::components(std::vector<double>{3.0, 3.0}, nbs::edge_list(loop), 2.0);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].second, (std::vector<std::size_t>{0, 1}));
}

// Expected count of 6: each of the three edges has two (network, node) pairs, and no pair repeats
// because each network appears once. Groups come out in ascending network order: 0, 4000000000,
// then the largest 64-bit value.
TEST(NbsComponents, HugeNetworkNumbersNeedNoHugeTable) {
  // Sized by the (network, node) pairs that occur, not by network × nodes.
  const std::vector<std::string> names = {"m4000000000:a~b", "m18446744073709551615:b~c", "m0:c~a"};
  nbs::Graph graph(nbs::edge_list(names));
  EXPECT_EQ(graph.elements(), 6u);
  const auto groups = graph.components(std::vector<double>{1, 1, 1}, 0.5);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].first, 0u);
  EXPECT_EQ(groups[1].first, 4000000000u);
  EXPECT_EQ(groups[2].first, 18446744073709551615ull);
}

// The groups are sorted before they are compared with the reference, so the order components
// returns does not matter here.
TEST(NbsComponents, PlantedComponentEqualsConnectedComponents) {
  const auto& ref = stats_test::references()["nbs"];
  const auto names = ref["names"].get<std::vector<std::string>>();
  const auto stats = stats_test::reals(ref["statistics"]);
  nbs::Graph graph(nbs::edge_list(names));
  auto groups = graph.components(stats, ref["threshold"].get<double>());
  std::sort(groups.begin(), groups.end());
  ASSERT_EQ(groups.size(), ref["components"].size());
  std::size_t biggest = 0;
  for (std::size_t c = 0; c < groups.size(); ++c) {
    EXPECT_EQ(groups[c].first, ref["components"][c]["network"].get<std::uint64_t>());
    EXPECT_EQ(groups[c].second, ref["components"][c]["edges"].get<std::vector<std::size_t>>());
    biggest = std::max(biggest, groups[c].second.size());
  }
  // parent and count start empty and go to largest, whose result must be the edge count of the
  // biggest group found above.
  std::vector<std::size_t> parent, count;
  EXPECT_EQ(graph.largest(stats, ref["threshold"].get<double>(), parent, count), biggest);
}

// BH on {0.01, NaN, 0.04, 0.03} counts only the 3 valid values. The raw values are 0.01·3/1 =
// 0.03, 0.03·3/2 = 0.045 and 0.04·3/3 = 0.04. Taking the running minimum from the largest p gives
// 0.03, 0.04 and 0.04, and the NaN stays NaN. Ties give equal values, one p gives the same result
// under BY as under BH, values are capped at 1, and method names are accepted in lower case only.
TEST(Fdr, HandCases) {
  auto q = fdr::adjust(std::vector<double>{0.01, kNaN, 0.04, 0.03}, fdr::Method::Bh);
  EXPECT_NEAR(q[0], 0.03, 1e-15);
  EXPECT_TRUE(std::isnan(q[1]));
  EXPECT_NEAR(q[2], 0.04, 1e-15);
  EXPECT_NEAR(q[3], 0.04, 1e-15);
  q = fdr::adjust(std::vector<double>{0.2, 0.2, 0.2}, fdr::Method::By);
  EXPECT_EQ(q[0], q[1]);
  EXPECT_EQ(q[1], q[2]);
  EXPECT_EQ(fdr::adjust(std::vector<double>{0.3}, fdr::Method::By), fdr::adjust(std::vector<double>{0.3}, fdr::Method::Bh));
  EXPECT_EQ(fdr::adjust(std::vector<double>{1, 1, 1}, fdr::Method::By), (std::vector<double>{1, 1, 1}));
  q = fdr::adjust(std::vector<double>{kNaN, kNaN}, fdr::Method::Bh);
  EXPECT_TRUE(std::isnan(q[0]) && std::isnan(q[1]));
  EXPECT_EQ(fdr::method_from_name("by"), fdr::Method::By);
  EXPECT_FALSE(fdr::method_from_name("BH").has_value());
}

// close treats NaN as equal to NaN, so entries that the reference leaves undefined must also be
// NaN here.
TEST(Fdr, MatchesStatsmodelsOnTheValidSubset) {
  const auto& ref = stats_test::references()["fdr"];
  const auto p = stats_test::reals(ref["p"]);
  for (auto [method, key] : {std::pair{fdr::Method::Bh, "fdr_bh"}, std::pair{fdr::Method::By, "fdr_by"}}) {
    const auto q = fdr::adjust(p, method);
    const auto want = stats_test::reals(ref[key]);
    for (std::size_t i = 0; i < p.size(); ++i) EXPECT_TRUE(stats_test::close(q[i], want[i], 1e-12)) << key << " " << i;
  }
}
