// The call table over the running Windows. Nothing here decides anything: each entry is the system
// call of the same name with the types of calls.h.
#include "platform/win32/calls.h"

// After our own headers: the system's macros would otherwise rewrite the seam's constants.
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <cstring>

namespace tw::platform::win32 {
namespace {

// The w() casts below reinterpret text pointers without converting anything, which only works
// while both character types have the same width.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 text passes as wchar_t");

// Goes through uintptr_t so that the integer has pointer width before it becomes a handle; h, k
// and m differ only in the handle type they yield.
HANDLE h(Native n) {
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(n));
}
::HKEY k(Native n) {
    // Predefined keys pass through here like opened ones: in a 64-bit build kNativeClassesRoot
    // keeps its sign-extended upper half and so equals the system's HKEY_CLASSES_ROOT.
    return reinterpret_cast<::HKEY>(static_cast<std::uintptr_t>(n));
}
HMODULE m(Native n) {
    return reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(n));
}
template <typename T>
Native n(T handle) {
    // The reverse of h, k and m. A null handle becomes 0, and in a 64-bit build
    // INVALID_HANDLE_VALUE becomes kNativeInvalid, so callers can test for either without the
    // system's headers.
    return static_cast<Native>(reinterpret_cast<std::uintptr_t>(handle));
}
const wchar_t* w(const char16_t* s) {
    return reinterpret_cast<const wchar_t*>(s);
}
wchar_t* w(char16_t* s) {
    return reinterpret_cast<wchar_t*>(s);
}
::DWORD* d(tw::platform::DWORD* p) {
    // The seam's DWORD and the system's may be distinct types, so the pointer is reinterpreted and
    // the size checked at compile time. Null stays null, which keeps optional outputs optional.
    static_assert(sizeof(::DWORD) == sizeof(tw::platform::DWORD));
    return reinterpret_cast<::DWORD*>(p);
}
::LONG* l(tw::platform::LONG* p) {
    static_assert(sizeof(::LONG) == sizeof(tw::platform::LONG));
    return reinterpret_cast<::LONG*>(p);
}

// The native calls' status block: a status (or pointer) and a pointer-sized count.
struct NativeIoStatus {
    // The union is as wide as a pointer, as the system lays it out. In a 64-bit build the status
    // fills the first 4 bytes and the count begins at offset 8.
    union {
        ::LONG status;
        void* pointer;
    };
    ULONG_PTR information;
};
using NtFsControlFileFn = ::LONG(WINAPI*)(HANDLE file, HANDLE event, void* apc, void* apcContext,
                                          NativeIoStatus* iosb, ULONG code, void* in, ULONG inSize, void* out,
                                          ULONG outSize);
using NtQueryInformationFileFn = ::LONG(WINAPI*)(HANDLE file, NativeIoStatus* iosb, void* buffer, ULONG length,
                                                 int infoClass);
// The disk checker: the drive root and file-system name in UTF-16, four switches, two unused
// arguments and the callback (command, sub-action, command data; a BOOLEAN to go on).
using ChkdskCallbackFn = BOOLEAN(WINAPI*)(int command, ::DWORD subAction, void* data);
using ChkdskFn = void(WINAPI*)(wchar_t* driveRoot, wchar_t* fileSystem, ::BOOL correct, ::BOOL verbose,
                               ::BOOL onlyIfDirty, ::BOOL scanDrive, void* unused1, void* unused2,
                               ChkdskCallbackFn callback);

// A procedure of a library as the function type it has (GetProcAddress knows no types).
template <typename Fn>
Fn procedure(HMODULE library, const char* name) {
    // A null library gives a null procedure, so callers have a single check for both a library
    // that is not loaded and an export that is not there.
    FARPROC p = library != nullptr ? ::GetProcAddress(library, name) : nullptr;
    Fn fn = nullptr;
    static_assert(sizeof fn == sizeof p);
    // Copying the bytes turns the untyped procedure pointer into the wanted function type without
    // a cast between unrelated function types; the assertion above guarantees that the whole
    // pointer is copied.
    std::memcpy(&fn, &p, sizeof fn);
    return fn;
}

