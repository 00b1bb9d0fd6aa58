/*
 * Checks how a host's advertisement is turned into Bonjour text records and back, how the browser
 * turns browse results into a host list, and how the listener publishes itself. The coding tests
 * are plain value checks. The browser and listener tests use simulated Bonjour back ends and a
 * virtual scheduler, so browser callbacks are checked only after runUntilIdle() has drained the
 * queue. One valid sample advertisement is the starting point throughout, and tests change single
 * fields of it.
 */
#include <gtest/gtest.h>

#include "core/net/BonjourBridge.h"
#include "core/net/BonjourTXT.h"
#include "base/runtime/VirtualScheduler.h"
#include "core/wire/WireProtocol.h"
#include "platform/sim/SimBonjourAdvertiser.h"

namespace tavelo {
namespace {

// A complete, valid advertisement. Because it carries the current protocol revision, the literal
// 15 expected in the tests below has to change together with ProtocolRevision::current.
HostAdvertisement sample() {
    return HostAdvertisement{ProtocolRevision::current, "Studio Mac", "Mac14,2", HostPairState::required,
                             "0123456789abcdef"};
}

TEST(BonjourTXT, CodingHasExactlyTheFiveKeys) {
    const auto txt = sample().txtDictionary();
    EXPECT_EQ(txt, (TXTDictionary{{"v", "15"},
                                  {"host", "Studio Mac"},
                                  {"model", "Mac14,2"},
                                  {"pair", "required"},
                                  {"fp", "0123456789abcdef"}}));
    auto known = sample();
    known.pairState = HostPairState::known;
    EXPECT_EQ(known.txtDictionary().at("pair"), "known");
}

// Each row changes, removes or adds one key in an otherwise valid record, so the outcome can be
// blamed on that key alone. Removing any of the five keys rejects the record, while an unknown key
// is ignored. An empty value is accepted for host, model and fp, but not for v or pair.
TEST(BonjourTXT, ParseTable) {
    const TXTDictionary base = sample().txtDictionary();
    struct Case {
        std::string key;
        std::optional<std::string> value;  // empty: remove the key
        std::optional<uint16_t> revision;  // expected revision; empty: no advertisement
    };
    // The revision may have a sign and leading zeros, but the whole string must be a number that
    // fits 16 bits: 65535 parses and 65536 does not, "-0" gives 0 and "-1" gives nothing. In the
    // second column "" means present but empty, while nullopt means absent.
    const std::vector<Case> cases = {
        {"v", "15", 15},        {"v", "+15", 15},       {"v", "-0", 0},        {"v", "0", 0},
        {"v", "00015", 15},     {"v", "65535", 65535},  {"v", "65536", {}},    {"v", "-1", {}},
        {"v", "1a", {}},        {"v", "+", {}},         {"v", "", {}},         {"v", " 15", {}},
        {"v", "-", {}},         {"v", "99999999999999999999", {}},             {"v", std::nullopt, {}},
        {"pair", "Required", {}}, {"pair", "known", 15}, {"pair", "", {}},     {"pair", std::nullopt, {}},
        {"host", "", 15},       {"host", std::nullopt, {}},
        {"model", "", 15},      {"model", std::nullopt, {}},
        {"fp", "", 15},         {"fp", std::nullopt, {}},
        {"extra", "whatever", 15},
    };
    for (const auto& c : cases) {
        TXTDictionary txt = base;
        if (c.value) {
            txt[c.key] = *c.value;
        } else {
            txt.erase(c.key);
        }
        auto parsed = HostAdvertisement::fromTXTDictionary(txt);
        SCOPED_TRACE(c.key + "=" + c.value.value_or("<missing>"));
        // This has to be an ASSERT: it leaves the test on a mismatch, so the dereference of
        // c.revision below never meets an empty optional.
        ASSERT_EQ(parsed.has_value(), c.revision.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->protocolRevision, *c.revision);
        }
    }
    EXPECT_FALSE(HostAdvertisement::fromTXTDictionary({}));
}

TEST(BonjourTXT, RoundTripThroughTheMapAndTheRecord) {
    for (auto pair : {HostPairState::required, HostPairState::known}) {
        auto ad = sample();
        ad.pairState = pair;
        // The equals sign inside the name matters for the record form: "host=Zoë's Mac = ..." must
        // be split at its first "=" only, or the name would come back cut.
        ad.hostName = "Zoë's Mac = \"x\"";  // not escaped, not shortened
        EXPECT_EQ(HostAdvertisement::fromTXTDictionary(ad.txtDictionary()), ad);
        EXPECT_EQ(HostAdvertisement::fromTXTRecordData(ad.txtRecordData()), ad);
    }
}

TEST(BonjourTXT, RecordDataParsing) {
    // RFC 6763 6.4/6.5: first occurrence wins, a bare key has an empty value,
    // an empty key is ignored, a string that runs past the end is dropped.
    std::string data;
    // Writes one length byte and then the string, so "v=15" becomes the byte 4 followed by four
    // characters. The length must fit in that one byte.
    auto add = [&data](const std::string& s) {
        data.push_back(static_cast<char>(s.size()));
        data += s;
    };
    add("v=15");
    add("v=16");
    add("flag");
    add("=orphan");
    add("a=b=c");
    // Announces 40 bytes when only the 5 of "short" follow. The entries before it must still be
    // returned.
    data.push_back(static_cast<char>(40));
    data += "short";
    EXPECT_EQ(parseTXTRecordData(data), (TXTDictionary{{"v", "15"}, {"flag", ""}, {"a", "b=c"}}));
}

// Matching is exact: a difference in case or a trailing space gives no state, rather than a
// default one.
TEST(BonjourTXT, PairStateRawValues) {
    EXPECT_EQ(hostPairStateFromRawValue("required"), HostPairState::required);
    EXPECT_EQ(hostPairStateFromRawValue("known"), HostPairState::known);
    EXPECT_FALSE(hostPairStateFromRawValue("KNOWN"));
    EXPECT_FALSE(hostPairStateFromRawValue("required "));
}

struct BonjourBrowserTest : ::testing::Test {
    void SetUp() override {
        scheduler = VirtualScheduler::create();
        browsing = std::make_shared<platform::SimBonjourBrowsing>();
        browser = std::make_shared<HostBrowser>(scheduler->makeQueue("deck.browse"), browsing);
        // Both callbacks are set before start(), so the first list or state cannot slip past the
        // recording vectors.
        browser->setOnChange([this](std::vector<HostBrowser::Found> list) { lists.push_back(std::move(list)); });
        browser->setOnState([this](std::string s) { states.push_back(std::move(s)); });
        browser->start();
    }
    // Type, domain and interface are fixed, so results differ only in what a test passes in. A
    // nullopt txt stands for a service seen without a text record.
    static platform::BonjourBrowseResult result(const std::string& name, const std::string& host, uint16_t port,
                                                std::optional<TXTDictionary> txt) {
        return platform::BonjourBrowseResult{name, "_tavelo._tcp", "local", "eth0", host, port, std::move(txt)};
    }
    static TXTDictionary txtFor(const std::string& hostName) {
        auto ad = sample();
        ad.hostName = hostName;
        return ad.txtDictionary();
    }

