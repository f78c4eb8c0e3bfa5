// Process, token and system calls of the POSIX host.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/emulated/host_services.h"
#include "platform/records.h"

extern char** environ;

namespace tw::platform::emulated {

namespace {

// Handles of the own process and of its token carry a tag in their high bits and the access they
// were opened with in their low bits, so they need no table and closing them is never required.
constexpr Handle kCurrentProcessPseudo = ~Handle{0};
constexpr Handle kProcessTag = Handle{0x5057} << 48;
constexpr Handle kTokenTag = Handle{0x544B} << 48;
constexpr Handle kTagMask = Handle{0xFFFF} << 48;
constexpr DWORD kAllAccess = 0x1FFFFF;

struct Privilege {
    const char* name;
    DWORD luid;
};
// The locally unique identifiers Windows assigns these privileges.
constexpr Privilege kPrivileges[] = {
    {"SeBackupPrivilege", 17}, {"SeRestorePrivilege", 18}, {"SeShutdownPrivilege", 19}};

bool sameTextAscii(const std::string& a, const char* b) {
    if (a.size() != std::strlen(b)) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::optional<int> niceOf(DWORD priorityClass) {
    switch (priorityClass) {
        case IDLE_PRIORITY_CLASS:
            return 19;
        case kBelowNormalPriorityClass:
            return 10;
        case NORMAL_PRIORITY_CLASS:
            return 0;
        case ABOVE_NORMAL_PRIORITY_CLASS:
            return -5;
        case HIGH_PRIORITY_CLASS:
            return -10;
        default:
            return std::nullopt;
    }
}

// Nice values between two classes belong to the nearer one.
DWORD classOf(int nice) {
    if (nice >= 15) return IDLE_PRIORITY_CLASS;
    if (nice >= 5) return kBelowNormalPriorityClass;
    if (nice >= -2) return NORMAL_PRIORITY_CLASS;
    if (nice >= -7) return ABOVE_NORMAL_PRIORITY_CLASS;
    return HIGH_PRIORITY_CLASS;
}

std::optional<std::string> processEnvironment(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    // Windows looks names up without regard to case.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq == nullptr) continue;
        if (sameTextAscii(name, std::string(*e, static_cast<std::size_t>(eq - *e)).c_str()))
            return std::string(eq + 1);
    }
    return std::nullopt;
}

std::string unameRelease() {
    struct utsname u {};
    if (::uname(&u) != 0) return {};
    return u.release;
}

int realSetNice(int nice) {
    return ::setpriority(PRIO_PROCESS, 0, nice) == 0 ? 0 : errno;
}

bool realMayRaiseTo(int nice) {
    if (::geteuid() == 0) return true;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NICE, &limit) != 0) return false;
    // The soft limit may go up to the hard one; nice n needs a limit of at least 20 - n.
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NICE, &limit);
        ::getrlimit(RLIMIT_NICE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY || static_cast<long long>(limit.rlim_cur) >= 20 - nice;
}

int realSetIoIdle(bool idle) {
    // ioprio_set(IOPRIO_WHO_PROCESS, self, class << 13 | level): class 3 is idle, class 2 best effort
    // (level 4 is the kernel's default).
    constexpr int kWhoProcess = 1;
    const int value = idle ? (3 << 13) : (2 << 13) | 4;
    return ::syscall(SYS_ioprio_set, kWhoProcess, 0, value) == 0 ? 0 : errno;
}

int realGetNice() {
    errno = 0;
    const int n = ::getpriority(PRIO_PROCESS, 0);
    return errno == 0 ? n : 0;
}

