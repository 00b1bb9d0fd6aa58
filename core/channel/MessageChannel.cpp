#include "core/channel/MessageChannel.h"

#include <algorithm>
#include <string>
#include <utility>

namespace tavelo {

namespace {

using Stream = SessionCipher::Stream;

std::string parseFailureText(const WireError& error) {
    if (error.kind() == WireError::Kind::frameTooLarge) {
        return "frame too large: " + std::to_string(error.length()) + " bytes exceeds the " +
               std::to_string(error.limit()) + "-byte limit";
    }
    return std::string("frame parse error: ") + error.what();
}

}  // namespace

std::shared_ptr<MessageChannel> MessageChannel::create(std::shared_ptr<Transport> transport, Scheduler& scheduler) {
    std::shared_ptr<MessageChannel> channel(new MessageChannel(std::move(transport), scheduler));
    std::weak_ptr<MessageChannel> weak = channel;
    channel->transport_->setPeerEndProbe(Framing::skippedFrame());
    channel->transport_->setOnReliableBytes([weak](Bytes bytes) {
        if (auto self = weak.lock()) self->handleReliable(std::move(bytes));
    });
    channel->transport_->setOnDatagramBytes([weak](Bytes bytes) {
        if (auto self = weak.lock()) self->handleDatagram(std::move(bytes));
    });
    channel->transport_->setOnState([weak](const TransportState& state) {
        auto self = weak.lock();
        if (!self) return;
        // A transport ends once; later reports of its end (each write that a
        // closed connection fails) are not passed on.
        if (!state.isTerminal()) {
            self->report(state);
            return;
        }
        if (self->transportEnded_.exchange(true, std::memory_order_acq_rel)) return;
        self->transportEnded(state);
    });
    return channel;
}

MessageChannel::MessageChannel(std::shared_ptr<Transport> transport, Scheduler& scheduler)
    : transport_(std::move(transport)),
      parser_(Framing::maximumFrameLength, Framing::maximumFrameLength),
      chunkQueue_(scheduler.makeQueue("tavelo.channel.chunks")) {}

void MessageChannel::setOnMessage(MessageHandler handler) {
    auto shared = handler ? std::make_shared<const MessageHandler>(std::move(handler)) : nullptr;
    std::lock_guard guard(handlerLock_);
    onMessage_ = std::move(shared);
    onDatagram_.reset();
}

void MessageChannel::setOnState(StateHandler handler) {
    auto shared = handler ? std::make_shared<const StateHandler>(std::move(handler)) : nullptr;
    std::lock_guard guard(handlerLock_);
    onState_ = std::move(shared);
}

void MessageChannel::setOnDatagram(MessageHandler handler) {
    auto shared = handler ? std::make_shared<const MessageHandler>(std::move(handler)) : nullptr;
    std::lock_guard guard(handlerLock_);
    onDatagram_ = std::move(shared);
}

void MessageChannel::emitDatagram(const FrameHeader& header, ByteReader& reader) {
    std::shared_ptr<const MessageHandler> handler;
    {
        std::lock_guard guard(handlerLock_);
        handler = onDatagram_ ? onDatagram_ : onMessage_;
    }
    if (handler) (*handler)(header, reader);
}

void MessageChannel::emitMessage(const FrameHeader& header, ByteReader& reader) {
    std::shared_ptr<const MessageHandler> handler;
    {
        std::lock_guard guard(handlerLock_);
        handler = onMessage_;
    }
    if (handler) (*handler)(header, reader);
}

void MessageChannel::report(const TransportState& state) {
    std::shared_ptr<const StateHandler> handler;
    {
        std::lock_guard guard(handlerLock_);
        handler = onState_;
    }
    if (handler) (*handler)(state);
}

std::shared_ptr<SessionCipher> MessageChannel::cipher() const {
    std::lock_guard guard(deliveryLock_);
    return cipher_;
}

void MessageChannel::start() { transport_->start(); }

void MessageChannel::stop() {
    sendingStopped_.store(true, std::memory_order_release);
    std::weak_ptr<MessageChannel> weak = weak_from_this();
    chunkQueue_->async([weak] {
        if (auto self = weak.lock()) self->stopped_ = true;
    });
    transport_->stop();
}

// --- Receiving ----------------------------------------------------------------

void MessageChannel::setParserLimitsFromCipher() {
    if (cipher_) {
        parser_.maximumFrameLength = Framing::maximumFrameLength;
        parser_.maximumEncryptedFrameLength = Framing::maximumFrameLength;
    } else {
        parser_.maximumFrameLength = plainFrameLimitBeforeKey;
        parser_.maximumEncryptedFrameLength = sealedFrameLimitBeforeKey;
    }
}

void MessageChannel::failReceiving(const std::string& reason) {
    receiveFailed_ = true;
    parser_ = FrameParser(Framing::maximumFrameLength, Framing::maximumFrameLength);
    parserGrown_ = false;
    report(TransportState::failed(reason));
}

int64_t MessageChannel::heldFrameMemory() const {
    std::lock_guard guard(deliveryLock_);
    int64_t total = 0;
    for (const auto& frame : sealedBeforeKey_) total += static_cast<int64_t>(frame.reader.bytes().capacity());
    return total;
}

size_t MessageChannel::heldFrameCount() const {
    std::lock_guard guard(deliveryLock_);
    return sealedBeforeKey_.size();
}

void MessageChannel::addDeliveryHolder(DeliveryHolder holds) {
    if (!holds) return;
    std::lock_guard guard(deliveryLock_);
    holders_.push_back(std::move(holds));
}

bool MessageChannel::holdersHold() const {
    if (heldByCall_) return true;
    return std::any_of(holders_.begin(), holders_.end(), [](const DeliveryHolder& holds) { return holds(); });
}

bool MessageChannel::stopsHere() {
    if (transportCannotHold_ || receiveFailed_) return false;
    if (!deliveryHeld_ && holdersHold()) deliveryHeld_ = true;
    if (!deliveryHeld_) return false;
    // Asked again at every stop: a resume that was on its way when a holder
    // held again has let the transport go on.
    if (transport_->holdReceiving()) return true;
    // Kept frames must not pile up over a transport that reads on.
    transportCannotHold_ = true;
    deliveryHeld_ = false;
    return false;
}

void MessageChannel::holdDelivery() {
    std::lock_guard guard(deliveryLock_);
    if (receiveFailed_ || transportCannotHold_) return;
    heldByCall_ = true;
    deliveryHeld_ = true;
}

void MessageChannel::resumeDelivery() {
    {
        std::lock_guard guard(deliveryLock_);
        heldByCall_ = false;
    }
    reviewDelivery();
}

void MessageChannel::reviewDelivery() {
    {
        std::lock_guard guard(deliveryLock_);
        if (!deliveryHeld_ || holdersHold()) return;
        deliveryHeld_ = false;
        resuming_ = true;
    }
    // The transport calls back with no bytes first: the kept frames go on there.
    transport_->resumeReceiving();
}

bool MessageChannel::deliveryHeld() const {
    std::lock_guard guard(deliveryLock_);
    return deliveryHeld_;
}

void MessageChannel::transportEnded(const TransportState& state) {
    {
        std::lock_guard guard(deliveryLock_);
        if (resuming_ && !deliveryHeld_ && !receiveFailed_) {
            // Delivery goes on with what was kept: the end follows it.
            heldEnd_ = state;
            return;
        }
        // While delivery is held the transport reads nothing: an end it
        // reports meanwhile is a reset or a broken connection (a graceful
        // close lets go of the hold instead), seen without reading what the
        // peer sent before it. The session ends now; what was kept is not
        // delivered after it.
        if (deliveryHeld_ && !receiveFailed_) abandonKept();
    }
    report(state);
}

void MessageChannel::abandonKept() {
    receiveFailed_ = true;
    deliveryHeld_ = false;
    parser_ = FrameParser(Framing::maximumFrameLength, Framing::maximumFrameLength);
    parserGrown_ = false;
    inboundChunks_.reset();
}

bool MessageChannel::endWhileHeld() {
    if (!heldEnd_) return false;
    // Held again before the kept frames had gone: the end does not wait for them.
    abandonKept();
    report(*std::exchange(heldEnd_, std::nullopt));
    return true;
}

void MessageChannel::handleReliable(Bytes bytes) {
    std::lock_guard guard(deliveryLock_);
    if (receiveFailed_) return;
    resuming_ = false;  // what was kept is parsed now
    if (bytes.size() > parserKeepCapacity) parserGrown_ = true;
    parser_.append(bytes);
    bytes = Bytes();  // the parser has its copy
    std::optional<ParsedFrame> frame;
    while (true) {
        // Held: the rest waits in the parser until the holders have room.
        if (stopsHere()) {
            endWhileHeld();
            return;
        }
        // A cipher installed while the previous frame was delivered governs the next one.
        setParserLimitsFromCipher();
        FrameParser::StepOutcome outcome;
        try {
            outcome = parser_.nextRawFrame(frame);
        } catch (const WireError& error) {
            failReceiving(parseFailureText(error));
            return;
        }
        if (outcome == FrameParser::StepOutcome::needMoreBytes) break;
        if (outcome == FrameParser::StepOutcome::skipped) continue;
        if (frame->reader.bytes().size() > parserKeepCapacity) parserGrown_ = true;
        deliver(frame->header, frame->reader);
        frame.reset();
        if (receiveFailed_) return;
    }
    // A holder that filled up with the last frame holds the next read.
    if (stopsHere()) {
        endWhileHeld();
        return;
    }
    if (parserGrown_ && parser_.bufferedBytes() == 0) {
        // A large frame has passed: give its buffer back rather than keep it
        // (or hand it to the next small frame) for the rest of the session.
        parser_ = FrameParser(parser_.maximumFrameLength, parser_.maximumEncryptedFrameLength);
        parserGrown_ = false;
    }
    // Every frame read before the transport's end has gone: now the end.
    if (heldEnd_) report(*std::exchange(heldEnd_, std::nullopt));
}

void MessageChannel::deliver(const FrameHeader& header, ByteReader& reader) {
    std::lock_guard guard(deliveryLock_);
    if (receiveFailed_) return;
    if ((header.flags & FrameFlags::encrypted) == 0) {
        // Once keyed, plain frames are not accepted.
        if (!cipher_) emitMessage(header, reader);
        return;
    }
    if (!cipher_) {
        // The frame's buffer may be far larger than the frame (the parser's
        // buffer after a large frame): keep a copy of the payload alone, and
        // count what the copy takes.
        const ByteView payload = reader.unread();
        if (sealedBeforeKey_.size() >= heldFrameLimit) return;
        if (sealedBeforeKeyBytes_ + static_cast<int64_t>(payload.size()) > heldBytesLimit) return;
        auto own = std::make_shared<const Bytes>(payload.begin(), payload.end());
        const auto kept = static_cast<int64_t>(own->capacity());
        if (sealedBeforeKeyBytes_ + kept > heldBytesLimit) return;
        sealedBeforeKey_.push_back(HeldFrame{header, ByteReader(std::move(own), 0)});
        sealedBeforeKeyBytes_ += kept;
        return;
    }

    Bytes plaintext;
    try {
        plaintext = cipher_->open(reader.unread(), Stream::reliable);
    } catch (const SessionCipher::StreamOrderError& error) {
        // The carrier dropped, repeated or reordered sealed frames: the stream
        // can no longer be trusted to carry what the peer sent.
        failReceiving(error.what());
        return;
    } catch (const WireError& error) {
        if (error.kind() != WireError::Kind::replayRejected) report(TransportState::failed("decryption failed"));
        return;
    } catch (const SessionCipher::CryptoError&) {
        report(TransportState::failed("decryption failed"));
        return;
    }

    if (header.type == MessageType::clipboardChunk) {
        std::optional<ClipboardChunk> chunk;
        try {
            ByteReader chunkReader(std::move(plaintext));
            chunk = ClipboardChunk::decode(chunkReader);
        } catch (const WireError&) {
            return;
        }
        if (auto joined = absorb(std::move(*chunk))) {
            ByteReader joinedReader(std::move(*joined));
            emitMessage(FrameHeader{ChannelID::control, MessageType::clipboard, 0}, joinedReader);
        }
        return;
    }
    ByteReader plainReader(std::move(plaintext));
    emitMessage(header, plainReader);
}

void MessageChannel::installCipher(std::shared_ptr<SessionCipher> cipher) {
    std::lock_guard guard(deliveryLock_);
    cipher_ = std::move(cipher);
    if (!cipher_ || sealedBeforeKey_.empty()) return;
    std::vector<HeldFrame> held = std::move(sealedBeforeKey_);
    sealedBeforeKey_.clear();
    sealedBeforeKeyBytes_ = 0;
    for (auto& frame : held) {
        deliver(frame.header, frame.reader);
        if (receiveFailed_) return;
    }
}

void MessageChannel::handleDatagram(Bytes bytes) {
    if (bytes.size() < 2) return;
    const auto channel = channelFromRaw(bytes[0]);
    const auto type = messageTypeFromRaw(bytes[1]);
    if (!channel || !type) return;
    const FrameHeader header{*channel, *type, 0};
    std::shared_ptr<SessionCipher> cipher = this->cipher();
    if (!cipher) {
        ByteReader reader(std::make_shared<const Bytes>(std::move(bytes)), 2);
        emitDatagram(header, reader);
        return;
    }
    // Opened in place: the plaintext replaces the ciphertext in this buffer.
    size_t plainSize = 0;
    try {
        plainSize = cipher->openInPlace(std::span<uint8_t>(bytes).subspan(2), Stream::datagram).size();
    } catch (const WireError&) {
        return;
    } catch (const SessionCipher::CryptoError&) {
        return;
    }
    constexpr size_t plainStart = 2 + SessionCipher::counterBytes + SessionCipher::nonceBytes;
    bytes.resize(plainStart + plainSize);  // drops the tag
    ByteReader reader(std::make_shared<const Bytes>(std::move(bytes)), static_cast<int64_t>(plainStart));
    emitDatagram(header, reader);
}

std::optional<Bytes> MessageChannel::absorb(ClipboardChunk chunk) {
    if (chunk.index == 0) {
        InboundChunks assembly;
        assembly.serial = chunk.serial;
        assembly.count = chunk.count;
        assembly.totalBytes = chunk.totalBytes;  // bounded by the chunk decoder
        // Room for what the declared count of chunks can carry, not more: the
        // declared total alone could ask for about 100 MB with one small chunk.
        const uint64_t carried = uint64_t{chunk.count} * static_cast<uint64_t>(ClipboardChunk::chunkBytes);
        assembly.data.reserve(static_cast<size_t>(std::min<uint64_t>(chunk.totalBytes, carried)));
        inboundChunks_ = std::move(assembly);
    }
    if (!inboundChunks_) return std::nullopt;
    InboundChunks& assembly = *inboundChunks_;
    if (assembly.serial != chunk.serial || assembly.count != chunk.count || assembly.next != chunk.index ||
        static_cast<int64_t>(assembly.data.size() + chunk.data.size()) > assembly.totalBytes) {
        inboundChunks_.reset();
        return std::nullopt;
    }
    assembly.data.insert(assembly.data.end(), chunk.data.begin(), chunk.data.end());
    assembly.next = chunk.index + 1;
    if (assembly.next < assembly.count) return std::nullopt;
    InboundChunks finished = std::move(*inboundChunks_);
    inboundChunks_.reset();
    if (static_cast<int64_t>(finished.data.size()) != finished.totalBytes) return std::nullopt;
    return std::move(finished.data);
}

// --- Sending --------------------------------------------------------------------

void MessageChannel::sendRawReliable(Bytes frame) {
    if (hasEnded()) return;
    transport_->sendReliable(std::move(frame));
}

bool MessageChannel::sendPayload(ChannelID channel, MessageType type, ByteView payload, bool forceReliable) {
    const bool reliable = forceReliable || isReliable(channel) || !transport_->supportsDatagrams();
    std::shared_ptr<SessionCipher> cipher = this->cipher();

    std::lock_guard guard(sendLock_);
    if (hasEnded()) return false;
    if (reliable) {
        const uint64_t frameBytes =
            Framing::reliableHeaderBytes + payload.size() + (cipher ? SessionCipher::overheadBytes : 0);
        if (!takeBacklogRoom(static_cast<int64_t>(frameBytes))) return false;
    }
    if (!cipher) {
        if (reliable) {
            if (payload.size() + 4 > 0xFFFF'FFFFull) return false;
            transport_->sendReliable(Framing::encodeReliableRaw(channel, type, 0, payload));
        } else {
            transport_->sendDatagram(Framing::encodeDatagramRaw(channel, type, payload));
        }
        return true;
    }

    const uint64_t sealedSize = payload.size() + SessionCipher::overheadBytes;
    Bytes out;
    try {
        if (reliable) {
            if (sealedSize + 4 > 0xFFFF'FFFFull) return false;
            ByteWriter header(Framing::reliableHeaderBytes + sealedSize);
            Framing::putReliableHeader(header, channel, type, FrameFlags::encrypted, sealedSize);
            out = std::move(header).data();
            cipher->sealAppending(payload, Stream::reliable, out);
        } else {
            out.reserve(2 + sealedSize);
            out.push_back(rawValue(channel));
            out.push_back(rawValue(type));
            cipher->sealAppending(payload, Stream::datagram, out);
        }
    } catch (const SessionCipher::KeyUseLimitError& error) {
        // The send key may seal no more: the session has to end so that the
        // peer reconnects with fresh keys. Reported once; later sends are
        // dropped while the owner ends the session.
        if (!keyUseLimitReported_) {
            keyUseLimitReported_ = true;
            report(TransportState::failed(error.what()));
        }
        return false;
    } catch (const SessionCipher::CryptoError&) {
        report(TransportState::failed("encryption failed"));
        return false;
    } catch (const WireError&) {
        report(TransportState::failed("encryption failed"));
        return false;
    }
    if (reliable) {
        transport_->sendReliable(std::move(out));
    } else {
        transport_->sendDatagram(std::move(out));
    }
    return true;
}

bool MessageChannel::takeBacklogRoom(int64_t bytes) {
    if (transport_->reliableBacklogHeldBytes() < Transport::sendBacklogLimitBytes) {
        reserveUsed_ = 0;
        return true;
    }
    if (reserveUsed_ + bytes + Transport::sendOverheadBytes > Transport::sendBacklogReserveBytes) {
        droppedAtBacklogLimit_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    reserveUsed_ += bytes + Transport::sendOverheadBytes;
    return true;
}

void MessageChannel::sendChunked(const Clipboard& clipboard, Completion completion) {
    auto payload = std::make_shared<const Bytes>(encodedPayload(clipboard));
    if (static_cast<int64_t>(payload->size()) <= ClipboardChunk::thresholdBytes) {
        const bool sent = sendPayload(Clipboard::channel, Clipboard::messageType, *payload, false);
        if (completion) completion(sent);
        return;
    }
    // Chunk fields are 32 bits; no valid clipboard comes near this.
    if (payload->size() > 0xFFFF'FFFFull) {
        if (completion) completion(false);
        return;
    }
    std::weak_ptr<MessageChannel> weak = weak_from_this();
    chunkQueue_->async([weak, payload, completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self) {
            if (completion) completion(false);
            return;
        }
        const uint32_t serial = ++self->chunkSerial_;
        const auto count = static_cast<uint32_t>((payload->size() + ClipboardChunk::chunkBytes - 1) /
                                                 static_cast<size_t>(ClipboardChunk::chunkBytes));
        self->sendChunk(0, count, serial, std::move(payload), std::move(completion));
    });
}

void MessageChannel::queueChunk(uint32_t index, uint32_t count, uint32_t serial, std::shared_ptr<const Bytes> payload,
                                Completion completion, double delay) {
    std::weak_ptr<MessageChannel> weak = weak_from_this();
    auto step = [weak, index, count, serial, payload = std::move(payload),
                 completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self) {
            if (completion) completion(false);
            return;
        }
        self->sendChunk(index, count, serial, std::move(payload), std::move(completion));
    };
    if (delay > 0) {
        chunkQueue_->asyncAfter(delay, std::move(step));
    } else {
        chunkQueue_->async(std::move(step));
    }
}

void MessageChannel::sendChunk(uint32_t index, uint32_t count, uint32_t serial, std::shared_ptr<const Bytes> payload,
                               Completion completion) {
    if (stopped_ || serial != chunkSerial_) {
        if (completion) completion(false);
        return;
    }
    if (index >= count) {
        if (completion) completion(true);
        return;
    }
    if (transport_->reliableBacklogBytes() > ClipboardChunk::thresholdBytes) {
        queueChunk(index, count, serial, std::move(payload), std::move(completion), backlogRetrySeconds);
        return;
    }
    const size_t start = static_cast<size_t>(index) * static_cast<size_t>(ClipboardChunk::chunkBytes);
    const size_t end = std::min(start + static_cast<size_t>(ClipboardChunk::chunkBytes), payload->size());
    ClipboardChunk chunk;
    chunk.serial = serial;
    chunk.index = index;
    chunk.count = count;
    chunk.totalBytes = static_cast<uint32_t>(payload->size());
    chunk.data.assign(payload->begin() + static_cast<std::ptrdiff_t>(start),
                      payload->begin() + static_cast<std::ptrdiff_t>(end));
    ByteWriter writer(16 + chunk.data.size());
    chunk.encodePayload(writer);
    if (!sendPayload(ClipboardChunk::channel, ClipboardChunk::messageType, writer.data(), false)) {
        // A lost chunk makes the whole transfer useless to the receiver.
        if (completion) completion(false);
        return;
    }
    queueChunk(index + 1, count, serial, std::move(payload), std::move(completion), 0);
}

}  // namespace tavelo
