/*
 * Renders an icon at falling sizes until the encoded PNG is small enough. Each render multiplies
 * alpha into the colours, scales across and then down with precomputed filter weights, optionally
 * coarsens the channels, divides alpha out again and encodes. The scaling works in floats and
 * rounds to bytes once, at the end of the second direction. The steps share no state beyond the
 * encoder held by the renderer, and their order matters because coarsening acts on premultiplied
 * bytes.
 */
#include "host/focus/AppIconRendering.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "host/focus/PngEncoding.h"

namespace tavelo {

namespace {

constexpr double lanczosLobes = 3.0;

// The windowed sinc: 1 at the centre, where the formula would divide zero by zero, and 0 from
// three lobes outward. Between lobes it goes negative, for example about -0.135 at 1.5, which is
// why results can leave the byte range.
double lanczos(double x) {
    x = std::abs(x);
    if (x < 1e-9) return 1.0;
    if (x >= lanczosLobes) return 0.0;
    const double px = std::numbers::pi * x;
    return lanczosLobes * std::sin(px) * std::sin(px / lanczosLobes) / (px * px);
}

// For each target pixel along one axis: the first source pixel it reads and
// the weights of the source pixels from there on (summing to 1).
struct AxisWeights {
    std::vector<int> first;
    std::vector<std::vector<float>> weights;
};

// Both sizes must be positive. Shrinking 4 pixels to 2 gives scale 0.5, stretch 2 and support 6;
// target pixel 0 is centred at source position 0.5 and its range of -5 to 6 is cut to 0 to 3.
AxisWeights axisWeights(int source, int target) {
    AxisWeights axis;
    axis.first.resize(static_cast<size_t>(target));
    axis.weights.resize(static_cast<size_t>(target));
    const double scale = static_cast<double>(target) / source;
    // Shrinking widens the filter, so that every source pixel counts.
    const double stretch = std::max(1.0, 1.0 / scale);
    const double support = lanczosLobes * stretch;
    for (int i = 0; i < target; ++i) {
        // The halves align pixel centres rather than pixel corners, which keeps the scaled picture
        // from shifting.
        const double centre = (i + 0.5) / scale - 0.5;
        const int left = std::max(0, static_cast<int>(std::ceil(centre - support)));
        const int right = std::min(source - 1, static_cast<int>(std::floor(centre + support)));
        std::vector<float> w;
        double sum = 0;
        for (int j = left; j <= right; ++j) {
            const double v = lanczos((j - centre) / stretch);
            w.push_back(static_cast<float>(v));
            sum += v;
        }
        if (w.empty() || std::abs(sum) < 1e-9) {
            // Only possible at the very edge: take the nearest pixel.
            const int nearest = std::clamp(static_cast<int>(std::lround(centre)), 0, source - 1);
            axis.first[static_cast<size_t>(i)] = nearest;
            axis.weights[static_cast<size_t>(i)] = {1.0f};
            continue;
        }
        // Dividing by the sum keeps an even area at its value, also at the borders, where part of
        // the filter is cut off.
        for (auto& v : w) v = static_cast<float>(v / sum);
        axis.first[static_cast<size_t>(i)] = left;
        axis.weights[static_cast<size_t>(i)] = std::move(w);
    }
    return axis;
}

uint8_t toByte(float v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

AppIconRenderer::AppIconRenderer(Encoder encoder) : encoder_(std::move(encoder)) {
    if (!encoder_) encoder_ = PngEncoding::encode;
}

// A step that fails to render is passed over just like one that is too large.
std::optional<Bytes> AppIconRenderer::transportIconPNG(const platform::IconImage& image) const {
    for (const auto& step : ladder) {
        auto png = render(image, step.maxPixelSize, step.quantized);
        if (png && png->size() <= maximumPNGBytes) return png;
    }
    return std::nullopt;
}

std::optional<Bytes> AppIconRenderer::render(const platform::IconImage& image, double maxPixelSize,
                                             bool quantized) const {
    if (image.width <= 0 || image.height <= 0) return std::nullopt;
    // The scaling indexes the buffer by width and height without further checks, so the size must
    // match exactly.
    if (image.rgba.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4) {
        return std::nullopt;
    }
    const Size size = targetSize(image.width, image.height, maxPixelSize);
    auto canvas = scaledPremultiplied(image, size.width, size.height);
    if (quantized) quantize(canvas.rgba);
    return encoder_(unpremultiplied(std::move(canvas)));
}

// A 512 x 256 picture at 192 has scales 0.375 and 0.75; the smaller gives 192 x 96. At 48, a 1000
// x 1 picture keeps a height of 1 instead of rounding to 0.
AppIconRenderer::Size AppIconRenderer::targetSize(int width, int height, double maxPixelSize) {
    const double scale = std::min(maxPixelSize / width, maxPixelSize / height);
    const auto side = [&](int length) {
        return static_cast<int>(std::lround(std::max(length * scale, 1.0)));
    };
    return {side(width), side(height)};
}

platform::IconImage AppIconRenderer::scaledPremultiplied(const platform::IconImage& image, int width, int height) {
    const int sw = image.width;
    const int sh = image.height;
    // Premultiplied source as floats.
    std::vector<float> source(static_cast<size_t>(sw) * sh * 4);
    // Weighting by alpha keeps the colours of transparent pixels from bleeding into the edges. A
    // colour of 200 with alpha 51 becomes 40, while alpha itself stays on the 0 to 255 scale.
    for (size_t p = 0; p < source.size(); p += 4) {
        const float alpha = image.rgba[p + 3] / 255.0f;
        source[p] = image.rgba[p] * alpha;
        source[p + 1] = image.rgba[p + 1] * alpha;
        source[p + 2] = image.rgba[p + 2] * alpha;
        source[p + 3] = image.rgba[p + 3];
    }
    // Rows first (sh rows of `width` pixels), then columns.
    const AxisWeights across = axisWeights(sw, width);
    // Kept as floats, so that values below 0 or above 255 from the first direction are not clipped
    // before the second has used them.
    std::vector<float> rows(static_cast<size_t>(sh) * width * 4, 0.0f);
    for (int y = 0; y < sh; ++y) {
        const float* in = source.data() + static_cast<size_t>(y) * sw * 4;
        float* out = rows.data() + static_cast<size_t>(y) * width * 4;
        for (int x = 0; x < width; ++x) {
            const auto& w = across.weights[static_cast<size_t>(x)];
            const float* s = in + static_cast<size_t>(across.first[static_cast<size_t>(x)]) * 4;
            float acc[4] = {0, 0, 0, 0};
            for (size_t k = 0; k < w.size(); ++k) {
                for (int c = 0; c < 4; ++c) acc[c] += s[k * 4 + static_cast<size_t>(c)] * w[k];
            }
            for (int c = 0; c < 4; ++c) out[x * 4 + c] = acc[c];
        }
    }
    const AxisWeights down = axisWeights(sh, height);
    platform::IconImage result{width, height, Bytes(static_cast<size_t>(width) * height * 4)};
    for (int y = 0; y < height; ++y) {
        const auto& w = down.weights[static_cast<size_t>(y)];
        const int first = down.first[static_cast<size_t>(y)];
        for (int x = 0; x < width; ++x) {
            float acc[4] = {0, 0, 0, 0};
            for (size_t k = 0; k < w.size(); ++k) {
                const float* s = rows.data() + (static_cast<size_t>(first) + k) * width * 4 + static_cast<size_t>(x) * 4;
                for (int c = 0; c < 4; ++c) acc[c] += s[c] * w[k];
            }
            uint8_t* out = result.rgba.data() + (static_cast<size_t>(y) * width + x) * 4;
            // The filter may ring past the ends: keep every colour within its alpha.
            const uint8_t alpha = toByte(acc[3]);
            for (int c = 0; c < 3; ++c) out[c] = std::min(toByte(acc[c]), alpha);
            out[3] = alpha;
        }
    }
    return result;
}

// Alpha is coarsened too. The rounding never reverses the order of two values, so a colour that
// was within its alpha stays within it.
void AppIconRenderer::quantize(Bytes& buffer) {
    for (auto& v : buffer) v = quantized(v);
}

platform::IconImage AppIconRenderer::unpremultiplied(platform::IconImage image) {
    for (size_t p = 0; p + 3 < image.rgba.size(); p += 4) {
        const unsigned alpha = image.rgba[p + 3];
        for (size_t c = 0; c < 3; ++c) {
            if (alpha == 0) {
                image.rgba[p + c] = 0;
            } else {
                // Adding half of alpha rounds to the nearest value: 40 with alpha 51 gives (10200
                // + 25) / 51, which is 200. The limit holds for input whose colour exceeds its
                // alpha.
                image.rgba[p + c] =
                    static_cast<uint8_t>(std::min(255u, (image.rgba[p + c] * 255u + alpha / 2) / alpha));
            }
        }
    }
    return image;
}

}  // namespace tavelo
