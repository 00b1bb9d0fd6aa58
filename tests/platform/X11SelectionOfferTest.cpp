// The host's selection owner against requestors of the test on a private
// Xvfb: the protocol's own targets, and incremental transfers that run side
// by side, where a requestor that stops reading or goes away holds up no other.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/X11SelectionOffer.h"
#include "support/PrivateXvfb.h"
#include "support/TestEnvironment.h"
#include "support/XSelectionClients.h"

// Xlib's macros (None, Bool, Status...) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tavelo::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> pattern(size_t size, unsigned seed) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>((i * 131 + seed) % 251);
    return out;
}

std::string asText(const std::vector<uint8_t>& data) { return {data.begin(), data.end()}; }

// The next event of the display `accept` takes, until the patience runs out.
template <typename Accept>
bool awaitEvent(Display* display, Accept accept) {
    return test::eventually([&] {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (accept(event)) return true;
        }
        return false;
    });
}

// A requestor that asks for a large target, takes the first piece of its
// incremental transfer and then reads no more.
class StalledRequestor {
public:
    StalledRequestor(const std::string& displayName, const std::string& target) {
        display_ = XOpenDisplay(displayName.c_str());
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(display_, window_, PropertyChangeMask);
        const Atom property = XInternAtom(display_, "TEST_STALLED", False);
        XConvertSelection(display_, XInternAtom(display_, "CLIPBOARD", False),
                          XInternAtom(display_, target.c_str(), False), property, window_, CurrentTime);
        XFlush(display_);
        bool incremental = false;
        if (!awaitEvent(display_, [&](const XEvent& e) {
                if (e.type != SelectionNotify) return false;
                incremental = e.xselection.property == property && typeOf(property) == "INCR";
                return true;
            })) {
            return;
        }
        if (!incremental) return;
        XDeleteProperty(display_, window_, property);
        XFlush(display_);
        began_ = awaitEvent(display_, [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.atom == property && e.xproperty.state == PropertyNewValue;
        });
    }
    ~StalledRequestor() {
        if (display_) XCloseDisplay(display_);
    }
    StalledRequestor(const StalledRequestor&) = delete;
    StalledRequestor& operator=(const StalledRequestor&) = delete;

    // Whether the transfer began: INCR, then a first piece.
    bool began() const { return began_; }
    void destroyWindow() {
        XDestroyWindow(display_, window_);
        XSync(display_, False);
    }

private:
    std::string typeOf(Atom property) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, window_, property, 0, 0, False, AnyPropertyType, &type, &format, &count, &after,
                           &data);
        if (data) XFree(data);
        char* name = type != 0 ? XGetAtomName(display_, type) : nullptr;
        std::string out = name ? name : "";
        if (name) XFree(name);
        return out;
    }

    Display* display_ = nullptr;
    Window window_ = 0;
    bool began_ = false;
};

// The server's time now, from a property change of a window of the test's own.
uint32_t serverTime(const std::string& displayName) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return 0;
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, window, PropertyChangeMask);
    XChangeProperty(display, window, XA_WM_NAME, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(display);
    uint32_t time = 0;
    awaitEvent(display, [&](const XEvent& e) {
        if (e.type != PropertyNotify) return false;
        time = static_cast<uint32_t>(e.xproperty.time);
        return true;
    });
    XCloseDisplay(display);
    return time;
}

class X11SelectionOfferTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new test::PrivateXvfb(); }
    static void TearDownTestSuite() { delete server; }
    void SetUp() override { ASSERT_FALSE(server->display().empty()); }

    static test::PrivateXvfb* server;
};

test::PrivateXvfb* X11SelectionOfferTest::server = nullptr;

// TARGETS lists the protocol's targets beside the content; TIMESTAMP is when
// the selection was taken; MULTIPLE converts each pair, a large target
// incrementally, and answers a target it does not have with None.
TEST_F(X11SelectionOfferTest, AnswersTargetsTimestampAndMultipleAsTheConventionsSay) {
    const std::string display = server->display();
    auto offer = X11SelectionOffer::open(display);
    ASSERT_TRUE(offer);
    const auto picture = pattern(1u << 20, 3);
    const uint32_t before = serverTime(display);
    ASSERT_TRUE(offer->serve("CLIPBOARD", {{"UTF8_STRING", "UTF8_STRING", 8, {'h', 'i'}},
                                           {"image/png", "image/png", 8, picture}}));
    const uint32_t after = serverTime(display);

    EXPECT_EQ(test::targetsOf(display, "CLIPBOARD"),
              (std::vector<std::string>{"TARGETS", "MULTIPLE", "TIMESTAMP", "UTF8_STRING", "image/png"}));
    const auto stamp = test::readTarget(display, "CLIPBOARD", "TIMESTAMP");
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->type, "INTEGER");
    const unsigned long taken = std::stoul(stamp->data);
    EXPECT_GE(taken, before);
    EXPECT_LE(taken, after);

    const auto values = test::readMultiple(display, "CLIPBOARD", {"image/png", "application/x-absent", "UTF8_STRING"});
    ASSERT_TRUE(values);
    ASSERT_EQ(values->size(), 3u);
    ASSERT_TRUE((*values)[0]);
    EXPECT_EQ((*values)[0]->type, "image/png");
    EXPECT_TRUE((*values)[0]->data == asText(picture)) << (*values)[0]->data.size() << " bytes";
    EXPECT_FALSE((*values)[1]) << "a target not offered is answered with None";
    EXPECT_EQ((*values)[2], (test::Offered{"UTF8_STRING", "UTF8_STRING", "hi"}));
}

