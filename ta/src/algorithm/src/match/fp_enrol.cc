// Enrolment into multi-image templates and the upkeep of the sub-template
// graph.
#include "fp_enrol.h"

#include <cstring>

#include "fp_affine.h"
#include "fp_matcher.h"
#include "fp_memory.h"

namespace {

constexpr float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

fpTempGroup* groupAt(fpVector* groups, uint32_t g) {
  return static_cast<fpTempGroup*>(vector_at(groups, static_cast<int>(g)));
}

fpTempEdge* edgeAt(fpVector* edges, uint32_t e) {
  return static_cast<fpTempEdge*>(vector_at(edges, static_cast<int>(e)));
}

// Room for `extra` more elements without growing later: the array is grown
// and its size put back. False (array unchanged in content and size) when the
// pool cannot give it.
bool reserveMore(fpVector* v, uint32_t extra) {
  if (v == nullptr) return false;
  const uint32_t size = vector_size(v);
  if (vector_capacity(v) >= size + extra) return true;
  vector_resize(v, size + extra);
  const bool ok = vector_capacity(v) >= size + extra;
  vector_resize(v, size);
  return ok;
}

// Distance and path matrices of (capacity + 1)^2 entries.
struct Matrices {
  int32_t* P = nullptr;
  int32_t* D = nullptr;
  int32_t n = 0;

  bool take(int32_t capacity) {
    n = capacity + 1;
    P = static_cast<int32_t*>(finger_malloc(n * n * 4, 1));
    D = static_cast<int32_t*>(finger_malloc(n * n * 4, 1));
    return P != nullptr && D != nullptr;
  }
  void compute(fpVector* edges, int32_t capacity) {
    std::memset(P, 0, static_cast<size_t>(n) * n * 4);
    createUndirectGraph(edges, P, D, capacity);
  }
  ~Matrices() {
    finger_free(P);
    finger_free(D);
  }
};

// Pool blocks freed on leaving a scope.
struct PoolBlock {
  void* p = nullptr;
  ~PoolBlock() { finger_free(p); }
};
struct PoolVector {
  fpVector* v = nullptr;
  ~PoolVector() { vector_destroy(v); }
};

// The quarter-size non-shared area of member m against sub-template n: both
// frames as masks of 255, m's warped into n's along the chain of edges with
// the translation scaled to the quarter size. -1 when no chain joins them or
// the warp is refused.
int32_t quarterArea(int32_t m, int32_t n, const int32_t* P, int32_t capacity, fpVector* edges,
                    fpVector* path, const uint8_t* source, uint8_t** mask, int32_t qr,
                    int32_t qc) {
  float T[9];
  if (!chainBetweenMembers(m, n, P, capacity, edges, path, T)) return -1;
  T[2] *= 0.25f;
  T[5] *= 0.25f;
  std::memset(*mask, 255, static_cast<size_t>(qr) * qc);
  int32_t mrows = qr;
  int32_t mcols = qc;
  int32_t xoff = 0;
  int32_t yoff = 0;
  const int32_t r = affinewarp2(source, qr, qc, mask, &mrows, &mcols, T, 9, &xoff, &yoff);
  return r < 0 ? -1 : r * 16;
}

// Copies the stored part of a feature into rec; the extra byte block is
// copied into a block of rec's own. False when the pool cannot hold it.
bool storedCopy(const fpFeature* feature, fpStoredFeature* rec) {
  std::memcpy(rec->kpts, feature->kpts, sizeof(rec->kpts));
  rec->kpt_count = feature->kpt_count;
  rec->blob_len = 0;
  rec->blob = nullptr;
  if (feature->blob_len != 0 && feature->blob != nullptr) {
    uint8_t* blob =
        static_cast<uint8_t*>(finger_malloc(static_cast<int32_t>(feature->blob_len), 0));
    if (blob == nullptr) return false;
    std::memcpy(blob, feature->blob, feature->blob_len);
    rec->blob = blob;
    rec->blob_len = feature->blob_len;
  }
  return true;
}

// Moves the image records d+1 .. last down by one place and puts d's pixel
// block at `last`, so that every image keeps its own block and stays with its
// feature. All records of a store share one size.
void rotateImagesDown(fpImage* images, int32_t d, int32_t last) {
  if (d >= last) return;
  const fpImage moved = images[d];
  for (int32_t i = d; i < last; ++i) images[i] = images[i + 1];
  images[last] = moved;
}

}  // namespace

