/*
 * Keeps one deep copy of each distinct haplotype. add looks the candidate up in the ordered set,
 * and a new one is copied and entered in both the set and the vector. The destructor frees the
 * copies through the vector.
 */
#include "algo/assembler/AssemblyResultSet.h"

#include <cstdlib>
#include <cstring>

bool HaplotypeOrder::operator()(const Haplotype* a, const Haplotype* b) const {
    if (a == b) return false;
    if (a->length != b->length) return a->length < b->length;
    if (a->bases == b->bases) return false;
    return strncmp(a->bases, b->bases, a->length) < 0;
}

AssemblyResultSet::~AssemblyResultSet() {
    for (Haplotype* h : haplotypes) delete h;
}

bool AssemblyResultSet::add(const Haplotype* h) {
    assemblerCheck(h != nullptr, "h != __null");
    if (set.count(h)) return false;
    Haplotype* copy = new Haplotype;
    char* bases = static_cast<char*>(malloc(h->length + 1));
    if (!bases) {
        delete copy;
        throw std::bad_alloc();
    }
    if (h->length) memcpy(bases, h->bases, h->length);  // an empty haplotype may have no bases at all
    bases[h->length] = 0;
    copy->bases = bases;
    copy->ownsBases = true;
    copy->length = h->length;
    copy->loc = h->loc;
    copy->isRef = h->isRef;
    copy->score = h->score;
    copy->cigar = h->cigar;
    set.insert(copy);
    haplotypes.push_back(copy);
    // Add the reference before other haplotypes: if an equal one is already present, add returns
    // earlier and isRef never gets here.
    if (copy->isRef && !refHaplotype) refHaplotype = copy;
    return true;
}
