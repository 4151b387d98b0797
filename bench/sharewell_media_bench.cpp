// Sharewell's media step on a 12-megapixel photo (4000 × 3000, EXIF orientation 6, a camera
// model), read from a file as a share hands it over:
// - BM_PhotoFileToImageEntry: processImageItem (read, properties, bounded thumbnail, JPEG 0.8
//   and back) plus the entry's PNG encoding. Goal: at most 400 ms.
// - BM_BoundedThumbnailDecode against BM_LibjpegScaleDenomDecode, in the same binary: the image
//   source's thumbnail of at most 1440 pixels (DCT-scaled decode at 1/2, box-filtered to
//   1440 × 1080, turned upright) against libjpeg-turbo's own decode of the same bytes with
//   scale_denom 2 into RGBA. Goal: the thumbnail at most 1.2 times the plain decode.
// Run with --benchmark_repetitions=9 and compare the medians (or the least times) on a quiet machine.
#include <benchmark/benchmark.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <jpeglib.h>

#include "platform/files/file_system.h"
#include "platform/images/image_source.h"
#include "platform/images/jpeg_coding.h"
#include "share/sharewell_attachments.h"
#include "tests/platform/images/exif_fixture.h"

namespace {

using platform::Ref;

/// A photo-like picture: smooth gradients with noise, so the JPEG is of a camera's size.
const std::vector<uint8_t>& photoBytes() {
  static const std::vector<uint8_t> bytes = [] {
    const uint32_t width = 4000, height = 3000;
    std::vector<uint8_t> rgba(size_t{width} * height * 4);
    std::mt19937 random(7);
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        uint8_t* p = &rgba[(size_t{y} * width + x) * 4];
        const uint32_t noise = random() & 31;
        p[0] = static_cast<uint8_t>(x * 200 / width + noise);
        p[1] = static_cast<uint8_t>(y * 200 / height + noise);
        p[2] = static_cast<uint8_t>((x + y) % 256);
        p[3] = 255;
      }
    }
    auto jpeg = platform::imageJPEGRepresentation(platform::DecodedImage(width, height, std::move(rgba)), 0.9);
    return exif_fixture::jpegWithExif(jpeg->bytes(), exif_fixture::tiff(6, "Lumix DC-S5"));
  }();
  return bytes;
}

const std::string& photoPath() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sharewell-media-bench";
    (void)platform::fs::createDirectory(dir);
    const std::string file = dir + "/photo.jpg";
    const auto& bytes = photoBytes();
    if (!platform::fs::writeFile(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
      std::abort();
    }
    return file;
  }();
  return path;
}

void BM_PhotoFileToImageEntry(benchmark::State& state) {
  auto url = platform::URL::withString("file://" + photoPath());
  for (auto _ : state) {
    Ref<LMRSharewellCacheModel> entry;
    processImageItem(
        url, nullptr, [](const std::string&) {},
        [&](const Ref<platform::DecodedImage>& image, const Ref<platform::Dictionary>&) {
          entry = LMRSharewellCacheModel::image(LMRSharewellImageEntryParts(image, nullptr, 0).png, "Lumix DC-S5");
        },
        kLMRSharewellImageTargetSide, kLMRSharewellImageTargetSide);
    if (!entry || !entry->imageData()) state.SkipWithError("no entry");
    benchmark::DoNotOptimize(entry);
  }
}
BENCHMARK(BM_PhotoFileToImageEntry)->Unit(benchmark::kMillisecond);

void BM_BoundedThumbnailDecode(benchmark::State& state) {
  auto source = platform::ImageSource::createWithData(std::make_shared<platform::Data>(photoBytes()));
  auto options = platform::dict({{platform::kCGImageSourceShouldCache, false},
                                 {platform::kCGImageSourceCreateThumbnailFromImageAlways, true},
                                 {platform::kCGImageSourceCreateThumbnailWithTransform, true},
                                 {platform::kCGImageSourceThumbnailMaxPixelSize, 1440.0f}});
  for (auto _ : state) {
    Ref<platform::DecodedImage> thumbnail = source->createThumbnailAtIndex(0, options);
    if (!thumbnail || thumbnail->height() != 1440) state.SkipWithError("wrong thumbnail");
    benchmark::DoNotOptimize(thumbnail);
  }
}
BENCHMARK(BM_BoundedThumbnailDecode)->Unit(benchmark::kMillisecond);

struct PeerErrors {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

void BM_LibjpegScaleDenomDecode(benchmark::State& state) {
  const auto& bytes = photoBytes();
  for (auto _ : state) {
    std::vector<uint8_t> rgba;  // a new bitmap per decode, as the image source makes
    jpeg_decompress_struct info;
    PeerErrors errors;
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = [](j_common_ptr i) { std::longjmp(reinterpret_cast<PeerErrors*>(i->err)->jump, 1); };
    if (setjmp(errors.jump)) {
      jpeg_destroy_decompress(&info);
      state.SkipWithError("libjpeg failed");
      break;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    info.scale_num = 1;
    info.scale_denom = 2;
    info.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&info);
    const size_t stride = size_t{info.output_width} * 4;
    rgba.resize(stride * info.output_height);
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = rgba.data() + stride * info.output_scanline;
      jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    benchmark::DoNotOptimize(rgba.data());
  }
}
BENCHMARK(BM_LibjpegScaleDenomDecode)->Unit(benchmark::kMillisecond);

}  // namespace
