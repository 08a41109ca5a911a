#pragma once

// The hooks through which the alarm and warning database (AWSZez) learns how many alarms and
// warnings exist and which index means what, and feeds parameter changes and measured values
// to the host's alarm rules.
//
// An index addresses one bit of the database's 64-bit alarm or warning set: every count is at
// most 64 and every index is below 64 and below its count. A host that breaks this breaks the
// database. The database holds the hook object as a plain pointer given to AWSZez::init and
// does not own it; it takes no lock around a hook and catches nothing a hook throws.
//
// Threads: GetNoAlarms, GetNoWarnings, WhenReadConfig and GetTimeSetupAlarm run during
// AWSZez::init on the thread that calls it; every later call runs on the "Alarms and
// Warnings" task. start and quit run on whichever host thread starts and stops the database.

#include "basis/Var.h"

#include <memory>

class ConfDb;

class AWSZezHelper {
public:
    virtual ~AWSZezHelper();

    // Called by the host, never by the database: start and stop the database's task thread.
    virtual void start() = 0;
    virtual void quit() = 0;

    // Number of alarm (warning) indexes in use: the size of the record lists and the bound of
    // every walk over them.
    virtual unsigned long GetNoAlarms() = 0;
    virtual unsigned long GetNoWarnings() = 0;

    // The alarm active while the system time still has to be set (TimeSetupRequired).
    virtual unsigned long GetTimeSetupAlarm() = 0;
    // The warning active while a test warning is forced (WarningValue).
    virtual unsigned long GetWarningValueWarning() = 0;
    // The alarm active while a test alarm is forced (AlarmValue).
    virtual unsigned long GetAlarmValueAlarm() = 0;
    // The alarm active while the panel link is lost.
    virtual unsigned long GetLcpAlarm() = 0;
    // The alarm the host's rules raise for a fragmented memory.
    virtual unsigned long GetMemoryFragAlarm() = 0;

    // Every change of a parameter of the active set, after the database's own handling.
    virtual void WhenParameterChanged(std::shared_ptr<ConfDb> active, short id) = 0;
    // Once, first step of the database's start-up reading of the configuration.
    virtual void WhenReadConfig(std::shared_ptr<ConfDb> active) = 0;

    // A copy of each received SPE_ZEZ_PRESSURE (a serialised Pressure), SPE_ZEZ_TEMPERATURE
    // (a serialised Temperature) and ZEZ_USER_CONCENTRATION (a serialised Concentration).
    virtual void WhenSpePressure(Var value) = 0;
    virtual void WhenSpeTemperature(Var value) = 0;
    virtual void WhenNewConcentration(Var value) = 0;
};
