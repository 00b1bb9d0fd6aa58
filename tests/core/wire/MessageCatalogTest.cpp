/*
 * Walks the types in allMessageTypes, uses withRecordType to reach the record class for each, and
 * checks that the class reports the same type and channel and that its decoder either accepts an
 * empty payload or fails with a truncated error.
 */
#include "core/wire/MessageCatalog.h"

#include <gtest/gtest.h>

#include <set>

namespace tavelo {
namespace {

TEST(MessageCatalog, EveryTypeNamesARecordOfThatTypeAndChannel) {
    std::set<MessageType> seen;
    for (MessageType type : allMessageTypes) {
        withRecordType(type, [&]<class R>(std::type_identity<R>) {
            static_assert(WireMessage<R>);
            EXPECT_EQ(R::messageType, type) << messageTypeName(type);
            EXPECT_EQ(R::channel, channelOf(type)) << messageTypeName(type);
            seen.insert(R::messageType);
        });
    }
    // Each type adds its own value to the set, so a type listed twice in allMessageTypes leaves
    // the set smaller than the list.
    EXPECT_EQ(seen.size(), allMessageTypes.size());
}

TEST(MessageCatalog, EveryDecoderRefusesOrAcceptsAnEmptyPayloadWithoutCrashing) {
    for (MessageType type : allMessageTypes) {
        withRecordType(type, [&]<class R>(std::type_identity<R>) {
            ByteReader reader(Bytes{});
            try {
                R record = R::decode(reader);
                // Records that accept nothing must write something their decoder reads back.
                ByteReader again(encodedPayload(record));
                EXPECT_EQ(R::decode(again), record) << messageTypeName(type);
            } catch (const WireError& e) {
                EXPECT_EQ(e.kind(), WireError::Kind::truncated) << messageTypeName(type) << ": " << e.what();
            }
        });
    }
}

}  // namespace
}  // namespace tavelo
