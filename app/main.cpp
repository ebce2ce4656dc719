// helixport-updater: discovers, updates and recovers Helixport modules.
#include "app/UpdaterMain.h"

int main(int argc, char** argv) {
    return updater_main(argc, argv);
}
