#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/coding/ByteCoding.h"
#include "core/wire/IconHash.h"
#include "core/wire/WireProtocol.h"

namespace tavelo {

// Deck to host: the apps (by bundle identifier, as listed in RunningApps) whose
// icons the deck wants.
struct RequestAppIcons {
    TAVELO_WIRE_RECORD(requestAppIcons);
    static constexpr size_t maximumCount = 256;

    std::vector<std::string> appIDs;

    // Writes at most the first maximumCount identifiers.
    void encodePayload(ByteWriter& w) const;
    static RequestAppIcons decode(ByteReader& r);
    bool operator==(const RequestAppIcons&) const = default;
};

// One icon inside AppIcons.
struct AppIconEntry {
    std::string appID;  // the requested identifier, echoed as received
    uint32_t hash = 0;  // AppIconHash::of(png)
    Bytes png;          // at most AppIcons::maximumIconBytes

    // Bytes the entry occupies on the wire, computed from its fields.
    int64_t encodedSize() const;

    void encode(ByteWriter& w) const;
    static AppIconEntry decode(ByteReader& r);
    bool operator==(const AppIconEntry&) const = default;
};

// Host to deck: icons answering a RequestAppIcons, possibly spread over several
// records.
struct AppIcons {
    TAVELO_WIRE_RECORD(appIcons);
    static constexpr int64_t maximumPayloadBytes = 204'800;
    static constexpr int64_t maximumIconBytes = 98'304;

    std::vector<AppIconEntry> icons;

    // Writes at most the first 65,535 entries and checks no limit: senders build
    // their records with batches(), which keeps them.
    void encodePayload(ByteWriter& w) const;
    static AppIcons decode(ByteReader& r);
    bool operator==(const AppIcons&) const = default;

    // Cuts entries into records of at most maximumPayloadBytes each, in order,
    // leaving out icons larger than maximumIconBytes. No entries, no records.
    static std::vector<AppIcons> batches(std::vector<AppIconEntry> of);
};

}  // namespace tavelo
