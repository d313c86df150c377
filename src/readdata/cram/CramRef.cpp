/*
 * Serves reference bases to CRAM codecs from an indexed FASTA by two routes. Short requests get
 * reference-counted pieces cached in the handle that was asked, while whole contigs are read by
 * background loaders into buffers that only the root handle keeps and its clones share. A pointer
 * obtained from a get goes back through release, and until then purging leaves its piece alone.
 * Callers enter through the free functions at the end, which map each FASTA handle to one root and
 * turn 1-based starts into 0-based ones.
 */
#include "readdata/cram/CramRef.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Exception.h"
#include "base/Timer.h"
#include "base/thread_coop.h"
#include "readdata/genome/FAHandle.h"

namespace {

// A reference read for the CRAM codecs: a FASTA that does not hold what its index says fails the read like any
// other failure here (the message goes to standard error, the slice that needs the bases fails), also on the
// loader threads, where nothing would catch the error.
int fetchBases(FAHandle& fa, const char* contig, uint32_t start, uint32_t end, char* buffer) {
    try {
        return fa.fetch(contig, start, end, buffer);
    } catch (const RuntimeError& e) {
        fputs(e.what(), stderr);
        return -1;
    }
}

struct Settings {
    // Number of cached pieces above which unheld ones are purged.
    int32_t cacheSize = 16;
    // Smallest read in bases, cut at the contig end, so that neighbouring small requests hit the
    // same piece.
    int32_t lenMin = 16384;
    // Cached bases above which a purge is due. With 0, any cached piece makes the next miss purge.
    int32_t totalLenMax = 0;
    int32_t dumpstat = 0;
    // Nonzero sends every get to the whole-contig route; without a shared pool it is also the
    // number of loader threads.
    int32_t preload = 0;
};

// The environment is read once, on first use; changing a variable later has no effect. Text that
// is not a number reads as 0.
Settings& settings() {
    static Settings s = [] {
        Settings v;
        auto get = [](const char* name, int32_t& out) {
            if (const char* e = getenv(name)) out = int32_t(strtol(e, nullptr, 10));
        };
        get("cram_ref_cache_size", v.cacheSize);
        get("cram_ref_cache_len_min", v.lenMin);
        get("cram_ref_cache_total_len_max", v.totalLenMax);
        get("cram_dumpstat", v.dumpstat);
        get("cram_ref_preload", v.preload);
        return v;
    }();
    return s;
}

// Guards the registry and also the clones_ sets of all handles. It is not recursive, so a CramRef
// must be deleted with it released, because the destructor locks it.
std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}

std::map<FAHandle*, CramRef*>& registry() {
    static std::map<FAHandle*, CramRef*> r;
    return r;
}

thread_coop* sharedPool = nullptr;

// Counters added up per FASTA path, printed at exit with cram_dumpstat.
struct PathStats {
    int64_t gets = 0, getLen = 0, reads = 0, readLen = 0, purges = 0;
};
std::mutex& statsMutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, PathStats>& statsTable() {
    static std::map<std::string, PathStats> t;
    // Registered after the table is constructed, so the exit handler runs before the table is
    // destroyed.
    static bool registered = [] {
        atexit([] {
            std::lock_guard<std::mutex> lock(statsMutex());
            for (const auto& [path, s] : statsTable())
                fprintf(stderr, "CramRef stat: total %ld/%ld gets/len %ld/%ld reads/len %ld purges, %s\n", long(s.gets),
                        long(s.getLen), long(s.reads), long(s.readLen), long(s.purges), path.c_str());
        });
        return true;
    }();
    (void)registered;
    return t;
}

}  // namespace

void CramRef::loadSettings() { settings(); }

void CramRef::setPool(thread_coop* pool) {
    sharedPool = pool;
    // Overrides the value from the environment: a pool turns preloading on, and null turns it off.
    settings().preload = pool ? 1 : 0;
}

CramRef::CramRef(FAHandle* fa, bool owns, CramRef* parent)
    : name_(fa ? fa->path() : std::string()), fa_(fa), ownsFa_(owns), parent_(parent) {
    settings();
}

