// Help topics of "driver --help <topic>": a name -> printer registry that any layer can add to (read filters,
// flag tables, algos). Registration happens in static initialisers, before main; lookups after that are
// read-only and safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/Registry.h"

// A printer gets the argument count and vector of the help request, the topic word first.
using HelpTopicPrinter = void (*)(int argc, char** argv);
struct HelpTopicTag;
using HelpTopicRegistry = Registry<HelpTopicPrinter, RegistryRule::Replace, HelpTopicTag>;
void registerHelpTopic(const char* name, HelpTopicPrinter printer);
HelpTopicPrinter findHelpTopic(const std::string& name);
// Topic names in ascending order; names beginning with '_' only when includeHidden.
std::vector<std::string> listHelpTopics(bool includeHidden);
