/*
 * Turns a message type known only at run time into a record type known at compile time, so that
 * one generic callable can serve the whole protocol. The switch in withRecordType picks the row
 * for the code and calls f once with an empty std::type_identity tag; no record is built here, and
 * f takes the type from the tag. The includes above the function supply the record names used in
 * the rows. Nothing is stored, so calls need no particular order.
 */
#pragma once

#include <type_traits>
#include <utility>

#include "core/wire/AICommandMessages.h"
#include "core/wire/AppIconMessages.h"
#include "core/wire/AppMessages.h"
#include "core/wire/AudioMessages.h"
#include "core/wire/ClipboardMessages.h"
#include "core/wire/CursorMessages.h"
#include "core/wire/HelloMessages.h"
#include "core/wire/HostNoticeMessages.h"
#include "core/wire/InputMessages.h"
#include "core/wire/MicrophoneMessages.h"
#include "core/wire/PairingMessages.h"
#include "core/wire/PointerMessages.h"
#include "core/wire/SessionMessages.h"
#include "core/wire/VideoDatagram.h"
#include "core/wire/VideoMessages.h"
#include "core/wire/WireProtocol.h"

namespace tavelo {

// Calls `f(std::type_identity<Record>{})` with the record type that a message
// type code names, and returns what `f` returns. Every MessageType has exactly
// one record.
template <class F>
decltype(auto) withRecordType(MessageType type, F&& f) {
// Each row expands to a case that returns the result of f. All these calls are compiled whichever
// case runs, so f must accept the tag of every record, even ones its caller does not expect. They
// must also agree on one return type, since decltype(auto) deduces a single type: an f that
// returns size_t for each record works, while one that returns the record itself does not compile.
// A reference returned by f stays a reference. Forwarding f in every row is sound because only one
// row runs.
#define TAVELO_CATALOG_CASE(TYPE, RECORD) \
    case MessageType::TYPE: return std::forward<F>(f)(std::type_identity<RECORD>{});
    // There is no default label, so compilers that warn about unhandled enumerators can point out
    // a MessageType without a row. A value that matches no row leaves the switch and reaches the
    // return below it.
    switch (type) {
        // The first name is the enumerator and the second the record, and they need not match: key
        // leads to KeyEvent and videoSlice to VideoDatagram. Row order does not affect which
        // record is chosen, and listing an enumerator twice is a compile error. A new message
        // needs its record's header included above as well as a row here.
        TAVELO_CATALOG_CASE(hello, Hello)
        TAVELO_CATALOG_CASE(helloAck, HelloAck)
        TAVELO_CATALOG_CASE(pairBegin, PairBegin)
        TAVELO_CATALOG_CASE(kxEphemeral, KXEphemeral)
        TAVELO_CATALOG_CASE(kxConfirm, KXConfirm)
        TAVELO_CATALOG_CASE(pairIdentity, PairIdentity)
        TAVELO_CATALOG_CASE(pairResult, PairResult)
        TAVELO_CATALOG_CASE(sessionKeys, SessionKeys)
        TAVELO_CATALOG_CASE(displayGeometry, DisplayGeometry)
        TAVELO_CATALOG_CASE(cursorMode, CursorModeMessage)
        TAVELO_CATALOG_CASE(videoFormat, VideoFormat)
        TAVELO_CATALOG_CASE(clipboard, Clipboard)
        TAVELO_CATALOG_CASE(heartbeat, Heartbeat)
        TAVELO_CATALOG_CASE(heartbeatAck, HeartbeatAck)
        TAVELO_CATALOG_CASE(bitrateHint, BitrateHint)
        TAVELO_CATALOG_CASE(requestKeyframe, RequestKeyframe)
        TAVELO_CATALOG_CASE(openInputStream, OpenInputStream)
        TAVELO_CATALOG_CASE(openVideoDatagram, OpenVideoDatagram)
        TAVELO_CATALOG_CASE(showAirPlayPicker, ShowAirPlayPicker)
        TAVELO_CATALOG_CASE(videoStreamControl, VideoStreamControl)
        TAVELO_CATALOG_CASE(textInput, TextInput)
        TAVELO_CATALOG_CASE(requestRunningApps, RequestRunningApps)
        TAVELO_CATALOG_CASE(runningApps, RunningApps)
        TAVELO_CATALOG_CASE(activateApp, ActivateApp)
        TAVELO_CATALOG_CASE(windowFocusMode, WindowFocusMode)
        TAVELO_CATALOG_CASE(windowControl, WindowControl)
        TAVELO_CATALOG_CASE(sessionBusy, SessionBusy)
        TAVELO_CATALOG_CASE(takeoverSession, TakeoverSession)
        TAVELO_CATALOG_CASE(displayList, DisplayList)
        TAVELO_CATALOG_CASE(selectDisplay, SelectDisplay)
        TAVELO_CATALOG_CASE(videoStreamBegin, VideoStreamBegin)
        TAVELO_CATALOG_CASE(videoStreamReady, VideoStreamReady)
        TAVELO_CATALOG_CASE(clipboardCommand, ClipboardCommand)
        TAVELO_CATALOG_CASE(clipboardResult, ClipboardResult)
        TAVELO_CATALOG_CASE(clipboardChunk, ClipboardChunk)
        TAVELO_CATALOG_CASE(videoFrameAck, VideoFrameAck)
        TAVELO_CATALOG_CASE(requestVideoRecovery, RequestVideoRecovery)
        TAVELO_CATALOG_CASE(cursorShape, CursorShape)
        TAVELO_CATALOG_CASE(hostNotice, HostNotice)
        TAVELO_CATALOG_CASE(deckAction, DeckAction)
        TAVELO_CATALOG_CASE(requestAppIcons, RequestAppIcons)
        TAVELO_CATALOG_CASE(appIcons, AppIcons)
        TAVELO_CATALOG_CASE(audioFormat, AudioFormat)
        TAVELO_CATALOG_CASE(audioStreamControl, AudioStreamControl)
        TAVELO_CATALOG_CASE(micFormat, MicFormat)
        TAVELO_CATALOG_CASE(micControl, MicControl)
        TAVELO_CATALOG_CASE(micStatus, MicStatus)
        TAVELO_CATALOG_CASE(aiCommandRequest, AICommandRequest)
        TAVELO_CATALOG_CASE(aiCommandResult, AICommandResult)
        TAVELO_CATALOG_CASE(aiCommandQuery, AICommandQuery)
        TAVELO_CATALOG_CASE(key, KeyEvent)
        TAVELO_CATALOG_CASE(mouseButton, MouseButtonEvent)
        TAVELO_CATALOG_CASE(scrollPhase, ScrollPhaseEvent)
        TAVELO_CATALOG_CASE(scrollFling, ScrollFling)
        TAVELO_CATALOG_CASE(gesturePhase, GesturePhaseEvent)
        TAVELO_CATALOG_CASE(gestureSwipe, GestureSwipe)
        TAVELO_CATALOG_CASE(moveDelta, MoveDelta)
        TAVELO_CATALOG_CASE(scrollDelta, ScrollDelta)
        TAVELO_CATALOG_CASE(magnifyDelta, MagnifyDelta)
        TAVELO_CATALOG_CASE(rotateDelta, RotateDelta)
        TAVELO_CATALOG_CASE(pointerPosition, PointerPosition)
        TAVELO_CATALOG_CASE(pointerMotion, PointerMotion)
        TAVELO_CATALOG_CASE(cursorPosition, CursorPosition)
        TAVELO_CATALOG_CASE(audioFrame, AudioFrame)
        TAVELO_CATALOG_CASE(micFrame, MicFrame)
        TAVELO_CATALOG_CASE(videoSlice, VideoDatagram)
    }
#undef TAVELO_CATALOG_CASE
    // Unreachable for a valid MessageType; the first record keeps the return type.
    return std::forward<F>(f)(std::type_identity<Hello>{});
}

}  // namespace tavelo
