/*
 * Stores names for exact lookup, either in a hash table over malloc blocks or in an LMDB file, and
 * fills both from text lists through one line reader. The reader cleans each line and passes it to
 * a callback: the base class adds it directly, while the LMDB set gathers batches. LMDB lookups
 * and writes each run in a transaction of their own on the environment that open creates. A write
 * that finds the map full drops its transaction, reopens the file with twice the map and starts
 * over.
 */
#include "readdata/filters/StringSet.h"

#include <lmdb.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/Exception.h"
#include "base/io/IOHandle.h"

// ---- reading name lists -------------------------------------------------------------------------------------

StringSetBase::~StringSetBase() = default;

bool StringSetBase::readList(const char* path, const std::function<bool(const char*)>& sink) {
    std::unique_ptr<IOHandle> in(IOHandle::create(path, "r"));
    if (!in) return false;
    // Lines longer than the buffer arrive in pieces; each piece counts as a line of its own.
    std::vector<char> buf(65536);
    // A refused name is remembered here rather than ending the loop, so the names after it are
    // still read.
    bool ok = true;
    for (;;) {
        // One byte less than the buffer, which leaves room for the terminator written at s[n].
        int64_t n = in->read_until(buf.data(), 65535, '\n');
        if (n == 0) break;
        if (n < 0) {
            // Callers report the failure through errno, so EIO stands in when the handle gives no
            // code.
            errno = in->error() ? in->error() : EIO;
            return false;
        }
        char* s = buf.data();
        s[n] = '\0';
        // Tested before the white space is stripped: "#x" is skipped, but " #x" yields the name
        // "#x".
        if (s[0] == '#') continue;
        char* e = s + n;
        while (s < e && isspace((unsigned char)*s)) ++s;
        while (e > s && isspace((unsigned char)e[-1])) --e;
        *e = '\0';
        if (!sink(s)) ok = false;
    }
    in->close();
    // A refused name need not leave a system error, so EINVAL tells the caller that the list was
    // read but not fully stored.
    if (!ok) errno = EINVAL;
    return ok;
}

bool StringSetBase::loadFile(const char* path) {
    return readList(path, [this](const char* name) { return add(name); });
}

// ---- StringHashSet ------------------------------------------------------------------------------------------

size_t StringHashSet::Hash::operator()(const char* s) const {
    // Polynomial hash with wrapping 64-bit arithmetic: "AB" gives 65 * 131 + 66 = 8581. The cast
    // to signed char makes bytes from 0x80 up count as negative on every platform, whatever the
    // sign of plain char.
    uint64_t h = 0;
    for (; *s; ++s) h = h * 131 + (uint64_t)(int64_t)(signed char)*s;
    return (size_t)h;
}

// Compares the texts; the default for const char* would compare addresses, and a looked-up name
// never has the address of the stored copy.
bool StringHashSet::Equal::operator()(const char* a, const char* b) const { return strcmp(a, b) == 0; }

StringHashSet::StringHashSet() { set_.max_load_factor(1.0f); }

StringHashSet::~StringHashSet() {
    // The table is destroyed after this body. Its pointers dangle by then, but freeing its nodes
    // does not follow them.
    for (char* b : blocks_) free(b);
}

const char* StringHashSet::store(const char* name, size_t len) {
    // The terminator is copied too, as hashing and comparison run up to it; name[len] must
    // therefore be the zero byte.
    const size_t need = len + 1;
    if (need > kBlockSize) {
        // A name too long for any block gets a block of its own; the current block stays open for the others.
        char* own = (char*)malloc(need);
        if (!own) throw std::bad_alloc();
        blocks_.push_back(own);
        memcpy(own, name, need);
        return own;
    }
    // used_ never exceeds the block size, so the subtraction cannot wrap. With 1,048,570 bytes
    // used, 6 are left: a five-letter name still fits, a six-letter name starts a new block and
    // the rest stays unused.
    if (!current_ || kBlockSize - used_ < need) {
        char* block = (char*)malloc(kBlockSize);
        if (!block) throw std::bad_alloc();
        blocks_.push_back(block);
        current_ = block;
        used_ = 0;
    }
    // Blocks are never resized or moved, so this pointer stays valid for as long as the set lives.
    // The table depends on that.
    char* at = current_ + used_;
    memcpy(at, name, need);
    used_ += need;
    return at;
}

bool StringHashSet::add(const char* name) {
    if (!name) return false;
    // The copy is made first, as the set compares stored texts; a name already present leaves it unused.
    set_.insert(store(name, strlen(name)));
    return true;
}

bool StringHashSet::contains(const char* name) const { return name && set_.count(name) != 0; }

// ---- StringMdbSet -------------------------------------------------------------------------------------------

