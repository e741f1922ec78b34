// Shortest paths over the sub-template graph.
#include "fp_graph.h"

#include <cstring>

#include "fp_object.h"

int createUndirectGraph(fpVector* edges, int32_t* P, int32_t* D, int32_t capacity) {
  const int32_t n = capacity + 1;
  // Direct distances: 1 along an edge, "no path" everywhere else (the
  // diagonal included).
  for (int32_t i = 0; i < n * n; ++i) D[i] = FP_NO_PATH;
  const uint32_t nedges = vector_size(edges);
  for (uint32_t e = 0; e < nedges; ++e) {
    const fpTempEdge* edge = static_cast<const fpTempEdge*>(vector_at(edges, e));
    const int32_t a = edge->from;
    const int32_t b = edge->to;
    if (a >= n || b >= n) continue;
    D[a * n + b] = D[b * n + a] = 1;
    P[a * n + b] = P[b * n + a] = -1;
  }
  // Floyd-Warshall. Only a strictly shorter path replaces the one found
  // before, so among equal lengths the lowest intermediate vertex stays.
  for (int32_t k = 0; k < n; ++k) {
    for (int32_t i = 0; i < n; ++i) {
      const int32_t dik = D[i * n + k];
      if (dik == FP_NO_PATH) continue;
      for (int32_t j = 0; j < n; ++j) {
        if (j == i) continue;
        const int32_t dkj = D[k * n + j];
        if (dkj == FP_NO_PATH) continue;
        if (dik + dkj < D[i * n + j]) {
          D[i * n + j] = dik + dkj;
          P[i * n + j] = k;
        }
      }
    }
  }
  return 1;
}

namespace {

// Walks the expansion of i .. j. With `path` null it only checks that the
// expansion ends: an intermediate vertex equal to an end point, outside the
// graph or nested deeper than the graph has vertices means that P records no
// path for the pair (the entry of an unconnected pair is whatever the caller
// left there, 0 for a zeroed matrix).
bool expand(int32_t i, int32_t j, const int32_t* P, fpVector* path, int32_t n, int32_t depth) {
  if (i == j) return true;
  if (depth > n) return false;
  const int32_t k = P[i * n + j];
  if (k == -1) {
    if (path != nullptr) vector_push_back(path, &j);
    return true;
  }
  if (k < 0 || k >= n || k == i || k == j) return false;
  return expand(i, k, P, path, n, depth + 1) && expand(k, j, P, path, n, depth + 1);
}

}  // namespace

int traveUndirectGraph(int32_t i, int32_t j, const int32_t* P, fpVector* path, int32_t capacity) {
  const int32_t n = capacity + 1;
  if (i < 0 || j < 0 || i >= n || j >= n) return 0;
  if (!expand(i, j, P, nullptr, n, 0)) return 0;
  expand(i, j, P, path, n, 0);
  return 1;
}

int comp_map(const void* a, const void* b) {
  int32_t va;
  int32_t vb;
  std::memcpy(&va, static_cast<const char*>(a) + 4, 4);
  std::memcpy(&vb, static_cast<const char*>(b) + 4, 4);
  return va > vb ? 1 : -1;
}
