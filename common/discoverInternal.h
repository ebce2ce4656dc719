#pragma once
/// The platform parts of module enumeration (unix_discovery.cpp).

#include "common/discover.h"

/// USB modules through libusb.
int vDiscovery_EnumerateUSB(vDiscoveryCallback callback, void* ref);
/// TCP/IP modules through the legacy UDP discovery.
int vDiscovery_EnumerateUDP(vDiscoveryCallback callback, void* ref);
