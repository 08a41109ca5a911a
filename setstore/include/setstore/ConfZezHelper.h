#pragma once

// The hooks through which the configuration database (ConfZez) leaves the product's own
// decisions to its host: how stored settings are upgraded, which settings a saved setup
// carries, and what else happens when sets are loaded, copied and activated.
//
// The database holds the hook object as a plain pointer given to ConfZez::init; it does not
// own it, and the host keeps it alive for the database's lifetime. No hook is called before
// init. The database takes no lock around a hook and catches nothing a hook throws (thrown
// from a hook during init, it leaves init).
//
// Threads: WhenDbsLoaded, WhenConfigurationUpgrade and WhenLoadExternalParams run on the
// thread that calls ConfZez::init; WhenCopyFactoryActive and the four activation hooks on the
// "Configuration" task; WhenSaveSetupSetting and WhenRestoreSetupSetting on the thread that
// saves or restores a setup. A hook that touches state the host also changes elsewhere
// guards that state itself.
//
// One activation of a list of ids calls, in this order: WhenStartActivating(), then
// WhenActivating(id) for each id, then WhenEndActivating(), then WhenStartActivation(list);
// an empty list calls the three without WhenActivating.

#include "basis/List.h"

#include <cstdio>
#include <map>
#include <memory>
#include <string>

class ConfDb;

class ConfZezHelper {
public:
    virtual ~ConfZezHelper();

    // Once in init: the active and edit sets are loaded (with their fallbacks), the active
    // set has been refreshed and upgraded, the edit set not yet.
    virtual void WhenDbsLoaded(std::shared_ptr<ConfDb> active, std::shared_ptr<ConfDb> edit,
                               std::shared_ptr<ConfDb> factory) = 0;

    // Upgrades one set loaded from `path` according to its version; `log` is the upgrade log
    // opened for appending (standard error when it cannot be opened). True: the hook changed
    // the set and the database saves it to `path` at once.
    virtual bool WhenConfigurationUpgrade(std::shared_ptr<ConfDb> set, FILE* log,
                                          const char* path) = 0;

    // During the copy of the factory set into the active set, after the device identity has
    // gone into the factory set and before the versions are set. What the hook stores in the
    // factory set is copied with the rest; the map is not used afterwards.
    virtual void WhenCopyFactoryActive(std::map<std::string, std::string>& bootEnvironment) = 0;

    // Last step of every activation, with the list of ids that was activated (maybe empty).
    virtual void WhenStartActivation(const List<short>& ids) = 0;

    // During the status refresh of a set at start-up, after every status parameter is set and
    // before the set is saved; what the hook stores is saved with the set.
    virtual void WhenLoadExternalParams(std::shared_ptr<ConfDb> set,
                                        std::map<std::string, std::string>& bootEnvironment) = 0;

    // A customised parameter about to be written into a saved setup: true writes it.
    virtual bool WhenSaveSetupSetting(short id) = 0;

    // A customised parameter while a setup is restored: true first sets its edit and active
    // values back to the factory value.
    virtual bool WhenRestoreSetupSetting(short id) = 0;

    // First step of every activation, before any id is handled.
    virtual void WhenStartActivating() = 0;

    // Once per id of an activation, in list order, before the database's own handling of it.
    virtual void WhenActivating(short id) = 0;

    // After the last id of an activation, before the network settings are applied.
    virtual void WhenEndActivating() = 0;
};
