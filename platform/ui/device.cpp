/*
 * Holds one process-wide device configuration behind a mutex, starting from a preset, and derives
 * the main screen's bounds and scale from whatever was set last.
 */
#include "platform/ui/device.h"

#include <mutex>

namespace ui {
namespace {

std::mutex& deviceMutex() {
    static std::mutex m;
    return m;
}

DeviceConfig& deviceStorage() {
    // Dereferenced unchecked, so preset() must go on knowing "iphone"; runs once, on first use.
    static DeviceConfig device = *DeviceConfig::preset("iphone");
    return device;
}

}  // namespace

// Matching is exact and case-sensitive. Sizes are in points, so both pads share 1024x768 and only
// the scale tells them apart.
std::optional<DeviceConfig> DeviceConfig::preset(const std::string& name) {
    if (name == "ipad") return DeviceConfig{Idiom::Pad, 1.0, {1024, 768}, name};
    if (name == "ipad-retina") return DeviceConfig{Idiom::Pad, 2.0, {1024, 768}, name};
    if (name == "iphone35") return DeviceConfig{Idiom::Phone, 2.0, {480, 320}, name};
    if (name == "iphone") return DeviceConfig{Idiom::Phone, 2.0, {568, 320}, name};
    if (name == "iphone6") return DeviceConfig{Idiom::Phone, 2.0, {667, 375}, name};
    return std::nullopt;
}

// Kept by hand: a preset added above must be added here too.
const char* DeviceConfig::presetNames() { return "ipad|ipad-retina|iphone35|iphone|iphone6"; }

const DeviceConfig& currentDevice() {
    std::lock_guard<std::mutex> lock(deviceMutex());
    return deviceStorage();
}

void setCurrentDevice(const DeviceConfig& device) {
    std::lock_guard<std::mutex> lock(deviceMutex());
    deviceStorage() = device;
}

Rect mainScreenBounds() {
    const DeviceConfig& d = currentDevice();
    return {0, 0, d.landscapeSize.width, d.landscapeSize.height};
}

double mainScreenScale() { return currentDevice().scale; }

}  // namespace ui
