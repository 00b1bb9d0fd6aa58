// Pictures that declare more pixels than the limit, or JPEGs with more frame
// headers or scans than the limits: they are refused undecoded, wherever they
// come from; a JPEG ends at its end marker, and of a PNG only the chunks of its
// pixels are decoded. A deck's picture is checked on the clipboard I/O queue,
// not the main queue, one at a time, only the newest paste waits for it, and
// the deck's installs land in the order it sent them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "base/runtime/VirtualScheduler.h"
#include "host/input/ClipboardBridge.h"
#include "host/input/ClipboardImage.h"
#include "platform/sim/SimClipboard.h"
#include "platform/sim/SimEventPoster.h"
#include "support/AllocatedBytes.h"
#include "support/PngDecoding.h"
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

// One PNG chunk: length, type, data and CRC.
void chunk(Bytes& out, const char* type, const Bytes& data) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(data.size() >> shift));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    const uLong crc = crc32(0, body.data(), static_cast<uInt>(body.size()));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(crc >> shift));
}

// The PNG with one more chunk right after its header chunk.
Bytes withChunk(Bytes png, const char* type, const Bytes& data) {
    constexpr size_t afterHeader = 8 + 12 + 13;
    Bytes extra;
    chunk(extra, type, data);
    png.insert(png.begin() + afterHeader, extra.begin(), extra.end());
    return png;
}

// `text` (a keyword or a name, with its NUL and the compression byte), then a
// zlib stream of `mebibytes` MiB of zeros: about 1 KiB per MiB. Each MiB is a
// fully flushed piece of raw deflate, so one piece stands for all of them.
Bytes deflatedZeros(const std::string& text, size_t mebibytes) {
    constexpr size_t mebibyte = 1024 * 1024;
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes zeros(mebibyte, 0), piece(mebibyte);
    stream.next_in = zeros.data();
    stream.avail_in = static_cast<uInt>(zeros.size());
    stream.next_out = piece.data();
    stream.avail_out = static_cast<uInt>(piece.size());
    EXPECT_EQ(deflate(&stream, Z_FULL_FLUSH), Z_OK);
    piece.resize(piece.size() - stream.avail_out);
    deflateEnd(&stream);
    Bytes out(text.begin(), text.end());
    out.insert(out.end(), {0x78, 0xDA});
    for (size_t i = 0; i < mebibytes; ++i) out.insert(out.end(), piece.begin(), piece.end());
    out.insert(out.end(), {0x03, 0x00});  // an empty last block
    // Adler-32 of zeros: 1, and the count of bytes for the second sum.
    const uint32_t adler = static_cast<uint32_t>((mebibytes * mebibyte) % 65521) << 16 | 1;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(adler >> shift));
    return out;
}

// A whole, valid black PNG of one bit per pixel: small to hold, small to decode.
Bytes blackPNG(uint32_t width, uint32_t height) {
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

// An 8 x 8 grey JPEG of one block whose every scan is empty (all zero): a
// baseline one (0xC0) carries the whole block in each scan, a progressive one
// (0xC2) its DC first and then only end-of-band codes. Both Huffman tables
// hold one code, "0", for the symbol 0 (no DC difference; end of block).
Bytes tinyJPEG(uint8_t frameMarker, int scans, int frameHeaders = 1) {
    Bytes out = {0xFF, 0xD8};
    auto segment = [&out](uint8_t marker, const Bytes& body) {
        out.insert(out.end(), {0xFF, marker, static_cast<uint8_t>((body.size() + 2) >> 8),
                               static_cast<uint8_t>(body.size() + 2)});
        out.insert(out.end(), body.begin(), body.end());
    };
    Bytes quantisation(65, 1);
    quantisation[0] = 0;
    segment(0xDB, quantisation);
    for (int i = 0; i < frameHeaders; ++i) segment(frameMarker, {8, 0, 8, 0, 8, 1, 1, 0x11, 0});
    Bytes tables;
    for (uint8_t tableClass : {0x00, 0x10}) {
        tables.insert(tables.end(), {tableClass, 1});
        tables.insert(tables.end(), 15, 0);
        tables.push_back(0);
    }
    segment(0xC4, tables);
    const bool progressive = frameMarker == 0xC2;
    for (int i = 0; i < scans; ++i) {
        const bool dc = progressive && i == 0;
        segment(0xDA, {1, 1, 0x00, static_cast<uint8_t>(dc || !progressive ? 0 : 1),
                       static_cast<uint8_t>(dc ? 0 : 63), 0});
        out.push_back(progressive ? 0x7F : 0x3F);  // "0" (or "00") padded with ones
    }
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

// Seeded bytes that look like compressed data: every marker code turns up.
Bytes noiseBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out(size);
    for (auto& byte : out) byte = static_cast<uint8_t>(random());
    return out;
}

// The boxes of a short MP4 (type, brands, a movie header, then the media),
// as a phone appends one to a motion photo.
Bytes shortVideo() {
    Bytes out;
    auto box = [&out](const char* type, const Bytes& body) {
        const size_t size = body.size() + 8;
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(size >> shift));
        out.insert(out.end(), type, type + 4);
        out.insert(out.end(), body.begin(), body.end());
    };
    box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm', 'm', 'p', '4', '1'});
    box("moov", noiseBytes(2000, 1));
    box("mdat", noiseBytes(300 * 1024, 2));
    return out;
}

