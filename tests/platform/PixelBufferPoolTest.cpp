/*
 * Checks that a pool of a fixed number of pictures lends each out once, gets it back when its last
 * holder lets go and reuses it uncleared, and that both chroma layouts find their samples.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/PixelBufferPool.h"

namespace tavelo::platform {
namespace {

TEST(PixelBufferPool, HandsOutItsPicturesUntilAllAreHeldAndTakesThemBackWithTheirPixels) {
    for (auto chroma : {ChromaLayout::interleaved, ChromaLayout::planar}) {
        auto pool = PixelBufferPool::create(6, 4, chroma, 2);
        auto a = pool->take();
        auto b = pool->take();
        ASSERT_TRUE(a && b);
        EXPECT_FALSE(pool->take());
        EXPECT_EQ(a->chroma, chroma);
        EXPECT_EQ(a->y, std::vector<uint8_t>(24, 16));  // made black
        // Chroma is halved both ways: 3 by 2 samples of two bytes make 12, in either layout.
        EXPECT_EQ(a->uv.size(), 12u);

        NV12Frame* kept = a.get();
        a->y[0] = 99;
        PixelBuffer shared = std::move(a);  // held read-only downstream
        EXPECT_FALSE(pool->take());
        shared.reset();
        EXPECT_EQ(pool->available(), 1);
        auto again = pool->take();
        EXPECT_EQ(again.get(), kept);  // the same picture, nothing new made
        EXPECT_EQ(again->y[0], 99);    // and not cleared
    }
}

TEST(PixelBufferPool, APictureOutlivingItsPoolIsFreedByItsLastHolder) {
    auto pool = PixelBufferPool::create(4, 2, ChromaLayout::planar, 1);
    auto held = pool->take();
    ASSERT_TRUE(held);
    pool.reset();
    held->y[0] = 1;  // still valid
    held.reset();    // freed here (the leak checker sees anything left)
}

TEST(PixelBufferPool, PlanarChromaRowsLieInTheirOwnPlanes) {
    auto frame = NV12Frame::make(5, 3, ChromaLayout::planar);
    // Odd sizes round up: 5 by 3 pixels take 3 by 2 chroma samples, so the second plane starts 6
    // bytes after the first.
    EXPECT_EQ(frame->strideUV, 3);
    EXPECT_EQ(frame->chromaHeight(), 2);
    EXPECT_EQ(frame->rowV(0) - frame->rowUV(0), 6);
    frame->rowUV(1)[2] = 40;
    frame->rowV(1)[2] = 200;
    EXPECT_EQ(frame->cbAt(4, 2), 40);
    EXPECT_EQ(frame->crAt(5, 3), 200);
    auto pairs = NV12Frame::make(5, 3);
    // Interleaved, sample 2 of a row fills bytes 4 and 5. Positions (4, 2) and (5, 3) both halve
    // to column 2, row 1.
    pairs->rowUV(1)[4] = 40;
    pairs->rowUV(1)[5] = 200;
    EXPECT_EQ(pairs->cbAt(4, 2), 40);
    EXPECT_EQ(pairs->crAt(5, 3), 200);
}

}  // namespace
}  // namespace tavelo::platform
