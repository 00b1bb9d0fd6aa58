// Feeds arbitrary bytes to the AI draft bridge as its settings file: loading must
// never crash and fails only with the bridge's, the file system's or the JSON
// reader's error; whatever it accepts must save and load again unchanged, and
// its task link must be the canonical one.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "fuzz/FuzzScratchFolder.h"
#include "host/aidraft/CodexDraftBridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavelo::host;
    const auto folder = tavelo::fuzz::scratchFolder("draft") / "settings";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    const auto file = folder / "ai-draft-assistant.json";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    ::chmod(file.c_str(), 0600);

    // The same bytes as a typed reference must never crash the reference rule.
    try {
        (void)CodexDraftBridge::draftURL(std::string(reinterpret_cast<const char*>(data), size), "draft");
    } catch (const DraftError&) {
    }

    CodexDraftConfiguration loaded;
    try {
        loaded = CodexDraftConfiguration::load(folder);
    } catch (const DraftError&) {
        return 0;
    } catch (const std::system_error&) {
        return 0;
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    if (size > CodexDraftConfiguration::maximumFileBytes) std::abort();
    if (CodexDraftBridge::draftURL(loaded.threadID) != "codex://threads/" + loaded.threadID) std::abort();
    loaded.save(folder);
    if (!(CodexDraftConfiguration::load(folder) == loaded)) std::abort();
    return 0;
}