    std::shared_ptr<VirtualScheduler> scheduler;
    std::shared_ptr<platform::SimBonjourBrowsing> browsing;
    std::shared_ptr<HostBrowser> browser;
    // One element per change callback, each a full list rather than a difference, so the size
    // counts notifications.
    std::vector<std::vector<HostBrowser::Found>> lists;
    std::vector<std::string> states;
};

// Five results go in and three hosts come out: the one without a text record and the one with an
// invalid pair value are left out without disturbing the others.
TEST_F(BonjourBrowserTest, ListsParsedHostsSortedByName) {
    EXPECT_EQ(browsing->lastType(), "_tavelo._tcp");
    auto bad = txtFor("broken");
    bad["pair"] = "Required";
    browsing->setResults({
        result("zeta", "192.0.2.3", 52525, txtFor("zeta")),
        result("Alpha", "192.0.2.1", 52525, txtFor("Alpha")),
        result("notxt", "192.0.2.9", 52525, std::nullopt),
        result("broken", "192.0.2.8", 52525, bad),
        result("alpha", "192.0.2.2", 52525, txtFor("alpha")),
    });
    scheduler->runUntilIdle();
    ASSERT_EQ(lists.size(), 1u);
    std::vector<std::string> names;
    for (const auto& f : lists[0]) names.push_back(f.advertisement.hostName);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "zeta"}));  // case-sensitive, not locale-aware
    // The endpoint must travel with its advertisement through the sort: Alpha was handed in second
    // and comes out first with its own address.
    EXPECT_EQ(lists[0][0].endpoint, (LanEndpoint{"192.0.2.1", 52525}));

    browsing->setResults({});
    scheduler->runUntilIdle();
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_TRUE(lists[1].empty());  // the last host left: an empty list, not silence
}

