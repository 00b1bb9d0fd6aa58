#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/coding/ByteCoding.h"
#include "host/audio/AudioSpecificConfig.h"

namespace tavelo {

// An AAC-LC encoder with constant bit rate and 1,024-sample packets: fed
// interleaved Float32 samples, it returns raw access units (no ADTS header) in
// order, from exactly the samples fed. Used on one queue only.
class AACEncoder {
public:
    struct Configuration {
        double sampleRate = 0;
        int channels = 0;
        int bitrateBitsPerSecond = 0;

        // "Configuration(sampleRate: 48000.0, channels: 2, bitrateBitsPerSecond: 96000)"
        std::string description() const;
        bool operator==(const Configuration&) const = default;
    };

    // Why an encoder could not be built: the converter (the codec library)
    // refused, with its status, or the format has no AudioSpecificConfig.
    class EncoderError : public std::exception {
    public:
        enum class Kind { converter, unsupportedFormat };
        static EncoderError converter(int status) { return EncoderError(Kind::converter, status); }
        static EncoderError unsupportedFormat() { return EncoderError(Kind::unsupportedFormat, 0); }

        Kind kind() const { return kind_; }
        int status() const { return status_; }
        // "converter(-22)" or "unsupportedFormat".
        const char* what() const noexcept override { return text_.c_str(); }
        bool operator==(const EncoderError& o) const { return kind_ == o.kind_ && status_ == o.status_; }

    private:
        EncoderError(Kind kind, int status);
        Kind kind_;
        int status_;
        std::string text_;
    };

    // The bit rates an encoder applies: inclusive (minimum, maximum) ranges.
    using BitrateRanges = std::vector<std::pair<int, int>>;

    virtual ~AACEncoder() = default;

    virtual const Configuration& configuration() const = 0;
    virtual int appliedBitrateBitsPerSecond() const = 0;
    virtual AudioSpecificConfig audioSpecificConfig() const = 0;
    // Zero or more packets; samples that do not fill a packet wait for the next call.
    virtual std::vector<Bytes> encode(std::span<const float> samples) = 0;
    // Forgets the waiting samples and the encoder's history.
    virtual void reset() = 0;

    // The requested rate clamped into each valid range; the candidate nearest to
    // the request wins, the earliest on a tie. Without ranges (or without a valid
    // one) the request stays.
    static int clampBitrate(int requested, const std::optional<BitrateRanges>& ranges);
};

// Builds an encoder for a configuration; throws AACEncoder::EncoderError.
using AACEncoderFactory = std::function<std::unique_ptr<AACEncoder>(const AACEncoder::Configuration&)>;

}  // namespace tavelo
