// Process-wide name registries filled by static objects before main.
//
// Units register what they contribute (algo builders, help topics, annotator, read-filter, tumor/normal filter
// and variant-model builders) from the constructors of static objects, in whatever order the linker puts the
// units. Each registry is therefore a function-local static created on first use: the first registration
// constructs it, whichever unit that is, and it is destroyed only after every object that registered into it.
//
// The insertion rule is part of the registry's type:
//   Replace   - a later registration under a name replaces the earlier one (the entry count does not grow);
//   KeepFirst - the first registration of a name stays, later ones are ignored;
//   Multi     - every registration adds an entry; several values per key.
// Keys are std::string, ordered byte-wise. Values are usually raw pointers to static builder objects, which the
// registry does not own. Two registries with the same value type and rule are told apart by the Tag type.
//
// Threading: written only on the start-up thread before main, read-only afterwards, so lookups take no lock.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

enum class RegistryRule { Replace, KeepFirst, Multi };

template <class Value, RegistryRule Rule = RegistryRule::Replace, class Tag = void>
class Registry {
public:
    using value_type = Value;
    using Map = std::conditional_t<Rule == RegistryRule::Multi, std::multimap<std::string, Value>,
                                   std::map<std::string, Value>>;
    using const_iterator = typename Map::const_iterator;

    static Registry& instance() {
        static Registry registry;
        return registry;
    }

    // Enters value under key by the registry's rule; false when a KeepFirst registry already held the key.
    bool add(const std::string& key, Value value) {
        if constexpr (Rule == RegistryRule::Multi) {
            map_.emplace(key, std::move(value));
            return true;
        } else if constexpr (Rule == RegistryRule::KeepFirst) {
            return map_.emplace(key, std::move(value)).second;
        } else {
            map_[key] = std::move(value);
            return true;
        }
    }

    // The value under key (the first one entered, for a Multi registry), or a value-initialised Value (null
    // for pointers) when the key is absent. Matching is exact and case-sensitive.
    Value find(const std::string& key) const {
        auto it = map_.find(key);
        return it == map_.end() ? Value{} : it->second;
    }
    bool contains(const std::string& key) const { return map_.find(key) != map_.end(); }

    // Every entry under key, in registration order.
    std::pair<const_iterator, const_iterator> findAll(const std::string& key) const { return map_.equal_range(key); }

    // The keys in ascending order (a key of a Multi registry once per entry).
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        out.reserve(map_.size());
        for (const auto& e : map_) out.push_back(e.first);
        return out;
    }

    const Map& entries() const { return map_; }
    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    size_t size() const { return map_.size(); }

private:
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    Map map_;
};

// A static object of this type registers one value when it is constructed:
//   static Registration<HelpTopicRegistry> topic("algo", algoHelpTopic);
template <class R>
struct Registration {
    Registration(const char* key, typename R::value_type value) { R::instance().add(key, std::move(value)); }
};

// Group words that begin with '_' hide their entry from listings; the entry can still be used by name.
inline bool isListedGroup(const std::string& group) { return group.empty() || group[0] != '_'; }
