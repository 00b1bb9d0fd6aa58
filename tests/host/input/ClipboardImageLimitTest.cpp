// Pictures that declare more pixels than the limit: their size is read from
// the header and they are refused undecoded, wherever they come from; a
// deck's picture is checked on the clipboard I/O queue, not the main queue.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <iterator>

#include "base/runtime/VirtualScheduler.h"
#include "host/input/ClipboardBridge.h"
#include "host/input/ClipboardImage.h"
#include "platform/sim/SimClipboard.h"
#include "platform/sim/SimEventPoster.h"
#include "support/TestEnvironment.h"
#include "support/TestImages.h"

namespace tavelo {
namespace {

using Format = ClipboardImage::Format;
using Dimensions = ClipboardImage::Dimensions;

// A fuzz corpus file without its first byte (which picks the decoder there).
Bytes bomb(const std::string& name) {
    std::ifstream in(test::sourceDir() / "fuzz/corpus/clipboard_image" / name, std::ios::binary);
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_GT(data.size(), 1u) << name;
    return data.empty() ? data : Bytes(data.begin() + 1, data.end());
}

// A whole, valid black PNG of one bit per pixel: small to hold, small to decode.
Bytes blackPNG(uint32_t width, uint32_t height) {
    auto chunk = [](Bytes& out, const char* type, const Bytes& data) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(data.size() >> shift));
        Bytes body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        out.insert(out.end(), body.begin(), body.end());
        const uLong crc = crc32(0, body.data(), static_cast<uInt>(body.size()));
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(crc >> shift));
    };
    Bytes header;
    for (uint32_t v : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<uint8_t>(v >> shift));
    }
    header.insert(header.end(), {1, 0, 0, 0, 0});  // 1 bit, grey, deflate, no filter, not interlaced
    const Bytes rows(static_cast<size_t>(height) * (1 + (width + 7) / 8), 0);
    uLongf packedSize = compressBound(static_cast<uLong>(rows.size()));
    Bytes packed(packedSize);
    EXPECT_EQ(compress2(packed.data(), &packedSize, rows.data(), static_cast<uLong>(rows.size()), 9), Z_OK);
    packed.resize(packedSize);
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", {});
    return out;
}

TEST(ClipboardImageLimit, DeclaredSizesAreReadAndPicturesAboveTheLimitAreRefused) {
    const auto png = test::makePNG(40, 30, test::TestPicture::bands);
    const auto tiff = test::makeTIFF(40, 30, test::TestPicture::bands);
    const auto jpeg = ClipboardImage::decode(png, Format::png)->jpeg(0.88);
    ASSERT_TRUE(jpeg);
    const struct Case {
        const char* name;
        Bytes data;
        Format format;
        std::optional<Dimensions> declared;
        bool decodes;
    } cases[] = {
        // What the encoders write.
        {"PNG", png, Format::png, Dimensions{40, 30}, true},
        {"TIFF", tiff, Format::tiff, Dimensions{40, 30}, true},
        {"JPEG", *jpeg, Format::jpeg, Dimensions{40, 30}, true},
        // At the limit, and one row past it: whole pictures the decoder would take.
        {"8192 x 8192", blackPNG(8192, 8192), Format::png, Dimensions{8192, 8192}, true},
        {"8192 x 8193", blackPNG(8192, 8193), Format::png, Dimensions{8192, 8193}, false},
        // Small files that declare huge pictures.
        {"PNG 16000 x 16000 RGBA 16 bits", bomb("bomb-png-16000-rgba16"), Format::png, Dimensions{16000, 16000}, false},
        {"PNG 65535 x 65535", bomb("bomb-png-65535-gray1"), Format::png, Dimensions{65535, 65535}, false},
        {"JPEG 16000 x 16000", bomb("bomb-jpeg-16000-rgb"), Format::jpeg, Dimensions{16000, 16000}, false},
        {"TIFF 16000 x 16000", bomb("bomb-tiff-16000-rgba16"), Format::tiff, Dimensions{16000, 16000}, false},
        // No header, no size.
        {"PNG signature alone", Bytes(png.begin(), png.begin() + 8), Format::png, std::nullopt, false},
        {"PNG as a JPEG", png, Format::jpeg, std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClipboardImage::dimensions(c.data, c.format), c.declared) << c.name;
        const auto image = ClipboardImage::decode(c.data, c.format);
        EXPECT_EQ(image.has_value(), c.decodes) << c.name;
        if (image && c.declared) {
            EXPECT_EQ(image->width(), c.declared->width) << c.name;
            EXPECT_EQ(image->height(), c.declared->height) << c.name;
        }
    }
}