CramRef::~CramRef() {
    std::set<CramRef*> clones;
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        // Taking the set out under the lock lets the clones be deleted after it is released, as
        // each clone's destructor locks the same mutex.
        clones.swap(clones_);
        if (parent_) parent_->clones_.erase(this);
    }
    for (CramRef* c : clones) {
        // Without a parent the clone's destructor does not reach back into this handle.
        c->parent_ = nullptr;
        delete c;
    }
    for (auto& [key, p] : pieces_) {
        // A piece still held here was never released; it is reported and freed all the same, so
        // its pointers die with the handle.
        if (p->refcount)
            fprintf(stderr, "ref %d:%d-%d refcnt %d\n", std::get<0>(key), std::get<1>(key), std::get<2>(key),
                    p->refcount);
        free(p->data);
        delete p;
    }
    {
        // Loaders still reading are told to stop after their current read and joined.
        std::lock_guard<std::mutex> q(queueLock_);
        queue_.clear();
    }
    // Must come before the whole-contig buffers are freed, since the loaders write into them.
    stopLoaders(nullptr);
    for (RefPiece* p : whole_) {
        if (!p) continue;
        free(p->data);
        delete p;
    }
    if (settings().dumpstat && !name_.empty()) {
        std::lock_guard<std::mutex> lock(statsMutex());
        PathStats& s = statsTable()[name_];
        s.gets += gets_;
        s.getLen += getLen_;
        s.reads += reads_;
        s.readLen += readLen_;
        s.purges += purges_;
    }
    if (ownsFa_) delete fa_;
}

CramRef* CramRef::root() {
    CramRef* r = this;
    while (r->parent_) r = r->parent_;
    return r;
}

// The clone owns its own copy of the FASTA handle and keeps its own pieces. It is deleted with
// this handle unless it is destroyed earlier.
CramRef* CramRef::clone() {
    CramRef* c = new CramRef(fa_ ? new FAHandle(*fa_) : nullptr, fa_ != nullptr, this);
    std::lock_guard<std::mutex> lock(registryMutex());
    clones_.insert(c);
    return c;
}

// Gives -1 for an unknown contig and throws when there is no FASTA.
int CramRef::length(const char* name) {
    if (!fa_) throw RuntimeError(errorFormat("CramRef: Missing reference\n"));
    const FAHandle::Entry* e = fa_->find(name);
    return e ? int(e->length) : -1;
}

// Frees the piece whatever its refcount, so callers check for zero first and hold lock_.
void CramRef::dropPiece(std::map<std::tuple<int, int, int>, RefPiece*>::iterator it) {
    RefPiece* p = it->second;
    totalLen_ -= p->end - p->start;
    free(p->data);
    delete p;
    pieces_.erase(it);
}

// Drops unheld pieces in key order (contig, start, end), not by age. The total is tested after
// each drop, so at least one goes if any is unheld, even when only the piece count was too high.
void CramRef::purge() {
    for (auto it = pieces_.begin(); it != pieces_.end();) {
        if (it->second->refcount != 0) {
            ++it;
            continue;
        }
        // Taken before the drop, because erasing invalidates the iterator.
        auto next = std::next(it);
        dropPiece(it);
        ++purges_;
        it = next;
        if (totalLen_ <= settings().totalLenMax) break;
    }
}

