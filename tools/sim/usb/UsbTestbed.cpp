#include "tools/sim/usb/UsbTestbed.h"

namespace hxsim {

struct UsbTestbed::Impl {};

UsbTestbed::UsbTestbed() : impl_(std::make_unique<Impl>()) {}
UsbTestbed::~UsbTestbed() = default;

bool UsbTestbed::start(const std::vector<UsbModule>&, std::string* error) {
    if (error) *error = "USB testbed not built yet";
    return false;
}
std::string UsbTestbed::rootDir() const { return {}; }
int UsbTestbed::runChild(char**, std::string* error) {
    if (error) *error = "USB testbed not built yet";
    return -1;
}
int UsbTestbed::deviceAddress(size_t) const { return 0; }
bool UsbTestbed::waitPresence(size_t, bool, int) const { return false; }
void UsbTestbed::stallEndpoint(size_t, UsbDirection) {}
void UsbTestbed::failTransfers(size_t, UsbDirection, unsigned) {}
void UsbTestbed::setBusy(size_t, bool) {}

int runUnderUsbTestbed(const std::vector<UsbModule>& modules, char** command, std::string* error) {
    UsbTestbed testbed;
    if (!testbed.start(modules, error)) return -1;
    return testbed.runChild(command, error);
}

bool underUmockdevPreload() { return false; }
bool reexecUnderUmockdevPreload(char**, std::string* error) {
    if (error) *error = "USB testbed not built yet";
    return false;
}

}  // namespace hxsim
