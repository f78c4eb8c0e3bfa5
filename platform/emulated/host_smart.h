// S.M.A.R.T. attribute data of a real disk on Linux: an ATA PASS-THROUGH(16) "SMART READ DATA"
// command sent through the SCSI generic ioctl (SG_IO) to the whole disk under a block device. A
// volume model of a block device answers smartAttributes() with it; image files have no disk.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tw::platform::emulated {

// The 16-byte command block: PIO data-in of one 512-byte block, features 0xD0 (read attribute values),
// the S.M.A.R.T. signature 0x4F/0xC2 in the LBA mid/high registers, command 0xB0.
std::array<std::uint8_t, 16> ataSmartReadDataCdb();

// The attribute data carries a checksum: all 512 bytes add up to 0 modulo 256. A block of zeros (no
// data at all) is not valid either.
bool smartDataValid(const std::uint8_t* data512);

// The whole-disk device node of the block device major:minor ("/dev/sdb" for the partition sdb1), found
// through sysfs under sysRoot; empty when sysfs does not know the device.
std::string wholeDiskOf(unsigned major, unsigned minor, const std::string& sysRoot = "/sys");

// The same command as ATA PASS-THROUGH(12), which some USB bridges take where they refuse the
// 16-byte form.
std::array<std::uint8_t, 12> ataSmartReadDataCdb12();

// Reads the attribute data of the disk under blockDevice (a disk or a partition). False when the path
// is no block device, the disk cannot be opened, does not speak ATA or S.M.A.R.T. is off, or the data
// fails its checksum.
bool readAtaSmartData(const std::string& blockDevice, std::uint8_t* out512);

// NVMe disks keep no ATA attribute table; their SMART / health log (log page 2, 512 bytes) holds the
// composite temperature in kelvin at bytes 1-2. This builds the attribute data an ATA disk would
// give for that temperature: revision 0x10, attribute 194 with the degrees Celsius as its first raw
// byte, and a valid checksum. False when the log holds no temperature (0 K) or one below 1 °C,
// which the attribute cannot carry.
bool nvmeHealthToAtaAttributes(const std::uint8_t* log512, std::uint8_t* out512);

// Reads the NVMe SMART / health log of the namespace under blockDevice and converts it as above.
bool readNvmeSmartData(const std::string& blockDevice, std::uint8_t* out512);

// Either of the two, by the kind of disk under blockDevice.
bool readDiskSmartData(const std::string& blockDevice, std::uint8_t* out512);

}  // namespace tw::platform::emulated