// Takes a 0-based start and an exclusive end. Returns null for a start outside the contig, a
// failed read or a failed allocation; a missing FASTA or unknown contig throws.
char* CramRef::get(const char* name, int start, int end, int flag, int* loaded) {
    if (!fa_) throw RuntimeError(errorFormat("CramRef: Missing reference\n"));
    // loadersStarted_ is set only on a root, since get_full forwards there. A clone therefore
    // keeps using its own pieces unless the flag or the preload setting is on.
    if (flag || loadersStarted_ || settings().preload) return get_full(name, start, end, loaded);
    const FAHandle::Entry* e = fa_->find(name);
    if (!e) throw RuntimeError(formatError("CramRef: Unknow reference %s\n", name));
    // The contig number is the entry's position in the FASTA index.
    const int contig = int(e - &fa_->entry(0));
    const int L = int(e->length);
    ScopedTimer timer(getTimer("CramRef::get"));
    std::lock_guard<std::mutex> lock(lock_);
    ++gets_;
    getLen_ += end - start;
    RefPiece* hit = nullptr;
    RefPiece* cover = nullptr;
    // Keys sort by contig, then start, so the scan covers this contig's pieces that begin at or
    // before the request and stops at the first later one.
    for (auto it = pieces_.lower_bound({contig, 0, 1});
         it != pieces_.end() && std::get<0>(it->first) == contig && std::get<1>(it->first) <= start; ++it) {
        RefPiece* p = it->second;
        if (p->end >= end) {
            hit = p;
            break;
        }
        // Remembers the piece that reaches furthest past start without covering the request, so
        // that its tail can be copied instead of read.
        if (p->end > start && (!cover || p->end > cover->end)) cover = p;
    }
    if (!hit) {
        if (start >= L || start < 0) return nullptr;
        const bool purgeDue = int(pieces_.size()) > settings().cacheSize || totalLen_ > settings().totalLenMax;
        // A piece that no one holds is not kept alive for its overlap when a purge is due: its bases are read
        // again rather than held beside the new piece.
        if (cover && cover->refcount == 0 && purgeDue) cover = nullptr;
        // Holding the piece keeps the purge on the next line from freeing it before its bases are
        // copied.
        if (cover) ++cover->refcount;
        if (purgeDue) purge();
        int n = std::max(end - start, settings().lenMin);
        // For example, 1000-1100 in a contig of 5000 with a minimum of 16384 gives 4000 bases,
        // 1000-5000.
        n = std::min(n, std::max(0, L - start));
        const int newEnd = start + n;
        char* data = static_cast<char*>(malloc(size_t(std::max(n, 1))));
        if (!data) {
            if (cover) --cover->refcount;
            return nullptr;
        }
        int from = start;
        if (cover) {
            // With a held piece 0-16384 and a request for 16000-17000, 384 bases are copied and
            // reading starts at 16384.
            memcpy(data, cover->data + (start - cover->start), size_t(cover->end - start));
            from = cover->end;
            --cover->refcount;
        }
        // Read in steps, so that the FASTA reader's line buffer stays small beside the piece; the last step takes
        // the rest (up to two steps), as reads this large let the file's pages go once copied.
        constexpr int kReadStep = 1 << 16;
        int got = 0;
        {
            std::lock_guard<std::mutex> rl(readLock_);
            for (int at = from; at < newEnd;) {
                // With 200000 bases left, two steps of 65536 are read and then the remaining 68928
                // at once.
                const int to = newEnd - at >= 2 * kReadStep ? at + kReadStep : newEnd;
                const int r = fetchBases(*fa_, name, uint32_t(at), uint32_t(to), data + (at - start));
                if (r <= 0) {
                    // A failed step overrides what was read before it, so the whole piece is
                    // discarded below.
                    got = r;
                    break;
                }
                got += r;
                at += r;
            }
        }
        if (got <= 0) {
            free(data);
            return nullptr;
        }
        ++reads_;
        readLen_ += got;
        hit = new RefPiece();
        // Only possible with start 0. Such a piece is freed by release as soon as no one holds it,
        // instead of staying cached.
        hit->whole = n == L;
        hit->contig = contig;
        hit->start = start;
        hit->end = newEnd;
        hit->data = data;
        pieces_[{contig, start, newEnd}] = hit;
        totalLen_ += n;
    }
    ++hit->refcount;
    char* p = hit->data + (start - hit->start);
    handedOut_.insert({p, hit});
    // Counts from start to the end of the piece, so it can be more than was asked for.
    if (loaded) *loaded = hit->end - start;
    return p;
}

char* CramRef::get_full(const char* name, int start, int end, int* loaded) {
    if (!fa_) throw RuntimeError(errorFormat("CramRef: Missing reference\n"));
    // Whole contigs live only in the root, so all clones share one copy of each.
    if (parent_) return root()->get_full(name, start, end, loaded);
    ScopedTimer timer(getTimer("CramRef::get_full"));
    const FAHandle::Entry* e = fa_->find(name);
    if (!e) throw RuntimeError(formatError("CramRef: Unknow reference %s\n", name));
    const int contig = int(e - &fa_->entry(0));
    const int L = int(e->length);
    std::unique_lock<std::mutex> lock(lock_);
    ++gets_;
    getLen_ += end - start;
    if (settings().preload) preloadAll();
    else if (whole_.empty()) startLoaders();
    if (size_t(contig) >= whole_.size()) throw RuntimeError(formatError("CramRef: Unknow reference %s\n", name));
    RefPiece* w = whole_[size_t(contig)];
    // The first request for a contig queues it; later ones find the buffer and just wait for its
    // progress.
    if (!w) {
        w = whole_[size_t(contig)] = makeBuffer(contig);
        pushQueue(w);
    }
    // Clamped to the contig, as waiting for bases past its end would never finish.
    const int need = std::min(std::max(end, 0), L);
    if (contigsLoaded_ == int(whole_.size())) {
        // The lock is passed along so that it can be released while the loaders are joined.
        stopLoaders(&lock);
    } else {
        // Shared-pool loaders may sit in the queue behind this thread's own level: run queued tasks while waiting.
        while (w->end < need && !w->failed) {
            if (!loaderFutures_.empty() && sharedPool) {
                lock.unlock();
                thread_coop::run(sharedPool, 0);
                lock.lock();
                // Progress may have been signalled while the lock was released, so the state is
                // tested again before sleeping.
                if (w->end >= need || w->failed) break;
                // The short timeout brings this thread back to run further pool tasks even without
                // a signal.
                progress_.wait_for(lock, std::chrono::milliseconds(5));
            } else {
                progress_.wait(lock);
            }
        }
    }
    if (w->failed) throw RuntimeError(formatError("Failed to fetch reference %s:%d-%d\n", name, start + 1, end));
    if (start < 0 || start > w->end) return nullptr;
    ++w->refcount;
    if (loaded) *loaded = w->end - start;
    // Stays valid while loading goes on: the buffer has its full size from the start and does not
    // move.
    return w->data + start;
}

