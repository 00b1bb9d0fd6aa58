/*
 * Keeps the state of a guided tour and moves it to and from JSON. Selecting, attempting and
 * finishing change the state, while resolving only reads it and leaves the current lesson as it
 * was. Decoding checks each field's type and throws on the first mismatch, so a caller gets either
 * a complete value or an exception.
 */
#include "core/deck/FeatureTourProgress.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tavelo {

namespace {

using Json = nlohmann::json;

bool contains(std::span<const std::string> list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

// A missing key and a value of the wrong type fail alike; repeated identifiers in the array
// collapse into one.
std::set<std::string> identifierSet(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array()) {
        throw FeatureTourProgress::DecodingError("tour progress lacks an array of lesson identifiers");
    }
    std::set<std::string> ids;
    for (const Json& item : *found) {
        if (!item.is_string()) throw FeatureTourProgress::DecodingError("a lesson identifier is not a text");
        ids.insert(item.get<std::string>());
    }
    return ids;
}

}  // namespace

void FeatureTourProgress::select(const std::string& id) {
    currentID = id;
    seen.insert(id);
    finished = false;
}

void FeatureTourProgress::recordAttempt(const std::string& id) {
    // A report that arrives after the user has moved on, or after finish() has cleared the current
    // lesson, is dropped here.
    if (currentID != id) return;
    seen.insert(id);
    tried.insert(id);
}

void FeatureTourProgress::finish() {
    currentID.reset();
    finished = true;
}

std::optional<std::string> FeatureTourProgress::resolvedID(std::span<const std::string> available,
                                                           std::span<const std::string> order) const {
    if (currentID) {
        if (contains(available, *currentID)) return currentID;
        // The search runs through the full order because a lesson that is no longer available has
        // no position in the available list. With order a, b, c, current b and only a and c
        // available, the result is c.
        const auto position = std::find(order.begin(), order.end(), *currentID);
        if (position != order.end()) {
            for (auto next = position + 1; next != order.end(); ++next) {
                if (contains(available, *next)) return *next;
            }
        }
    }
    // Reached without a current lesson too, so a returned identifier does not mean that the tour
    // is running.
    if (available.empty()) return std::nullopt;
    return available.front();
}

std::string FeatureTourProgress::encodedJSON() const {
    Json json = Json::object();
    if (currentID) json["currentID"] = *currentID;
    json["seen"] = seen;
    json["tried"] = tried;
    json["finished"] = finished;
    // Invalid UTF-8 is written as the replacement character, where the default handler would
    // throw.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

FeatureTourProgress FeatureTourProgress::decode(std::string_view text) {
    // With exceptions turned off, the parser reports bad input as a discarded value, which the
    // next line turns into a DecodingError.
    const Json json = Json::parse(text.begin(), text.end(), nullptr, false);
    if (json.is_discarded()) throw DecodingError("tour progress is not valid JSON");
    if (!json.is_object()) throw DecodingError("tour progress is not a JSON object");
    FeatureTourProgress progress;
    if (const auto current = json.find("currentID"); current != json.end() && !current->is_null()) {
        if (!current->is_string()) throw DecodingError("the current lesson is not a text");
        progress.currentID = current->get<std::string>();
    }
    progress.seen = identifierSet(json, "seen");
    progress.tried = identifierSet(json, "tried");
    const auto finished = json.find("finished");
    if (finished == json.end() || !finished->is_boolean()) throw DecodingError("tour progress lacks \"finished\"");
    progress.finished = finished->get<bool>();
    return progress;
}

}  // namespace tavelo
