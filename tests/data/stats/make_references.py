"""Reference values for the statistics tests, computed with scipy, statsmodels
and numpy brute force. Run from this folder: python make_references.py
(writes references.json)."""
import itertools
import json

import numpy as np
import scipy.sparse
import scipy.sparse.csgraph
import scipy.stats
from statsmodels.regression.linear_model import OLS
from statsmodels.stats.multitest import multipletests

rng = np.random.default_rng(20261213)
out = {}

# Two groups (pooled and Welch), 4 features.
a = rng.normal(0.0, 1.0, size=(9, 4)) + np.array([0.0, 0.5, 1.0, -0.7])
b = rng.normal(0.0, 1.7, size=(7, 4))
pooled = scipy.stats.ttest_ind(a, b, axis=0, equal_var=True)
welch = scipy.stats.ttest_ind(a, b, axis=0, equal_var=False)
out["groups"] = {
    "a": a.tolist(), "b": b.tolist(),
    "pooled_t": pooled.statistic.tolist(), "pooled_p": pooled.pvalue.tolist(),
    "pooled_df": float(pooled.df[0]),
    "welch_t": welch.statistic.tolist(), "welch_p": welch.pvalue.tolist(), "welch_df": welch.df.tolist(),
    "pooled_p_greater": scipy.stats.ttest_ind(a, b, axis=0, alternative="greater").pvalue.tolist(),
    "welch_p_less": scipy.stats.ttest_ind(a, b, axis=0, equal_var=False, alternative="less").pvalue.tolist(),
}

# Paired differences.
x = rng.normal(size=(11, 3))
y = x + rng.normal(0.3, 0.8, size=(11, 3))
rel = scipy.stats.ttest_rel(y, x, axis=0)
out["paired"] = {"a": y.tolist(), "b": x.tolist(), "t": rel.statistic.tolist(), "p": rel.pvalue.tolist()}

# Correlation with a score.
score = rng.normal(size=15)
feats = np.column_stack([0.6 * score + rng.normal(size=15), rng.normal(size=15), -score + 0.2 * rng.normal(size=15)])
rs = [scipy.stats.pearsonr(score, feats[:, j]) for j in range(3)]
n = 15
tcorr = [r.statistic * np.sqrt((n - 2) / (1 - r.statistic ** 2)) for r in rs]
out["correlation"] = {"score": score.tolist(), "data": feats.tolist(), "t": tcorr,
                      "p": [float(r.pvalue) for r in rs]}

# OLS with covariates: intercept, group indicator (tested), age, sex=M.
n = 24
group = np.r_[np.ones(12), np.zeros(12)]
age = rng.uniform(20, 60, size=n)
sex = rng.integers(0, 2, size=n).astype(float)
X = np.column_stack([np.ones(n), group, age - age.mean(), sex - sex.mean()])
Y = rng.normal(size=(n, 5)) + np.outer(group, [0.0, 1.0, 0.3, -0.8, 0.0]) + np.outer(age, [0.02, 0, 0, 0, 0.05])
ts, ps = [], []
for j in range(Y.shape[1]):
    fit = OLS(Y[:, j], X).fit()
    ts.append(float(fit.tvalues[1]))
    ps.append(float(fit.pvalues[1]))
out["ols"] = {"design": X.tolist(), "data": Y.tolist(), "t": ts, "p": ps, "df": n - 4}

# Exhaustive sign flips of 12 paired differences, numpy brute force.
d = rng.normal(0.4, 1.0, size=(12, 6))
d[:, 5] = rng.normal(0.0, 1.0, size=12)


def one_sample_t(m):
    return m.mean(axis=0) / (m.std(axis=0, ddof=1) / np.sqrt(m.shape[0]))


obs = one_sample_t(d)
flip_stats = []
for pattern in range(1, 2 ** 12):
    signs = np.array([-1.0 if (pattern >> i) & 1 else 1.0 for i in range(12)])
    flip_stats.append(one_sample_t(d * signs[:, None]))
flip_stats = np.array(flip_stats)
brute = {}
for tail, orient in (("both", np.abs), ("greater", lambda v: v), ("less", lambda v: -v)):
    s = orient(obs)
    sp = orient(flip_stats)
    bound = s - np.maximum(np.abs(s), 1.0) * 1e-12
    b_count = (sp >= bound).sum(axis=0)
    maxima = sp.max(axis=1)
    fwer = np.array([(maxima >= bound[j]).sum() for j in range(len(s))])
    brute[tail] = {"p_permutation": ((b_count + 1) / 4096).tolist(), "p_fwer": ((fwer + 1) / 4096).tolist()}
out["signflip"] = {"data": d.tolist(), "t": obs.tolist(), **brute}

# FDR on p values with NaN.
p = rng.uniform(0, 0.2, size=40)
p[[3, 17, 29]] = np.nan
p[10] = p[11]
valid = ~np.isnan(p)
fdr = {}
for method in ("fdr_bh", "fdr_by"):
    q = np.full_like(p, np.nan)
    q[valid] = multipletests(p[valid], method=method)[1]
    fdr[method] = [None if np.isnan(v) else float(v) for v in q]
out["fdr"] = {"p": [None if np.isnan(v) else float(v) for v in p], **fdr}

# NBS: 20 nodes, all pairs as features of two networks; a planted component in
# network 1, a few stray supra-threshold edges elsewhere.
nodes = [f"n{i}" for i in range(20)]
pairs = [(i, j) for i in range(20) for j in range(i + 1, 20)]
names = [f"m{k}:{nodes[i]}~{nodes[j]}" for k in range(2) for (i, j) in pairs]
stat = rng.uniform(-2.0, 2.0, size=len(names))
planted = [(2, 5), (5, 9), (2, 9), (9, 14), (14, 17), (3, 4)]
for (i, j) in planted:
    stat[len(pairs) + pairs.index((i, j))] = 4.0 + rng.uniform()
for (i, j) in [(0, 1), (1, 7), (11, 12)]:
    stat[pairs.index((i, j))] = 3.5
threshold = 3.0
components = []
for k in range(2):
    sel = [e for e in range(len(pairs)) if stat[k * len(pairs) + e] >= threshold]
    rows = [pairs[e][0] for e in sel]
    cols = [pairs[e][1] for e in sel]
    g = scipy.sparse.coo_matrix((np.ones(len(sel)), (rows, cols)), shape=(20, 20))
    _, label = scipy.sparse.csgraph.connected_components(g, directed=False)
    groups = {}
    for e in sel:
        groups.setdefault(int(label[pairs[e][0]]), []).append(k * len(pairs) + e)
    for edges in groups.values():
        components.append({"network": k, "edges": sorted(edges)})
out["nbs"] = {"names": names, "statistics": stat.tolist(), "threshold": threshold,
              "components": sorted(components, key=lambda c: (c["network"], c["edges"]))}

with open("references.json", "w") as f:
    json.dump(out, f, indent=1)