RefPiece* CramRef::makeBuffer(int contig) {
    const FAHandle::Entry& e = fa_->entry(size_t(contig));
    auto* p = new RefPiece();
    p->name = e.name;
    p->contig = contig;
    p->length = int(e.length);
    // At least one byte, because malloc(0) may return null, which would be taken for a failure.
    p->data = static_cast<char*>(malloc(size_t(std::max(p->length, 1))));
    if (!p->data) {
        delete p;
        throw RuntimeError(formatError("Failed to fetch reference %s:%d-%d\n", e.name, 1, int(e.length)));
    }
    return p;
}

// Null closes the queue for good: later pushes are ignored, but contigs already queued are still
// loaded.
void CramRef::pushQueue(RefPiece* p) {
    std::lock_guard<std::mutex> q(queueLock_);
    if (queueClosed_) return;
    if (p) queue_.push_back(p);
    else queueClosed_ = true;
    queueCv_.notify_all();
}

void CramRef::preloadAll() {
    if (!whole_.empty()) return;
    fprintf(stderr, "CramRef preloads all references\n");
    // Comes first because it sizes whole_, which the loop then fills.
    startLoaders();
    for (size_t i = 0; i < whole_.size(); ++i) {
        whole_[i] = makeBuffer(int(i));
        pushQueue(whole_[i]);
    }
    // Nothing more will be queued, so the loaders can end after the last contig.
    pushQueue(nullptr);
}

void CramRef::startLoaders() {
    whole_.assign(fa_->size(), nullptr);
    if (sharedPool) {
        const int n = sharedPool->thread_count();
        // Takes half of the shared threads, leaving the rest for other work: 8 threads give 4
        // loaders, 1 gives 1.
        const int tasks = n >= 2 ? n / 2 : 1;
        for (int i = 0; i < tasks; ++i) loaderFutures_.push_back(sharedPool->submit([this] { loadQueued(); }));
    } else {
        privatePool_ = new thread_coop();
        privatePool_->start(std::max(1, int(settings().preload)), [this](int) { loadQueued(); });
    }
    loadersStarted_ = true;
}

void CramRef::loadQueued() {
    ScopedTimer timer(getTimer("CramRef::get"));
    // Each loader reads through its own handle, so the reads themselves need no lock.
    std::unique_ptr<FAHandle> fa(new FAHandle(*fa_));
    constexpr int kStep = 16777216;
    for (;;) {
        RefPiece* p;
        {
            std::unique_lock<std::mutex> q(queueLock_);
            queueCv_.wait(q, [this] { return !queue_.empty() || queueClosed_; });
            // Woken with an empty queue means it was closed. The destructor empties the queue
            // first, so there a loader only finishes the contig it has taken.
            if (queue_.empty()) break;
            p = queue_.front();
            queue_.pop_front();
        }
        const int L = p->length;
        bool failed = false;
        for (int from = 0; from < L && !failed;) {
            // Computed in 64 bits, as the sum could overflow an int near the end of a very long
            // contig.
            const int to = int(std::min<int64_t>(int64_t(from) + kStep, L));
            const int got = fetchBases(*fa, p->name.c_str(), uint32_t(from), uint32_t(to), p->data + from);
            failed = got <= 0;
            std::lock_guard<std::mutex> lock(lock_);
            if (failed) {
                fprintf(stderr, "Failed to fetch reference %s:%d-%d\n", p->name.c_str(), 1, L);
                p->failed = true;
            } else {
                ++reads_;
                readLen_ += got;
                // Moved under lock_ only after the bases are in place, so waiters use nothing
                // beyond it. A contig of 40000000 advances to 16777216, 33554432 and 40000000.
                p->end = to;
            }
            progress_.notify_all();
            from = to;
        }
        // A contig of length 0 is loaded as empty without a read.
        std::lock_guard<std::mutex> lock(lock_);
        // Failed contigs count too, so the total still reaches the number of contigs and the
        // loaders can be stopped.
        ++contigsLoaded_;
        progress_.notify_all();
    }
}

