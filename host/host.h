// Everything the program needs of the machine it runs on, one header per concern: a
// folder includes the ones it uses. This one gathers them all for the files that still
// take the whole interface.
#pragma once

#include "host/console.h"
#include "host/descriptors.h"
#include "host/files.h"
#include "host/paths.h"
#include "host/registry.h"
#include "host/ring.h"
#include "host/threads.h"
