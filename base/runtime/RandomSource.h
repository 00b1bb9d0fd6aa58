#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

namespace tavelo {

// Where secrets and random choices (PINs, connection codes, seeds) come from.
// Production uses the operating system's secure generator through OpenSSL;
// tests inject a seeded source so that their results repeat.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    // Fills `bytes` with random bytes. Never fails towards the caller.
    virtual void fill(std::span<uint8_t> bytes) = 0;

    uint32_t nextU32();
    uint64_t nextU64();
    // Uniform in [0, bound) without modulo bias; 0 when bound is 0.
    uint32_t uniform(uint32_t bound);
};

// OpenSSL's RAND_bytes. A failure of the generator ends the process: handing
// out predictable secrets is worse than stopping.
class OpenSslRandomSource final : public RandomSource {
public:
    void fill(std::span<uint8_t> bytes) override;
};

// A deterministic source for tests (SplitMix64). Not for secrets.
class SeededRandomSource final : public RandomSource {
public:
    explicit SeededRandomSource(uint64_t seed) : state_(seed) {}
    void fill(std::span<uint8_t> bytes) override;

private:
    std::mutex lock_;
    uint64_t state_;
};

}  // namespace tavelo
