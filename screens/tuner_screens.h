#pragma once
// Which screen each saved mode opens, and the hook that gives the screen base class its real
// reference-pitch screen and mode chooser.
//
//   dudirMode   start-up                     mode chooser / reference-pitch Done
//   -1          first-launch mode chooser    Easy (cross-dissolve)
//   1           Advanced                     Advanced
//   2, 4        Stage                        Stage
//   3           Easy                         Easy
//   other       Stage                        Easy (cross-dissolve)
//
// The Easy and Advanced screens are the real ones unless a factory set here makes them instead.
#include <cstdint>
#include <memory>

#include "screens/root_view_controller.h"

std::shared_ptr<ui::ViewController> makeAdvancedModeViewController();
std::shared_ptr<ui::ViewController> makeEasyModeViewController();
std::shared_ptr<ui::ViewController> makeStageModeViewController();
void setAdvancedModeFactory(RootViewController::Factory factory);
void setEasyModeFactory(RootViewController::Factory factory);

// The tuner screen of a mode of 1 to 4; nullptr for any other value.
std::shared_ptr<ui::ViewController> makeTunerScreenForMode(std::int64_t mode);
// The first screen at start-up for a saved mode.
std::shared_ptr<ui::ViewController> makeFirstScreenForMode(std::int64_t mode);

// The toolbar swaps of every screen make the real reference-pitch screen and mode chooser.
void installScreenFactories();
