// The five movers and the move primitive. Every mover reads a fresh free-run list and layout,
// opens the file, moves it by its own rule and closes it on every path.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine.h"

namespace tw::engine {

// FSCTL_MOVE_FILE around the move lamp; 0 on success or the system error code.
platform::DWORD MoveClusters(Engine& e, platform::Handle volume, platform::Handle file, std::int64_t startVcn,
                             std::int32_t count, std::int64_t startLcn);
void MoveBeyondReserve(Engine& e, const std::string& path);  // MVE
void MoveTowardFront(Engine& e, const std::string& path);    // OPT
void MoveIntoReserve(Engine& e, const std::string& path);    // PRF
void DefragmentFile(Engine& e, const std::string& path);     // DFR
void DefragmentMft(Engine& e, const std::string& path, bool flag);
// 0 move as planned; 1 too small; 2 arithmetic failure; 3 no aligned move; 4+ shift the target by code - 3.
std::int32_t VssAlignment(Engine& e, std::int32_t current, std::int32_t target, std::int32_t count);

}  // namespace tw::engine
