// Large targets served by the host's own X selection owner on a private Xvfb:
// each iteration a Tk-like requestor of the tests' support (at most 400,000
// bytes a property, so pieces of the incremental transfer) reads one target
// whole, or several such requestors read it at once, each on a connection and
// thread of its own.
// Counters: megabytes_per_second (bytes read right per second, over all
// requestors) and reads_lost (reads that did not come back whole; anything
// but 0 is a fault).
// Skips with a message where Xvfb is missing.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/X11SelectionOffer.h"
#include "platform/linux/X11SelectionPasteboard.h"
#include "support/AllocatedBytes.h"
#include "support/PrivateXvfb.h"
#include "support/XSelectionClients.h"

namespace {

using namespace tavelo;

// Every operator new of the process is counted, so that the most held at once
// within one call shows, whatever the build (a copy made and freed inside a
// call leaves nothing held after it).
std::atomic<int64_t> heldBytes{0};
std::atomic<int64_t> peakBytes{0};

void noteAllocated(void* pointer) {
    const auto size = static_cast<int64_t>(malloc_usable_size(pointer));
    const int64_t now = heldBytes.fetch_add(size) + size;
    int64_t peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace

void* operator new(size_t size) {
    void* pointer = std::malloc(size > 0 ? size : 1);
    if (!pointer) throw std::bad_alloc();
    noteAllocated(pointer);
    return pointer;
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* pointer) noexcept {
    if (!pointer) return;
    heldBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(pointer)));
    std::free(pointer);
}
void operator delete[](void* pointer) noexcept { operator delete(pointer); }
void operator delete(void* pointer, size_t) noexcept { operator delete(pointer); }
void operator delete[](void* pointer, size_t) noexcept { operator delete(pointer); }

