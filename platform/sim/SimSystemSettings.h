#pragma once

#include <string>
#include <vector>

#include "platform/SystemSettings.h"

namespace tavelo::platform {

// Notes each page and link it is asked to open ("pane Sound", "url https://...").
class SimSystemSettings final : public SystemSettings {
public:
    void openPane(SystemSettingsPane pane) override { opened.push_back(std::string("pane ") + paneName(pane)); }
    bool openURL(const std::string& url) override {
        opened.push_back("url " + url);
        return true;
    }
    std::vector<std::string> opened;
};

}  // namespace tavelo::platform
