/*
 * Constructor only: a null server URL or store root becomes empty text.
 */
#include "app/Updater.h"

Updater::Updater(const char* serverUrl, const char* storeRoot, UpdaterDisplayInterface& display)
    : serverUrl(serverUrl ? serverUrl : ""), storeRoot(storeRoot ? storeRoot : ""), display(display) {}