// A 640 x 480 JPEG as the encoder writes it.
Bytes realJPEG() {
    const auto picture = ClipboardImage::decode(test::makePNG(640, 480, test::TestPicture::noise), Format::png);
    EXPECT_TRUE(picture);
    const auto jpeg = picture ? picture->jpeg(0.88) : std::nullopt;
    EXPECT_TRUE(jpeg);
    return jpeg.value_or(Bytes{});
}

TEST(ClipboardImageLimit, JPEGsWithMoreFrameHeadersOrScansThanTheLimitsAreRefusedUndecoded) {
    const int64_t scans = ClipboardImage::maximumJPEGScans;
    const int64_t frames = ClipboardImage::maximumJPEGFrames;
    const Bytes progressive = bomb("seed-jpg-progressive");  // written by libjpeg's usual progressive script
    const Bytes sequential = bomb("seed-jpg");
    const struct Case {
        const char* name;
        Bytes data;
        bool decodes;
    } cases[] = {
        {"a progressive JPEG of ten scans", progressive, true},
        {"a sequential JPEG", sequential, true},
        {"empty progressive scans up to the limit", tinyJPEG(0xC2, scans), true},
        {"one empty progressive scan more", tinyJPEG(0xC2, scans + 1), false},
        {"thousands of empty progressive scans", tinyJPEG(0xC2, 3000), false},
        {"sequential scans up to the limit", tinyJPEG(0xC0, scans), true},
        {"one sequential scan more", tinyJPEG(0xC0, scans + 1), false},
        {"one frame header more than the limit", tinyJPEG(0xC2, 1, static_cast<int>(frames) + 1), false},
    };
    for (const auto& c : cases) {
        const auto image = ClipboardImage::decode(c.data, Format::jpeg);
        EXPECT_EQ(image.has_value(), c.decodes) << c.name;
    }
    // The 48 x 32 picture comes out whole.
    const auto image = ClipboardImage::decode(progressive, Format::jpeg);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 48);
    EXPECT_EQ(image->height(), 32);
}

