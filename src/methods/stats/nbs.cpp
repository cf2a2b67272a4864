/*
 * Turns feature names into edges and finds the connected components of the edges whose statistic
 * reaches a threshold. edge_list parses each name into a network and node indices. Graph maps each
 * distinct (network, node) pair to a union–find element once; after that, components and largest
 * each rebuild the forest from scratch for one statistics vector. fdr::adjust is a separate
 * step-up correction of p values.
 */
#include "methods/stats/nbs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include "domain/base/number.hpp"

namespace quorvane_stats {

namespace nbs {

namespace {

// The network number of a prefix "m{digits}" ("+" allowed once), or nothing.
std::optional<std::uint64_t> network_of(std::string_view prefix) {
  // The prefix must start with 'm' and hold at least one digit after an optional '+'; "m", "m+"
  // and "mx" all yield nothing.
  if (prefix.empty() || prefix[0] != 'm') return std::nullopt;
  std::string_view digits = prefix.substr(1);
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // This rejects any digit that would push value · 10 + d past the largest uint64, so an
    // over-long number yields nothing instead of wrapping.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::size_t find(std::vector<std::size_t>& parent, std::size_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

}  // namespace

EdgeList edge_list(std::span<const std::string> names) {
  EdgeList out;
  out.reserve(names.size());
  std::unordered_map<std::string_view, std::uint64_t> nodes;
  auto index_of = [&](std::string_view name) {
    // The map's size is read before the insertion, so the first new name gets 0, the next gets 1,
    // and a repeated name keeps its first index. The keys view the caller's strings, which outlive
    // this local map.
    auto [it, inserted] = nodes.try_emplace(name, nodes.size());
    return it->second;
  };
  for (const std::string& name : names) {
    std::string_view text = name;
    std::uint64_t network = 0;
    const auto colon = text.find(':');
    if (colon != std::string_view::npos) {
      // Only the first colon splits the name. An unparsable prefix still gives an empty entry, so
      // the list keeps one slot per feature.
      auto parsed = network_of(text.substr(0, colon));
      if (!parsed) {
        out.emplace_back();
        continue;
      }
      network = *parsed;
      text = text.substr(colon + 1);
    }
    const auto tilde = text.find('~');
    if (tilde == std::string_view::npos) {
      out.emplace_back();
      continue;
    }
    const std::uint64_t a = index_of(text.substr(0, tilde));
    const std::uint64_t b = index_of(text.substr(tilde + 1));
    out.push_back(Edge{network, a, b});
  }
  return out;
}

Graph::Graph(const EdgeList& edges) {
  // Elements: the distinct (network, node) pairs in ascending order, which
  // is the order of network · N + node for any N above every node index.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  for (const auto& e : edges) {
    if (!e) continue;
    pairs.emplace_back(e->network, e->a);
    pairs.emplace_back(e->network, e->b);
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  networks_.reserve(pairs.size());
  for (const auto& p : pairs) networks_.push_back(p.first);
  auto element = [&](std::uint64_t network, std::uint64_t node) {
    // pairs is sorted and holds every endpoint, so lower_bound lands exactly on the pair, and its
    // position is the element number.
    const auto it = std::lower_bound(pairs.begin(), pairs.end(), std::make_pair(network, node));
    return static_cast<std::size_t>(it - pairs.begin());
  };
  for (std::size_t j = 0; j < edges.size(); ++j) {
    if (!edges[j]) continue;
    links_.push_back(Link{j, element(edges[j]->network, edges[j]->a), element(edges[j]->network, edges[j]->b)});
  }
}

std::vector<Group> Graph::components(std::span<const double> statistics, double threshold) const {
  std::vector<std::size_t> parent(networks_.size());
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  for (const Link& l : links_) {
    // The comparison is negated so that a NaN statistic, which fails every comparison, leaves the
    // edge out.
    if (!(statistics[l.feature] >= threshold)) continue;
    const std::size_t ra = find(parent, l.a);
    const std::size_t rb = find(parent, l.b);
    parent[ra] = rb;
  }
  std::map<std::size_t, Group> groups;
  for (const Link& l : links_) {
    if (!(statistics[l.feature] >= threshold)) continue;
    const std::size_t root = find(parent, l.a);
    // Keying by root in an ordered map gives the components in ascending root order. Because
    // links_ follow feature order, each group's indices come out ascending. The group's network is
    // that of its first link.
    auto [it, inserted] = groups.try_emplace(root, Group{networks_[l.a], {}});
    it->second.second.push_back(l.feature);
  }
  std::vector<Group> out;
  out.reserve(groups.size());
  for (auto& [root, group] : groups) out.push_back(std::move(group));
  return out;
}

std::size_t Graph::largest(std::span<const double> statistics, double threshold, std::vector<std::size_t>& parent,
                           std::vector<std::size_t>& count) const {
  parent.resize(networks_.size());
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  count.assign(networks_.size(), 0);
  bool any = false;
  for (const Link& l : links_) {
    if (!(statistics[l.feature] >= threshold)) continue;
    any = true;
    const std::size_t ra = find(parent, l.a);
    const std::size_t rb = find(parent, l.b);
    parent[ra] = rb;
  }
  if (!any) return 0;
  std::size_t best = 0;
  for (const Link& l : links_) {
    if (!(statistics[l.feature] >= threshold)) continue;
    const std::size_t c = ++count[find(parent, l.a)];
    best = std::max(best, c);
  }
  return best;
}

std::vector<Group> components(std::span<const double> statistics, const EdgeList& edges, double threshold) {
  return Graph(edges).components(statistics, threshold);
}

}  // namespace nbs

namespace fdr {

std::optional<Method> method_from_name(std::string_view name) {
  if (name == "bh") return Method::Bh;
  if (name == "by") return Method::By;
  return std::nullopt;
}

std::vector<double> adjust(std::span<const double> p_values, Method method) {
  std::vector<double> q(p_values.size(), std::numeric_limits<double>::quiet_NaN());
  std::vector<std::size_t> valid;
  for (std::size_t i = 0; i < p_values.size(); ++i) {
    if (!std::isnan(p_values[i])) valid.push_back(i);
  }
  const std::size_t m = valid.size();
  if (m == 0) return q;
  double c = 1.0;
  if (method == Method::By) {
    c = 0.0;
    // This is the harmonic sum 1 + 1/2 + ... + 1/m; for m = 3 it is 11/6.
    for (std::size_t i = 1; i <= m; ++i) c += 1.0 / static_cast<double>(i);
  }
  std::stable_sort(valid.begin(), valid.end(), [&](std::size_t a, std::size_t b) {
    return quorvane_base::total_order_less(p_values[a], p_values[b]);
  });
  const auto md = static_cast<double>(m);
  double running = 1.0;
  // Walking from the largest rank down keeps the running minimum of p · m · c / rank. For example,
  // bh with p = 0.01, 0.04, 0.03 gives a raw 0.04 at rank 3, a raw 0.045 at rank 2 (kept at 0.04)
  // and a raw 0.03 at rank 1, so q = 0.03, 0.04, 0.04.
  for (std::size_t pos = m; pos-- > 0;) {
    const std::size_t i = valid[pos];
    const double raw = p_values[i] * md * c / static_cast<double>(pos + 1);
    running = std::min(running, raw);
    q[i] = std::min(running, 1.0);
  }
  return q;
}

}  // namespace fdr

}  // namespace quorvane_stats

