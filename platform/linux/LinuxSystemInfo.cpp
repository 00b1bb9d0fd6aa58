/*
 * Answers what the machine, its host name, its languages and its running executable are, from
 * files, environment variables and system calls. The file paths come from sources_, where a
 * callback can also take the place of getenv or gethostname. Nothing is cached, so a call reads
 * its source again.
 */
#include "platform/linux/LinuxSystemInfo.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "platform/linux/LinuxHardwareModel.h"

namespace tavelo::platform {

namespace {

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// The value of an environment-style assignment: double or single quotes
// removed, backslash escapes inside double quotes resolved.
std::string unquoted(std::string_view value) {
    std::string text = trimmed(value);
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') return text.substr(1, text.size() - 2);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        std::string out;
        for (size_t i = 1; i + 1 < text.size(); ++i) {
            // Drops a backslash and keeps the character after it as it stands, so \n gives a plain
            // n. A backslash just before the closing quote stays, because nothing inside the
            // quotes follows it.
            if (text[i] == '\\' && i + 2 < text.size()) ++i;
            out.push_back(text[i]);
        }
        return out;
    }
    return text;
}

}  // namespace

std::optional<std::string> LinuxSystemInfo::env(const char* name) const {
    // A callback replaces the process environment entirely: its nullopt is final and getenv is not
    // asked.
    if (sources_.environment) return sources_.environment(name);
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> LinuxSystemInfo::hardwareModel() const {
    const std::string model = LinuxHardwareModel(sources_.productNameFile).modelIdentifier();
    if (model == LinuxHardwareModel::fallback) return std::nullopt;
    return model;
}

std::optional<std::string> LinuxSystemInfo::localizedHostName() const {
    std::ifstream in(sources_.machineInfoFile);
    std::string line;
    while (in && std::getline(in, line)) {
        const std::string entry = trimmed(line);
        constexpr std::string_view key = "PRETTY_HOSTNAME=";
        if (entry.rfind(key, 0) != 0) continue;
        std::string name = unquoted(std::string_view(entry).substr(key.size()));
        // A blank name does not end the search: a later line may still set one, and otherwise the
        // kernel's host name is used.
        if (!trimmed(name).empty()) return name;
    }
    if (sources_.kernelHostName) return sources_.kernelHostName();
    // Zero-filled and passed one byte short, so the text stays terminated even if the name is cut.
    char buffer[HOST_NAME_MAX + 1] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return std::nullopt;
    return std::string(buffer);
}

std::string LinuxSystemInfo::languageTag(std::string_view locale) {
    std::string tag(locale.substr(0, locale.find_first_of(".@")));
    if (tag == "C" || tag == "POSIX") return {};
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

std::vector<std::string> LinuxSystemInfo::preferredLanguages() const {
    std::string locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        // An empty variable counts as unset: with LC_ALL="" and LANG=de_DE.UTF-8 the locale is
        // de_DE.UTF-8.
        if (auto value = env(name); value && !value->empty()) {
            locale = *value;
            break;
        }
    }
    const std::string localeTag = languageTag(locale);
    std::vector<std::string> languages;
    auto add = [&](const std::string& tag) {
        if (!tag.empty() && std::find(languages.begin(), languages.end(), tag) == languages.end()) {
            languages.push_back(tag);
        }
    };
    // Like gettext: $LANGUAGE counts unless the locale is C.
    if (auto list = env("LANGUAGE"); list && !localeTag.empty()) {
        size_t start = 0;
        // For "de:en" (size 5) end is 2, then 5, and start becomes 6, which stops the loop. Empty
        // items, as from "de::en", reach add() and are dropped there.
        while (start <= list->size()) {
            const size_t end = std::min(list->find(':', start), list->size());
            add(languageTag(std::string_view(*list).substr(start, end - start)));
            start = end + 1;
        }
    }
    add(localeTag);
    return languages;
}

std::optional<std::filesystem::path> LinuxSystemInfo::executablePath() const {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return path;
}

}  // namespace tavelo::platform
