// A deck's text typed into a real X client: a 200-character text with shifted
// symbols, and a Chinese paragraph of 100 distinct ideographs (all outside the
// keyboard map), through the keyboard injector and the XTEST poster into a Tk
// Text widget (python3-tk) on a private Xvfb, each iteration until the widget
// holds the whole text.
// Counters: chars_per_second (characters that arrived right, per second of
// typing until they were there) and chars_lost (characters of all iterations
// that did not arrive as sent; anything but 0 is a fault).
// Skips with a message where Xvfb or python3-tk is missing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/runtime/VirtualScheduler.h"
#include "base/text/UnicodeText.h"
#include "host/input/KeyboardInjector.h"
#include "platform/linux/XTestEventPoster.h"
#include "support/PrivateXvfb.h"
#include "support/TkTextClient.h"

namespace {

using namespace tavelo;

std::string twoHundredCharacters() {
    const std::string pattern = "Dear deck, 3 lines: {x=42}; \"quoted\" & <tags> | path/to/file.txt ~ 100% (ok)! ";
    std::string out;
    while (out.size() < 200) out += pattern;
    out.resize(200);
    return out;
}

// 100 distinct ideographs with the paragraph's punctuation.
std::string chineseParagraph() {
    std::u32string out;
    for (char32_t i = 0; i < 100; ++i) {
        out += static_cast<char32_t>(0x4E00 + 61 * i);
        if (i % 10 == 9) out += i == 99 ? U'。' : U'，';
    }
    return encodeUtf8(out);
}

// Characters (scalars) of `sent` that are not where they belong in `arrived`.
size_t lost(const std::string& sentUtf8, const std::string& arrivedUtf8) {
    const std::u32string sent = decodeUtf8(sentUtf8), arrived = decodeUtf8(arrivedUtf8);
    size_t same = 0;
    while (same < sent.size() && same < arrived.size() && sent[same] == arrived[same]) ++same;
    return sent.size() - same + (arrived.size() > sent.size() ? arrived.size() - sent.size() : 0);
}

void TextTyping(benchmark::State& state, std::string (*makeText)()) {
    test::PrivateXvfb server;
    if (server.display().empty()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    if (!test::TkTextClient::available()) {
        state.SkipWithError("python3-tk is not installed");
        return;
    }
    test::TkTextClient client(server.display());
    if (!client.ready()) {
        state.SkipWithError("the Tk client did not come up");
        return;
    }
    auto scheduler = VirtualScheduler::create();
    auto poster = platform::XTestEventPoster::open(server.display(), nullptr, scheduler->makeQueue("keymap rest"));
    auto keyboard = KeyboardInjector::create(poster, scheduler->mainQueue(), scheduler->clock());
    const std::string text = makeText();
    const size_t characters = decodeUtf8(text).size();

    size_t delivered = 0, missing = 0;
    double seconds = 0;
    for (auto _ : state) {
        client.clear();
        const auto start = std::chrono::steady_clock::now();
        keyboard->typeText(text);
        // Until the whole text is there; a text that never completes counts
        // its missing characters after a wait only a hung client reaches.
        const auto deadline = start + std::chrono::seconds(30);
        std::string arrived;
        while (std::chrono::steady_clock::now() < deadline) {
            arrived = client.text().value_or("");
            if (arrived.size() >= text.size()) break;  // bytes: the whole text is there or too much
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        const size_t gone = lost(text, arrived);
        missing += gone;
        delivered += characters - std::min(gone, characters);
        // Lent keycodes go back between texts, as after a pause in typing:
        // every iteration lends anew.
        scheduler->advance(platform::XTestEventPoster::spareKeysymRestSeconds);
    }
    state.counters["chars_per_second"] = seconds > 0 ? static_cast<double>(delivered) / seconds : 0;
    state.counters["chars_lost"] = static_cast<double>(missing);
}
BENCHMARK_CAPTURE(TextTyping, 200chars, twoHundredCharacters)
    ->Name("TextTyping/200chars")
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TextTyping, cjk100distinct, chineseParagraph)
    ->Name("TextTyping/cjk100distinct")
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace
