// Addresses, interfaces and routes of the host: the address texts and
// checks, and the live network facts read from the kernel.
#pragma once

#include "storage/ipclass/addresses.h"
#include "storage/ipclass/interfaces.h"
