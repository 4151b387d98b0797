// libFuzzer target of the two image-URL parameter parsers (built and run by
// scripts/fuzz.sh image-url-params, not by the tests): parameter texts come from URLs, so any
// text must be refused or read without a crash. What is read must be in range (sizes finite and
// greater than 0, quality 1 to 100), and the value written back out must read back equal.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "liveactivity/dynamic_image_url.h"

namespace {

using QuilletDynamicImageURLStringUtils::CSTPParam;
using QuilletDynamicImageURLStringUtils::CTPParam;

std::string number(double v) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}

void checkSize(platform::Size size) {
  if (!std::isfinite(size.width) || !std::isfinite(size.height) || !(size.width > 0) || !(size.height > 0)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto param = CSTPParam::withString(text)) {
    checkSize(param->size());
    auto again = CSTPParam::withString("mx" + number(param->size().width) + "x" + number(param->size().height));
    if (!again || !(again->size() == param->size())) std::abort();
  }

  if (auto param = CTPParam::withString(text)) {
    const int64_t mode = param->sizeMode();
    if (mode < 0 || mode > 2 || (mode == 2) != !param->size()) std::abort();
    std::string written;
    if (const auto& s = param->size()) {
      checkSize(s->size);
      written = std::string(mode == 1 ? "p" : "s") + number(s->size.width) + "x" + number(s->size.height);
    }
    if (const auto& q = param->quality()) {
      if (q->value < 1 || q->value > 100) std::abort();
      written += (written.empty() ? "q" : "_q") + std::to_string(q->value);
    }
    if (written.empty()) std::abort();  // neither a size nor a quality was read
    auto again = CTPParam::withString(written);
    if (!again || again->sizeMode() != mode || (param->size() && !(again->size()->size == param->size()->size)) ||
        again->quality().has_value() != param->quality().has_value() ||
        (param->quality() && again->quality()->value != param->quality()->value)) {
      std::abort();
    }
  }
  return 0;
}
