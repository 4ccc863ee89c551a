// The settings store and the key/value server clients.
#pragma once

#include "core/sockets/kvclient.h"
#include "core/sockets/settings.h"
#include "core/sockets/tempcache.h"
