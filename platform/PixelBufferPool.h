#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/NV12Frame.h"

namespace tavelo::platform {

// A fixed number of pictures of one size and layout, made (black) when the
// pool is made and handed out again and again: a picture goes back to the pool
// when its last holder lets go, with its pixels as they were. Pictures still
// held when the pool goes are simply freed by their last holder.
class PixelBufferPool {
public:
    static std::shared_ptr<PixelBufferPool> create(int width, int height, ChromaLayout chroma, int capacity);
    ~PixelBufferPool();
    PixelBufferPool(const PixelBufferPool&) = delete;
    PixelBufferPool& operator=(const PixelBufferPool&) = delete;

    // A free picture, or nothing while every picture is held.
    std::shared_ptr<NV12Frame> take();

    bool fits(int width, int height, ChromaLayout chroma) const {
        return width == width_ && height == height_ && chroma == chroma_;
    }
    int capacity() const { return capacity_; }
    int available() const;

private:
    struct Store {
        std::mutex lock;
        bool open = true;  // false once the pool is gone
        std::vector<std::unique_ptr<NV12Frame>> free;
    };
    PixelBufferPool(int width, int height, ChromaLayout chroma, int capacity);

    const int width_;
    const int height_;
    const ChromaLayout chroma_;
    const int capacity_;
    const std::shared_ptr<Store> store_;
};

}  // namespace tavelo::platform
