// Image files and raw devices on Windows.
#include "platform/fat/block_device.h"
#include "platform/records.h"

// After our own headers: the system's macros would otherwise rewrite the seam's constants.
#include <windows.h>
#include <winioctl.h>

#include <functional>
#include <string>

namespace tw::platform::fat {
namespace {

// Joins the little-endian byte pairs from utf8ToUtf16le into UTF-16 units. The casts to unsigned
// char stop a byte of 0x80 or more from being sign-extended: 0xE9 would otherwise become 0xFFE9
// and spoil the high half of the unit.
std::wstring widen(const std::string& utf8) {
    const std::string bytes = utf8ToUtf16le(utf8);
    std::wstring out(bytes.size() / 2, L'\0');
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                      (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return out;
}

// The reverse of widen(). The length is in UTF-16 units, not bytes, so the text needs no
// terminating zero; 'E' (0x0045) is stored as 0x45, 0x00 before the conversion.
std::string narrow(const wchar_t* text, std::size_t units) {
    std::string bytes(units * 2, '\0');
    for (std::size_t i = 0; i < units; ++i) {
        bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>((text[i] >> 8) & 0xFF);
    }
    return utf16leToUtf8(reinterpret_cast<const std::uint8_t*>(bytes.data()), units);
}

// The system's text for an error code, without its line end.
std::string systemText(::DWORD code) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // here, hence the cast of a pointer to the pointer below. narrow() copies the text before
    // LocalFree releases it.
    wchar_t* buffer = nullptr;
    const ::DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n > 0 && buffer != nullptr ? narrow(buffer, n) : "error " + std::to_string(code);
    if (buffer != nullptr) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// rfind with start position 0 can match only at the beginning, so this is a prefix test.
bool isDevicePath(const std::string& path) {
    return path.rfind("\\\\.\\", 0) == 0;
}

// A drive-letter volume ("\\.\E:") rather than a whole disk.
bool isVolumeDevice(const std::string& path) {
    return isDevicePath(path) && path.size() == 6 && path[5] == ':';
}

// The path as CreateFileW takes it: device paths unchanged, files made absolute and given the
// long-path prefix, so an image deep in a folder tree opens whatever its length.
std::wstring filePath(const std::string& path) {
    std::wstring wide = widen(path);
    if (isDevicePath(path) || path.rfind("\\\\?\\", 0) == 0) return wide;
    for (wchar_t& c : wide)
        if (c == L'/') c = L'\\';
    // The first call returns the size needed including the terminating zero, the second the length
    // without it. A result of need or more means the path no longer fitted, and the path is then
    // used as given.
    const ::DWORD need = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (need == 0) return wide;
    std::wstring full(need, L'\0');
    const ::DWORD got = ::GetFullPathNameW(wide.c_str(), need, full.data(), nullptr);
    if (got == 0 || got >= need) return wide;
    full.resize(got);
    // A network path has its two leading backslashes replaced: \\server\share\a.img becomes
    // \\?\UNC\server\share\a.img.
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

HANDLE handleOf(void* h) {
    return static_cast<HANDLE>(h);
}

}  // namespace

std::unique_ptr<FileBlockDevice> FileBlockDevice::open(const std::string& path, bool readOnly,
                                                       std::string* error, bool claimWhole,
                                                       const HostSources&) {
    auto fail = [&](const std::string& message) -> std::unique_ptr<FileBlockDevice> {
        if (error) *error = message;
        return nullptr;
    };
    const std::wstring wide = filePath(path);
    const bool device = isDevicePath(path);
    // Writing: nobody else may open it at all. Reading: others may read along, nobody may write.
    auto openWith = [&](bool write) {
        return ::CreateFileW(wide.c_str(), GENERIC_READ | (write ? GENERIC_WRITE : 0),
                             write ? 0 : FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    };
    HANDLE h = openWith(!readOnly);
    bool writable = !readOnly;
    // Only a refusal of write access leads to a second, read-only attempt; a sharing violation
    // goes on to the error below.
    if (h == INVALID_HANDLE_VALUE && !readOnly &&
        (::GetLastError() == ERROR_ACCESS_DENIED || ::GetLastError() == ERROR_WRITE_PROTECT)) {
        // Not ours to write: the volume is still there to analyse, and reports itself read-only.
        h = openWith(false);
        writable = false;
    }
    if (h == INVALID_HANDLE_VALUE) {
        // Saved at once, because building the message may itself change the thread's last error.
        const ::DWORD code = ::GetLastError();
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION)
            return fail(path + " is in use by another program");
        return fail(path + ": " + systemText(code));
    }
    std::unique_ptr<FileBlockDevice> dev(new FileBlockDevice());
    // From here the device owns the handle, so every failing return below closes it through the
    // destructor, along with a volume lock already taken.
    dev->handle_ = h;
    dev->writable_ = writable;
    dev->path_ = path;
    if (device) {
        ::DWORD bytes = 0;
        if (isVolumeDevice(path) &&
            !::DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &bytes, nullptr))
            return fail(path + " is in use (mounted or held by another program)");
        GET_LENGTH_INFORMATION length{};
        if (!::DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &bytes,
                               nullptr))
            return fail(path + ": cannot read the device size");
        dev->size_ = static_cast<std::uint64_t>(length.Length.QuadPart);
        DISK_GEOMETRY geometry{};
        if (::DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry, &bytes,
                              nullptr)) {
            // Geometry is optional: if the query fails, the defaults of 512 bytes and DRIVE_FIXED
            // stand, while an unknown size above refuses the device.
            if (geometry.BytesPerSector >= 512) dev->logicalSector_ = geometry.BytesPerSector;
            if (geometry.MediaType == RemovableMedia) dev->driveType_ = DRIVE_REMOVABLE;
        }
    } else {
        LARGE_INTEGER size{};
        if (!::GetFileSizeEx(h, &size)) return fail(path + ": " + systemText(::GetLastError()));
        dev->size_ = static_cast<std::uint64_t>(size.QuadPart);
    }
    std::string why;
    const auto storage = identifyStorage(path, &why);
    if (!storage) return fail(why);
    dev->storage_ = *storage;
    dev->storage_.length = dev->size_;
    // Comes last because the claim depends on the size, the storage identity and whether the
    // device is writable. The claim fills in error itself, so fail() is not used.
    if (claimWhole && !dev->claim(0, dev->size_, false, "", error)) return nullptr;
    return dev;
}

