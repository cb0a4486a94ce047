// What changed between two frames, by 64 x 64 tiles, and the clean-up of a
// capture's own change lists.
#include <algorithm>
#include <cstring>

#include "client/internal/vnc/dirty.h"

namespace qmesh::vnc {

// Finds the changed tiles of two frames by comparing their rows, and merges rectangle lists into
// fewer, taller ones. DirtyRectsBGRA emits its runs top to bottom and left to right, the order
// coalesceVertical works in. CoalesceKernelRects sorts a list into that order first, or falls back
// to one bounding rectangle when the list is long.
std::vector<Rect> DirtyRectsBGRA(const BGRAFrame* prev, const BGRAFrame* cur, int tile) {
  if (prev == nullptr || cur == nullptr) return {};
  if (prev->W != cur->W || prev->H != cur->H) return {cur->Bounds()};
  if (cur->W == 0 || cur->H == 0) return {};
  if (tile < 1) tile = 64;
  const int w = cur->W, h = cur->H, stride = cur->Stride;
  std::vector<Rect> out;
  for (int by = 0; by < h; by += tile) {
    const int bh = std::min(tile, h - by);
    int runStart = -1;
    for (int tx = 0; tx < w; tx += tile) {
      const int tw = std::min(tile, w - tx);
      bool changed = false;
      for (int y = by; y < by + bh; y++) {
        const size_t off = size_t(y) * stride + size_t(tx) * 4;
        if (std::memcmp(prev->Pix.data() + off, cur->Pix.data() + off, size_t(tw) * 4) != 0) {
          changed = true;
          break;
        }
      }
      // Neighbouring changed tiles join into one run: in a 150-wide frame with 64-pixel tiles,
      // changes in the first two but not the third (22 wide) give x 0 to 128.
      if (changed) {
        if (runStart < 0) runStart = tx;
      } else if (runStart >= 0) {
        out.push_back(Rect{runStart, by, tx, by + bh});
        runStart = -1;
      }
    }
    if (runStart >= 0) out.push_back(Rect{runStart, by, w, by + bh});
  }
  return coalesceVertical(out);
}

std::vector<Rect> coalesceVertical(const std::vector<Rect>& rects) {
  if (rects.size() < 2) return rects;
  std::vector<Rect> open{rects[0]}, closed;
  for (size_t i = 1; i < rects.size(); i++) {
    const Rect& r = rects[i];
    bool merged = false;
    for (Rect& o : open) {
      // Growth needs the same left and right edges and a touching bottom: {0, 0, 64, 64} followed
      // by {0, 64, 64, 128} becomes {0, 0, 64, 128}.
      if (o.x0 == r.x0 && o.x1 == r.x1 && o.y1 == r.y0) {
        o.y1 = r.y1;
        merged = true;
        break;
      }
    }
    if (merged) continue;
    std::vector<Rect> keep;
    for (const Rect& o : open) {
      if (o.y1 <= r.y0) {
        closed.push_back(o);
      } else {
        keep.push_back(o);
      }
    }
    keep.push_back(r);
    open = std::move(keep);
  }
  closed.insert(closed.end(), open.begin(), open.end());
  return closed;
}

void sortByYThenX(std::vector<Rect>& r) {
  for (size_t i = 1; i < r.size(); i++) {
    Rect v = r[i];
    size_t j = i;
    // The comparisons are strict, so rectangles with equal corners keep their given order.
    while (j > 0 && (r[j - 1].y0 > v.y0 || (r[j - 1].y0 == v.y0 && r[j - 1].x0 > v.x0))) {
      r[j] = r[j - 1];
      j--;
    }
    r[j] = v;
  }
}

std::vector<Rect> CoalesceKernelRects(const std::vector<Rect>& rects, const Rect& clip) {
  std::vector<Rect> kept;
  for (const Rect& r : rects) {
    if (r.W() > 0 && r.H() > 0) kept.push_back(r);
  }
  if (kept.empty()) return {};
  if (kept.size() <= 64) {
    sortByYThenX(kept);
    return coalesceVertical(kept);
  }
  // Past 64 rectangles the separate shapes are given up for their union. An empty clip sets no
  // limit on it.
  Rect u;
  for (const Rect& r : kept) u = u.Union(r);
  if (!clip.Empty()) u = u.Intersect(clip);
  if (u.Empty()) return {};
  return {u};
}

}  // namespace qmesh::vnc
