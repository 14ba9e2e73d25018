#pragma once

#include <QString>

namespace quillsay::desktop {

// What the machine says about itself; empty where it says nothing.
struct MachineInfo {
    QString osVersion;    // the distribution's version ("12" on Debian 12)
    QString manufacturer; // DMI system vendor
    QString model;        // DMI product name
};

// dmiFolder is where the firmware's DMI strings are read (the system's own folder by default).
MachineInfo readMachineInfo(const QString& dmiFolder = QStringLiteral("/sys/class/dmi/id"));

} // namespace quillsay::desktop
