// Who a station is: its name (--station, else the host's name) and the PC it
// runs on. Cloned station PCs share the host name; the machine identity
// tells them apart, and with it the boards of one PC from another's.
#pragma once

#include <string>

namespace talvoline {

// The host's name, "station" when it has none.
std::string host_name();

// This PC's identity: $TALVOLINE_MACHINE_ID when set, else the system's
// machine id (/etc/machine-id, /var/lib/dbus/machine-id), else one made up
// on first use and kept in $XDG_CONFIG_HOME/talvoline/machine-id (default
// ~/.config), beside the user's database settings; the host's name when none
// of these can be read or kept.
std::string machine_identity();

}  // namespace talvoline