FileBlockDevice::~FileBlockDevice() {
    claim_.reset();
    if (handle_ != nullptr) ::CloseHandle(handleOf(handle_));  // closing also ends the volume lock
}

bool FileBlockDevice::read(std::uint64_t offset, void* out, std::size_t count) const {
    // Compares by subtraction because offset + count could wrap around. With size 1000, offset 900
    // and count 200, 200 > 100 is refused; offset 1000 with count 0 passes.
    if (offset > size_ || count > size_ - offset) {
        error_ = ERROR_READ_FAULT;
        return false;
    }
    auto* p = static_cast<std::uint8_t*>(out);
    while (count > 0) {
        // The position travels with each request, split into two 32-bit halves, so no earlier seek
        // is needed: 0x120000000 gives Offset 0x20000000 and OffsetHigh 1.
        OVERLAPPED at{};
        at.Offset = static_cast<::DWORD>(offset);
        at.OffsetHigh = static_cast<::DWORD>(offset >> 32);
        // ReadFile takes a 32-bit count, so one request is capped at 1 GiB; a read of 2.5 GiB
        // takes at least three rounds.
        const ::DWORD chunk = count > 0x40000000u ? 0x40000000u : static_cast<::DWORD>(count);
        ::DWORD n = 0;
        ::SetLastError(ERROR_SUCCESS);
        // The last error was cleared just before, so a call that succeeds with zero bytes can be
        // told from one that failed with a code.
        if (!::ReadFile(handleOf(handle_), p, chunk, &n, &at) || n == 0) {
            // The system's own code; end of file inside the range: the file shrank under the volume.
            error_ = n == 0 && ::GetLastError() == ERROR_SUCCESS ? ERROR_READ_FAULT : ::GetLastError();
            if (error_ == ERROR_HANDLE_EOF) error_ = ERROR_READ_FAULT;
            return false;
        }
        // A short transfer is not an error; the loop asks for the remainder.
        p += n;
        offset += n;
        count -= n;
    }
    return true;
}

// A failure after the first chunk leaves the earlier chunks written, so false does not mean the
// device is unchanged.
bool FileBlockDevice::write(std::uint64_t offset, const void* data, std::size_t count) {
    if (!writable_) {
        error_ = ERROR_WRITE_PROTECT;
        return false;
    }
    if (offset > size_ || count > size_ - offset) {
        error_ = ERROR_WRITE_FAULT;
        return false;
    }
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (count > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<::DWORD>(offset);
        at.OffsetHigh = static_cast<::DWORD>(offset >> 32);
        const ::DWORD chunk = count > 0x40000000u ? 0x40000000u : static_cast<::DWORD>(count);
        ::DWORD n = 0;
        ::SetLastError(ERROR_SUCCESS);
        if (!::WriteFile(handleOf(handle_), p, chunk, &n, &at) || n == 0) {
            // A write that succeeds but takes nothing carries no code and is reported as a full
            // disk; without this case the loop would never end.
            error_ = n == 0 && ::GetLastError() == ERROR_SUCCESS ? ERROR_DISK_FULL : ::GetLastError();
            return false;
        }
        p += n;
        offset += n;
        count -= n;
    }
    return true;
}

bool FileBlockDevice::flush() {
    // A read-only device has had no writes accepted, so there is nothing to flush, and
    // FlushFileBuffers would fail on a handle without write access.
    if (!writable_) return true;
    if (::FlushFileBuffers(handleOf(handle_))) return true;
    error_ = ::GetLastError();
    return false;
}

}  // namespace tw::platform::fat
