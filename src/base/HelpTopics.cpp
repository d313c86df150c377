/*
 * Forwards registration and lookup to the shared registry instance, and builds listings by walking
 * its entries in the registry's own order, without sorting them here.
 */
#include "base/HelpTopics.h"

void registerHelpTopic(const char* name, HelpTopicPrinter printer) { HelpTopicRegistry::instance().add(name, printer); }

HelpTopicPrinter findHelpTopic(const std::string& name) { return HelpTopicRegistry::instance().find(name); }

std::vector<std::string> listHelpTopics(bool includeHidden) {
    std::vector<std::string> out;
    for (const auto& e : HelpTopicRegistry::instance())
        if (includeHidden || isListedGroup(e.first)) out.push_back(e.first);
    return out;
}
