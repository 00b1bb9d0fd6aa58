/*
 * Lends out a fixed number of pictures allocated up front. Each is either in the store's free list
 * or held through a pointer whose deleter returns it. Pool and deleters share the store, whose
 * lock guards list and open flag.
 */
#include "platform/PixelBufferPool.h"

#include <algorithm>

namespace tavelo::platform {

std::shared_ptr<PixelBufferPool> PixelBufferPool::create(int width, int height, ChromaLayout chroma, int capacity) {
    return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(width, height, chroma, capacity));
}

PixelBufferPool::PixelBufferPool(int width, int height, ChromaLayout chroma, int capacity)
    : width_(width), height_(height), chroma_(chroma), capacity_(std::max(capacity, 1)),
      store_(std::make_shared<Store>()) {
    // Room for every picture, so a return never grows the list.
    store_->free.reserve(static_cast<size_t>(capacity_));
    for (int i = 0; i < capacity_; ++i) {
        store_->free.push_back(std::make_unique<NV12Frame>(std::move(*NV12Frame::make(width, height, chroma))));
    }
}

PixelBufferPool::~PixelBufferPool() {
    // Declared before the guard: locals die in reverse order, so the mutex is released first.
    std::vector<std::unique_ptr<NV12Frame>> dropped;  // freed outside the lock
    std::lock_guard lock(store_->lock);
    store_->open = false;
    dropped.swap(store_->free);
}

// Null at once when all pictures are out; a reused picture still holds its earlier pixels.
std::shared_ptr<NV12Frame> PixelBufferPool::take() {
    std::unique_ptr<NV12Frame> picture;
    {
        std::lock_guard lock(store_->lock);
        if (store_->free.empty()) return nullptr;
        picture = std::move(store_->free.back());
        store_->free.pop_back();
    }
    // The store outlives the pool as long as a picture is out; a picture that
    // comes back to a closed store is freed.
    return std::shared_ptr<NV12Frame>(picture.release(), [store = store_](NV12Frame* returned) {
        // Ahead of the guard too, so a picture the store refuses is freed after unlocking.
        std::unique_ptr<NV12Frame> owned(returned);
        std::lock_guard lock(store->lock);
        if (store->open) store->free.push_back(std::move(owned));
    });
}

int PixelBufferPool::available() const {
    std::lock_guard lock(store_->lock);
    return static_cast<int>(store_->free.size());
}

}  // namespace tavelo::platform