// Name, port and text record are the same here and only the address differs, so an id built from
// the name or record alone would merge the two.
TEST_F(BonjourBrowserTest, EqualRecordsOnDifferentEndpointsAreTwoEntries) {
    browsing->setResults({result("mac", "192.0.2.1", 52525, txtFor("mac")),
                          result("mac", "fe80::1", 52525, txtFor("mac"))});
    scheduler->runUntilIdle();
    ASSERT_EQ(lists.back().size(), 2u);
    EXPECT_NE(lists.back()[0].id, lists.back()[1].id);
    EXPECT_NE(lists.back()[0], lists.back()[1]);
}

// Three states are set before the queue runs, and all must arrive in order, with the reason
// appended only where one was given.
TEST_F(BonjourBrowserTest, StateTexts) {
    browsing->setState(platform::BonjourBrowsing::State::waiting, "No network");
    browsing->setState(platform::BonjourBrowsing::State::ready);
    browsing->setState(platform::BonjourBrowsing::State::failed, "Daemon gone");
    scheduler->runUntilIdle();
    EXPECT_EQ(states, (std::vector<std::string>{"waiting: No network", "ready", "failed: Daemon gone"}));
    browser->stop();
    // Results that turn up after stop() must not reach the list callback, even once the queue is
    // drained.
    browsing->setResults({result("late", "192.0.2.1", 1, txtFor("late"))});
    scheduler->runUntilIdle();
    EXPECT_EQ(states.back(), "cancelled");
    EXPECT_TRUE(lists.empty());
    EXPECT_EQ(browsing->sessionCount(), 0u);
}

TEST(BonjourAdvertising, ListenerPublishesItsPortAndWithdrawsOnStop) {
    auto scheduler = VirtualScheduler::create();
    // Declared before the server so that it is destroyed after it; the platform can only refer to
    // an io_context, not copy it.
    boost::asio::io_context io;
    auto advertiser = std::make_shared<platform::SimBonjourAdvertiser>();
    auto server = TCPServer::create(std::nullopt, scheduler->makeQueue("tavelo.server"),
                                    LanPlatform{io, nullptr, advertiser});
    server->advertise(sample(), "Studio Mac");
    EXPECT_TRUE(advertiser->announced().empty());  // only once the listener starts
    server->start();
    // Checked without running the scheduler: start() announces before it returns, and stop() below
    // withdraws in the same way.
    ASSERT_EQ(advertiser->announced().size(), 1u);
    const auto service = advertiser->announced()[0];
    EXPECT_EQ(service, (platform::BonjourService{"Studio Mac", "_tavelo._tcp", *server->port(),
                                                 sample().txtDictionary()}));
    ASSERT_TRUE(server->advertisingStatus());
    EXPECT_EQ(server->advertisingStatus()->kind, platform::AdvertisingStatus::Kind::advertising);
    server->stop();
    EXPECT_TRUE(advertiser->announced().empty());
    scheduler->runUntilIdle();
    io.poll();
}

// A missing responder affects only the advertising status; the listener still becomes ready.
TEST(BonjourAdvertising, NoResponderKeepsTheListenerRunningAndSaysSo) {
    auto scheduler = VirtualScheduler::create();
    boost::asio::io_context io;
    auto advertiser = std::make_shared<platform::SimBonjourAdvertiser>();
    advertiser->setResponderReachable(false);
    auto server = TCPServer::create(std::nullopt, scheduler->makeQueue("tavelo.server"),
                                    LanPlatform{io, nullptr, advertiser});
    std::vector<platform::AdvertisingStatus::Kind> changes;
    server->setOnAdvertisingStatus([&](const platform::AdvertisingStatus& s) { changes.push_back(s.kind); });
    std::vector<TransportState> states;
    server->setOnState([&](const TransportState& s) { states.push_back(s); });
    server->advertise(sample(), "Studio Mac");
    server->start();
    scheduler->runUntilIdle();
    EXPECT_EQ(states.back(), TransportState::ready());
    EXPECT_EQ(server->advertisingStatus()->kind, platform::AdvertisingStatus::Kind::unavailable);
    advertiser->setResponderReachable(true);  // a responder appears later: announced then
    // The callback reports only the later change. That advertising was unavailable at start does
    // not appear here and has to be read from advertisingStatus().
    EXPECT_EQ(changes, (std::vector<platform::AdvertisingStatus::Kind>{platform::AdvertisingStatus::Kind::advertising}));
    EXPECT_EQ(advertiser->announced().size(), 1u);
    server->stop();
    scheduler->runUntilIdle();
    io.poll();
}

}  // namespace
}  // namespace tavelo
