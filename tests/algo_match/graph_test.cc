// Shortest paths over the sub-template graph and their expansion.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <utility>
#include <vector>

#include "fp_graph.h"
#include "fp_object.h"
#include "fp_sort.h"
#include "pool_fixture.h"

namespace {

// Checks the shortest-path matrices built from an edge list and the expansion of a matrix entry
// into a vertex list. createUndirectGraph fills P and D, both row-major with capacity + 1 vertices
// a side, and path() expands one pair from P. Build and expansion need the same capacity, since it
// sets the row length. Random graphs are compared with an independent breadth-first search, small
// ones with results worked out by hand. A separate test covers the record comparator.
class Graph : public PoolTest {
 protected:
  // The caller owns the returned vector and releases it with vector_destroy. Vertex numbers are
  // narrowed to 8 bits, enough for the largest capacity used here, 50.
  fpVector* makeEdges(const std::vector<std::pair<int, int>>& list) {
    fpVector* edges = _create_vector(sizeof(fpTempEdge));
    for (auto [from, to] : list) {
      fpTempEdge e{};
      e.from = static_cast<uint8_t>(from);
      e.to = static_cast<uint8_t>(to);
      vector_push_back(edges, &e);
    }
    return edges;
  }

  std::vector<int32_t> path(int i, int j, const std::vector<int32_t>& P, int capacity,
                            int* result = nullptr) {
    fpVector* v = _create_vector(sizeof(int32_t));
    int32_t first = i;
    // The expansion appends only the vertices after the start, so the start goes in first; a pair
    // without path leaves it alone in the list.
    vector_push_back(v, &first);
    const int r = traveUndirectGraph(i, j, P.data(), v, capacity);
    if (result != nullptr) *result = r;
    std::vector<int32_t> out;
    for (uint32_t k = 0; k < vector_size(v); ++k) out.push_back(*static_cast<int32_t*>(vector_at(v, k)));
    vector_destroy(v);
    return out;
  }
};

// Breadth-first distances from every vertex; 100 for no path and on the
// diagonal, as the distance matrix keeps them.
std::vector<int32_t> bfsDistances(int n, const std::vector<std::pair<int, int>>& edges) {
  std::vector<std::vector<int>> adj(n);
  for (auto [a, b] : edges) {
    adj[a].push_back(b);
    adj[b].push_back(a);
  }
  std::vector<int32_t> d(n * n, FP_NO_PATH);
  for (int s = 0; s < n; ++s) {
    // -1 doubles as the unvisited mark. The queue is first in, first out, so the first distance a
    // vertex gets is its shortest, and repeated edges change nothing.
    std::vector<int> dist(n, -1);
    std::deque<int> q{s};
    dist[s] = 0;
    while (!q.empty()) {
      const int u = q.front();
      q.pop_front();
      for (int v : adj[u]) {
        if (dist[v] < 0) {
          dist[v] = dist[u] + 1;
          q.push_back(v);
        }
      }
    }
    for (int t = 0; t < n; ++t)
      if (t != s && dist[t] > 0) d[s * n + t] = dist[t];
  }
  return d;
}

TEST_F(Graph, DistancesEqualBreadthFirstSearchAndPathsRealiseThem) {
  std::mt19937 rng(5);
  for (int capacity : {25, 35, 50}) {
    const int n = capacity + 1;
    for (int trial = 0; trial < 4; ++trial) {
      // A sparse random forest-plus-extras graph over the first `used`
      // vertices, the rest isolated.
      const int used = n - 3;
      std::vector<std::pair<int, int>> list;
      for (int v = 1; v < used; ++v) {
        // Each vertex links only to a lower-numbered one, so this loop cannot close a cycle; a
        // skipped link starts a new tree and gives pairs without path.
        if (rng() % 5 != 0) list.push_back({v, static_cast<int>(rng() % v)});
      }
      for (int extra = 0; extra < 6; ++extra) {
        const int a = static_cast<int>(rng() % used);
        const int b = static_cast<int>(rng() % used);
        // Extra edges may close cycles or repeat an existing edge; only self-loops are left out.
        if (a != b) list.push_back({a, b});
      }
      fpVector* edges = makeEdges(list);
      std::vector<int32_t> P(n * n, 0), D(n * n, 0);
      ASSERT_EQ(createUndirectGraph(edges, P.data(), D.data(), capacity), 1);
      ASSERT_EQ(D, bfsDistances(n, list)) << "capacity " << capacity << " trial " << trial;

      std::vector<std::vector<bool>> adj(n, std::vector<bool>(n, false));
      for (auto [a, b] : list) adj[a][b] = adj[b][a] = true;
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
          if (i == j) continue;
          int r = -1;
          const std::vector<int32_t> p = path(i, j, P, capacity, &r);
          if (D[i * n + j] == FP_NO_PATH) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(p.size(), 1u) << "nothing appended for a pair without path";
            continue;
          }
          EXPECT_EQ(r, 1);
          // A distance counts edges, the list counts vertices: distance 3 means 4 entries.
          ASSERT_EQ(static_cast<int>(p.size()), D[i * n + j] + 1);
          EXPECT_EQ(p.back(), j);
          // With the right length and end point, real edges between neighbours prove the list a
          // shortest path, whichever of several equal ones was chosen.
          for (size_t k = 1; k < p.size(); ++k) ASSERT_TRUE(adj[p[k - 1]][p[k]]);
        }
      }
      vector_destroy(edges);
    }
  }
}