// Transfers run side by side, at most as many as allowed: one whose
// requestor's window is destroyed ends at once, one whose requestor stops
// reading ends after the stall time, and each frees its place for the next.
TEST_F(X11SelectionOfferTest, ARequestorThatStopsReadingOrGoesAwayHoldsUpNoOther) {
    const std::string display = server->display();
    const auto text = pattern(3u << 20, 9);
    const test::Offered whole{"text/plain", "text/plain", asText(text)};
    {
        auto offer = X11SelectionOffer::open(display, {.stallSeconds = test::patience * 2, .transfers = 2});
        ASSERT_TRUE(offer);
        ASSERT_TRUE(offer->serve("CLIPBOARD", {{"text/plain", "text/plain", 8, text}}));
        StalledRequestor stalled(display, "text/plain");
        StalledRequestor vanishing(display, "text/plain");
        ASSERT_TRUE(stalled.began() && vanishing.began());
        EXPECT_FALSE(test::readTarget(display, "CLIPBOARD", "text/plain")) << "two transfers are under way";
        EXPECT_EQ(test::targetsOf(display, "CLIPBOARD").size(), 4u) << "small answers go on";
        vanishing.destroyWindow();
        std::optional<test::Offered> read;
        EXPECT_TRUE(test::eventually([&] {
            read = test::readTarget(display, "CLIPBOARD", "text/plain");
            return read.has_value();
        }));
        EXPECT_TRUE(read == whole) << "read whole beside the stalled transfer";
    }
    auto offer = X11SelectionOffer::open(display, {.stallSeconds = 0.5, .transfers = 1});
    ASSERT_TRUE(offer);
    ASSERT_TRUE(offer->serve("CLIPBOARD", {{"text/plain", "text/plain", 8, text}}));
    StalledRequestor stalled(display, "text/plain");
    ASSERT_TRUE(stalled.began());
    std::optional<test::Offered> read;
    EXPECT_TRUE(test::eventually([&] {
            read = test::readTarget(display, "CLIPBOARD", "text/plain");
            return read.has_value();
        }));
    EXPECT_TRUE(read == whole) << "read whole once the stalled transfer ended";
}

// A client that takes a selection while the host gives it up keeps it,
// whichever of the two requests the server meets first: the host gives it up
// with the time it took it, which the server ignores once a newer owner has
// taken it since.
TEST_F(X11SelectionOfferTest, AClientTakingASelectionWhileTheHostGivesItUpKeepsIt) {
    const std::string display = server->display();
    auto offer = X11SelectionOffer::open(display);
    ASSERT_TRUE(offer);
    Display* client = XOpenDisplay(display.c_str());
    ASSERT_TRUE(client);
    const Window window = XCreateSimpleWindow(client, DefaultRootWindow(client), 0, 0, 1, 1, 0, 0, 0);
    XSync(client, False);
    constexpr int rounds = 100;
    int kept = 0;
    for (int round = 0; round < rounds; ++round) {
        ASSERT_TRUE(offer->serve("PRIMARY", {{"UTF8_STRING", "UTF8_STRING", 8, {'x'}}}));
        const uint64_t serial = offer->servedSerial("PRIMARY");
        const auto stamp = test::readTarget(display, "PRIMARY", "TIMESTAMP");
        ASSERT_TRUE(stamp);
        const unsigned long taken = std::stoul(stamp->data);
        // The client's time is newer than the host's (the server counts milliseconds).
        ASSERT_TRUE(test::eventually([&] { return serverTime(display) > taken; }));
        std::thread taker([&] {
            XSetSelectionOwner(client, XA_PRIMARY, window, CurrentTime);
            XSync(client, False);
        });
        offer->replaceIfServing("PRIMARY", serial, {});
        taker.join();
        kept += XGetSelectionOwner(client, XA_PRIMARY) == window ? 1 : 0;
    }
    EXPECT_EQ(kept, rounds);
    XCloseDisplay(client);
}

}  // namespace
}  // namespace tavelo::platform