bool graphPath(int32_t from, int32_t to, const int32_t* P, int32_t capacity, fpVector* path) {
  vector_clear(path);
  vector_push_back(path, &from);
  if (vector_size(path) != 1) return false;
  if (from == to) return true;
  return traveUndirectGraph(from, to, P, path, capacity) == 1;
}

bool chainBetweenMembers(int32_t from, int32_t to, const int32_t* P, int32_t capacity,
                         fpVector* edges, fpVector* path, float* T) {
  std::memcpy(T, kIdentity, sizeof kIdentity);
  if (!graphPath(from, to, P, capacity, path)) return false;
  return chainTrans(path, edges, T, 9) == 1;
}

bool enrolReserve(fpTemplateStore* store, uint32_t edges) {
  return reserveMore(store->groups, 1) && reserveMore(store->edges, edges);
}

void addInfoToTemp(const fpStoredFeature* feature, int32_t n, fpVector* matches,
                   fpTemplateStore* store) {
  std::memcpy(&store->features[store->count], feature, sizeof(fpStoredFeature));
  store->count = store->count + 1;

  const uint32_t nm = vector_size(matches);
  if (nm == 0) {
    fpTempGroup group{};
    group.members[0] = static_cast<uint8_t>(n);
    group.count = 1;
    vector_push_back(store->groups, &group);
    return;
  }

  fpMatchRecord r0;
  std::memcpy(&r0, vector_at(matches, 0), sizeof r0);
  fpTempGroup* g0 = groupAt(store->groups, static_cast<uint32_t>(r0.group));
  if (g0 != nullptr && g0->count < FP_GROUP_MAX_MEMBERS) {
    g0->members[g0->count] = static_cast<uint8_t>(n);
    g0->count = static_cast<uint8_t>(g0->count + 1);
  }
  fpTempEdge edge{};
  std::memcpy(edge.transform, r0.transform, sizeof edge.transform);
  edge.from = static_cast<uint8_t>(n);
  edge.to = static_cast<uint8_t>(r0.member);
  vector_push_back(store->edges, &edge);

  // Further matched groups, from the last record back to the second, join
  // the first one and are erased. The list is in group order, so this erases
  // the highest index first and the lower indices stay valid.
  for (uint32_t i = nm - 1; i >= 1; --i) {
    fpMatchRecord r;
    std::memcpy(&r, vector_at(matches, static_cast<int>(i)), sizeof r);
    std::memcpy(edge.transform, r.transform, sizeof edge.transform);
    edge.from = static_cast<uint8_t>(n);
    edge.to = static_cast<uint8_t>(r.member);
    vector_push_back(store->edges, &edge);
    if (r.group <= r0.group) continue;
    fpTempGroup* gr = groupAt(store->groups, static_cast<uint32_t>(r.group));
    g0 = groupAt(store->groups, static_cast<uint32_t>(r0.group));
    if (gr == nullptr || g0 == nullptr) continue;
    for (int k = 0; k < gr->count && g0->count < FP_GROUP_MAX_MEMBERS; ++k) {
      g0->members[g0->count] = gr->members[k];
      g0->count = static_cast<uint8_t>(g0->count + 1);
    }
    vector_earse(store->groups, r.group);
  }
}

