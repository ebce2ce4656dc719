#pragma once
// A fixture of the layering check: the simulator's device side may not share the client's framing.
#include "common/vPacket.h"
#include "common/vProtocol.h"