std::vector<char*> argvOf(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Runs argv (found on PATH, no shell) and waits for it; true when it exited with status 0.
bool runAndWait(const std::vector<std::string>& args) {
    std::vector<char*> argv = argvOf(args);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts argv (no shell) without waiting for it: an intermediate child starts the program and ends at
// once, so the program is adopted by init and leaves no zombie behind. A pipe closed on exec tells
// whether the program could be started.
bool startDetached(const std::vector<std::string>& args) {
    std::vector<char*> argv = argvOf(args);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (child == 0) {
        ::close(fds[0]);
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::setsid();
            ::execvp(argv[0], argv.data());
        }
        if (grandchild > 0) ::_exit(0);
        // Here the program could not be started (no second child, or its exec failed).
        const int err = errno;
        (void)!::write(fds[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(fds[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t n = 0;
    do {
        n = ::read(fds[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(fds[0]);
    return n == 0;
}

std::string selfExecutable() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

PosixHostServices::PosixHostServices(std::string registryPath) : registry_(std::move(registryPath)) {
    powerOff = [] { return runAndWait({"systemctl", "poweroff"}); };
    launch = startDetached;
    getEnv = processEnvironment;
    kernelRelease = unameRelease;
    setNice = realSetNice;
    getNice = realGetNice;
    mayRaiseTo = realMayRaiseTo;
    setIoIdle = realSetIoIdle;
    notice = [](const std::string& text) { std::fprintf(stderr, "tidewell: %s\n", text.c_str()); };
    executablePath = selfExecutable();
}

BOOL PosixHostServices::GetVersionExA(void* osVersionInfo) {
    auto* p = static_cast<std::uint8_t*>(osVersionInfo);
    if (p == nullptr || getLe32(p) < kOsVersionInfoSize) {
        fail(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD major = 0, minor = 0, build = 0;
    parseKernelRelease(kernelRelease ? kernelRelease() : std::string(), &major, &minor, &build);
    std::memset(p + 4, 0, kOsVersionInfoSize - 4);
    putLe32(p + kOsMajorOffset, major);
    putLe32(p + kOsMinorOffset, minor);
    putLe32(p + kOsBuildOffset, build);
    putLe32(p + kOsPlatformOffset, 2);  // the NT family
    return TRUE;
}

Handle PosixHostServices::GetCurrentProcess() {
    return kCurrentProcessPseudo;
}

DWORD PosixHostServices::GetCurrentProcessId() {
    return static_cast<DWORD>(::getpid());
}

BOOL PosixHostServices::IsWow64Process(Handle process, BOOL* wow64) {
    if (wow64 == nullptr || !processAccess(process)) {
        fail(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *wow64 = FALSE;
    return TRUE;
}

BOOL PosixHostServices::OpenProcessToken(Handle process, DWORD access, Handle* token) {
    if (token != nullptr) *token = 0;
    if (token == nullptr || !processAccess(process)) {
        fail(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *token = kTokenTag | access;
    return TRUE;
}

BOOL PosixHostServices::LookupPrivilegeValueA(const char* systemName, const std::string& name, Luid* luid) {
    for (const Privilege& p : kPrivileges) {
        if (!sameTextAscii(name, p.name)) continue;
        if (luid != nullptr) *luid = Luid{p.luid, 0};
        return TRUE;
    }
    fail(kErrorNoSuchPrivilege);
    return FALSE;
}

BOOL PosixHostServices::AdjustTokenPrivileges(Handle token, BOOL disableAll, const void* newState,
                                              DWORD bufferLength, void* previousState, DWORD* returnLength) {
    if ((token & kTagMask) != kTokenTag) {
        fail(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Every privilege the program asks for is granted here; nothing was enabled before.
    if (previousState != nullptr && bufferLength >= 4) putLe32(static_cast<std::uint8_t*>(previousState), 0);
    if (returnLength != nullptr) *returnLength = 4;
    succeed();
    return TRUE;
}

Handle PosixHostServices::OpenProcess(DWORD access, BOOL inherit, DWORD processId) {
    if (processId != GetCurrentProcessId()) {
        fail(ERROR_ACCESS_DENIED);
        return 0;
    }
    return kProcessTag | access;
}

std::optional<DWORD> PosixHostServices::processAccess(Handle h) const {
    if (h == kCurrentProcessPseudo) return kAllAccess;
    if ((h & kTagMask) == kProcessTag) return static_cast<DWORD>(h & 0xFFFFFFFFu);
    return std::nullopt;
}

BOOL PosixHostServices::SetPriorityClass(Handle process, DWORD priorityClass) {
    const std::optional<DWORD> access = processAccess(process);
    if (!access) {
        fail(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((*access & PROCESS_SET_INFORMATION) == 0) {
        fail(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    const std::optional<int> nice = niceOf(priorityClass);
    if (!nice) {
        fail(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A user without the right to raise a priority again could not come back from idle: the
    // processor priority then stays, and only the disk is used at idle priority.
    const int current = getNice();
    if (*nice > current && mayRaiseTo && !mayRaiseTo(current)) {
        if (notice) notice("the processor priority stays as it is, since this user could not raise it again");
        if (setIoIdle) setIoIdle(priorityClass == IDLE_PRIORITY_CLASS);
        return TRUE;
    }
    // Raising the priority needs a right the user may not have; then nothing changes.
    const int err = setNice(*nice);
    if (setIoIdle) setIoIdle(priorityClass == IDLE_PRIORITY_CLASS);
    if (err != 0) {
        if (notice) notice("the system refused the priority (nice " + std::to_string(*nice) + "): " + std::strerror(err));
        fail(err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

DWORD PosixHostServices::GetPriorityClass(Handle process) {
    const std::optional<DWORD> access = processAccess(process);
    if (!access) {
        fail(ERROR_INVALID_HANDLE);
        return 0;
    }
    if ((*access & PROCESS_QUERY_INFORMATION) == 0) {
        fail(ERROR_ACCESS_DENIED);
        return 0;
    }
    return classOf(getNice());
}

BOOL PosixHostServices::ExitWindowsEx(DWORD flags, DWORD reason) {
    // Only powering off is offered; logging off and restarting have no counterpart the program uses.
    if ((flags & EWX_POWEROFF) == 0) {
        fail(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!powerOff || !powerOff()) {
        fail(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

DWORD PosixHostServices::ExpandEnvironmentStringsA(const std::string& source, char* destination, DWORD size) {
    const std::string expanded = expandEnvironment(source, getEnv);
    const auto needed = static_cast<DWORD>(expanded.size() + 1);
    // Too small a buffer is left untouched; the answer tells the caller how much it needs.
    if (destination == nullptr || size < needed) return needed;
    std::memcpy(destination, expanded.c_str(), needed);
    return needed;
}

void parseKernelRelease(const std::string& release, DWORD* major, DWORD* minor, DWORD* build) {
    DWORD parts[3] = {0, 0, 0};
    std::size_t i = 0;
    for (int k = 0; k < 3; ++k) {
        if (i >= release.size() || release[i] < '0' || release[i] > '9') break;
        DWORD v = 0;
        while (i < release.size() && release[i] >= '0' && release[i] <= '9') {
            if (v < 100000000) v = v * 10 + static_cast<DWORD>(release[i] - '0');
            ++i;
        }
        parts[k] = v;
        if (i >= release.size() || release[i] != '.') break;
        ++i;
    }
    *major = parts[0];
    *minor = parts[1];
    *build = parts[2];
}

std::string expandEnvironment(const std::string& text,
                              const std::function<std::optional<std::string>(const std::string&)>& lookup) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '%') {
            out += text[i++];
            continue;
        }
        const std::size_t close = text.find('%', i + 1);
        if (close == std::string::npos) {
            out += text.substr(i);
            break;
        }
        const std::string name = text.substr(i + 1, close - i - 1);
        const std::optional<std::string> value = (name.empty() || !lookup) ? std::nullopt : lookup(name);
        if (value) {
            out += *value;
            i = close + 1;
        } else {
            // An unknown name stays as written; its closing "%" may open the next reference.
            out += text.substr(i, close - i);
            i = close;
        }
    }
    return out;
}

}  // namespace tw::platform::emulated
