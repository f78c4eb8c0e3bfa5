/*
 * Reads the S.M.A.R.T. data of the disk under a block device and hands back a 512-byte ATA
 * attribute block, whichever kind of disk it is. The given path is resolved to its whole-disk node
 * through sysfs, and the node's name picks the ATA or the NVMe route. The ATA route sends a
 * pass-through command and accepts the answer by its checksum; the NVMe route reads the health log
 * and builds an equivalent block from its temperature. Output buffers must hold 512 bytes and are
 * written only on success.
 */
#include "platform/emulated/host_smart.h"

#include "platform/emulated/host_services.h"

#include <fcntl.h>
#include <linux/nvme_ioctl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace tw::platform::emulated {

namespace {

constexpr std::uint8_t kAtaPassThrough16 = 0x85;
constexpr std::uint8_t kAtaPassThrough12 = 0xA1;
constexpr std::uint8_t kProtocolPioDataIn = 4;
// Applies to each command separately, so an ATA read that tries both forms can wait for two
// timeouts.
constexpr unsigned kTimeoutMs = 5000;

}  // namespace

std::array<std::uint8_t, 16> ataSmartReadDataCdb() {
    std::array<std::uint8_t, 16> c{};
    c[0] = kAtaPassThrough16;
    // The protocol field starts at bit 1, so 4 becomes 0x08; bit 0 (extend) stays clear for a
    // 28-bit command.
    c[1] = kProtocolPioDataIn << 1;
    // t_dir = from the device, byt_blok = count in blocks, t_length = the sector count field.
    c[2] = (1 << 3) | (1 << 2) | 2;
    // This form has two bytes for each of these registers; the low-order ones sit at the even
    // offsets, and the odd ones stay zero.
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
    // Needed because 512 zero bytes also add up to 0 and would pass the checksum alone.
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
    // The entry is a symbolic link, so it must be resolved before its parent means anything: 8:17
    // may lead to a folder ending in sdb/sdb1, whose parent gives /dev/sdb.
    const fs::path dir = fs::canonical(link, ec);
    if (ec) return {};
    // A partition's folder sits inside its disk's folder and holds a "partition" file.
    const fs::path disk = fs::exists(dir / "partition", ec) ? dir.parent_path() : dir;
    const std::string name = disk.filename().string();
    return name.empty() ? std::string() : "/dev/" + name;
}

std::array<std::uint8_t, 12> ataSmartReadDataCdb12() {
    std::array<std::uint8_t, 12> c{};
    c[0] = kAtaPassThrough12;
    c[1] = kProtocolPioDataIn << 1;
    c[2] = (1 << 3) | (1 << 2) | 2;
    c[3] = 0xD0;  // features
    c[4] = 1;     // sector count
    c[5] = 1;     // LBA low
    c[6] = 0x4F;  // LBA mid
    c[7] = 0xC2;  // LBA high
    c[8] = 0;     // device
    c[9] = 0xB0;  // command
    return c;
}