HMODULE ntdll() {
    // Takes no reference on the module, so there is nothing to free. The module stays mapped for
    // the life of the process, which lets the procedures found in it be kept in statics.
    return ::GetModuleHandleW(L"ntdll.dll");
}

// The checker calls back with no context of its own: the callback of the running check is kept
// for its thread.
thread_local const NativeChkdskCallback* tActiveCheck = nullptr;

// Plain function handed to the checker; it passes each message on to the callback that Chkdsk
// stored for this thread. With none stored it answers TRUE, to go on. The answer is reduced to
// TRUE or FALSE because BOOLEAN is one byte: a BOOL of 0x100 simply narrowed would become 0 and
// read as a stop.
BOOLEAN WINAPI onChkdskMessage(int command, ::DWORD subAction, void* data) {
    if (tActiveCheck == nullptr) return TRUE;
    return (*tActiveCheck)(static_cast<tw::platform::DWORD>(command), subAction, data) != 0 ? TRUE : FALSE;
}

// Holds no data of its own, so the single instance can serve every caller. Most entries only
// convert handles and pointers; where the system needs an output variable that the caller may
// leave out, a local one receives the value and is copied when wanted.
class SystemCalls : public Calls {
  public:
    tw::platform::DWORD GetLastError() override { return ::GetLastError(); }
    void SetLastError(tw::platform::DWORD code) override { ::SetLastError(code); }
    tw::platform::DWORD FormatMessageW(tw::platform::DWORD id, tw::platform::DWORD language, char16_t* buffer,
                                       tw::platform::DWORD size) override {
        // Ignoring inserts leaves marks such as %1 in the text as they are; no arguments are
        // passed that could replace them.
        return ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, id, language,
                                w(buffer), size, nullptr);
    }

    Native CreateFileW(const char16_t* path, tw::platform::DWORD access, tw::platform::DWORD share,
                       tw::platform::DWORD disposition, tw::platform::DWORD flags) override {
        // Failure is reported as kNativeInvalid in a 64-bit build, not as 0. The two null
        // arguments stand for default security, with a handle that is not inherited, and no
        // template file.
        return n(::CreateFileW(w(path), access, share, nullptr, disposition, flags, nullptr));
    }
    tw::platform::BOOL CloseHandle(Native handle) override { return ::CloseHandle(h(handle)); }
    tw::platform::BOOL DeviceIoControl(Native handle, tw::platform::DWORD code, const void* in,
                                       tw::platform::DWORD inSize, void* out, tw::platform::DWORD outSize,
                                       tw::platform::DWORD* returned) override {
        ::DWORD got = 0;
        // Without an OVERLAPPED the system requires a place for the count, so a local one is
        // always given, even when the caller passes null.
        const ::BOOL ok =
            ::DeviceIoControl(h(handle), code, const_cast<void*>(in), inSize, out, outSize, &got, nullptr);
        // The count is handed over on failure too: a call ending in ERROR_MORE_DATA has filled
        // part of the buffer. Only this copy follows the system call, so the last error is still
        // the one it set.
        if (returned != nullptr) *returned = got;
        return ok;
    }
    NTSTATUS NtFsControlFile(Native handle, tw::platform::DWORD code, const void* in, tw::platform::DWORD inSize,
                             void* out, tw::platform::DWORD outSize, IoStatusBlock* iosb) override {
        // Looked up on the first call and then kept, including a null result; later calls skip the
        // search.
        static const auto fn = procedure<NtFsControlFileFn>(ntdll(), "NtFsControlFile");
        if (fn == nullptr) return finish(iosb, kStatusNotImplemented, 0);
        NativeIoStatus status{};
        // No event and no completion routine are given, so the outcome is taken from the return
        // value. Only the count comes from the status block, which starts zeroed and so gives 0 if
        // the call fails before filling it.
        const ::LONG result =
            fn(h(handle), nullptr, nullptr, nullptr, &status, code, const_cast<void*>(in), inSize, out, outSize);
        return finish(iosb, static_cast<NTSTATUS>(result), status.information);
    }
    NTSTATUS NtQueryInformationFile(Native handle, void* buffer, tw::platform::DWORD length,
                                    tw::platform::DWORD infoClass, IoStatusBlock* iosb) override {
        static const auto fn = procedure<NtQueryInformationFileFn>(ntdll(), "NtQueryInformationFile");
        if (fn == nullptr) return finish(iosb, kStatusNotImplemented, 0);
        NativeIoStatus status{};
        // Here the status block comes second and the information class last, unlike the order of
        // this method's own parameters.
        const ::LONG result = fn(h(handle), &status, buffer, length, static_cast<int>(infoClass));
        return finish(iosb, static_cast<NTSTATUS>(result), status.information);
    }
    Native FindFirstFileW(const char16_t* pattern, void* findData) override {
        // The system writes its record straight into the caller's buffer, which must therefore
        // hold a full WIN32_FIND_DATAW of 592 bytes.
        return n(::FindFirstFileW(w(pattern), static_cast<WIN32_FIND_DATAW*>(findData)));
    }
    tw::platform::BOOL FindNextFileW(Native search, void* findData) override {
        return ::FindNextFileW(h(search), static_cast<WIN32_FIND_DATAW*>(findData));
    }
    // Search handles need this call; CloseHandle is for the handles of files, tokens and
    // processes.
    tw::platform::BOOL FindClose(Native search) override { return ::FindClose(h(search)); }
    tw::platform::DWORD SetFilePointer(Native handle, tw::platform::LONG low, tw::platform::LONG* high,
                                       tw::platform::DWORD method) override {
        // A null high part makes low a signed 32-bit distance. With a high part the two form one
        // 64-bit distance: offset 0x100000200 is passed as high 1 and low 0x200, and high then
        // receives the upper half of the new position.
        return ::SetFilePointer(h(handle), low, l(high), method);
    }
    tw::platform::BOOL ReadFile(Native handle, void* buffer, tw::platform::DWORD toRead,
                                tw::platform::DWORD* read) override {
        ::DWORD got = 0;
        // Reading at the end of a file succeeds with a count of 0, so the count has to be looked
        // at as well as the result.
        const ::BOOL ok = ::ReadFile(h(handle), buffer, toRead, &got, nullptr);
        if (read != nullptr) *read = got;
        return ok;
    }
    tw::platform::BOOL GetDiskFreeSpaceW(const char16_t* root, tw::platform::DWORD* spc, tw::platform::DWORD* bps,
                                         tw::platform::DWORD* free, tw::platform::DWORD* total) override {
        return ::GetDiskFreeSpaceW(w(root), d(spc), d(bps), d(free), d(total));
    }
    tw::platform::BOOL GetVolumeInformationW(const char16_t* root, char16_t* name, tw::platform::DWORD nameSize,
                                             tw::platform::DWORD* serial, tw::platform::DWORD* maxComponent,
                                             tw::platform::DWORD* flags, char16_t* fs,
                                             tw::platform::DWORD fsSize) override {
        return ::GetVolumeInformationW(w(root), w(name), nameSize, d(serial), d(maxComponent), d(flags), w(fs),
                                       fsSize);
    }
    tw::platform::DWORD GetDriveTypeW(const char16_t* root) override { return ::GetDriveTypeW(w(root)); }
    tw::platform::DWORD GetLogicalDriveStringsW(tw::platform::DWORD length, char16_t* buffer) override {
        return ::GetLogicalDriveStringsW(length, w(buffer));
    }
    tw::platform::DWORD GetWindowsDirectoryW(char16_t* buffer, tw::platform::DWORD size) override {
        return ::GetWindowsDirectoryW(w(buffer), size);
    }
    tw::platform::DWORD GetFileAttributesW(const char16_t* path) override { return ::GetFileAttributesW(w(path)); }

    int IsUserAnAdmin() override { return ::IsUserAnAdmin(); }
    tw::platform::BOOL GetVersionExA(void* info) override {
        // The record's first field must already hold its size when it arrives; nothing is filled
        // in here.
        return ::GetVersionExA(static_cast<OSVERSIONINFOA*>(info));
    }
    // In a 64-bit build this pseudo handle has the same value as kNativeInvalid, so comparing it
    // with that constant says nothing about failure. It needs no closing.
    Native GetCurrentProcess() override { return n(::GetCurrentProcess()); }
    tw::platform::DWORD GetCurrentProcessId() override { return ::GetCurrentProcessId(); }
    tw::platform::BOOL IsWow64Process(Native process, tw::platform::BOOL* wow64) override {
        ::BOOL answer = FALSE;
        const ::BOOL ok = ::IsWow64Process(h(process), &answer);
        if (wow64 != nullptr) *wow64 = answer;
        return ok;
    }
    tw::platform::BOOL OpenProcessToken(Native process, tw::platform::DWORD access, Native* token) override {
        HANDLE t = nullptr;
        const ::BOOL ok = ::OpenProcessToken(h(process), access, &t);
        // Written on failure as well, when the token is 0.
        if (token != nullptr) *token = n(t);
        return ok;
    }
    tw::platform::BOOL LookupPrivilegeValueW(const char16_t* system, const char16_t* name, Luid* luid) override {
        LUID value{};
        const ::BOOL ok = ::LookupPrivilegeValueW(w(system), w(name), &value);
        // Unlike the token above, the caller's value is left untouched when the lookup fails.
        if (ok && luid != nullptr) *luid = Luid{value.LowPart, value.HighPart};
        return ok;
    }
    tw::platform::BOOL AdjustTokenPrivileges(Native token, tw::platform::BOOL disableAll, const void* newState,
                                             tw::platform::DWORD length, void* previous,
                                             tw::platform::DWORD* returned) override {
        // Success does not mean that the privileges were granted: the system also returns TRUE
        // when it could assign only some or none, and then GetLastError gives
        // ERROR_NOT_ALL_ASSIGNED.
        return ::AdjustTokenPrivileges(h(token), disableAll,
                                       static_cast<TOKEN_PRIVILEGES*>(const_cast<void*>(newState)), length,
                                       static_cast<TOKEN_PRIVILEGES*>(previous), d(returned));
    }
    Native OpenProcess(tw::platform::DWORD access, tw::platform::BOOL inherit, tw::platform::DWORD id) override {
        // Failure is 0 here, whereas CreateFileW and FindFirstFileW report it with all bits set.
        return n(::OpenProcess(access, inherit, id));
    }
    tw::platform::BOOL SetPriorityClass(Native process, tw::platform::DWORD priority) override {
        return ::SetPriorityClass(h(process), priority);
    }
    tw::platform::DWORD GetPriorityClass(Native process) override { return ::GetPriorityClass(h(process)); }
    tw::platform::BOOL ExitWindowsEx(tw::platform::DWORD flags, tw::platform::DWORD reason) override {
        return ::ExitWindowsEx(flags, reason);
    }
    tw::platform::DWORD ExpandEnvironmentStringsW(const char16_t* source, char16_t* destination,
                                                  tw::platform::DWORD size) override {
        return ::ExpandEnvironmentStringsW(w(source), w(destination), size);
    }

    tw::platform::BOOL Shell_NotifyIconW(tw::platform::DWORD message, const void* data) override {
        // The shell goes by the size stored in the record's first field, so the shorter record of
        // kNativeNidSize bytes can be passed through the full structure's pointer.
        return ::Shell_NotifyIconW(message, static_cast<NOTIFYICONDATAW*>(const_cast<void*>(data)));
    }
    std::intptr_t ShellExecuteW(Native owner, const char16_t* operation, const char16_t* file,
                                const char16_t* parameters, const char16_t* directory,
                                std::int32_t show) override {
        // The returned instance handle is really a number: values above 32 mean success, lower
        // ones are error codes.
        return reinterpret_cast<std::intptr_t>(::ShellExecuteW(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(owner)),
                                                               w(operation), w(file), w(parameters), w(directory), show));
    }
    std::u16string FolderPath(int csidl) override {
        wchar_t path[MAX_PATH] = {};
        if (FAILED(::SHGetFolderPathW(nullptr, csidl, nullptr, 0, path))) return {};
        // The copy ends at the first NUL, so the result has the length of the path and not of the
        // buffer.
        return std::u16string(reinterpret_cast<const char16_t*>(path));
    }
    bool SaveShellLink(const WideShortcut& s) override {
        // Fails when the thread already runs COM in another mode. COM is usable then all the same,
        // so the work goes on and only the closing call at the end is left out.
        const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        bool saved = false;
        IShellLinkW* link = nullptr;
        if (SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                         reinterpret_cast<void**>(&link)))) {
            link->SetPath(w(s.targetPath.c_str()));
            link->SetArguments(w(s.arguments.c_str()));
            link->SetDescription(w(s.description.c_str()));
            link->SetWorkingDirectory(w(s.workingDirectory.c_str()));
            // With no location given, the shortcut is left without an icon of its own and the
            // shell shows the target's.
            if (!s.iconLocation.empty()) link->SetIconLocation(w(s.iconLocation.c_str()), s.iconIndex);
            link->SetShowCmd(s.showCommand);
            IPersistFile* file = nullptr;
            // Saving goes through a second interface of the same object. It carries its own
            // reference, so both file and link are released.
            if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
                saved = SUCCEEDED(file->Save(w(s.linkPath.c_str()), TRUE));
                file->Release();
            }
            link->Release();
        }
        // Comes after both releases, since the objects must not be touched once COM is closed. It
        // balances only an initialisation that succeeded, which includes the case where COM was
        // already running in the same mode.
        if (SUCCEEDED(init)) ::CoUninitialize();
        return saved;
    }

    tw::platform::LONG RegCreateKeyExW(Native key, const char16_t* subKey, tw::platform::DWORD options,
                                       tw::platform::DWORD sam, Native* result,
                                       tw::platform::DWORD* disposition) override {
        ::HKEY created = nullptr;
        // Registry calls return their error code directly instead of setting the last error. On
        // failure the local key stays null and the caller's result becomes 0.
        const ::LONG status =
            ::RegCreateKeyExW(k(key), w(subKey), 0, nullptr, options, sam, nullptr, &created, d(disposition));
        if (result != nullptr) *result = n(created);
        return status;
    }
    tw::platform::LONG RegSetValueExW(Native key, const char16_t* name, tw::platform::DWORD type,
                                      const std::uint8_t* data, tw::platform::DWORD size) override {
        // The size counts bytes, and for strings it includes the terminating NUL: a text of three
        // characters takes 8.
        return ::RegSetValueExW(k(key), w(name), 0, type, data, size);
    }
    tw::platform::LONG RegOpenKeyExW(Native key, const char16_t* subKey, tw::platform::DWORD options,
                                     tw::platform::DWORD sam, Native* result) override {
        ::HKEY opened = nullptr;
        const ::LONG status = ::RegOpenKeyExW(k(key), w(subKey), options, sam, &opened);
        if (result != nullptr) *result = n(opened);
        return status;
    }
    tw::platform::LONG RegEnumValueW(Native key, tw::platform::DWORD index, char16_t* name,
                                     tw::platform::DWORD* nameLength, tw::platform::DWORD* type,
                                     std::uint8_t* data, tw::platform::DWORD* dataSize) override {
        // The system's reserved argument sits between the name length and the type. Both lengths
        // are read as buffer sizes and overwritten, so a caller that loops must set them again
        // before each call.
        return ::RegEnumValueW(k(key), index, w(name), d(nameLength), nullptr, d(type), data, d(dataSize));
    }
    tw::platform::LONG RegEnumKeyW(Native key, tw::platform::DWORD index, char16_t* name,
                                   tw::platform::DWORD size) override {
        return ::RegEnumKeyW(k(key), index, w(name), size);
    }
    tw::platform::LONG RegDeleteKeyW(Native key, const char16_t* subKey) override {
        return ::RegDeleteKeyW(k(key), w(subKey));
    }
    tw::platform::LONG RegCloseKey(Native key) override { return ::RegCloseKey(k(key)); }

    Native LoadLibraryW(const char16_t* name) override { return n(::LoadLibraryW(w(name))); }
    bool GetProcAddress(Native library, const char* name) override {
        // Tells only whether the export exists; the pointer stays inside this layer, and Chkdsk
        // looks its procedure up again by itself.
        return ::GetProcAddress(m(library), name) != nullptr;
    }
    tw::platform::BOOL FreeLibrary(Native library) override { return ::FreeLibrary(m(library)); }
    bool Chkdsk(Native library, const char16_t* root, const char16_t* fs, tw::platform::BOOL correct,
                tw::platform::BOOL verbose, tw::platform::BOOL onlyIfDirty, tw::platform::BOOL scan,
                const NativeChkdskCallback& callback) override {
        // Searched on each call rather than kept in a static, because the library is the caller's
        // and may be freed or loaded anew between checks.
        const auto fn = procedure<ChkdskFn>(m(library), "Chkdsk");
        if (fn == nullptr) return false;
        std::u16string r(root), f(fs);  // the checker takes writable texts
        // The previous callback is remembered so that a check started from within a callback on
        // the same thread puts the outer one back when it ends.
        const NativeChkdskCallback* outer = tActiveCheck;
        tActiveCheck = &callback;
        // The texts in r and f and the callback behind tActiveCheck have to stay alive until this
        // returns.
        fn(w(r.data()), w(f.data()), correct, verbose, onlyIfDirty, scan, nullptr, nullptr, onChkdskMessage);
        tActiveCheck = outer;
        return true;
    }
    std::u16string OemToWide(const std::string& oem) override {
        // The system treats a source length of 0 as an error, so empty text is answered before the
        // call.
        if (oem.empty()) return {};
        // The first pass, without a buffer, only measures; the second fills a string of exactly
        // that length. The byte count is given explicitly, so no terminator is converted or
        // counted.
        const int units = ::MultiByteToWideChar(CP_OEMCP, 0, oem.data(), static_cast<int>(oem.size()), nullptr, 0);
        std::u16string out(static_cast<std::size_t>(units > 0 ? units : 0), u'\0');
        if (units > 0)
            ::MultiByteToWideChar(CP_OEMCP, 0, oem.data(), static_cast<int>(oem.size()), w(out.data()), units);
        return out;
    }

  private:
    // Fills the caller's status block, if there is one, and returns the same status, so that the
    // block and the return value of both ntdll calls agree.
    static NTSTATUS finish(IoStatusBlock* iosb, NTSTATUS status, std::uint64_t information) {
        if (iosb != nullptr) *iosb = IoStatusBlock{status, information};
        return status;
    }
};

}  // namespace

Calls* systemCalls() {
    // Built on the first call and kept until the program ends; callers share this one object and
    // must not delete it.
    static SystemCalls calls;
    return &calls;
}

}  // namespace tw::platform::win32
