// Builds NTFS images for tests and benchmarks: formats a file with mkntfs, then writes files,
// directories and named streams through the NTFS library's own write calls (not through this
// program's reader, which the images are there to check). Paths are UTF-8 with '/' between names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct _ntfs_volume;

namespace tw::platform::ntfs {

class NtfsImageWriter {
  public:
    // Creates (or truncates) path to bytes and formats it; nullptr and a message on failure.
    static std::unique_ptr<NtfsImageWriter> format(const std::string& path, std::uint64_t bytes,
                                                   std::uint32_t clusterBytes, const std::string& label,
                                                   std::string* error);
    // Mounts an existing image for writing.
    static std::unique_ptr<NtfsImageWriter> open(const std::string& path, std::string* error);
    ~NtfsImageWriter();
    NtfsImageWriter(const NtfsImageWriter&) = delete;
    NtfsImageWriter& operator=(const NtfsImageWriter&) = delete;

    // Every call returns false and keeps a message (error()) when the library refused.
    bool makeDirectory(const std::string& path);
    // Creates the file when it is missing (and its stream when one is named), then writes data
    // at offset; writing past the end leaves a hole (the stream becomes sparse).
    bool write(const std::string& path, const std::string& data, std::uint64_t offset = 0,
               const std::string& stream = "");
    // Appends to the end of the stream.
    bool append(const std::string& path, const std::string& data, const std::string& stream = "");
    // Marks a directory compressed: files created in it afterwards are compressed.
    bool setCompressed(const std::string& directory);
    // Gives an existing item a DOS name ("LONGNA~1.TXT") beside its long one.
    bool setShortName(const std::string& path, const std::string& shortName);
    // Unmounts; false when the library reported an error.
    bool close();
    const std::string& error() const { return error_; }

  private:
    NtfsImageWriter() = default;
    std::uint64_t inodeOf(const std::string& path, bool create, bool directory);
    bool fail(const std::string& message);

    _ntfs_volume* volume_ = nullptr;
    std::string error_;
};

}  // namespace tw::platform::ntfs