namespace {

std::string diskUnder(const std::string& blockDevice) {
    struct stat st {};
    if (::stat(blockDevice.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
    return wholeDiskOf(::major(st.st_rdev), ::minor(st.st_rdev));
}

bool sendAtaCommand(int fd, std::uint8_t* cdb, unsigned cdbLength, std::uint8_t* data512) {
    std::uint8_t sense[32] = {};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.cmd_len = static_cast<unsigned char>(cdbLength);
    io.cmdp = cdb;
    io.dxfer_len = 512;
    io.dxferp = data512;
    io.mx_sb_len = sizeof sense;
    io.sbp = sense;
    io.timeout = kTimeoutMs;
    const int rc = ::ioctl(fd, SG_IO, &io);
    // The ioctl can return 0 although the disk or its adapter refused the command, so the SCSI,
    // host and driver results must be clear as well.
    return rc == 0 && (io.info & SG_INFO_OK_MASK) == SG_INFO_OK && io.status == 0 && io.host_status == 0 &&
           io.driver_status == 0;
}

}  // namespace

bool readAtaSmartData(const std::string& blockDevice, std::uint8_t* out512) {
    const std::string disk = diskUnder(blockDevice);
    if (disk.empty()) return false;
    const int fd = ::open(disk.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    std::uint8_t data[512] = {};
    std::array<std::uint8_t, 16> cdb16 = ataSmartReadDataCdb();
    std::array<std::uint8_t, 12> cdb12 = ataSmartReadDataCdb12();
    // The 12-byte form goes out only when the 16-byte one fails as a command; data with a bad
    // checksum does not cause a second try.
    const bool ok = sendAtaCommand(fd, cdb16.data(), cdb16.size(), data) ||
                    sendAtaCommand(fd, cdb12.data(), cdb12.size(), data);
    ::close(fd);
    if (!ok || !smartDataValid(data)) return false;
    std::memcpy(out512, data, sizeof data);
    return true;
}

bool nvmeHealthToAtaAttributes(const std::uint8_t* log512, std::uint8_t* out512) {
    const unsigned kelvin = log512[1] | (unsigned{log512[2]} << 8);
    // Also keeps the unsigned subtraction below from wrapping round.
    if (kelvin <= 273) return false;
    const unsigned celsius = std::min(kelvin - 273, 255u);
    std::memset(out512, 0, 512);
    out512[0] = 0x10;  // revision
    // The attribute table follows the two-byte revision; the raw value starts at byte 5 of an
    // entry.
    std::uint8_t* entry = out512 + 2;
    entry[0] = 194;
    entry[1] = 0x22;  // flags: always updated, informational
    entry[3] = 100;   // current and worst values carry nothing here
    entry[4] = 100;
    entry[5] = static_cast<std::uint8_t>(celsius);
    unsigned sum = 0;
    for (int i = 0; i < 511; ++i) sum += out512[i];
    // Brings the total to a multiple of 256. For 310 K (37 °C) the bytes add up to 481, or 0xE1 in
    // the low byte, so 0x1F is stored and the total is 512; a low byte of 0 stores 0.
    out512[511] = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
    return true;
}

bool readNvmeSmartData(const std::string& blockDevice, std::uint8_t* out512) {
    const std::string disk = diskUnder(blockDevice);
    if (disk.empty()) return false;
    const int fd = ::open(disk.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    std::uint8_t log[512] = {};
    nvme_admin_cmd cmd{};
    cmd.opcode = 0x02;       // Get Log Page
    cmd.nsid = 0xFFFFFFFFu;  // the controller as a whole
    cmd.addr = reinterpret_cast<std::uintptr_t>(log);
    cmd.data_len = sizeof log;
    // The count is zero-based: 512 bytes are 128 dwords, so 127 goes into the upper half, giving
    // 0x007F0002.
    cmd.cdw10 = ((sizeof log / 4 - 1) << 16) | 0x02;  // dwords - 1, log page 2: SMART / health
    cmd.timeout_ms = kTimeoutMs;
    const int rc = ::ioctl(fd, NVME_IOCTL_ADMIN_CMD, &cmd);
    ::close(fd);
    return rc == 0 && nvmeHealthToAtaAttributes(log, out512);
}

bool readDiskSmartData(const std::string& blockDevice, std::uint8_t* out512) {
    const std::string disk = diskUnder(blockDevice);
    // An empty name, from a path that is no block device, takes the ATA route, which resolves it
    // again and returns false.
    if (disk.rfind("/dev/nvme", 0) == 0) return readNvmeSmartData(blockDevice, out512);
    return readAtaSmartData(blockDevice, out512);
}

bool PosixHostServices::readDiskSmart(const std::string& blockDevice, std::uint8_t* out512) {
    return readDiskSmartData(blockDevice, out512);
}

}  // namespace tw::platform::emulated