namespace {

[[noreturn]] void mdbFailed(const char* file, int line, const char* call, int rc) {
    fprintf(stderr, "%s:%d: %s: %s\n", file, line, call, mdb_strerror(rc));
    throw RuntimeError("mdb failed");
}

// Like mdbFailed but returns, for write failures that addAll passes on as false.
void mdbReport(const char* file, int line, const char* call, int rc) {
    fprintf(stderr, "%s:%d: %s: %s\n", file, line, call, mdb_strerror(rc));
}

}  // namespace

// The call's own text is the diagnostic, so each call is written out exactly as it should be reported.
#define MDB_CHECK(call)                                                   \
    do {                                                                  \
        int mdb_rc_ = (call);                                             \
        if (mdb_rc_ != MDB_SUCCESS) mdbFailed(__FILE__, __LINE__, #call, mdb_rc_); \
    } while (0)

StringMdbSet::StringMdbSet(const std::string& path, const std::string& mode, size_t mapSize) {
    open(path, mode, mapSize);
}

StringMdbSet::~StringMdbSet() { close(); }

void StringMdbSet::open(const std::string& path, const std::string& mode, size_t mapSize) {
    close();
    path_ = path;
    mode_ = mode;
    mapSize_ = mapSize;
    // MDB_CHECK prints the source text of the call, so the names of these locals are part of the
    // message.
    const std::string& filename = path_;
    const size_t mapsize = mapSize_;
    MDB_env* env = nullptr;
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    try {
        MDB_CHECK(mdb_env_create(&env));
        // LMDB accepts the reader and database limits only between creating the environment and
        // opening it.
        MDB_CHECK(mdb_env_set_maxreaders(env, 256+1));
        if (mode == "w") MDB_CHECK(mdb_env_set_mapsize(env, mapsize));
        MDB_CHECK(mdb_env_set_maxdbs(env, 4));
        // A mode other than "r" or "w" opens for writing with LMDB's own map size and without
        // MDB_WRITEMAP.
        unsigned int flag = mode == "r" ? MDB_RDONLY : mode == "w" ? MDB_WRITEMAP : 0;
        // MDB_NOSUBDIR makes the path the data file itself instead of a directory. With MDB_NOSYNC
        // commits are not flushed, so a system crash can lose the latest ones.
        MDB_CHECK(mdb_env_open(env, filename.c_str(), MDB_NOSYNC|flag|MDB_NOSUBDIR|MDB_NOLOCK, 0664));
        MDB_CHECK(mdb_txn_begin(env, NULL, mode == "r" ? MDB_RDONLY : 0, &txn));
        MDB_CHECK(mdb_dbi_open(txn, NULL, mode == "r" ? 0 : MDB_CREATE, &dbi));
        // Committed even in mode "r": a database handle outlives the transaction that opened it
        // only after a commit.
        int rc = mdb_txn_commit(txn);
        txn = nullptr;   // a commit frees the transaction whether or not it succeeds
        if (rc != MDB_SUCCESS) mdbFailed(__FILE__, __LINE__, "mdb_txn_commit(txn)", rc);
    } catch (...) {
        // The transaction must end before its environment is closed. The cleanup has to happen
        // here because the destructor does not run when the constructor throws.
        if (txn) mdb_txn_abort(txn);
        if (env) mdb_env_close(env);
        throw;
    }
    // Set only once everything has succeeded, so a failed open leaves the set closed.
    env_ = env;
    dbi_ = dbi;
}

void StringMdbSet::close() {
    if (!env_) return;
    MDB_env* env = (MDB_env*)env_;
    mdb_dbi_close(env, dbi_);
    mdb_env_close(env);
    env_ = nullptr;
}

size_t StringMdbSet::mapSize() const {
    MDB_env* env = (MDB_env*)env_;
    if (!env) return 0;
    MDB_envinfo info;
    // Asked of LMDB rather than read from mapSize_, since LMDB raises a size that is too small for
    // the data already in the file.
    MDB_CHECK(mdb_env_info(env, &info));
    return info.me_mapsize;
}

void StringMdbSet::reopenLarger() {
    // Read before close, after which mapSize would return 0. No transaction may be open here.
    size_t doubled = mapSize() * 2;
    std::string path = path_, mode = mode_;
    close();
    open(path, mode, doubled);
}

bool StringMdbSet::contains(const char* name) const {
    MDB_env* env = (MDB_env*)env_;
    MDB_dbi dbi = dbi_;
    if (!env || !name) return false;
    MDB_txn* txn = nullptr;
    MDB_CHECK(mdb_txn_begin(env, NULL, MDB_RDONLY, &txn));
    // The key is the text without its terminator, the same form that addAll writes; the two must
    // agree.
    MDB_val k{strlen(name), (void*)name};
    MDB_val v;
    // An empty name cannot be an LMDB key, so the lookup fails and the name counts as absent.
    bool found = mdb_get(txn, dbi, &k, &v) == MDB_SUCCESS;
    MDB_CHECK(mdb_txn_commit(txn));
    return found;
}

size_t StringMdbSet::size() const {
    MDB_env* env = (MDB_env*)env_;
    MDB_dbi dbi = dbi_;
    if (!env) return 0;
    MDB_txn* txn = nullptr;
    MDB_stat mst;
    MDB_CHECK(mdb_txn_begin(env, NULL, MDB_RDONLY, &txn));
    try {
        MDB_CHECK(mdb_stat(txn, dbi, &mst));
    } catch (...) {
        mdb_txn_abort(txn);
        throw;
    }
    MDB_CHECK(mdb_txn_commit(txn));
    return mst.ms_entries;
}

bool StringMdbSet::add(const char* name) {
    if (!name) return false;
    // One name is a batch of one: the same transaction, growth and failure handling.
    return addAll({std::string(name)});
}

bool StringMdbSet::addAll(const std::vector<std::string>& names) {
    for (;;) {
        // Fetched anew on each round, because reopenLarger replaces the environment and its
        // handle.
        MDB_env* env = (MDB_env*)env_;
        MDB_dbi dbi = dbi_;
        if (!env) throw RuntimeError("mdb failed");
        MDB_txn* txn = nullptr;
        MDB_CHECK(mdb_txn_begin(env, NULL, 0, &txn));
        bool full = false, ok = true;
        for (const auto& name : names) {
            MDB_val k{name.size(), (void*)name.data()};
            MDB_val v{0, nullptr};
            int rc = mdb_put(txn, dbi, &k, &v, MDB_NODUPDATA);
            // A name already present counts as stored.
            if (rc == MDB_SUCCESS || rc == MDB_KEYEXIST) continue;
            if (rc == MDB_MAP_FULL) {
                full = true;
                break;
            }
            // The other names still go in; the caller learns that this one did not.
            mdbReport(__FILE__, __LINE__, "mdb_put(txn, dbi, &k, &v, MDB_NODUPDATA)", rc);
            ok = false;
            // LMDB checks the key length before it touches the tree, so after this error the
            // transaction can go on.
            if (rc != MDB_BAD_VALSIZE) {
                // Any other failure leaves the transaction unusable: nothing of it can be committed.
                mdb_txn_abort(txn);
                return false;
            }
        }
        if (full) {
            // Drops the names put so far, so the next round starts again from the first one. The
            // abort must come before the environment is closed.
            mdb_txn_abort(txn);
            reopenLarger();
            continue;
        }
        int rc = mdb_txn_commit(txn);
        // The commit needs pages too and can run out of map itself. It has already freed the
        // transaction, so there is nothing to abort.
        if (rc == MDB_MAP_FULL) {
            reopenLarger();
            continue;
        }
        if (rc != MDB_SUCCESS) {
            mdbReport(__FILE__, __LINE__, "mdb_txn_commit(txn)", rc);
            return false;
        }
        return ok;
    }
}

bool StringMdbSet::loadFile(const char* path) {
    std::vector<std::string> batch;
    bool stored = true;
    bool read = readList(path, [&](const char* name) {
        if (!*name) return true;   // a blank line names nothing, and LMDB keys cannot be empty
        batch.emplace_back(name);
        // Limits the memory held and the work repeated when the map fills. 150,000 names go in as
        // 65,536, 65,536 and 18,928.
        if (batch.size() >= 65536) {
            // &= still calls addAll after an earlier batch has failed, so later names are stored
            // all the same.
            stored &= addAll(batch);
            batch.clear();
        }
        return true;
    });
    // The sink above always returns true, so false here means a read failure. Batches already
    // committed stay; names gathered since then are not stored.
    if (!read) return false;
    if (!batch.empty()) stored &= addAll(batch);
    if (!stored) errno = EINVAL;
    return stored;
}

int StringMdbSet::remove(const char* name) {
    MDB_env* env = (MDB_env*)env_;
    MDB_dbi dbi = dbi_;
    if (!env) throw RuntimeError("mdb failed");
    MDB_txn* txn = nullptr;
    MDB_CHECK(mdb_txn_begin(env, NULL, 0, &txn));
    // The name must not be null.
    MDB_val k{strlen(name), (void*)name};
    int rc = mdb_del(txn, dbi, &k, NULL);
    if (rc == MDB_NOTFOUND) {
        mdb_txn_abort(txn);
        return -1;
    }
    if (rc != MDB_SUCCESS) {
        // Aborted first, since mdbFailed throws and does not come back.
        mdb_txn_abort(txn);
        mdbFailed(__FILE__, __LINE__, "mdb_del(txn, dbi, &k, NULL)", rc);
    }
    MDB_CHECK(mdb_txn_commit(txn));
    return 0;
}
