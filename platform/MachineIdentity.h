// What identifies this computer and its user in a mail the daemon sends: host name, user,
// hardware model and class, the default route's hardware address and the serial number.
#pragma once
#include <cstdint>
#include <string>

// The host name; false when there is none.
bool GetHostNameText(std::string* name);
// The login name of this process's user from the password database; false when it has none.
bool GetIdentityUserName(std::string* name);
// The home folder of this process's user from the password database; false when it has none.
bool GetIdentityHomeFolder(std::string* home);
// The hardware model (the firmware's product name) and the machine class ("x86_64"); false
// when either cannot be read.
bool GetMachineModel(std::string* model, std::string* machineClass);
// The hardware address of the interface the default route leaves by, as "AA-BB-CC-DD-EE-FF":
// 0; 0 with an empty address when there is no default route; 7006 when the interface has no
// readable address. sysRoot and procRoot replace "/sys" and "/proc" (tests).
int32_t GetDefaultRouteMAC(std::string* address, const std::string& sysRoot = "/sys",
                           const std::string& procRoot = "/proc");
// The firmware's serial number (readable by root only): 0, or 7006 when it cannot be read.
int32_t GetFirmwareSerialNumber(std::string* serial, const std::string& sysRoot = "/sys");
