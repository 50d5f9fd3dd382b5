#include "app/commands.h"
#include "app/talvovpd.h"

namespace tv::talvovpd {

void RunCommand() {
    switch (opcode) {
        case 0:  // -R
            ReadRawData();
            WriteRawFile();
            break;
        case 1:  // -P
            ReadRawFile();
            if (overwrite_mac_addr) PatchMacAddress();
            ProgRawData();
            RunConfigLoader();
            break;
        case 2:  // -G
            GetMacAddress();
            break;
        case 3:  // -e
            EraseEEPROM();
            break;
        case 4:  // -V
        case 5:  // -c
            VerifyEEPROMData();
            break;
        case 7:  // -M alone
            ReadRawData();
            if (overwrite_mac_addr) PatchMacAddress();
            ProgRawData();
            RunConfigLoader();
            break;
        default:  // 6, -a: the identity lines show the MAC address
            break;
    }
}

}  // namespace tv::talvovpd
