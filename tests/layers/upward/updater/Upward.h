#pragma once
// A fixture of the layering check: updater/ may not use app/.
#include "app/Updater.h"
#include "common/vError.h"
