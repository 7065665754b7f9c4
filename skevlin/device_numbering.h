// Which rows of a table are sightings of the same device: the first step of the device index.
#pragma once

#include "skevlin/device_index.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace skevlin {

// Per row, its device number (device_index.h says what a device is), devices numbered in the
// order of their first sighting; returns the device count, or 0 when `cancel` was set. The work
// goes over the cores: the rows' keys are read in parts and written out in buckets by their
// hash, each bucket's devices are numbered in a table that fits in a cache, and passes in table
// order over parts put the numbers in order. Its scratch arrays lie in `room`, of at least
// NUMBERING_ROOM_PER_ROW bytes a row and aligned for 8-byte numbers (what it held is lost),
// so that the caller can use the same pages for its next step.
constexpr std::size_t NUMBERING_ROOM_PER_ROW = 40;

// With SKEVLIN_INDEX_STEPS set in the environment, each step's CPU time (all threads) and wall
// time go to stderr, so that a benchmark can tell the steps apart; otherwise it does nothing.
class StepClock {
public:
    StepClock();
    void lap(const char* step);

private:
    bool _on;
    double _cpu = 0;
    std::chrono::steady_clock::time_point _wall;
};

std::int32_t number_devices(const DeviceTable& table, UnsetVector<std::int32_t>& device_of_row, std::byte* room,
                            const std::atomic<bool>* cancel);

}  // namespace skevlin
