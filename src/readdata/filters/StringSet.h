// Sets of names (read names, for the read-name filter): one small interface and two implementations.
//
// `StringHashSet` keeps the names in memory, copied back to back into 1 MiB blocks, with a hash table of
// pointers into them; names are never removed. `StringMdbSet` keeps them as keys of an LMDB file (a single data
// file, no lock file), for lists too large for memory: lookups map the file and read only the pages they touch.
//
// Threading: a set is filled by one thread; afterwards any number of threads may call contains() and size()
// at once (each LMDB lookup runs in its own read-only transaction; the file is opened without LMDB's lock
// file, so no writer may exist while readers run).
// Errors: a failing LMDB call prints "file:line: call: LMDB's text" to the standard error stream and throws
// RuntimeError("mdb failed"); a name that LMDB refuses to store (empty, longer than its key limit) makes add
// return false. loadFile returns false when the list cannot be opened or read (errno tells why).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

class StringSetBase {
public:
    virtual ~StringSetBase();
    // Exact byte comparison.
    virtual bool contains(const char* name) const = 0;
    // Number of distinct names.
    virtual size_t size() const = 0;
    // True when the name is in the set afterwards.
    virtual bool add(const char* name) = 0;
    // Adds every line of a text list: lines starting with '#' are skipped, others lose their leading and
    // trailing white space (lines longer than 65,535 bytes are taken in pieces). False when the file cannot be
    // opened or read, or a name could not be stored.
    virtual bool loadFile(const char* path);

protected:
    // Hands each name of the list to sink (which returns false when it could not store it); false as for
    // loadFile. All names are read even after a failed one.
    static bool readList(const char* path, const std::function<bool(const char*)>& sink);
};

class StringHashSet : public StringSetBase {
public:
    static constexpr size_t kBlockSize = 1048576;

    StringHashSet();
    ~StringHashSet() override;
    StringHashSet(const StringHashSet&) = delete;
    StringHashSet& operator=(const StringHashSet&) = delete;

    bool contains(const char* name) const override;
    size_t size() const override { return set_.size(); }
    bool add(const char* name) override;

private:
    struct Hash {
        size_t operator()(const char* s) const;
    };
    struct Equal {
        bool operator()(const char* a, const char* b) const;
    };
    const char* store(const char* name, size_t len);

    std::deque<char*> blocks_;        // arena blocks, freed with the set
    char* current_ = nullptr;         // the block names are appended to
    size_t used_ = 0;                 // bytes used in current_
    std::unordered_set<const char*, Hash, Equal> set_;
};

class StringMdbSet : public StringSetBase {
public:
    // Opens (mode "w": creating when missing) the LMDB data file at path. mode "r" opens it read-only; mode "w"
    // writable with the given map size (bytes of address space; doubled whenever the map fills).
    StringMdbSet(const std::string& path, const std::string& mode, size_t mapSize);
    ~StringMdbSet() override;
    StringMdbSet(const StringMdbSet&) = delete;
    StringMdbSet& operator=(const StringMdbSet&) = delete;

    void open(const std::string& path, const std::string& mode, size_t mapSize);
    // Closing twice is harmless; every other operation needs an open set.
    void close();

    bool contains(const char* name) const override;
    size_t size() const override;
    bool add(const char* name) override;
    // As the base, in batches of one transaction each; blank lines are skipped (LMDB has no empty key).
    bool loadFile(const char* path) override;
    // Adds all names in one transaction; false when a name could not be stored (the others are stored).
    bool addAll(const std::vector<std::string>& names);
    // 0 when removed, -1 when the name was absent.
    int remove(const char* name);
    // The environment's current map size.
    size_t mapSize() const;

private:
    void reopenLarger();

    void* env_ = nullptr;       // MDB_env*
    unsigned int dbi_ = 0;      // MDB_dbi of the unnamed database
    std::string path_;
    std::string mode_;
    size_t mapSize_ = 0;
};
