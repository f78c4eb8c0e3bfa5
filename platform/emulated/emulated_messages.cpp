// The system's message texts for every error code the emulated platform can give.
#include <cstring>
#include <string_view>

#include "platform/emulated/emulated_api.h"

namespace tw::platform::emulated {
namespace {

// Turns a numeric system error code into its English text, in the manner of the Windows call. A
// constant table pairs codes with texts, and FormatMessageA searches it, then copies the match
// with a line break into the caller's buffer. A result of 0 means failure, with the reason left in
// lastError_; a success leaves lastError_ as it was.
constexpr DWORD kErrorMessageNotFound = 317;  // ERROR_MR_MID_NOT_FOUND

struct Message {
    DWORD code;
    // Views a string literal, so the text lives as long as the program and its size excludes the
    // terminator.
    std::string_view text;
};

// Order is free, but codes should stay unique, since the search stops at the first match. A code
// without an entry is reported as kErrorMessageNotFound, which has its own text here.
constexpr Message kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_CRC, "Data error (cyclic redundancy check)."},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
    {ERROR_READ_FAULT, "The system cannot read from the specified device."},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION,
     "The process cannot access the file because another process has locked a portion of "
     "the file."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_NEGATIVE_SEEK, "An attempt was made to move the file pointer before the beginning of the file."},
    {ERROR_BAD_PATHNAME, "The specified path is invalid."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {kErrorMessageNotFound,
     "The system cannot find message text for message number 0x%1 in the message file for "
     "%2."},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error."},
    {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected."},
    {ERROR_FILE_CORRUPT, "The file or directory is corrupted and unreadable."},
};

}  // namespace

// Returns the number of characters written, without the terminator. Texts are copied as they
// stand, so markers such as %1 are not filled in.
DWORD EmulatedApi::FormatMessageA(DWORD flags, const void* source, DWORD messageId, DWORD languageId,
                                  char* buffer, DWORD size) {
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0) {
        lastError_ = ERROR_INVALID_PARAMETER;
        return 0;
    }
    for (const Message& m : kMessages) {
        if (m.code != messageId) continue;
        // System texts end with a line break, as Windows keeps them.
        const std::size_t length = m.text.size() + 2;
        // The length must stay below size to leave room for the terminator. "Access is denied."
        // has 17 characters, so length is 19 and a size of 19 fails while 20 fits. Checking before
        // the first copy keeps a short buffer untouched.
        if (buffer == nullptr || size <= length) {
            lastError_ = ERROR_INSUFFICIENT_BUFFER;
            return 0;
        }
        std::memcpy(buffer, m.text.data(), m.text.size());
        // The third byte is the literal's own terminator, which the text view does not supply.
        std::memcpy(buffer + m.text.size(), "\r\n", 3);
        return static_cast<DWORD>(length);
    }
    lastError_ = kErrorMessageNotFound;
    return 0;
}

}  // namespace tw::platform::emulated
