// Enrolment into multi-image templates and the upkeep of the sub-template
// graph.
//
// `_fingerRegister` (the template object's `enrol` method) matches a capture
// against every group of sub-templates, adds it with one edge per group that
// accepted it, merges the groups it joins and replaces an older sub-template
// that the capture covers almost entirely. `addInfoToTemp` and
// `deleteInfoTemp` add and remove one sub-template while keeping the groups
// and edges consistent; identification uses them too.
#ifndef FP_MATCH_FP_ENROL_H
#define FP_MATCH_FP_ENROL_H

#include <cstdint>

#include "fp_feature.h"
#include "fp_graph.h"
#include "fp_object.h"
#include "fp_vector.h"

// Enrolment outcomes.
constexpr int FP_ENROL_ADDED = 1;
constexpr int FP_ENROL_FULL = 1000;
constexpr int FP_ENROL_REPLACED = 1001;
constexpr int FP_ENROL_NO_GROUP = 1002;

// Groups a store may hold before a capture that joins none is reported.
constexpr uint32_t FP_ENROL_MAX_GROUPS = 5;

// The `enrol` method. ratio: overlap fraction above which a capture is
// redundant; mode 1 compares with every older member of the capture's group,
// 0 only with the previous capture, any other value skips the comparison.
// Returns 1, 1000, 1001 or 1002, or -1 with nothing changed for a capture
// without both images, a capture of another size than the store's, or when
// the pool has no room for the working memory (or the first store).
int _fingerRegister(fpObject* object, fpFeature* feature, float ratio, int32_t mode);

// Appends `feature` as sub-template n (= the store's count) with one edge per
// record of the match list (an fpVector of fpMatchRecord, in group order) and
// merges the matched groups into the first one. The caller makes sure the
// group and edge arrays have room (see enrolReserve). The store takes over
// the feature's extra byte block.
void addInfoToTemp(const fpStoredFeature* feature, int32_t n, fpVector* matches,
                   fpTemplateStore* store);

// Room for one more group and `edges` more edges without growing later;
// false (arrays unchanged) when the pool cannot give it.
bool enrolReserve(fpTemplateStore* store, uint32_t edges);

// Removes sub-template d: later features move down, d leaves every group
// (later members are renumbered), its edges go to sub-template r with their
// transforms chained along the old paths (P must describe the graph before
// the removal), self-edges are dropped and repeated edges of one ordered pair
// thinned to the later half. Images are the caller's business. The removed
// feature's extra byte block is freed. Returns 1, or -1 with nothing changed
// when the pool has no room for the new edge list.
int deleteInfoTemp(int32_t d, int32_t r, const int32_t* P, fpTemplateStore* store,
                   int32_t capacity);

// As deleteInfoTemp with the working arrays given by the caller (taken before
// anything changed): `scratch` an fpVector of fpTempEdge, `path` of i32.
// Returns 1, or -1 (nothing changed) when scratch cannot hold the new edges.
int deleteInfoTempWith(int32_t d, int32_t r, const int32_t* P, fpTemplateStore* store,
                       int32_t capacity, fpVector* scratch, fpVector* path);

// Removes sub-template d without renumbering the others' group entries:
// features above d move down, d leaves every group, its edges are removed and
// their other ends, collected from the last edge back, are joined one after
// the other by new edges chained along the old paths. Nothing calls it.
// Returns 1, or -1 with nothing changed when the pool has no room.
int deleteInfoTemp_indep(int32_t d, const int32_t* P, fpTemplateStore* store, int32_t capacity);

// Frees the 26 pool blocks whose pointers the block holds. Nothing calls it.
void deleteMem(void** block);

// The path from..to of the graph whose path matrix is P, as an fpVector of
// i32 starting with from; false when P records none.
bool graphPath(int32_t from, int32_t to, const int32_t* P, int32_t capacity, fpVector* path);

// The transform chained along the path from..to over the edges into T (maps
// positions of `from` into positions of `to`); false (T the identity) when no
// chain of edges joins them.
bool chainBetweenMembers(int32_t from, int32_t to, const int32_t* P, int32_t capacity,
                         fpVector* edges, fpVector* path, float* T);

#endif  // FP_MATCH_FP_ENROL_H
