// The main module's state: option state, image buffers and EEPROM globals.
#include <cstring>

#include "app/talvovpd.h"

namespace tv::talvovpd {

// Holds the globals that option parsing fills and the adapter and image steps read and update.
// reset_state gives each one its initial value again, so a variable added here needs a line there
// too. A -1 means "not given", which the parser relies on when it counts selections and picks the
// command for -M.
char RawFileName[kRawFileNameMax];
int opcode = -1;
int unique_cmd = 0;
int unique_dev_selection = 0;
bool DeviceList = false;
char NetworkInterface[kRawFileNameMax];
int bus_number = -1;
int dev_number = -1;
int dev_index = -1;
int erase_data = 0;
int overwrite_mac_addr = 0;
char mac_addr[16];
int mac_addr_ok = 1;
bool UseIo = false;
uint16_t IoBase = 0;
bool OptVerbose = false;
bool OptDebug = false;
mtlib::mtlib_handle_t mtlib_handle = nullptr;

uint8_t RawDataBuffer[kBufferSize];
uint8_t VerifyBuffer[kBufferSize];
int32_t RawLen = 0;
int32_t VpdRomSize = 0;
uint16_t PciBase = 0;
uint16_t TstCrlRegAddr = 0;
int mac_num = 1;
char ErrMsg[512];

void reset_state() {
    RawFileName[0] = '\0';
    opcode = -1;
    unique_cmd = 0;
    unique_dev_selection = 0;
    DeviceList = false;
    NetworkInterface[0] = '\0';
    bus_number = dev_number = dev_index = -1;
    erase_data = 0;
    overwrite_mac_addr = 0;
    std::memset(mac_addr, 0, sizeof mac_addr);
    mac_addr_ok = 1;
    UseIo = false;
    IoBase = 0;
    OptVerbose = OptDebug = false;
    // Only forgets the handle without closing it, so an open library must be closed before.
    mtlib_handle = nullptr;
    std::memset(RawDataBuffer, 0, sizeof RawDataBuffer);
    std::memset(VerifyBuffer, 0, sizeof VerifyBuffer);
    RawLen = 0;
    VpdRomSize = 0;
    PciBase = TstCrlRegAddr = 0;
    mac_num = 1;
    ErrMsg[0] = '\0';
}

}  // namespace tv::talvovpd
