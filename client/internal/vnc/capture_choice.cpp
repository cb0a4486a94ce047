/*
 * Picks the screen source when a capture is built and adapts the library and GDI sources to the
 * Capture interface. A compositor target decides the matter alone; without one the sources are
 * tried in turn, each failure is logged, and the last source's error reaches the caller. The
 * library source works through the functions in CaptureOptions, so displays and pixels can be
 * substituted. The GDI source delivers BGRA frames, which are swapped to RGBA when a plain Frame()
 * is asked for.
 */
#include "client/internal/vnc/capture_choice.h"

#include <cstdlib>

#include "base/log.h"
#include "base/strings.h"
#include "client/internal/vnc/compositor_capture.h"
#include "platform/capture/damage.h"

namespace qmesh::vnc {

namespace pc = platform::capture;

// The image keeps the rectangle's position on the desktop; defaultCapture::Frame moves it to the
// origin later.
static RGBAImage ToImage(std::vector<uint8_t> pix, Rect r) {
  RGBAImage img;
  img.Pix = std::move(pix);
  img.Stride = 4 * r.W();
  img.Bounds = r;
  return img;
}

ScreenLibrary SystemScreenLibrary() {
  return ScreenLibrary{
    [] { return pc::NumActiveDisplays(); },
    [](int i) -> Result<Rect> {
      QM_TRY(auto d, pc::DisplayBounds(i));
      return Rect{d.x0, d.y0, d.x1, d.y1};
    },
    [](Rect r) -> Result<RGBAImage> {
      QM_TRY(auto pix, pc::CaptureRect(pc::DamageRect{r.x0, r.y0, r.x1, r.y1}));
      return ToImage(std::move(pix), r);
    },
  };
}

// Set unless empty, exactly "0" or exactly "false".
static bool SwitchSet(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  std::string s = v;
  return !(s.empty() || s == "0" || s == "false");
}

Error errZeroSize(Rect b) {
  // Only the all-zero rectangle means that there is no display: an empty one at (1920,0)-(1920,0)
  // is reported as zero size.
  return Error::WithValue(b == Rect{} ? "vnc: no active displays found" : "vnc: primary display has zero size", b);
}

Result<RGBAImage> defaultCapture::Frame() {
  // The bounds are asked for again on each frame, so the grab follows the display's present
  // position.
  auto b = lib_.GetDisplayBounds(0);
  if (!b) return Fail(Wrapf(b.error(), "screen capture failed: {}", b.error()));
  auto img = lib_.CaptureRect(*b);
  if (!img) return Fail(Wrapf(img.error(), "screen capture failed: {}", img.error()));
  // An image already at the origin is handed on without a copy.
  if (img->Bounds.x0 == 0 && img->Bounds.y0 == 0) return std::move(*img);
  const Rect r = img->Bounds;
  RGBAImage out;
  out.Bounds = Rect{0, 0, r.W(), r.H()};
  out.Stride = 4 * r.W();
  out.Pix.resize(size_t(out.Stride) * r.H());
  for (int y = 0; y < r.H(); y++) {
    // Rows are copied one by one because the source stride may differ from the tight one of the
    // result. A display at (1920,0)-(3840,1080) becomes (0,0)-(1920,1080) with a stride of 7680.
    std::memcpy(&out.Pix[size_t(y) * out.Stride], &img->Pix[size_t(y) * img->Stride], size_t(out.Stride));
  }
  return out;
}

Result<RGBAImage> FrameRGBA(captureimpl::GDIBGRACapture& g) {
  BGRAFrame f;
  QM_TRY(auto ch, g.FrameBGRA(f));
  (void)ch;
  if (f.Pix.empty()) return Fail("gdi-native: empty frame");
  RGBAImage img;
  img.Bounds = Rect{0, 0, f.W, f.H};
  img.Stride = 4 * f.W;
  img.Pix.resize(size_t(img.Stride) * f.H);
  // Both buffers bound the loop, so a length that disagrees with W and H cannot run past either.
  for (size_t i = 0; i + 3 < f.Pix.size() && i + 3 < img.Pix.size(); i += 4) {
    img.Pix[i] = f.Pix[i + 2];
    img.Pix[i + 1] = f.Pix[i + 1];
    img.Pix[i + 2] = f.Pix[i];
    img.Pix[i + 3] = 255;
  }
  return img;
}

Result<RGBAImage> gdiBGRACapture::Frame() { return FrameRGBA(*impl_); }

static Status ensureGDIProcs(const std::vector<std::string>& procs) {
  if (procs.empty()) return captureimpl::EnsureGDINativeProcsAvailable();
  auto [i, why] = pc::FirstMissingExtension(procs);
  // A negative index means nothing is missing; otherwise it points at the entry of procs to name
  // in the error.
  if (i < 0) return Ok();
  Error cause(why);
  return Fail(Wrapf(cause, "gdi-native: required proc {} unavailable: {}", base::GoQuote(procs[size_t(i)]), why));
}

Result<std::shared_ptr<gdiBGRACapture>> newGDIBGRACapture(const CaptureOptions& options) {
  QM_CHECK(ensureGDIProcs(options.gdiRequiredProcs));
  // New() runs the built-in check again, so a custom procedure list can add requirements but not
  // lift them.
  QM_TRY(auto g, captureimpl::GDIBGRACapture::New());
  return std::make_shared<gdiBGRACapture>(std::move(g));
}

Result<std::shared_ptr<Capture>> newGDICapture(const CaptureOptions& options) {
  const ScreenLibrary& lib = options.screenLibrary;
  if (lib.NumActiveDisplays() < 1) return Fail(errZeroSize(Rect{}));
  auto b = lib.GetDisplayBounds(0);
  // A failed read of the bounds is reported the same way as having no display.
  if (!b) return Fail(errZeroSize(Rect{}));
  if (b->W() > 0 && b->H() > 0) {
    // Only the size is kept as bounds, since frames are moved to (0, 0) before they are returned.
    return std::shared_ptr<Capture>(std::make_shared<defaultCapture>(Rect{0, 0, b->W(), b->H()}, lib));
  }
  return Fail(errZeroSize(*b));
}

Result<std::shared_ptr<Capture>> newPlatformCapture(const CaptureOptions& options) {
  // A GNOME desktop on Wayland has its compositor's screen-cast and no X
  // display for the others to read.
  if (auto t = platform::compositor::ThreadTarget()) {
    // Both outcomes return inside this branch, so a failure here does not fall through to the
    // sources below.
    auto c = newCompositorCapture(*t);
    if (!c) {
      base::Logf("[capture] compositor screen-cast unavailable ({})", c.error());
      // No picture from it yet (it has not answered, its session request
      // timed out, it refuses for now): a later start may have one.
      return Fail(Error::Wrapping(ErrCaptureNotUp, fmt::format("compositor screen-cast: {}", c.error())));
    }
    const Rect b = (*c)->Bounds();
    base::Logf("[capture] using the compositor's screen-cast of the primary monitor ({}x{})", b.W(), b.H());
    return std::shared_ptr<Capture>(*c);
  }
  if (!SwitchSet("QUILLMESH_VNC_NO_DXGI")) {
    // A failure only moves on to the next source, so its reason survives in the log alone.
    auto d = newDXGICapture(options);
    if (d) {
      const Rect b = (*d)->Bounds();
      base::Logf("[capture] using DXGI Desktop Duplication on adapter {} output {} ({}x{})", (*d)->adapterIdx(),
                 (*d)->outputIdx(), b.W(), b.H());
      return std::shared_ptr<Capture>(*d);
    }
    base::Logf("[capture] DXGI Desktop Duplication unavailable ({}); trying native GDI BGRA capture", d.error());
  } else {
    base::Logf("[capture] {} set; skipping DXGI Desktop Duplication", "QUILLMESH_VNC_NO_DXGI");
  }
  if (!SwitchSet("QUILLMESH_VNC_NO_GDI_NATIVE")) {
    auto g = newGDIBGRACapture(options);
    if (g) {
      const Rect b = (*g)->Bounds();
      base::Logf("[capture] using native GDI BGRA capture ({}x{})", b.W(), b.H());
      return std::shared_ptr<Capture>(*g);
    }
    base::Logf("[capture] native GDI BGRA capture unavailable ({}); using screen-capture library", g.error());
  } else {
    base::Logf("[capture] {} set; skipping native GDI BGRA capture; using screen-capture library",
               "QUILLMESH_VNC_NO_GDI_NATIVE");
  }
  // This is the last resort: its error is what the caller gets, whatever the earlier sources
  // reported.
  return newGDICapture(options);
}

Result<std::shared_ptr<Capture>> NewDefaultCapture(const CaptureOptions& options) { return newPlatformCapture(options); }

}  // namespace qmesh::vnc