// Holds the work given to it until the test lets it go.
class HeldQueue final : public SerialQueue {
public:
    explicit HeldQueue(std::shared_ptr<SerialQueue> inner) : inner_(std::move(inner)) {}
    const std::string& label() const override { return inner_->label(); }
    void async(std::function<void()> work) override { held_.push_back(std::move(work)); }
    std::shared_ptr<WorkItem> asyncAfter(double, std::function<void()> work) override {
        held_.push_back(std::move(work));
        return std::make_shared<WorkItem>();
    }
    void sync(std::function<void()> work) override { inner_->sync(std::move(work)); }
    bool isCurrent() const override { return inner_->isCurrent(); }
    void release() {
        for (auto& work : std::exchange(held_, {})) inner_->async(std::move(work));
    }

private:
    std::shared_ptr<SerialQueue> inner_;
    std::vector<std::function<void()>> held_;
};

// The virtual scheduler, with the clipboard I/O queue held.
class HeldIOScheduler final : public Scheduler {
public:
    std::shared_ptr<SerialQueue> makeQueue(std::string label) override {
        auto queue = inner->makeQueue(label);
        if (label != ClipboardBridge::ioQueueLabel) return queue;
        io = std::make_shared<HeldQueue>(std::move(queue));
        return io;
    }
    std::shared_ptr<SerialQueue> mainQueue() override { return inner->mainQueue(); }
    std::shared_ptr<const Clock> clock() const override { return inner->clock(); }

    std::shared_ptr<VirtualScheduler> inner = VirtualScheduler::create();
    std::shared_ptr<HeldQueue> io;
};

TEST(ClipboardImageLimit, ADecksPictureIsCheckedOffTheMainQueueAndABombIsRefused) {
    HeldIOScheduler scheduler;
    auto tap = std::make_shared<platform::SimEventPoster>();
    auto pasteboard = std::make_shared<platform::SimClipboard>();
    auto keyboard = KeyboardInjector::create(tap, scheduler.mainQueue(), scheduler.clock(), {pasteboard, nullptr, nullptr, {}});
    auto bridge = ClipboardBridge::create(keyboard, pasteboard, nullptr, scheduler);
    ASSERT_TRUE(scheduler.io);
    const platform::PasteboardItem users = {{platform::PasteboardType::string, {'u'}}};
    pasteboard->setByUser({users});

    const auto png = test::makePNG(8, 8, test::TestPicture::bands);
    const struct Case {
        const char* name;
        std::string_view mime;
        Bytes payload;
        bool installs;
    } cases[] = {
        {"PNG bomb", ClipboardPolicy::pngMIME, bomb("bomb-png-16000-rgba16"), false},
        {"JPEG bomb", ClipboardPolicy::jpegMIME, bomb("bomb-jpeg-16000-rgb"), false},
        {"a real PNG", ClipboardPolicy::pngMIME, png, true},
    };
    for (const auto& c : cases) {
        std::optional<bool> result;
        bridge->installClipboardAndPaste(Clipboard{7, std::string(c.mime), c.payload}, [&](bool ok) { result = ok; });
        scheduler.inner->advance(0.1);
        EXPECT_FALSE(result) << c.name << ": decided on the main queue alone";
        scheduler.io->release();
        scheduler.inner->advance(0.1);
        EXPECT_EQ(result, c.installs) << c.name;
        if (!c.installs) {
            EXPECT_EQ(pasteboard->items(), std::vector<platform::PasteboardItem>{users}) << c.name;
        }
    }
    ASSERT_EQ(pasteboard->items().size(), 1u);
    EXPECT_EQ(pasteboard->items()[0].at(platform::PasteboardType::png), png);
    int pastes = 0;
    for (const auto& event : tap->keyboardEvents()) {
        pastes += event.type == platform::EventType::keyDown && event.keyCode == 0x09;  // V
    }
    EXPECT_EQ(pastes, 1);
}

}  // namespace
}  // namespace tavelo