void CramRef::stopLoaders(std::unique_lock<std::mutex>* held) {
    pushQueue(nullptr);
    thread_coop* pool = privatePool_;
    // Pool and futures are taken out of the members first, so a second call finds nothing to join
    // and returns.
    privatePool_ = nullptr;
    std::vector<std::future<void>> futures;
    futures.swap(loaderFutures_);
    if (!pool && futures.empty()) return;
    // A loader needs lock_ to report progress and could not finish while it is held here.
    if (held) held->unlock();
    std::exception_ptr error;
    for (auto& f : futures) {
        while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            // Loader tasks may still be waiting in the pool, so this thread helps to run them.
            thread_coop::run(sharedPool, 0);
            f.wait_for(std::chrono::milliseconds(1));
        }
        try {
            f.get();
        } catch (...) {
            // Only the first error is kept, and it is rethrown after everything is joined and the
            // lock is held again.
            if (!error) error = std::current_exception();
        }
    }
    if (pool) {
        pool->stop();
        delete pool;
    }
    if (held) held->lock();
    if (error) std::rethrow_exception(error);
}

void CramRef::release(const char* p) {
    if (!p) return;
    {
        std::lock_guard<std::mutex> lock(lock_);
        auto it = handedOut_.find(p);
        // A pointer found here came from this handle's pieces; any other is looked up among the
        // root's whole contigs.
        if (it != handedOut_.end()) {
            RefPiece* piece = it->second;
            handedOut_.erase(it);
            --piece->refcount;
            if (piece->whole && piece->refcount == 0) {
                auto pit = pieces_.find({piece->contig, piece->start, piece->end});
                if (pit != pieces_.end()) dropPiece(pit);
            }
            if (int(pieces_.size()) > settings().cacheSize) purge();
            return;
        }
    }
    // A whole-contig pointer: the root's buffers stay loaded.
    CramRef* r = root();
    // Taken after the block above has released lock_, because on a root it is the same mutex.
    std::lock_guard<std::mutex> lock(r->lock_);
    // The end of a buffer counts as inside, since get_full can return it with zero bases loaded.
    for (RefPiece* w : r->whole_)
        if (w && p >= w->data && p <= w->data + w->length && w->refcount > 0) {
            --w->refcount;
            break;
        }
}

// ---------------------------------------------------------------------------------------------------------------

CramRef* getRefHandle(FAHandle* fa) {
    if (!fa) return nullptr;
    std::lock_guard<std::mutex> lock(registryMutex());
    CramRef*& r = registry()[fa];
    // The root does not own the FASTA handle, which must outlive it.
    if (!r) r = new CramRef(fa, false, nullptr);
    return r;
}

void releaseRefHandle(FAHandle* fa) {
    CramRef* r = nullptr;
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        auto it = registry().find(fa);
        if (it == registry().end()) return;
        r = it->second;
        registry().erase(it);
    }
    // Deleted outside the lock, because the destructor takes the registry mutex itself.
    delete r;
}

char* get_ref(RefHandle* h, const char* name, int start, int end, int flag, int* loaded) {
    if (!h) {
        fprintf(stderr, "%s: %s: Assertion `h' failed.\n", __FILE__,
                "char* get_ref(RefHandle*, const char*, int, int, int, int*)");
        abort();
    }
    // Bases 101 to 200, counted from 1 with both ends included, become start 100 and exclusive end
    // 200.
    return h->get(name, start - 1, end, flag, loaded);
}

void free_ref(RefHandle* h, char* p) {
    if (!h) {
        fprintf(stderr, "%s: %s: Assertion `h' failed.\n", __FILE__, "void free_ref(RefHandle*, char*)");
        abort();
    }
    h->release(p);
}

int get_ref_length(RefHandle* h, const char* name) {
    if (!h) {
        fprintf(stderr, "%s: %s: Assertion `h' failed.\n", __FILE__, "int get_ref_length(RefHandle*, const char*)");
        abort();
    }
    return h->length(name);
}

RefHandle* clone_ref(RefHandle* h) { return h ? h->clone() : nullptr; }

void destroy_ref(RefHandle* h) {
    if (!h) return;
    bool isRoot = false;
    FAHandle* fa = nullptr;
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        for (auto& [k, v] : registry())
            if (v == h) {
                isRoot = true;
                fa = k;
            }
    }
    // A root has to leave the registry too, or the next lookup would return a deleted handle.
    if (isRoot) releaseRefHandle(fa);
    else delete h;
}
