// The sub-template graph: shortest paths between sub-templates and the
// expansion of a path, and the comparator of value-keyed records.
//
// Vertices are the sub-template indices of a store; every `fpTempEdge` joins
// its two sub-templates and is walked in both directions, each edge weighing
// 1. The distance matrix D and the path matrix P are square i32 matrices of
// (capacity + 1) x (capacity + 1), row-major, that the caller allocates zeroed
// for each operation. In D, 100 means no path (also on the diagonal). In P,
// -1 means that i and j are joined by an edge and any other value k that the
// shortest path from i to j passes through k; P carries no meaning for pairs
// that have no path.
#ifndef FP_MATCH_FP_GRAPH_H
#define FP_MATCH_FP_GRAPH_H

#include <cstdint>

#include "fp_vector.h"

// Distance that stands for "no path".
constexpr int32_t FP_NO_PATH = 100;

// Element of the match lists of enrolment and identification.
struct fpMatchRecord {
  float transform[9];
  int32_t group;
  int32_t member;
};

// Fills D and P for vertices 0 .. capacity from the edges (an fpVector of
// fpTempEdge). Among shortest paths of equal length the one through the lowest
// intermediate vertex is kept. Returns 1.
int createUndirectGraph(fpVector* edges, int32_t* P, int32_t* D, int32_t capacity);

// Appends to `path` (an fpVector of i32) the vertices after i up to and
// including j along the shortest path recorded in P; callers push i first so
// that the path runs i .. j. Returns 1. When P records no path between i and
// j nothing is appended and 0 is returned.
int traveUndirectGraph(int32_t i, int32_t j, const int32_t* P, fpVector* path, int32_t capacity);

// Comparator for cv_qsort over records whose second i32 is a value: 1 when a's
// value is greater than b's, else -1 (ascending order).
int comp_map(const void* a, const void* b);

#endif  // FP_MATCH_FP_GRAPH_H
