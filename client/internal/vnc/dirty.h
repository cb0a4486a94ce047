// Changed rectangles: found by comparing two frames tile by tile, and lists
// of them merged into fewer, larger ones.
#pragma once

#include <vector>

#include "client/internal/vnc/capture.h"

namespace qmesh::vnc {

// The tiles of cur that differ from prev (all of cur without prev).
std::vector<Rect> DirtyRectsBGRA(const BGRAFrame* prev, const BGRAFrame* cur, int tile);
// A capture's own list made fewer and larger, within clip.
std::vector<Rect> CoalesceKernelRects(const std::vector<Rect>& rects, const Rect& clip);
void sortByYThenX(std::vector<Rect>& rects);
std::vector<Rect> coalesceVertical(const std::vector<Rect>& rects);

}  // namespace qmesh::vnc
