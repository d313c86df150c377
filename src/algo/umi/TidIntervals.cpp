/*
 * Resolves the contig name of each listed target to its header index through a name map and writes
 * the targets into one flat list, giving up with an exception at the first unknown name.
 */
#include "algo/umi/TidIntervals.h"

#include <map>
#include <string>

#include "base/Exception.h"
#include "readdata/genome/IntervalList.h"

namespace UMI_MODEL {

std::shared_ptr<std::vector<TidInterval>> makeTidIntervals(const char* name, const IntervalList& list,
                                                           const std::vector<Contig>& contigs) {
    std::map<std::string, int32_t> index;
    // If a name occurs twice in the header, the later index wins.
    for (size_t i = 0; i < contigs.size(); ++i) index[contigs[i].name] = (int32_t)i;
    if (list.targets().empty()) throw InvalidArgument(formatError("Empty interval %s\n", name));
    auto out = std::make_shared<std::vector<TidInterval>>();
    for (const auto& [contig, targets] : list.targets()) {
        auto it = index.find(contig);
        if (it == index.end())
            throw InvalidArgument(formatError("Invalid interval %s: %s not found in input header\n", name, contig.c_str()));
        for (const IntervalList::Target& t : targets) out->push_back(TidInterval{it->second, t.start, t.end});
    }
    return out;
}

}  // namespace UMI_MODEL