TEST(ClipboardImageLimit, FrameHeadersAndScansAreCountedWhereverADecoderCouldFindThem) {
    using Passes = ClipboardImage::JPEGPasses;
    const Bytes hidden = {0xFF, 0xDA, 0xFF, 0xC2, 0xFF, 0xDA};
    // An application segment of `payload`, with a length that fits or not.
    auto withSegment = [](Bytes jpeg, uint8_t marker, const Bytes& payload, size_t extraLength) {
        const size_t length = payload.size() + 2 + extraLength;
        Bytes segment = {0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
        segment.insert(segment.end(), payload.begin(), payload.end());
        jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
        return jpeg;
    };
    Bytes stuffed = tinyJPEG(0xC2, 2);
    // Data bytes 0xFF 0x00, a restart marker and fill bytes inside the last scan.
    stuffed.insert(stuffed.end() - 3, {0xFF, 0x00, 0xFF, 0xD3, 0xFF, 0xFF, 0x00});
    Bytes appended = tinyJPEG(0xC2, 3);
    const Bytes second = tinyJPEG(0xC0, 1);
    appended.insert(appended.end(), second.begin(), second.end());
    const struct Case {
        const char* name;
        Bytes data;
        Passes passes;
    } cases[] = {
        {"libjpeg's progressive script", bomb("seed-jpg-progressive"), {1, 10}},
        {"stuffed bytes and a restart inside a scan", stuffed, {1, 2}},
        {"markers inside a metadata segment", withSegment(tinyJPEG(0xC2, 2), 0xE1, hidden, 0), {1, 2}},
        {"markers inside a comment", withSegment(tinyJPEG(0xC2, 2), 0xFE, hidden, 0), {1, 2}},
        {"a metadata segment longer than the data", withSegment(tinyJPEG(0xC2, 2), 0xE1, hidden, 60000), {2, 4}},
        {"markers inside a table segment", withSegment(tinyJPEG(0xC2, 2), 0xDB, hidden, 0), {2, 4}},
        {"fill bytes before a scan", Bytes{0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xDA, 0x00, 0xFF, 0xFF, 0xDA}, {0, 2}},
        {"a second picture after the first", appended, {1, 3}},
        {"nothing", Bytes{}, {0, 0}},
        {"a lone marker byte", Bytes{0xFF}, {0, 0}},
    };
    for (const auto& c : cases) {
        const Passes passes = ClipboardImage::jpegPasses(c.data);
        EXPECT_EQ(passes.frames, c.passes.frames) << c.name;
        EXPECT_EQ(passes.scans, c.passes.scans) << c.name;
    }
}

TEST(ClipboardImageLimit, AJPEGEndsAtItsFirstEndMarkerOutsideItsSegments) {
    const Bytes jpeg = tinyJPEG(0xC2, 2);
    auto plus = [](Bytes first, const Bytes& second) {
        first.insert(first.end(), second.begin(), second.end());
        return first;
    };
    // An application segment holding a whole small JPEG, as a thumbnail.
    Bytes thumbnailed = jpeg;
    const Bytes thumbnail = tinyJPEG(0xC0, 1);
    const size_t length = thumbnail.size() + 2;
    thumbnailed.insert(thumbnailed.begin() + 2,
                       {0xFF, 0xE1, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    thumbnailed.insert(thumbnailed.begin() + 6, thumbnail.begin(), thumbnail.end());
    // A data byte 0xFF 0x00 followed by 0xD9, and a restart, inside the last scan.
    Bytes stuffed = jpeg;
    stuffed.insert(stuffed.end() - 3, {0xFF, 0x00, 0xD9, 0xFF, 0xD3});
    const Bytes trailer = noiseBytes(4096, 3);
    const struct Case {
        const char* name;
        Bytes data;
        size_t length;
    } cases[] = {
        {"a JPEG alone", jpeg, jpeg.size()},
        {"libjpeg's progressive script", bomb("seed-jpg-progressive"), bomb("seed-jpg-progressive").size()},
        {"a JPEG and bytes after it", plus(jpeg, trailer), jpeg.size()},
        {"a JPEG and another", plus(jpeg, tinyJPEG(0xC0, 5)), jpeg.size()},
        {"a thumbnail's end inside a segment", plus(thumbnailed, trailer), thumbnailed.size()},
        {"a data byte and a restart inside a scan", plus(stuffed, trailer), stuffed.size()},
        {"no end marker", Bytes(jpeg.begin(), jpeg.end() - 2), jpeg.size() - 2},
        {"a segment longer than the data", Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0x40, 0x00, 0xFF, 0xD9}, 8},
        {"not a JPEG", trailer, trailer.size()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClipboardImage::jpegLength(c.data), c.length) << c.name;
        EXPECT_EQ(ClipboardImage::pictureBytes(c.data, Format::jpeg).size(), c.length) << c.name;
        EXPECT_EQ(ClipboardImage::pictureBytes(c.data, Format::png).size(), c.data.size()) << c.name;
    }
}

TEST(ClipboardImageLimit, APNGsTransparencyIsKeptWhenItsOtherChunksAreLeftOut) {
    // Two palette pixels, red see-through and green opaque, behind a text and a profile.
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    chunk(png, "IHDR", {0, 0, 0, 2, 0, 0, 0, 1, 8, 3, 0, 0, 0});
    chunk(png, "zTXt", deflatedZeros(std::string("Comment\0\0", 9), 1));
    chunk(png, "iCCP", deflatedZeros(std::string("ICC\0\0", 5), 1));
    chunk(png, "PLTE", {255, 0, 0, 0, 255, 0});
    chunk(png, "tRNS", {0x00, 0xFF});
    const Bytes rows = {0, 0, 1};
    uLongf packedSize = compressBound(static_cast<uLong>(rows.size()));
    Bytes packed(packedSize);
    ASSERT_EQ(compress2(packed.data(), &packedSize, rows.data(), static_cast<uLong>(rows.size()), 9), Z_OK);
    packed.resize(packedSize);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", {});
    const auto image = ClipboardImage::decode(png, Format::png);
    ASSERT_TRUE(image);
    const auto encoded = image->png();
    ASSERT_TRUE(encoded);
    const auto decoded = test::decodePng(*encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->rgba, (Bytes{255, 0, 0, 0, 0, 255, 0, 255}));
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
    size_t held() const { return held_.size(); }
    // Runs the oldest held work here and now, as if the queue had started it.
    void runOldest() {
        auto work = std::move(held_.front());
        held_.erase(held_.begin());
        work();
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
    // Lets the I/O queue run until nothing is left: an install's write reads
    // the copy it keeps, and its paste the keys, there too.
    void drain() {
        inner->advance(0.1);
        while (io->held() > 0) {
            io->release();
            inner->advance(0.1);
        }
    }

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
        scheduler.drain();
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

// The bridge over the held I/O queue, with a file store in a private folder.
class HeldPictureQueueTest : public ::testing::Test {
protected:
    HeldPictureQueueTest() {
        ::chmod(dir.path().c_str(), 0700);
        pasteboard->setByUser({users});
    }

    int pastes() const {
        int count = 0;
        for (const auto& event : tap->keyboardEvents()) {
            count += event.type == platform::EventType::keyDown && event.keyCode == 0x09;  // V
        }
        return count;
    }
    // Each paste's result, in order, as it arrives.
    void install(std::string_view mime, Bytes payload) {
        results.emplace_back();
        bridge->installClipboardAndPaste(Clipboard{7, std::string(mime), std::move(payload)},
                                         [this, at = results.size() - 1](bool ok) { results[at] = ok; });
    }

    test::TempDir dir;
    HeldIOScheduler scheduler;
    std::shared_ptr<platform::SimEventPoster> tap = std::make_shared<platform::SimEventPoster>();
    std::shared_ptr<platform::SimClipboard> pasteboard = std::make_shared<platform::SimClipboard>();
    std::shared_ptr<KeyboardInjector> keyboard =
        KeyboardInjector::create(tap, scheduler.mainQueue(), scheduler.clock(), {pasteboard, nullptr, nullptr, {}});
    std::shared_ptr<ClipboardFileStore> files = std::make_shared<ClipboardFileStore>(
        dir.path() / "TaveloClipboard", [n = 0]() mutable { return "FOLDER-" + std::to_string(++n); });
    std::shared_ptr<ClipboardBridge> bridge = ClipboardBridge::create(keyboard, pasteboard, files, scheduler);
    const platform::PasteboardItem users = {{platform::PasteboardType::string, {'u'}}};
    std::vector<std::optional<bool>> results;
};

TEST_F(HeldPictureQueueTest, OnlyTheNewestOfManyPicturePastesWaitsAndAFileInstallIsNotBehindTheRest) {
    ASSERT_TRUE(scheduler.io);
    const auto png = test::makePNG(8, 8, test::TestPicture::bands);
    for (int i = 0; i < 100; ++i) install(ClipboardPolicy::pngMIME, png);
    scheduler.inner->advance(0.1);
    EXPECT_EQ(scheduler.io->held(), 1u) << "one picture job on the I/O queue";
    for (int i = 0; i < 99; ++i) EXPECT_EQ(results[i], false) << "paste " << i << " was replaced and fails at once";
    EXPECT_FALSE(results[99]);

    install(ClipboardPolicy::fileMIME, ClipboardFilePayload("notes.txt", {'n'}).encoded());
    scheduler.inner->advance(0.1);
    EXPECT_EQ(scheduler.io->held(), 2u) << "the file waits behind one picture";
    scheduler.drain();
    EXPECT_EQ(results[99], true);
    EXPECT_EQ(results[100], true);
    EXPECT_EQ(pastes(), 2) << "the newest picture, then the file";
    ASSERT_EQ(pasteboard->items().size(), 1u);
    EXPECT_TRUE(pasteboard->items()[0].contains(platform::PasteboardType::fileURL));

    // A picture pasted once the queue has run waits again, alone.
    install(ClipboardPolicy::pngMIME, png);
    scheduler.inner->advance(0.1);
    EXPECT_EQ(scheduler.io->held(), 1u);
    scheduler.drain();
    EXPECT_EQ(results.back(), true);
    EXPECT_EQ(pasteboard->items()[0].at(platform::PasteboardType::png), png);
}

TEST_F(HeldPictureQueueTest, APictureThatArrivesWhileOneDecodesWaitsForItOffTheQueue) {
    ASSERT_TRUE(scheduler.io);
    const auto first = test::makePNG(8, 8, test::TestPicture::bands);
    const auto second = test::makePNG(6, 6, test::TestPicture::bands);
    install(ClipboardPolicy::pngMIME, first);
    scheduler.inner->advance(0.1);
    // The second picture and a file arrive while the first decodes.
    install(ClipboardPolicy::pngMIME, second);
    install(ClipboardPolicy::fileMIME, ClipboardFilePayload("notes.txt", {'n'}).encoded());
    scheduler.inner->mainQueue()->async([this] { EXPECT_EQ(scheduler.io->held(), 1u) << "only the file"; });
    scheduler.io->runOldest();  // the first picture's result goes to the main queue after them
    scheduler.inner->advance(0.1);
    EXPECT_EQ(scheduler.io->held(), 3u)
        << "the next picture is queued once the first is done, and the first's write reads its copy";
    scheduler.drain();
    EXPECT_EQ(results[0], true);
    EXPECT_EQ(results[1], true);
    EXPECT_EQ(results[2], true);
    EXPECT_EQ(pastes(), 3);
}

TEST_F(HeldPictureQueueTest, ASessionsEndDropsItsWaitingPictureWithoutDecodingIt) {
    ASSERT_TRUE(scheduler.io);
    const auto png = test::makePNG(8, 8, test::TestPicture::bands);
    install(ClipboardPolicy::pngMIME, png);
    scheduler.inner->advance(0.1);
    ASSERT_FALSE(results[0]);
    keyboard->releaseAll();
    scheduler.inner->advance(0.1);
    EXPECT_EQ(results[0], false) << "failed at the session's end, not after the I/O queue ran";

    // The next session's picture takes the queue's job; the dropped one never comes back.
    install(ClipboardPolicy::pngMIME, png);
    scheduler.drain();
    EXPECT_EQ(results[1], true);
    EXPECT_EQ(pastes(), 1);
}

TEST_F(HeldPictureQueueTest, AJPEGWithATrailerInstallsAsTheSameJPEGWithoutIt) {
    ASSERT_TRUE(scheduler.io);
    const Bytes jpeg = realJPEG();
    ASSERT_FALSE(jpeg.empty());
    const struct Case {
        const char* name;
        Bytes trailer;
    } cases[] = {
        {"nothing", {}},
        {"a short video, as a motion photo", shortVideo()},
        {"1 MiB of bytes", noiseBytes(1024 * 1024, 4)},
        {"a JPEG of more scans than the limit", tinyJPEG(0xC2, 3000)},
        {"a JPEG larger than the limit", bomb("bomb-jpeg-16000-rgb")},
    };
    for (const auto& c : cases) {
        Bytes payload = jpeg;
        payload.insert(payload.end(), c.trailer.begin(), c.trailer.end());
        install(ClipboardPolicy::jpegMIME, payload);
        scheduler.drain();
        EXPECT_EQ(results.back(), true) << c.name;
        ASSERT_EQ(pasteboard->items().size(), 1u) << c.name;
        ASSERT_TRUE(pasteboard->items()[0].contains("public.jpeg")) << c.name;
        EXPECT_TRUE(pasteboard->items()[0].at("public.jpeg") == jpeg) << c.name << ": installed without its trailer";
    }
    EXPECT_EQ(pastes(), 5);
}

TEST_F(HeldPictureQueueTest, APNGsCompressedTextOrProfileIsNotInflatedAndThePictureInstalls) {
    ASSERT_TRUE(scheduler.io);
    const Bytes png = blackPNG(8, 8);
    using namespace std::string_literals;
    const struct Case {
        const char* name;
        Bytes payload;
    } cases[] = {
        {"a text of 256 MiB of zeros", withChunk(png, "zTXt", deflatedZeros("Comment\0\0"s, 256))},
        {"a colour profile of 256 MiB of zeros", withChunk(png, "iCCP", deflatedZeros("ICC\0\0"s, 256))},
        {"an international text of 256 MiB of zeros",
         withChunk(png, "iTXt", deflatedZeros("Comment\0\1\0\0\0"s, 256))},
        {"a colour profile of an unknown compression", withChunk(png, "iCCP", deflatedZeros("ICC\0\7"s, 0))},
        {"a text, a profile and a chunk of no known kind",
         withChunk(withChunk(withChunk(png, "tEXt", {'a', 0, 'b'}), "iCCP", deflatedZeros("ICC\0\0"s, 1)), "prVt",
                   noiseBytes(1000, 6))},
    };
    // The pixels the header declares, at the widest a decoder keeps them
    // (four 16-bit samples), and the room the picture may take beside them.
    constexpr int64_t declaredPixelBytes = 8 * 8 * 8;
    constexpr int64_t room = 64 * 1024 * 1024;
    for (const auto& c : cases) {
        ASSERT_LT(static_cast<int64_t>(c.payload.size()), ClipboardPolicy::maximumImageBytes) << c.name;
        const test::PeakAllocatedBytes peak;
        install(ClipboardPolicy::pngMIME, c.payload);
        scheduler.drain();
        if (test::PeakAllocatedBytes::available()) {
            EXPECT_LT(peak.rise(), declaredPixelBytes + room) << c.name;
        }
        EXPECT_EQ(results.back(), true) << c.name;
        ASSERT_EQ(pasteboard->items().size(), 1u) << c.name;
        EXPECT_TRUE(pasteboard->items()[0].at(platform::PasteboardType::png) == c.payload)
            << c.name << ": installed as the deck sent it";
    }
}

TEST_F(HeldPictureQueueTest, PicturesFilesAndTextsAreInstalledInTheOrderTheDeckSentThem) {
    ASSERT_TRUE(scheduler.io);
    const std::map<std::string, Bytes> pictures = {{"picture 1", test::makePNG(8, 8, test::TestPicture::bands)},
                                                   {"picture 2", test::makePNG(6, 6, test::TestPicture::bands)},
                                                   {"picture 3", test::makePNG(4, 4, test::TestPicture::bands)}};
    // What each Command+V pastes.
    std::vector<std::string> pasted;
    tap->setOnPost([&] {
        const auto events = tap->keyboardEvents();
        if (events.empty() || events.back().keyCode != 0x09 || events.back().type != platform::EventType::keyDown) {
            return;
        }
        const auto items = pasteboard->items();
        if (items.size() != 1) return pasted.push_back("?");
        if (items[0].contains(platform::PasteboardType::fileURL)) return pasted.push_back("file");
        if (items[0].contains(platform::PasteboardType::string)) return pasted.push_back("text");
        for (const auto& [name, png] : pictures) {
            const auto found = items[0].find(platform::PasteboardType::png);
            if (found != items[0].end() && found->second == png) return pasted.push_back(name);
        }
        pasted.push_back("?");
    });
    using Names = std::vector<std::string>;
    const struct Case {
        const char* name;
        Names sent;
        Names installed;
        std::vector<bool> results;
    } cases[] = {
        {"a picture waits while one decodes, then a file", {"picture 1", "picture 2", "file"},
         {"picture 1", "picture 2", "file"}, {true, true, true}},
        {"a file and a text after a picture", {"picture 1", "file", "text"}, {"picture 1", "file", "text"},
         {true, true, true}},
        {"a newer picture takes the waiting one's place", {"picture 1", "picture 2", "file", "text", "picture 3"},
         {"picture 1", "file", "text", "picture 3"}, {true, false, true, true, true}},
    };
    auto send = [&](const std::string& name) {
        if (name == "file") {
            return install(ClipboardPolicy::fileMIME, ClipboardFilePayload("notes.txt", {'n'}).encoded());
        }
        if (name == "text") return install(ClipboardPolicy::textMIME, {'t'});
        install(ClipboardPolicy::pngMIME, pictures.at(name));
    };
    for (const auto& c : cases) {
        pasted.clear();
        results.clear();
        send(c.sent.front());
        scheduler.inner->advance(0.1);
        // The rest arrive while the first picture decodes, whose result then
        // reaches the main queue behind them.
        for (size_t i = 1; i < c.sent.size(); ++i) send(c.sent[i]);
        scheduler.io->runOldest();
        scheduler.inner->advance(0.1);
        // The I/O queue runs what it holds, in order, until nothing is left.
        while (scheduler.io->held() > 0) {
            EXPECT_LE(scheduler.io->held(), 3u)
                << c.name << ": one picture job, the file and the read of the install being written at most";
            scheduler.io->release();
            scheduler.inner->advance(0.1);
        }
        EXPECT_EQ(pasted, c.installed) << c.name;
        std::vector<bool> answered;
        for (const auto& result : results) answered.push_back(result.value_or(false));
        EXPECT_EQ(answered, c.results) << c.name;
        for (const auto& result : results) EXPECT_TRUE(result.has_value()) << c.name;
    }
}

TEST_F(HeldPictureQueueTest, TextsPastedDuringADecodeWaitInABoundedNumber) {
    ASSERT_TRUE(scheduler.io);
    int pastes = 0;
    tap->setOnPost([&] {
        const auto events = tap->keyboardEvents();
        if (!events.empty() && events.back().keyCode == 0x09 && events.back().type == platform::EventType::keyDown) {
            ++pastes;
        }
    });
    install(ClipboardPolicy::pngMIME, test::makePNG(8, 8, test::TestPicture::bands));
    scheduler.inner->advance(0.1);
    constexpr size_t texts = ClipboardBridge::maximumWaitingInstalls + 4;
    for (size_t i = 0; i < texts; ++i) install(ClipboardPolicy::textMIME, Bytes(1000, 't'));
    scheduler.inner->advance(0.1);
    // Those past the bound are answered at once; the rest wait for the picture.
    ASSERT_EQ(results.size(), texts + 1);
    size_t answered = 0;
    for (const auto& result : results) answered += result.has_value();
    EXPECT_EQ(answered, texts + 1 - ClipboardBridge::maximumWaitingInstalls);
    while (scheduler.io->held() > 0) {
        scheduler.io->release();
        scheduler.inner->advance(0.1);
    }
    std::vector<bool> got;
    for (const auto& result : results) got.push_back(result.value_or(false));
    std::vector<bool> expected(texts + 1, true);
    for (size_t i = ClipboardBridge::maximumWaitingInstalls; i <= texts; ++i) expected[i] = false;
    EXPECT_EQ(got, expected);
    EXPECT_EQ(pastes, static_cast<int>(ClipboardBridge::maximumWaitingInstalls));
}

}  // namespace
}  // namespace tavelo