int deleteInfoTempWith(int32_t d, int32_t r, const int32_t* P, fpTemplateStore* store,
                       int32_t capacity, fpVector* scratch, fpVector* path) {
  fpVector* edges = store->edges;
  const uint32_t nedges = vector_size(edges);
  vector_clear(scratch);
  if (!reserveMore(scratch, nedges)) return -1;

  // Edges, taken in order into the new list; those of d go to r with their
  // transform chained along the old path from r to the other end.
  for (uint32_t e = 0; e < nedges; ++e) {
    fpTempEdge edge;
    std::memcpy(&edge, edgeAt(edges, e), sizeof edge);
    int32_t other = -1;
    if (edge.from == d) {
      other = edge.to;
    } else if (edge.to == d) {
      other = edge.from;
    }
    if (other >= 0) {
      float T[9];
      chainBetweenMembers(r, other, P, capacity, edges, path, T);
      std::memcpy(edge.transform, T, sizeof edge.transform);
      edge.from = static_cast<uint8_t>(r);
      edge.to = static_cast<uint8_t>(other);
    }
    vector_push_back(scratch, &edge);
  }

  // Self-edges are dropped; of k edges joining one ordered pair, the last
  // ceil(k / 2) stay (each earlier edge keeps the last later one of its pair
  // that is still undecided, the middle one of an odd count keeps itself).
  const uint32_t nnew = vector_size(scratch);
  uint32_t kept = 0;
  for (uint32_t e = 0; e < nnew; ++e) {
    fpTempEdge edge;
    std::memcpy(&edge, edgeAt(scratch, e), sizeof edge);
    if (edge.from == edge.to) continue;
    uint32_t before = 0;
    uint32_t total = 0;
    for (uint32_t o = 0; o < nnew; ++o) {
      const fpTempEdge* other = edgeAt(scratch, o);
      if (other->from != edge.from || other->to != edge.to) continue;
      ++total;
      if (o < e) ++before;
    }
    if (before < total / 2) continue;
    if (edge.from > d) edge.from = static_cast<uint8_t>(edge.from - 1);
    if (edge.to > d) edge.to = static_cast<uint8_t>(edge.to - 1);
    std::memcpy(edgeAt(edges, kept), &edge, sizeof edge);  // kept <= e < nedges
    ++kept;
  }
  vector_resize(edges, kept);

  // Features above d move down; the vacated last place is cleared.
  fpStoredFeature* features = store->features;
  finger_free(features[d].blob);
  for (int32_t i = d; i + 1 < store->count; ++i) {
    std::memcpy(&features[i], &features[i + 1], sizeof(fpStoredFeature));
  }
  std::memset(&features[store->count - 1], 0, sizeof(fpStoredFeature));
  store->count = store->count - 1;

  // Groups without d, later members renumbered; a group may become empty.
  const uint32_t ngroups = vector_size(store->groups);
  for (uint32_t g = 0; g < ngroups; ++g) {
    fpTempGroup* group = groupAt(store->groups, g);
    uint8_t count = 0;
    for (int k = 0; k < group->count && k < FP_GROUP_MAX_MEMBERS; ++k) {
      const int32_t m = group->members[k];
      if (m == d) continue;
      group->members[count++] = static_cast<uint8_t>(m > d ? m - 1 : m);
    }
    group->count = count;
  }
  return 1;
}

int deleteInfoTemp(int32_t d, int32_t r, const int32_t* P, fpTemplateStore* store,
                   int32_t capacity) {
  if (store == nullptr || store->features == nullptr || d < 0 || d >= store->count) return -1;
  PoolVector scratch{_create_vector_n(sizeof(fpTempEdge), vector_size(store->edges) + 1)};
  PoolVector path{_create_vector(sizeof(int32_t))};
  if (scratch.v == nullptr || path.v == nullptr) return -1;
  return deleteInfoTempWith(d, r, P, store, capacity, scratch.v, path.v);
}

