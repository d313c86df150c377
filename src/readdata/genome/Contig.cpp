#include "readdata/genome/Contig.h"

#include <mutex>
#include <string>
#include <unordered_map>

const char NO_COOR[] = "NO_COOR";

namespace {

struct NamePool {
    std::mutex mutex;
    // Node-based: a key's text never moves once inserted. The value tells whether the name is declared.
    std::unordered_map<std::string, bool> names;
};

// Reachable for the whole process and never destroyed, so canonical texts outlive every static object.
NamePool& pool() {
    static NamePool* p = new NamePool;
    return *p;
}

const char* intern(std::string_view name, bool declare) {
    if (name == NO_COOR) return NO_COOR;
    NamePool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    auto it = p.names.try_emplace(std::string(name), declare).first;
    if (declare) it->second = true;
    return it->first.c_str();
}

}  // namespace

const char* internContigName(std::string_view name) { return intern(name, false); }

const char* declareContigName(std::string_view name) { return intern(name, true); }

const char* findDeclaredContigName(std::string_view name) {
    if (name == NO_COOR) return NO_COOR;
    NamePool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    auto it = p.names.find(std::string(name));
    return it != p.names.end() && it->second ? it->first.c_str() : nullptr;
}
