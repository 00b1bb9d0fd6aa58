/*
 * Codes the request for app icons and the records that answer it, and splits a set of icons into
 * records that fit the payload limit. On the sending side batches does the limiting and
 * encodePayload writes what it is given; on the receiving side decode applies the limits again.
 * Both count sizes through AppIconEntry::encodedSize, starting from the two bytes of the count
 * field.
 */
#include "core/wire/AppIconMessages.h"

#include <algorithm>

namespace tavelo {

namespace {
constexpr int64_t countFieldBytes = 2;
constexpr size_t maximumEncodedEntries = 0xFFFF;
}  // namespace

void RequestAppIcons::encodePayload(ByteWriter& w) const {
    const size_t count = std::min(appIDs.size(), maximumCount);
    w.putU16(static_cast<uint16_t>(count));
    for (size_t i = 0; i < count; ++i) w.putString16(appIDs[i]);
}

RequestAppIcons RequestAppIcons::decode(ByteReader& r) {
    const uint16_t count = r.getU16();
    if (count > maximumCount) throw WireError::invalidValue("app icon request count");
    RequestAppIcons request;
    request.appIDs.reserve(count);
    for (uint16_t i = 0; i < count; ++i) request.appIDs.push_back(r.getString16());
    return request;
}

int64_t AppIconEntry::encodedSize() const {
    // Must match encode: the 2 is the identifier's length field, the first 4 the hash and the
    // second 4 the image's length field. A 10-byte identifier with a 100-byte image takes 120
    // bytes.
    return static_cast<int64_t>(appID.size()) + 2 + 4 + 4 + static_cast<int64_t>(png.size());
}

void AppIconEntry::encode(ByteWriter& w) const {
    w.putString16(appID);
    w.putU32(hash);
    w.putVarData32(png);
}

AppIconEntry AppIconEntry::decode(ByteReader& r) {
    AppIconEntry entry;
    entry.appID = r.getString16();
    entry.hash = r.getU32();
    const uint32_t length = r.getU32();
    // The length is read apart from the data so that an oversized image is refused before its
    // bytes are fetched.
    if (length > AppIcons::maximumIconBytes) throw WireError::invalidValue("app icon too large");
    entry.png = r.getBytes(length);
    return entry;
}

void AppIcons::encodePayload(ByteWriter& w) const {
    const size_t count = std::min(icons.size(), maximumEncodedEntries);
    w.putU16(static_cast<uint16_t>(count));
    for (size_t i = 0; i < count; ++i) icons[i].encode(w);
}

AppIcons AppIcons::decode(ByteReader& r) {
    const uint16_t count = r.getU16();
    AppIcons record;
    int64_t size = countFieldBytes;
    for (uint16_t i = 0; i < count; ++i) {
        AppIconEntry entry = AppIconEntry::decode(r);
        size += entry.encodedSize();
        if (size > maximumPayloadBytes) throw WireError::invalidValue("app icons message too large");
        record.icons.push_back(std::move(entry));
    }
    return record;
}

std::vector<AppIcons> AppIcons::batches(std::vector<AppIconEntry> of) {
    std::vector<AppIcons> result;
    AppIcons current;
    int64_t size = countFieldBytes;
    for (auto& entry : of) {
        if (static_cast<int64_t>(entry.png.size()) > maximumIconBytes) continue;
        const int64_t entrySize = entry.encodedSize();
        // With 10-byte identifiers and images of 98,304 bytes an entry takes 98,324, so two fit
        // (196,650 with the count field) and a third starts a new record. The emptiness test keeps
        // an empty record from being emitted.
        if (!current.icons.empty() && size + entrySize > maximumPayloadBytes) {
            result.push_back(std::move(current));
            current = AppIcons{};
            size = countFieldBytes;
        }
        // The entry is moved from here, which is why entrySize was taken beforehand.
        current.icons.push_back(std::move(entry));
        size += entrySize;
    }
    if (!current.icons.empty()) result.push_back(std::move(current));
    return result;
}

}  // namespace tavelo