int deleteInfoTemp_indep(int32_t d, const int32_t* P, fpTemplateStore* store, int32_t capacity) {
  if (store == nullptr || store->features == nullptr || d < 0 || d >= store->count) return -1;
  fpVector* edges = store->edges;
  const uint32_t nedges = vector_size(edges);
  PoolVector ends{_create_vector_n(sizeof(int32_t), nedges + 1)};
  PoolVector added{_create_vector_n(sizeof(fpTempEdge), nedges + 1)};
  PoolVector path{_create_vector(sizeof(int32_t))};
  if (ends.v == nullptr || added.v == nullptr || path.v == nullptr) return -1;

  // The other ends of d's edges, from the last edge back.
  for (uint32_t e = nedges; e-- > 0;) {
    const fpTempEdge* edge = edgeAt(edges, e);
    int32_t other = -1;
    if (edge->from == d) other = edge->to;
    else if (edge->to == d) other = edge->from;
    if (other >= 0) vector_push_back(ends.v, &other);
  }
  // Consecutive ends joined by edges chained along the old paths.
  const uint32_t nends = vector_size(ends.v);
  for (uint32_t i = 0; i + 1 < nends; ++i) {
    int32_t a;
    int32_t b;
    std::memcpy(&a, vector_at(ends.v, static_cast<int>(i)), 4);
    std::memcpy(&b, vector_at(ends.v, static_cast<int>(i + 1)), 4);
    fpTempEdge edge{};
    chainBetweenMembers(a, b, P, capacity, edges, path.v, edge.transform);
    edge.from = static_cast<uint8_t>(a);
    edge.to = static_cast<uint8_t>(b);
    vector_push_back(added.v, &edge);
  }
  if (!reserveMore(edges, vector_size(added.v))) return -1;

  uint32_t kept = 0;
  for (uint32_t e = 0; e < nedges; ++e) {
    fpTempEdge edge;
    std::memcpy(&edge, edgeAt(edges, e), sizeof edge);
    if (edge.from == d || edge.to == d) continue;
    std::memcpy(edgeAt(edges, kept++), &edge, sizeof edge);
  }
  vector_resize(edges, kept);
  for (uint32_t i = 0; i < vector_size(added.v); ++i) {
    vector_push_back(edges, vector_at(added.v, static_cast<int>(i)));
  }

  fpStoredFeature* features = store->features;
  finger_free(features[d].blob);
  for (int32_t i = d; i + 1 < store->count; ++i) {
    std::memcpy(&features[i], &features[i + 1], sizeof(fpStoredFeature));
  }
  std::memset(&features[store->count - 1], 0, sizeof(fpStoredFeature));
  store->count = store->count - 1;

  const uint32_t ngroups = vector_size(store->groups);
  for (uint32_t g = 0; g < ngroups; ++g) {
    fpTempGroup* group = groupAt(store->groups, g);
    uint8_t count = 0;
    for (int k = 0; k < group->count && k < FP_GROUP_MAX_MEMBERS; ++k) {
      if (group->members[k] != d) group->members[count++] = group->members[k];
    }
    group->count = count;
  }
  return 1;
}

void deleteMem(void** block) {
  if (block == nullptr) return;
  for (int i = 0; i < 26; ++i) {
    finger_free(block[i]);
    block[i] = nullptr;
  }
}

