#include "platform/emulated/host_smart.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace tw::platform::emulated {

namespace {

constexpr std::uint8_t kAtaPassThrough16 = 0x85;
constexpr std::uint8_t kProtocolPioDataIn = 4;
constexpr unsigned kTimeoutMs = 5000;

}  // namespace

std::array<std::uint8_t, 16> ataSmartReadDataCdb() {
    std::array<std::uint8_t, 16> c{};
    c[0] = kAtaPassThrough16;
    c[1] = kProtocolPioDataIn << 1;
    // t_dir = from the device, byt_blok = count in blocks, t_length = the sector count field.
    c[2] = (1 << 3) | (1 << 2) | 2;
    c[4] = 0xD0;   // features: read attribute values
    c[6] = 1;      // sector count
    c[8] = 1;      // LBA low (sector number)
    c[10] = 0x4F;  // LBA mid
    c[12] = 0xC2;  // LBA high
    c[13] = 0;     // device
    c[14] = 0xB0;  // command: S.M.A.R.T.
    return c;
}

bool smartDataValid(const std::uint8_t* data512) {
    unsigned sum = 0;
    bool any = false;
    for (int i = 0; i < 512; ++i) {
        sum += data512[i];
        any = any || data512[i] != 0;
    }
    return any && (sum & 0xFF) == 0;
}

std::string wholeDiskOf(unsigned major, unsigned minor, const std::string& sysRoot) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path link =
        fs::path(sysRoot) / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor));
    const fs::path dir = fs::canonical(link, ec);
    if (ec) return {};
    // A partition's folder sits inside its disk's folder and holds a "partition" file.
    const fs::path disk = fs::exists(dir / "partition", ec) ? dir.parent_path() : dir;
    const std::string name = disk.filename().string();
    return name.empty() ? std::string() : "/dev/" + name;
}

bool readAtaSmartData(const std::string& blockDevice, std::uint8_t* out512) {
    struct stat st {};
    if (::stat(blockDevice.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    const std::string disk = wholeDiskOf(::major(st.st_rdev), ::minor(st.st_rdev));
    if (disk.empty()) return false;
    const int fd = ::open(disk.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    std::array<std::uint8_t, 16> cdb = ataSmartReadDataCdb();
    std::uint8_t data[512] = {};
    std::uint8_t sense[32] = {};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.cmd_len = static_cast<unsigned char>(cdb.size());
    io.cmdp = cdb.data();
    io.dxfer_len = sizeof data;
    io.dxferp = data;
    io.mx_sb_len = sizeof sense;
    io.sbp = sense;
    io.timeout = kTimeoutMs;
    const int rc = ::ioctl(fd, SG_IO, &io);
    ::close(fd);
    if (rc != 0 || (io.info & SG_INFO_OK_MASK) != SG_INFO_OK || io.status != 0 || io.host_status != 0 ||
        io.driver_status != 0)
        return false;
    if (!smartDataValid(data)) return false;
    std::memcpy(out512, data, sizeof data);
    return true;
}

}  // namespace tw::platform::emulated
