/*
 * Puts a fault plan in front of the calls that can be made to fail. Each asks failsNow first,
 * which also counts the call, and goes on to the wrapped model only when no failure is due, so the
 * model never sees a call that fails by plan.
 */
#include "platform/memory/faulty_volume.h"

namespace tw::platform::emulated {

DWORD FaultyVolume::readBitmapChecked(std::int64_t startLcn, std::int64_t count, std::uint8_t* out) {
    DWORD error = ERROR_SUCCESS;
    // On a planned failure the caller's buffer is left as it was.
    if (faults_.failsNow(FaultCall::ReadBitmap, &error)) return error;
    return inner_->readBitmapChecked(startLcn, count, out);
}

std::optional<std::vector<Extent>> FaultyVolume::extents(NodeId node, const std::string& stream) const {
    // An empty result carries no error code, so the planned one is dropped.
    if (faults_.failsNow(FaultCall::Extents, nullptr)) return std::nullopt;
    return inner_->extents(node, stream);
}

DWORD FaultyVolume::moveClusters(NodeId node, const std::string& stream, std::int64_t startVcn,
                                 std::int64_t count, std::int64_t targetLcn) {
    DWORD error = ERROR_SUCCESS;
    if (faults_.failsNow(FaultCall::MoveClusters, &error)) return error;
    return inner_->moveClusters(node, stream, startVcn, count, targetLcn);
}

bool FaultyVolume::readBytes(std::uint64_t offset, std::uint32_t count, std::uint8_t* out) const {
    if (faults_.failsNow(FaultCall::ReadBytes, nullptr)) return false;
    return inner_->readBytes(offset, count, out);
}

std::optional<std::string> FaultyVolume::readContent(NodeId node) const {
    if (faults_.failsNow(FaultCall::ReadContent, nullptr)) return std::nullopt;
    return inner_->readContent(node);
}

}  // namespace tw::platform::emulated