// Two routes of length 3 from 0 to 5: 0-1-4-5 and 0-2-3-5. The distance
// 0..5 is first reached with intermediate vertex 3 (once 0..3 is known
// through 2), and the route through 4 is only as long, so it does not
// replace it: the path runs 0, 2, 3, 5 although 1 < 2.
TEST_F(Graph, EqualLengthPathsKeepTheOneFoundFirst) {
  const int capacity = 5;
  fpVector* edges = makeEdges({{1, 0}, {4, 1}, {5, 4}, {2, 0}, {3, 2}, {5, 3}});
  std::vector<int32_t> P(36, 0), D(36, 0);
  createUndirectGraph(edges, P.data(), D.data(), capacity);
  EXPECT_EQ(D[0 * 6 + 5], 3);
  // P holds an intermediate vertex of the route, or -1 for a direct edge as in 0..1 below.
  EXPECT_EQ(P[0 * 6 + 5], 3);
  EXPECT_EQ(P[0 * 6 + 4], 1);
  EXPECT_EQ(P[0 * 6 + 1], -1);
  EXPECT_EQ(path(0, 5, P, capacity), (std::vector<int32_t>{0, 2, 3, 5}));
  EXPECT_EQ(path(5, 0, P, capacity), (std::vector<int32_t>{5, 3, 2, 0}));
  // Needs nested expansion: 1..3 splits at 2, then 1..2 splits at 0, giving 1, 0, 2, 3.
  EXPECT_EQ(path(1, 3, P, capacity), (std::vector<int32_t>{1, 0, 2, 3}));
  EXPECT_EQ(path(3, 3, P, capacity), (std::vector<int32_t>{3}));
  EXPECT_EQ(D[2 * 6 + 2], FP_NO_PATH);
  vector_destroy(edges);
}

// In a zeroed path matrix an unconnected pair reads 0, which would send the
// expansion through vertex 0 for ever; it stops and reports the missing path.
TEST_F(Graph, PairWithoutPathStops) {
  const int capacity = 4;
  fpVector* edges = makeEdges({{1, 0}, {3, 2}});
  std::vector<int32_t> P(25, 0), D(25, 0);
  createUndirectGraph(edges, P.data(), D.data(), capacity);
  // The components are {0, 1}, {2, 3} and the lone vertex 4; the pairs have vertex 0 as start, as
  // end and not at all.
  for (auto [i, j] : std::vector<std::pair<int, int>>{{0, 2}, {2, 0}, {1, 3}, {0, 4}, {4, 0}, {3, 4}}) {
    int r = -1;
    EXPECT_EQ(path(i, j, P, capacity, &r), (std::vector<int32_t>{i})) << i << "->" << j;
    EXPECT_EQ(r, 0);
  }
  int r = -1;
  EXPECT_EQ(path(0, 1, P, capacity, &r), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(r, 1);
  vector_destroy(edges);
}

TEST(CompMap, SortsBySecondWordAscending) {
  int32_t recs[5][2] = {{0, 7}, {1, 3}, {2, 9}, {3, 3}, {4, 1}};
  cv_qsort(recs, 5, sizeof(recs[0]), comp_map);
  const int32_t values[5] = {1, 3, 3, 7, 9};
  // Records 1 and 3 share the value 3, so only the values are compared, not the order of the tied
  // records.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(recs[i][1], values[i]);
  // After the sort, positions 1 and 2 hold the two records with value 3.
  EXPECT_EQ(comp_map(recs[1], recs[2]), -1) << "equal values answer -1";
}

}  // namespace