int _fingerRegister(fpObject* object, fpFeature* feature, float ratio, int32_t mode) {
  if (object == nullptr || feature == nullptr || object->store == nullptr) return -1;
  fpTemplateStore* store = object->store;
  const fpImage* raw = feature->raw_image;
  const fpImage* bin = feature->bin_image;
  if (raw == nullptr || raw->data == nullptr || bin == nullptr || bin->data == nullptr ||
      raw->height < 1 || raw->width < 1) {
    return -1;
  }
  const int32_t rows = raw->height;
  const int32_t cols = raw->width;
  const int32_t n = store->count;

  if (n == 0 && store->images == nullptr) {
    return setAlgorithmParam(object, feature, rows, cols) == 1 ? FP_ENROL_ADDED : -1;
  }
  if (store->images == nullptr || store->features == nullptr || rows != store->rows ||
      cols != store->cols) {
    return -1;
  }
  if (n >= object->capacity) return FP_ENROL_FULL;

  // Working memory, all taken before anything changes.
  const int32_t capacity = object->capacity;
  const int32_t qr = rows / 4;
  const int32_t qc = cols / 4;
  const uint32_t ngroups = vector_size(store->groups);
  Matrices mx;
  PoolVector matches{_create_vector_n(sizeof(fpMatchRecord), ngroups + 1)};
  PoolVector path{_create_vector(sizeof(int32_t))};
  PoolBlock stored{finger_malloc(static_cast<int32_t>(sizeof(fpStoredFeature)), 1)};
  const size_t qarea = static_cast<size_t>(qr > 0 ? qr : 1) * (qc > 0 ? qc : 1);
  PoolBlock source{finger_malloc(static_cast<int32_t>(qarea), 0)};
  PoolBlock mask{finger_malloc(static_cast<int32_t>(qarea), 0)};
  PoolVector scratch{_create_vector_n(sizeof(fpTempEdge), vector_size(store->edges) + ngroups + 1)};
  if (!mx.take(capacity) || matches.v == nullptr || path.v == nullptr || stored.p == nullptr ||
      source.p == nullptr || mask.p == nullptr || scratch.v == nullptr ||
      !enrolReserve(store, ngroups)) {
    return -1;
  }
  fpStoredFeature* rec = static_cast<fpStoredFeature*>(stored.p);
  if (!storedCopy(feature, rec)) return -1;

  std::memcpy(store->images[n].data, raw->data, static_cast<size_t>(rows) * cols);
  mx.compute(store->edges, capacity);

  const fpGroupMatcherFn match = object->group_matcher;
  for (uint32_t g = 0; g < ngroups && match != nullptr; ++g) {
    fpMatchRecord m{};
    m.group = static_cast<int32_t>(g);
    m.member = -1;
    float score = 0.0f;
    const int r = match(rec, object, static_cast<int32_t>(g), bin, 25, &m.member, &score,
                        m.transform, 9, mx.P, raw, 0);
    if (r > 0) vector_push_back(matches.v, &m);
  }

  addInfoToTemp(rec, n, matches.v, store);  // the store owns the blob copy now
  mx.compute(store->edges, capacity);

  if (n == capacity - 1) return FP_ENROL_FULL;
  if (vector_size(store->groups) > FP_ENROL_MAX_GROUPS && vector_size(matches.v) == 0) {
    return FP_ENROL_NO_GROUP;
  }
  if (mode != 0 && mode != 1) return FP_ENROL_ADDED;

  // Redundancy check on quarter-size masks.
  const fpTempGroup* home = nullptr;
  for (uint32_t g = 0; g < vector_size(store->groups); ++g) {
    const fpTempGroup* group = groupAt(store->groups, g);
    for (int k = 0; k < group->count; ++k) {
      if (group->members[k] == n) home = group;
    }
  }
  if (home == nullptr || qr < 1 || qc < 1) return FP_ENROL_ADDED;
  fpTempGroup members;
  std::memcpy(&members, home, sizeof members);

  std::memset(source.p, 255, qarea);
  const int32_t area = rows * cols;
  int32_t best = area;
  int32_t best_member = -1;
  uint8_t* maskp = static_cast<uint8_t*>(mask.p);
  for (int k = 0; k < members.count; ++k) {
    const int32_t m = members.members[k];
    const bool qualifies = mode == 1 ? m < n : m == n - 1;
    if (!qualifies) continue;
    const int32_t a = quarterArea(m, n, mx.P, capacity, store->edges, path.v,
                                  static_cast<const uint8_t*>(source.p), &maskp, qr, qc);
    mask.p = maskp;
    if (a >= 0 && a < best) {
      best = a;
      best_member = m;
    }
  }
  const float limit = static_cast<float>(cols) * static_cast<float>(rows) * (1.0f - ratio);
  if (best_member < 0 || !(static_cast<float>(best) < limit)) return FP_ENROL_ADDED;

  if (deleteInfoTempWith(best_member, n, mx.P, store, capacity, scratch.v, path.v) != 1) {
    return FP_ENROL_ADDED;
  }
  rotateImagesDown(store->images, best_member, n);
  return FP_ENROL_REPLACED;
}
