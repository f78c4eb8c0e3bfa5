// The file-backed registry of the POSIX host: what is written is read back exactly, also by a new
// store on the same file; Windows' return codes; a damaged or unwritable file never loses the caller.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/emulated/host_registry.h"
#include "tests/support/fat_image.h"

namespace tw::testing {
namespace {

using namespace tw::platform;
using platform::emulated::RegistryStore;

LONG set(RegistryStore& r, const std::string& key, const std::string& name, const std::string& bytes) {
    HKEY h = 0;
    DWORD disposition = 0;
    LONG rc = r.createKey(HKEY_CLASSES_ROOT, key, &h, &disposition);
    if (rc != 0) return rc;
    rc = r.setValue(h, name, REG_SZ, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                    static_cast<DWORD>(bytes.size()));
    r.closeKey(h);
    return rc;
}

struct Read {
    LONG rc = 0;
    std::string name;
    std::string data;
};

Read enumValue(RegistryStore& r, HKEY h, DWORD index, DWORD nameBuffer = 256, DWORD dataBuffer = 4096) {
    std::vector<char> name(nameBuffer);
    std::vector<std::uint8_t> data(dataBuffer);
    DWORD nameLength = nameBuffer;
    DWORD dataSize = dataBuffer;
    DWORD type = 0;
    Read out;
    out.rc = r.enumValue(h, index, name.data(), &nameLength, &type, data.data(), &dataSize);
    if (out.rc == 0) {
        out.name.assign(name.data(), nameLength);
        out.data.assign(reinterpret_cast<const char*>(data.data()), dataSize);
    } else if (out.rc == static_cast<LONG>(ERROR_MORE_DATA)) {
        out.data.assign(dataSize, '?');  // the size asked for
    }
    return out;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(RegistryStore, WhatIsWrittenIsReadBackExactlyByANewStore) {
    TempDir dir;
    const std::string path = dir.file("cfg/tidewell/registry");
    // Bytes that a line-based file could mangle: separators, line ends, the escape sign, high bytes,
    // an inner NUL, and a value far longer than any fixed buffer.
    const std::vector<std::pair<std::string, std::string>> values = {
        {"", std::string("\"C:\\Program Files\\Tidewell.exe\" /d /dir \"%1\"") + '\0'},
        {"Tab\tName", std::string("line1\r\nline2\t%41%\xC3\xA9\x01") + '\0' + "x" + '\0'},
        {"long", std::string(5000, 'x') + std::string(1, '\0')},
    };
    {
        RegistryStore r(path);
        for (const auto& [name, data] : values)
            ASSERT_EQ(set(r, "Directory\\shell\\Tidewell Defrag\\command", name, data), 0);
        HKEY empty = 0;
        ASSERT_EQ(r.createKey(HKEY_CLASSES_ROOT, "Drive\\shell\\Empty Key", &empty, nullptr), 0);
    }
    RegistryStore again(path);
    EXPECT_FALSE(again.recoveredFromDamage());
    HKEY h = 0;
    // Key names are found whatever their case.
    ASSERT_EQ(again.openKey(HKEY_CLASSES_ROOT, "DIRECTORY\\Shell\\tidewell defrag\\COMMAND", &h), 0);
    for (DWORD i = 0; i < values.size(); ++i) {
        const Read v = enumValue(again, h, i, 256, 8192);
        ASSERT_EQ(v.rc, 0) << i;
        EXPECT_EQ(v.name, values[i].first);
        EXPECT_EQ(v.data, values[i].second);
    }
    EXPECT_EQ(enumValue(again, h, 3).rc, static_cast<LONG>(ERROR_NO_MORE_ITEMS));
    // Enumeration gives the case the key was created with; a key without values survives too.
    HKEY drive = 0;
    ASSERT_EQ(again.openKey(HKEY_CLASSES_ROOT, "drive\\SHELL", &drive), 0);
    char name[256] = {};
    ASSERT_EQ(again.enumKey(drive, 0, name, sizeof name), 0);
    EXPECT_STREQ(name, "Empty Key");
    // No temporary file is left beside the store.
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("cfg/tidewell")))
        EXPECT_EQ(entry.path().filename(), "registry");
}

TEST(RegistryStore, EveryStoreStartsWithTheTwoShellKeysAndKeepsWhatItHolds) {
    TempDir dir;
    const std::string path = dir.file("registry");
    {
        RegistryStore fresh(path);
        char name[256] = {};
        std::vector<std::string> roots;
        for (DWORD i = 0; fresh.enumKey(HKEY_CLASSES_ROOT, i, name, sizeof name) == 0; ++i) roots.push_back(name);
        EXPECT_EQ(roots, (std::vector<std::string>{"Directory", "Drive"}));
        for (const char* key : {"Directory\\shell", "Drive\\shell"}) {
            HKEY h = 0;
            ASSERT_EQ(fresh.openKey(HKEY_CLASSES_ROOT, key, &h), 0) << key;
            EXPECT_EQ(fresh.enumKey(h, 0, name, sizeof name), static_cast<LONG>(ERROR_NO_MORE_ITEMS)) << key;
            fresh.closeKey(h);
        }
        EXPECT_FALSE(std::filesystem::exists(path)) << "nothing is written until a change";
    }
    // A store whose file names them with another case keeps that case and adds nothing.
    std::ofstream(path, std::ios::binary) << "tidewell registry 1\nK\tDRIVE\nK\tDRIVE\\Shell\nK\tDRIVE\\Shell\\v\n";
    RegistryStore kept(path);
    EXPECT_FALSE(kept.recoveredFromDamage());
    HKEY h = 0;
    ASSERT_EQ(kept.openKey(HKEY_CLASSES_ROOT, "drive", &h), 0);
    char name[256] = {};
    ASSERT_EQ(kept.enumKey(h, 0, name, sizeof name), 0);
    EXPECT_STREQ(name, "Shell");
    EXPECT_EQ(kept.enumKey(h, 1, name, sizeof name), static_cast<LONG>(ERROR_NO_MORE_ITEMS));
    ASSERT_EQ(kept.openKey(HKEY_CLASSES_ROOT, "Drive\\shell\\v", &h), 0);
}

TEST(RegistryStore, ReturnCodesAreThoseOfWindows) {
    TempDir dir;
    RegistryStore r(dir.file("registry"));
    ASSERT_EQ(set(r, "Drive\\shell\\Verb\\command", "", std::string(300, 'c') + '\0'), 0);
    HKEY verb = 0, command = 0, missing = 0;
    ASSERT_EQ(r.openKey(HKEY_CLASSES_ROOT, "Drive\\shell\\Verb", &verb), 0);
    ASSERT_EQ(r.openKey(verb, "command", &command), 0);

    struct Case {
        const char* what;
        LONG got;
        DWORD expected;
    } cases[] = {
        {.what = "open a key that is not there",
         .got = r.openKey(HKEY_CLASSES_ROOT, "Drive\\nope", &missing),
         .expected = ERROR_FILE_NOT_FOUND},
        {.what = "value past the last", .got = enumValue(r, command, 1).rc, .expected = ERROR_NO_MORE_ITEMS},
        {.what = "data buffer of 255 for 301 bytes",
         .got = enumValue(r, command, 0, 256, 255).rc,
         .expected = ERROR_MORE_DATA},
        {.what = "subkey past the last",
         .got =
             [&] {
                 char n[256];
                 return r.enumKey(verb, 1, n, sizeof n);
             }(),
         .expected = ERROR_NO_MORE_ITEMS},
        {.what = "subkey name buffer too small",
         .got =
             [&] {
                 char n[4];
                 return r.enumKey(verb, 0, n, sizeof n);
             }(),
         .expected = ERROR_MORE_DATA},
        {.what = "delete a key that has subkeys",
         .got = r.deleteKey(HKEY_CLASSES_ROOT, "Drive\\shell\\Verb"),
         .expected = ERROR_ACCESS_DENIED},
        {.what = "delete a key that is not there",
         .got = r.deleteKey(verb, "other"),
         .expected = ERROR_FILE_NOT_FOUND},
        {.what = "a type other than REG_SZ",
         .got = r.setValue(command, "n", 4, nullptr, 0),
         .expected = ERROR_INVALID_PARAMETER},
        {.what = "close a handle never given", .got = r.closeKey(0x777777), .expected = ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, static_cast<LONG>(c.expected)) << c.what;

    // The size asked for on ERROR_MORE_DATA is the whole value, its NUL included.
    EXPECT_EQ(enumValue(r, command, 0, 256, 255).data.size(), 301u);
    // Leaf first, then the parent: the delete goes through, and a handle to the deleted key says so.
    EXPECT_EQ(r.deleteKey(verb, "command"), 0);
    EXPECT_EQ(enumValue(r, command, 0).rc, emulated::kErrorKeyDeleted);
    EXPECT_EQ(r.deleteKey(HKEY_CLASSES_ROOT, "drive\\shell\\verb"), 0);
    EXPECT_EQ(r.openKey(HKEY_CLASSES_ROOT, "Drive\\shell\\Verb", &missing),
              static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}

TEST(RegistryStore, DamagedFileIsKeptAsideAndTheStoreStartsAfresh) {
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {.what = "not a store",
         .content = "\x7f"
                    "ELF\x02\x01\x01 garbage"},
        {.what = "no header", .content = "K\tDrive\n"},
        {.what = "cut short", .content = "tidewell registry 1\nK\tDrive\nV\tDrive\tx\tab"},
        {.what = "value of an undeclared key", .content = "tidewell registry 1\nV\tDrive\t\tx\n"},
        {.what = "broken escape", .content = "tidewell registry 1\nK\tDri%G1ve\n"},
        {.what = "unknown record", .content = "tidewell registry 1\nX\tDrive\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.file("registry");
        std::ofstream(path, std::ios::binary) << c.content;
        RegistryStore r(path);
        EXPECT_TRUE(r.recoveredFromDamage()) << c.what;
        // Nothing of the damaged file is kept: only the keys every store starts with.
        HKEY h = 0;
        ASSERT_EQ(r.openKey(HKEY_CLASSES_ROOT, "Drive", &h), 0) << c.what;
        EXPECT_EQ(enumValue(r, h, 0).rc, static_cast<LONG>(ERROR_NO_MORE_ITEMS)) << c.what;
        char name[256] = {};
        EXPECT_EQ(r.enumKey(h, 0, name, sizeof name), 0) << c.what;
        EXPECT_STREQ(name, "shell") << c.what;
        EXPECT_EQ(r.enumKey(h, 1, name, sizeof name), static_cast<LONG>(ERROR_NO_MORE_ITEMS)) << c.what;
        EXPECT_EQ(r.enumKey(HKEY_CLASSES_ROOT, 2, name, sizeof name), static_cast<LONG>(ERROR_NO_MORE_ITEMS))
            << c.what;
        EXPECT_EQ(slurp(path + ".bad"), c.content) << c.what;
        // The store works on: a change writes a fresh file.
        EXPECT_EQ(set(r, "Drive\\shell", "", std::string("v\0", 2)), 0) << c.what;
        EXPECT_FALSE(RegistryStore(path).recoveredFromDamage()) << c.what;
    }
}

TEST(RegistryStore, StoreThatIsNoRegularFileIsSetAsideWithoutWaiting) {
    struct Case {
        const char* what;
        std::function<bool(const std::string&)> make;
    } cases[] = {
        {.what = "FIFO", .make = [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
        {.what = "directory", .make = [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.file("registry");
        ASSERT_TRUE(c.make(path));
        auto opened = std::async(std::launch::async, [&] { return RegistryStore(path).recoveredFromDamage(); });
        if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Waiting on a FIFO for a writer: be the writer so the store gets free, and fail.
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            ADD_FAILURE() << "opening the store waited";
        }
        EXPECT_TRUE(opened.get());
        struct stat st {};
        EXPECT_NE(::lstat((path + ".bad").c_str(), &st), -1) << "not set aside";
        // The store works on: a change writes a fresh file in its place.
        RegistryStore r(path);
        EXPECT_EQ(set(r, "Drive\\shell", "", std::string("v\0", 2)), 0);
        EXPECT_FALSE(RegistryStore(path).recoveredFromDamage());
    }
}

TEST(RegistryStore, ChangeThatCannotBeSavedIsRefusedAndNotKept) {
    TempDir dir;
    // The store's folder would have to be made inside a plain file.
    std::ofstream(dir.file("plain")) << "x";
    RegistryStore r(dir.file("plain/registry"));
    EXPECT_EQ(set(r, "Drive\\shell\\Verb\\command", "", std::string("v\0", 2)),
              static_cast<LONG>(ERROR_ACCESS_DENIED));
    HKEY h = 0;
    EXPECT_EQ(r.openKey(HKEY_CLASSES_ROOT, "Drive\\shell\\Verb\\command", &h),
              static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace tw::testing
