#pragma once
// The device the screens are laid out for: its idiom (phone or pad), its screen scale and its
// screen size in points (landscape; the application runs in landscape only). The application shell
// sets it once at start from `--device`; everything that asks "which device?" reads it here.
#include <optional>
#include <string>

#include "platform/ui/geometry.h"

namespace ui {

enum class Idiom { Phone = 0, Pad = 1 };

struct DeviceConfig {
    Idiom idiom = Idiom::Phone;
    double scale = 2.0;          // pixels per point of the device's screen
    Size landscapeSize{568, 320};  // the main screen's bounds in points (width is the long side)
    std::string name = "iphone";

    bool operator==(const DeviceConfig&) const = default;

    // The presets of `--device`: "ipad" (pad, scale 1, 1024x768), "ipad-retina" (pad, scale 2,
    // 1024x768), "iphone35" (phone, scale 2, 480x320), "iphone" (phone, scale 2, 568x320) and
    // "iphone6" (phone, scale 2, 667x375). Nothing for an unknown name.
    static std::optional<DeviceConfig> preset(const std::string& name);
    // The names `preset` knows, in a fixed order (for usage texts).
    static const char* presetNames();
};

// The current device (the "iphone" preset until set).
const DeviceConfig& currentDevice();
void setCurrentDevice(const DeviceConfig& device);

// Sets the device for the lifetime of the object and restores the previous one afterwards (tests).
class ScopedDevice {
public:
    explicit ScopedDevice(const DeviceConfig& device) : previous_(currentDevice()) { setCurrentDevice(device); }
    ~ScopedDevice() { setCurrentDevice(previous_); }
    ScopedDevice(const ScopedDevice&) = delete;
    ScopedDevice& operator=(const ScopedDevice&) = delete;

private:
    DeviceConfig previous_;
};

// The main screen's bounds: (0, 0, landscape width, landscape height).
Rect mainScreenBounds();
double mainScreenScale();

}  // namespace ui
