#ifndef TARQ_SUPPORT_REGISTER_H
#define TARQ_SUPPORT_REGISTER_H

#include <map>
#include <vector>

namespace tarq {

template <typename Key, typename Base> class BaseFactory;

/// The process-wide table of factories for products of type \p Base, by key.
/// Components enter their factory through a static RegisterFactory object;
/// the runtime creates products by key and lists the keys in key order.
template <typename Key, typename Base> class FactoryRegistry final {
public:
  using FactoryMap = std::map<Key, BaseFactory<Key, Base> *>;

  FactoryRegistry() = delete;

  /// A new product of the factory registered under \p key, owned by the
  /// caller; null when no factory has that key.
  static Base *get(const Key &key) {
    auto &map = factories();
    auto it = map.find(key);
    if (it == map.end()) {
      return nullptr;
    }
    return it->second->create();
  }

  /// Enters \p factory under its key; a key already taken keeps its first
  /// factory.
  static void registerFactory(BaseFactory<Key, Base> &factory) {
    factories().emplace(factory.getRegistrationKey(), &factory);
  }

  /// Removes the entry that refers to \p factory itself. A factory that is
  /// not registered (a refused duplicate) leaves the table untouched, so it
  /// never takes the entry of the factory that owns its key.
  static void unregisterFactory(BaseFactory<Key, Base> &factory) {
    auto it = findRegistration(factory);
    if (it != factories().end()) {
      factories().erase(it);
    }
  }

  /// The first entry, in key order, whose factory is \p factory; the map's
  /// end when there is none.
  static typename FactoryMap::iterator
  findRegistration(BaseFactory<Key, Base> &factory) {
    auto &map = factories();
    for (auto it = map.begin(), e = map.end(); it != e; ++it) {
      if (it->second == &factory) {
        return it;
      }
    }
    return map.end();
  }

  static FactoryMap &factories() {
    // Never freed: static factories unregister from it during exit, in any
    // order relative to this function's own statics.
    static FactoryMap *map = new FactoryMap();
    return *map;
  }
};

/// The abstract factory of products of type \p Base. Destroying a factory
/// removes it from the registry.
template <typename Key, typename Base> class BaseFactory {
public:
  virtual ~BaseFactory() { FactoryRegistry<Key, Base>::unregisterFactory(*this); }

  /// A new, independently owned product; the caller deletes it.
  virtual Base *create() = 0;
  virtual Key getRegistrationKey() const = 0;
  /// How many devices of this kind the host offers.
  virtual unsigned numDevices() const = 0;
  /// The IDs of the devices found.
  virtual std::vector<unsigned> scanDeviceIDs() const = 0;
};

/// A factory of type \p Factory that registers itself when constructed.
/// Each component defines one static object of it, named after the factory
/// class with _REGISTERED appended.
template <typename Key, typename Factory, typename Base>
class RegisterFactory final : public Factory {
public:
  RegisterFactory() { FactoryRegistry<Key, Base>::registerFactory(*this); }
};

} // namespace tarq

#endif // TARQ_SUPPORT_REGISTER_H
