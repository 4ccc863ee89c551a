// Outgoing HTTP of the daemon: the client, the requests and downloads, the
// local REST socket clients and the HEAD probes.
#pragma once

#include "storage/httpclient/client.h"
#include "storage/httpclient/requests.h"
#include "storage/httpclient/rest.h"