namespace {

// The host's pasteboard on `server`'s display; none, with the benchmark
// stopped and told why, when the server or the pasteboard did not start.
std::shared_ptr<platform::X11SelectionPasteboard> openPasteboard(const test::PrivateXvfb& server,
                                                                 benchmark::State& state) {
    if (server.display().empty()) {
        state.SkipWithError("Xvfb did not start");
        return nullptr;
    }
    auto pasteboard = platform::X11SelectionPasteboard::open(server.display(), nullptr, {});
    if (!pasteboard) state.SkipWithError("the pasteboard did not open");
    return pasteboard;
}

void SelectionServing(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    const auto requestors = static_cast<size_t>(state.range(1));
    test::PrivateXvfb server;
    if (server.display().empty()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    auto offer = platform::X11SelectionOffer::open(server.display());
    std::string data(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((i * 131 + 7) % 251);
    if (!offer || !offer->serve("CLIPBOARD", {{"application/x-bench", "application/x-bench", 8,
                                               std::vector<uint8_t>(data.begin(), data.end())}})) {
        state.SkipWithError("the selection was not taken");
        return;
    }
    size_t lost = 0, read = 0;
    double seconds = 0;
    for (auto _ : state) {
        std::vector<bool> whole(requestors, false);
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (size_t i = 0; i < requestors; ++i) {
            threads.emplace_back([&, i] {
                const auto got = test::readTarget(server.display(), "CLIPBOARD", "application/x-bench");
                whole[i] = got && got->data == data;
            });
        }
        for (auto& thread : threads) thread.join();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (const bool ok : whole) {
            lost += ok ? 0 : 1;
            read += ok ? bytes : 0;
        }
    }
    state.counters["megabytes_per_second"] = seconds > 0 ? static_cast<double>(read) / (1 << 20) / seconds : 0;
    state.counters["reads_lost"] = static_cast<double>(lost);
}

BENCHMARK(SelectionServing)
    ->ArgNames({"MiB", "requestors"})
    ->Args({20, 1})
    ->Args({64, 1})
    ->Args({20, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The memory a text pasted through the host's X pasteboard holds while it is
// served (on CLIPBOARD and PRIMARY, under every text target), measured with
// the allocator's count once the caller's own copy is gone, and after one
// Tk-like requestor has read it whole.
// Counters: held_bytes_per_text_byte (bytes the pasteboard holds for each
// byte of the text; one copy shared by every target is 1) and reads_lost.
void PastedTextMemory(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    test::PrivateXvfb server;
    auto pasteboard = openPasteboard(server, state);
    if (!pasteboard) return;
    double perByte = 0;
    size_t lost = 0, rounds = 0;
    for (auto _ : state) {
        if (!pasteboard->keepForPaste(true)) {
            state.SkipWithError("the selections were not read");
            return;
        }
        const int64_t before = test::allocatedBytes();
        {
            std::string text(bytes, 'a');
            for (size_t i = 0; i < bytes; i += 97) text[i] = static_cast<char>('a' + i % 26);
            // Handed over as the host hands a pasted text over: the item's bytes are served.
            std::vector<platform::PasteboardItem> items(1);
            items.front()[platform::PasteboardType::string] = {text.begin(), text.end()};
            text.clear();
            text.shrink_to_fit();
            if (!pasteboard->writeForPaste(std::move(items))) {
                state.SkipWithError("the text was not written");
                return;
            }
        }
        {
            const auto got = test::readTarget(server.display(), "CLIPBOARD", "UTF8_STRING");
            lost += got && got->data.size() == bytes ? 0 : 1;
        }
        perByte += static_cast<double>(test::allocatedBytes() - before) / static_cast<double>(bytes);
        ++rounds;
        pasteboard->restoreAfterPaste({}, 0);
        pasteboard->endPaste();
    }
    state.counters["held_bytes_per_text_byte"] = rounds > 0 ? perByte / static_cast<double>(rounds) : 0;
    state.counters["reads_lost"] = static_cast<double>(lost);
}

BENCHMARK(PastedTextMemory)->ArgNames({"MiB"})->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// A deck's clipboard read (what CLIPBOARD holds, as the Mac's types) while
// the host serves a large pasted text there: the read gets what the user had
// (here a short text) and copies nothing of the text. Counter:
// text_copies_per_read (the most allocated at once during the read, in units
// of the text; at most 1, and about 0 as the text is not read at all) and
// reads_wrong (reads that did not get the user's text; anything but 0 is a fault).
void SelectionServingDeckReadOfAPastedText(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    test::PrivateXvfb server;
    auto pasteboard = openPasteboard(server, state);
    if (!pasteboard) return;
    if (!pasteboard->writeItems({{{platform::PasteboardType::string, {'u', 's', 'e', 'r'}}}}) ||
        !pasteboard->keepForPaste(true)) {
        state.SkipWithError("the user's text was not written and kept");
        return;
    }
    {
        std::vector<platform::PasteboardItem> items(1);
        items.front()[platform::PasteboardType::string] = std::vector<uint8_t>(bytes, 'a');
        if (!pasteboard->writeForPaste(std::move(items))) {
            state.SkipWithError("the text was not written");
            return;
        }
    }
    double copies = 0;
    size_t wrong = 0, reads = 0;
    for (auto _ : state) {
        const int64_t before = heldBytes.load();
        peakBytes.store(before);
        const auto items = pasteboard->items();
        copies += static_cast<double>(peakBytes.load() - before) / static_cast<double>(bytes);
        const bool user = items.size() == 1 && items.front().count(platform::PasteboardType::string) == 1 &&
                          items.front().at(platform::PasteboardType::string) == std::vector<uint8_t>{'u', 's', 'e', 'r'};
        wrong += user ? 0 : 1;
        ++reads;
    }
    state.counters["text_copies_per_read"] = reads > 0 ? copies / static_cast<double>(reads) : 0;
    state.counters["reads_wrong"] = static_cast<double>(wrong);
    pasteboard->restoreAfterPaste({}, 0);
    pasteboard->endPaste();
}

BENCHMARK(SelectionServingDeckReadOfAPastedText)->ArgNames({"MiB"})->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
