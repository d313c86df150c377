// CramRef: the reference cache of the CRAM code, one root per FASTA handle (FAHandle), shared by every CRAM
// descriptor that reads with that reference, with a clone per walker thread.
//
// Two modes. Piece mode (the default): each cache keeps pieces of contigs (at least cram_ref_cache_len_min
// bases per miss) in a table purged of unused pieces once it holds more than cram_ref_cache_size of them.
// Whole-contig mode (get with a flag, or cram_ref_preload > 0): whole contigs are loaded once into the root and
// served to every clone. Loaders (tasks on the pool given to setPool, else threads of a private pool, as many as
// cram_ref_preload says) read the queued contigs in 16 Mbase steps; requesters wait only for the part they need.
// cram_ref_preload > 0 queues every contig of the FASTA at the first request.
//
// Ownership: getRefHandle returns the root registered for an FAHandle (created at first use, destroyed by
// releaseRefHandle with all its clones); a clone owns a copy of the FASTA handle and is destroyed by whoever
// made it (or with its root). Pointers from get stay valid until given back with release.
// Threading: every cache has its own lock; clones let walkers read in parallel. Errors: RuntimeError
// "CramRef: Missing reference\n" and "CramRef: Unknow reference %s\n"; a failed read returns null.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

class FAHandle;
class thread_coop;

struct RefPiece {
    std::string name;
    int whole = 0;
    int contig = 0;
    int refcount = 0;
    int start = 0;
    int end = 0;
    int length = 0;
    char* data = nullptr;
    bool failed = false;   // a whole-contig buffer whose loader read failed
};

class CramRef {
public:
    explicit CramRef(FAHandle* fa, bool owns = false, CramRef* parent = nullptr);
    ~CramRef();
    CramRef(const CramRef&) = delete;
    CramRef& operator=(const CramRef&) = delete;

    // Bases [start, end) (0-based) of a contig: a pointer into a cached piece (given back with release), or
    // null when nothing can be read. flag: serve from the whole-contig buffers.
    char* get(const char* name, int start, int end, int flag = 0, int* loaded = nullptr);
    char* get_full(const char* name, int start, int end, int* loaded = nullptr);
    void release(const char* p);
    // Contig length, -1 for a name the FASTA does not hold.
    int length(const char* name);
    CramRef* clone();

    // A pool to preload the whole reference on (merges of many chunks); process-wide.
    static void setPool(thread_coop* pool);
    static void loadSettings();

    const std::string& path() const { return name_; }
    size_t pieces() const { return pieces_.size(); }
    int64_t gets() const { return gets_; }
    int64_t reads() const { return reads_; }

    bool loadersStarted() const { return loadersStarted_; }

private:
    void purge();
    // Whole-contig mode, with the cache lock held.
    void startLoaders();
    void preloadAll();
    RefPiece* makeBuffer(int contig);
    void pushQueue(RefPiece* p);   // null closes the queue
    void loadQueued();
    void stopLoaders(std::unique_lock<std::mutex>* held);
    void dropPiece(std::map<std::tuple<int, int, int>, RefPiece*>::iterator it);
    CramRef* root();

    std::string name_;
    int64_t gets_ = 0, getLen_ = 0, reads_ = 0, readLen_ = 0, purges_ = 0;
    FAHandle* fa_ = nullptr;
    bool ownsFa_ = false;
    std::mutex lock_, readLock_;
    int32_t totalLen_ = 0;
    std::set<CramRef*> clones_;
    std::map<std::tuple<int, int, int>, RefPiece*> pieces_;
    std::multimap<const char*, RefPiece*> handedOut_;
    CramRef* parent_ = nullptr;
    std::vector<RefPiece*> whole_;   // whole-contig buffers, by contig index
    bool loadersStarted_ = false;
    std::condition_variable progress_;
    thread_coop* privatePool_ = nullptr;
    std::vector<std::future<void>> loaderFutures_;
    int contigsLoaded_ = 0;
    // The load queue: buffers to read, closed by a null entry.
    std::mutex queueLock_;
    std::condition_variable queueCv_;
    std::deque<RefPiece*> queue_;
    bool queueClosed_ = false;
};

typedef CramRef RefHandle;

// The root cache of a reference (created at first use).
CramRef* getRefHandle(FAHandle* fa);
// Destroys the root of a reference with its clones; nothing when it has none.
void releaseRefHandle(FAHandle* fa);

// The reference access of the CRAM code: 1-based inclusive ranges.
char* get_ref(RefHandle* h, const char* name, int start, int end, int flag, int* loaded);
void free_ref(RefHandle* h, char* p);
int get_ref_length(RefHandle* h, const char* name);
RefHandle* clone_ref(RefHandle* h);
void destroy_ref(RefHandle* h);
