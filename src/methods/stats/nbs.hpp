#pragma once
// The network-based statistic and the false-discovery-rate correction.
//
// Features named "m{network}:{a}~{b}" (or "{a}~{b}", network 0) are edges
// between nodes a and b of one graph per network. The supra-threshold edges
// (oriented statistic >= threshold) form connected components, found with a
// union–find over the (network, node) pairs that occur, each pair one
// element, the elements numbered in ascending (network, node) order; a
// component's size is its number of edges.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane_stats {

namespace nbs {

struct Edge {
  std::uint64_t network = 0;
  std::uint64_t a = 0;  // node index of the name before "~"
  std::uint64_t b = 0;  // node index of the name after "~"

  friend bool operator==(const Edge&, const Edge&) = default;
};

// One optional edge per feature.
using EdgeList = std::vector<std::optional<Edge>>;

// The edges of a test's feature names: node names are numbered in order of
// first appearance, shared by all networks.
EdgeList edge_list(std::span<const std::string> names);

// One component of supra-threshold edges, with its p value.
struct Component {
  std::uint64_t network = 0;
  std::vector<std::size_t> edges;  // feature indices, ascending
  double p = 0.0;

  friend bool operator==(const Component&, const Component&) = default;
};

// A component without its p value: network and ascending feature indices.
using Group = std::pair<std::uint64_t, std::vector<std::size_t>>;

// The union–find layout of one edge list, made once and shared read-only by
// the threads that evaluate rearrangements.
class Graph {
 public:
  explicit Graph(const EdgeList& edges);

  // The components of `statistics` (one per feature) at `threshold`, in
  // ascending order of their root element.
  std::vector<Group> components(std::span<const double> statistics, double threshold) const;
  // The edge count of the largest component, 0 when none; `parent` and
  // `count` are scratch of this call's thread.
  std::size_t largest(std::span<const double> statistics, double threshold, std::vector<std::size_t>& parent,
                      std::vector<std::size_t>& count) const;

  std::size_t elements() const noexcept { return networks_.size(); }

 private:
  struct Link {
    std::size_t feature;
    std::size_t a;  // element of node a
    std::size_t b;  // element of node b
  };
  std::vector<Link> links_;               // every edge, in feature order
  std::vector<std::uint64_t> networks_;   // network of each element
};

// The components of Graph(edges) at threshold.
std::vector<Group> components(std::span<const double> statistics, const EdgeList& edges, double threshold);

}  // namespace nbs

namespace fdr {

// The correction, in this order.
enum class Method {
  Bh,  // "bh": Benjamini–Hochberg
  By,  // "by": Benjamini–Yekutieli (any dependence)
};

std::optional<Method> method_from_name(std::string_view name);

// q values of p values (NaN stays NaN and is left out of the count):
// q of rank r is min over ranks j >= r of p_(j) · m · c / j, capped at 1,
// with c = 1 (bh) or the harmonic sum 1 + 1/2 + ... + 1/m (by).
std::vector<double> adjust(std::span<const double> p_values, Method method);

}  // namespace fdr

}  // namespace quorvane_stats
