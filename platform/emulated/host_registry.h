// The registry of the emulated host: one hive (HKEY_CLASSES_ROOT) of keys holding REG_SZ values,
// kept in a small text file that is rewritten atomically after every change. Key and value names
// compare case-insensitively and keep the case they were created with, as Windows keeps them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/api.h"

namespace tw::platform::emulated {

inline constexpr LONG kErrorKeyDeleted = 1018;
inline constexpr DWORD kRegCreatedNewKey = 1;
inline constexpr DWORD kRegOpenedExistingKey = 2;

class RegistryStore {
  public:
    // path is the store file; it (and its folder) is created on the first change. A file that cannot
    // be parsed is moved aside to path + ".bad" and the store starts empty. Every store starts with
    // the two keys Windows always has, "Directory\shell" and "Drive\shell" (kept only in memory
    // until a change writes the file).
    explicit RegistryStore(std::string path);

    LONG createKey(HKEY parent, const std::string& subKey, HKEY* result, DWORD* disposition);
    LONG openKey(HKEY parent, const std::string& subKey, HKEY* result);
    LONG setValue(HKEY key, const std::string& name, DWORD type, const std::uint8_t* data, DWORD size);
    LONG enumValue(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* type, std::uint8_t* data,
                   DWORD* dataSize);
    LONG enumKey(HKEY key, DWORD index, char* name, DWORD nameSize);
    // Fails with ERROR_ACCESS_DENIED while the key has subkeys, as Windows does.
    LONG deleteKey(HKEY key, const std::string& subKey);
    LONG closeKey(HKEY key);

    const std::string& path() const { return path_; }
    // True when the last load found a damaged file (it was kept aside as path + ".bad").
    bool recoveredFromDamage() const { return recovered_; }

    struct Value {
        std::string name;
        std::string data;  // the bytes as written, terminating NUL included
    };
    struct Key {
        std::string name;
        std::vector<Value> values;                             // in the order they were first set
        std::map<std::string, std::unique_ptr<Key>> children;  // by folded name
    };

  private:
    // A path of folded component names from the hive's root.
    using KeyPath = std::vector<std::string>;
    Key* find(const KeyPath& path);
    LONG resolve(HKEY key, KeyPath* path, Key** node);
    HKEY newHandle(KeyPath path);
    bool load();
    bool loadFile();
    void addSystemKeys();
    bool save();

    std::string path_;
    Key root_;
    std::map<HKEY, KeyPath> handles_;
    HKEY nextHandle_ = 0x1000;
    bool recovered_ = false;
};

// Splits a key path at its backslashes; empty components (doubled or trailing separators) are
// dropped. False when a component is longer than a registry key name may be.
bool splitKeyPath(const std::string& subKey, std::vector<std::string>* parts);

}  // namespace tw::platform::emulated
