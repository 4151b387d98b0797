// The canvas over cairo.
#include "platform/graphics/canvas.h"

#include <cairo.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/files/file_system.h"
#include "platform/graphics/cairo_surface.h"
#include "platform/images/png_coding.h"

namespace platform {

namespace {

double channel(double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; }

cairo_pattern_t* linearPattern(const std::vector<ColorStop>& stops, Point start, Point end) {
  cairo_pattern_t* p = cairo_pattern_create_linear(start.x, start.y, end.x, end.y);
  for (const ColorStop& s : stops) {
    cairo_pattern_add_color_stop_rgba(p, channel(s.location), channel(s.color.red), channel(s.color.green),
                                      channel(s.color.blue), channel(s.color.alpha));
  }
  cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
  return p;
}

// Canvas pixels. A program draws its canvases one after another (a presentation, its PNG, the
// next): the block of the last canvas destroyed is kept and handed to the next one that fits, so
// each canvas does not take fresh memory again. Blocks are taken in steps, so canvases of nearly
// one size share a block, and mapped with their pages in place: one system call instead of a page
// fault for every 4 KB the first fill touches (each fault a trip through the hypervisor on a
// virtual machine, where that was most of a small program's drawing time).
constexpr size_t kPixelBlockStep = 256 * 1024;
constexpr size_t kMostPixelBytesKept = 8 * 1024 * 1024;

struct PixelBlock {
  unsigned char* data = nullptr;
  size_t capacity = 0;
  bool mapped = false;  // else from calloc
};

struct SparePixels {
  platform::Mutex mutex;
  PixelBlock block;
};

SparePixels& sparePixels() {
  static auto* spare = new SparePixels;  // never destroyed: a canvas may outlive static destruction
  return *spare;
}

void release(const PixelBlock& block) {
  if (block.data == nullptr) return;
  if (block.mapped) {
    ::munmap(block.data, block.capacity);
  } else {
    std::free(block.data);
  }
}

/// A block of at least `bytes`, its first `bytes` cleared; null data when there is no memory.
PixelBlock takePixels(size_t bytes) {
  PixelBlock block;
  {
    SparePixels& spare = sparePixels();
    platform::MutexLock lock(spare.mutex);
    if (spare.block.data != nullptr && spare.block.capacity >= bytes) block = std::exchange(spare.block, {});
  }
  if (block.data != nullptr) {
    std::memset(block.data, 0, bytes);
    return block;
  }
  if (bytes > kMostPixelBytesKept) {  // never kept: cleared lazily by the system
    block.data = static_cast<unsigned char*>(std::calloc(bytes, 1));
    block.capacity = bytes;
    return block.data != nullptr ? block : PixelBlock{};
  }
  // A fresh mapping is zero-filled.
  block.capacity = (bytes + kPixelBlockStep - 1) / kPixelBlockStep * kPixelBlockStep;
  void* mapped = ::mmap(nullptr, block.capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (mapped == MAP_FAILED) return {};
  block.data = static_cast<unsigned char*>(mapped);
  block.mapped = true;
  return block;
}

/// The surface's destroy hook: its block is kept when it is the larger (up to a bound), else released.
void givePixels(void* given) {
  auto* block = static_cast<PixelBlock*>(given);
  if (block->capacity <= kMostPixelBytesKept) {
    SparePixels& spare = sparePixels();
    platform::MutexLock lock(spare.mutex);
    if (spare.block.capacity < block->capacity) std::swap(spare.block, *block);
  }
  release(*block);
  delete block;
}

const cairo_user_data_key_t kPixelBlockKey{};

/// An ARGB32 surface of `width` × `height` pixels, transparent, over a block as above.
cairo_surface_t* pixelSurface(int width, int height) {
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
  if (stride <= 0) return nullptr;
  const size_t bytes = static_cast<size_t>(stride) * static_cast<size_t>(height);
  auto* block = new PixelBlock(takePixels(bytes));
  if (block->data == nullptr) {
    delete block;
    throw std::bad_alloc();
  }
  cairo_surface_t* surface = cairo_image_surface_create_for_data(block->data, CAIRO_FORMAT_ARGB32, width, height, stride);
  cairo_status_t status = cairo_surface_status(surface);
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_set_user_data(surface, &kPixelBlockKey, block, givePixels);
  if (status != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    givePixels(block);
    if (status == CAIRO_STATUS_NO_MEMORY) throw std::bad_alloc();
    return nullptr;
  }
  return surface;
}

}  // namespace

struct Canvas::State {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  double scale = 1;
};

Canvas::Canvas(std::unique_ptr<State> state) : state_(std::move(state)) {}

Canvas::~Canvas() {
  cairo_destroy(state_->cr);
  cairo_surface_destroy(state_->surface);
}

std::unique_ptr<Canvas> Canvas::make(Size size, double scale) {
  if (!(size.width > 0) || !(size.height > 0) || !(scale > 0)) return nullptr;
  // Points × scale, rounded (52.33 points at 3× are 157 pixels); at least one pixel a side.
  const double pw = std::max(1.0, std::round(size.width * scale)), ph = std::max(1.0, std::round(size.height * scale));
  if (pw > 32767 || ph > 32767) return nullptr;  // cairo's own limit for image surfaces
  auto state = std::make_unique<State>();
  state->surface = pixelSurface(static_cast<int>(pw), static_cast<int>(ph));
  if (state->surface == nullptr) return nullptr;
  state->cr = cairo_create(state->surface);
  if (cairo_status(state->cr) == CAIRO_STATUS_NO_MEMORY) {
    cairo_destroy(state->cr);
    cairo_surface_destroy(state->surface);
    throw std::bad_alloc();
  }
  state->scale = scale;
  cairo_scale(state->cr, scale, scale);
  return std::unique_ptr<Canvas>(new Canvas(std::move(state)));
}

Size Canvas::pixelSize() const {
  return {static_cast<double>(cairo_image_surface_get_width(state_->surface)),
          static_cast<double>(cairo_image_surface_get_height(state_->surface))};
}

void Canvas::save() { cairo_save(state_->cr); }
void Canvas::restore() { cairo_restore(state_->cr); }
void Canvas::translate(double x, double y) { cairo_translate(state_->cr, x, y); }
void Canvas::rotate(double radians) { cairo_rotate(state_->cr, radians); }
void Canvas::newPath() { cairo_new_path(state_->cr); }
void Canvas::moveTo(double x, double y) { cairo_move_to(state_->cr, x, y); }
void Canvas::lineTo(double x, double y) { cairo_line_to(state_->cr, x, y); }
void Canvas::curveTo(double x1, double y1, double x2, double y2, double x3, double y3) {
  cairo_curve_to(state_->cr, x1, y1, x2, y2, x3, y3);
}
void Canvas::arc(double cx, double cy, double radius, double from, double to) {
  cairo_arc(state_->cr, cx, cy, radius, from, to);
}
void Canvas::closePath() { cairo_close_path(state_->cr); }
void Canvas::clip() { cairo_clip(state_->cr); }

void Canvas::fill(RGBA c) {
  cairo_set_source_rgba(state_->cr, channel(c.red), channel(c.green), channel(c.blue), channel(c.alpha));
  cairo_fill(state_->cr);
}

void Canvas::fill(const std::vector<ColorStop>& stops, Point start, Point end) {
  cairo_pattern_t* p = linearPattern(stops, start, end);
  cairo_set_source(state_->cr, p);
  cairo_fill(state_->cr);
  cairo_pattern_destroy(p);
}

namespace {
void applyStroke(cairo_t* cr, const StrokeStyle& style) {
  cairo_set_line_width(cr, style.lineWidth);
  cairo_set_line_cap(cr, style.cap == LineCap::Round    ? CAIRO_LINE_CAP_ROUND
                         : style.cap == LineCap::Square ? CAIRO_LINE_CAP_SQUARE
                                                        : CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr, style.join == LineJoin::Round   ? CAIRO_LINE_JOIN_ROUND
                          : style.join == LineJoin::Bevel ? CAIRO_LINE_JOIN_BEVEL
                                                          : CAIRO_LINE_JOIN_MITER);
  cairo_set_miter_limit(cr, style.miterLimit);
}
}  // namespace

void Canvas::stroke(RGBA c, const StrokeStyle& style) {
  applyStroke(state_->cr, style);
  cairo_set_source_rgba(state_->cr, channel(c.red), channel(c.green), channel(c.blue), channel(c.alpha));
  cairo_stroke(state_->cr);
}

void Canvas::stroke(const std::vector<ColorStop>& stops, Point start, Point end, const StrokeStyle& style) {
  applyStroke(state_->cr, style);
  cairo_pattern_t* p = linearPattern(stops, start, end);
  cairo_set_source(state_->cr, p);
  cairo_stroke(state_->cr);
  cairo_pattern_destroy(p);
}

void Canvas::drawImage(const Image& image, const Rect& rect, const RGBA* tint) {
  SurfaceCopy copy(image);
  if (!copy.surface || !(rect.size.width > 0) || !(rect.size.height > 0)) return;
  cairo_t* cr = state_->cr;
  cairo_save(cr);
  cairo_translate(cr, rect.origin.x, rect.origin.y);
  cairo_scale(cr, rect.size.width / static_cast<double>(image.layout().width),
              rect.size.height / static_cast<double>(image.layout().height));
  // Stretched pixels at the edges are filtered against their own neighbours (padding), not
  // against transparency outside the image, and nothing is drawn beyond the rectangle.
  cairo_rectangle(cr, 0, 0, static_cast<double>(image.layout().width), static_cast<double>(image.layout().height));
  cairo_clip(cr);
  cairo_pattern_t* pixels = cairo_pattern_create_for_surface(copy.surface);
  cairo_pattern_set_extend(pixels, CAIRO_EXTEND_PAD);
  if (tint) {
    cairo_set_source_rgba(cr, channel(tint->red), channel(tint->green), channel(tint->blue), channel(tint->alpha));
    cairo_mask(cr, pixels);
  } else {
    cairo_set_source(cr, pixels);
    cairo_paint(cr);
  }
  cairo_pattern_destroy(pixels);
  cairo_restore(cr);
}

_cairo* Canvas::cairoContext() const { return state_->cr; }

Ref<Image> Canvas::image() const {
  cairo_surface_flush(state_->surface);
  return imageFromSurface(state_->surface, state_->scale, AlphaInfo::PremultipliedFirst);
}

bool Canvas::writePNG(const std::string& path, Ref<Error>* error) const {
  cairo_surface_t* surface = state_->surface;
  cairo_surface_flush(surface);
  return writeSurfacePNG(cairo_image_surface_get_data(surface),
                         static_cast<uint32_t>(cairo_image_surface_get_width(surface)),
                         static_cast<uint32_t>(cairo_image_surface_get_height(surface)),
                         static_cast<size_t>(cairo_image_surface_get_stride(surface)), path, error);
}

bool writeSurfacePNG(const unsigned char* pixels, uint32_t width, uint32_t height, size_t stride,
                     const std::string& path, Ref<Error>* error) {
  if (pixels == nullptr || width == 0 || height == 0) return false;
  const auto pixelRow = [&](uint32_t y) { return reinterpret_cast<const uint32_t*>(pixels + y * stride); };
  bool opaque = true;
  for (uint32_t y = 0; y < height && opaque; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      if ((pixelRow(y)[x] >> 24) != 0xFF) {
        opaque = false;
        break;
      }
    }
  }
  // Premultiplied native-endian ARGB to straight RGB(A), rounded as cairo's own PNG writer rounds.
  // Drawn pictures are mostly runs of one colour: a pixel like the one before it is not divided
  // out again.
  const auto fillRow = [&](uint32_t y, uint8_t* out) {
    const uint32_t* row = pixelRow(y);
    uint32_t previous = 0;
    uint8_t straightened[3] = {0, 0, 0};  // of `previous`: transparent black is all zero
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t pixel = row[x];
      const uint32_t alpha = pixel >> 24;
      if (pixel != previous) {
        const auto straight = [alpha](uint32_t c) {
          return alpha == 0 ? uint8_t{0} : static_cast<uint8_t>((c * 255 + alpha / 2) / alpha);
        };
        straightened[0] = straight((pixel >> 16) & 0xFF);
        straightened[1] = straight((pixel >> 8) & 0xFF);
        straightened[2] = straight(pixel & 0xFF);
        previous = pixel;
      }
      *out++ = straightened[0];
      *out++ = straightened[1];
      *out++ = straightened[2];
      if (!opaque) *out++ = static_cast<uint8_t>(alpha);
    }
    return true;
  };
  // Drawn pictures: the fast encoding (a few times quicker than cairo's writer, files somewhat larger),
  // written through the file layer: the file has its name only once complete, so a failed encoding
  // or write leaves whatever `path` held, never half an image. A picture for a person: the modes
  // any program's output gets (0666 before the umask).
  return fs::writeFile(
      path, [&](const fs::ByteSink& sink) { return encodePNGRowsTo(width, height, opaque, fillRow, sink, PNGEffort::Fast); },
      error, 0666, fs::WriteSync::deferred);
}

}  // namespace platform
