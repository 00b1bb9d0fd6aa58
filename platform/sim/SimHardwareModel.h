/*
 * Answers the model query with a fixed string chosen at construction, "Mac14,2" unless the caller
 * passes another.
 */
#pragma once

#include "platform/HardwareModel.h"

namespace tavelo::platform {

class SimHardwareModel : public HardwareModel {
public:
    explicit SimHardwareModel(std::string model = "Mac14,2") : model_(std::move(model)) {}
    std::string modelIdentifier() const override { return model_; }

private:
    std::string model_;
};

}  // namespace tavelo::platform
